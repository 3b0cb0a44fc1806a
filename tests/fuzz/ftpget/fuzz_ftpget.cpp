// ftpget and ftpput against a server that answers with anything: greeting,
// multi-line replies, lines longer than the client keeps, PASV and EPSV
// answers naming any port, SIZE and REST replies, and a data connection
// that brings whatever it brings. The first byte chooses the command line
// (download or upload, gzip, a range, a size limit, -v, an IPv6 server);
// the rest is the control script, "\n#DATA#\n", and the data payload. The
// server sends the whole script at once: the client must take reply after
// reply from its buffer. The applet ends with one of its statuses (caught).
#include "applets.h"
#include "fuzz_peer.h"
#include "fuzz_support.h"
#include "libzv.h"
#include "transfer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
const char output[] = "/var/ftp.out";
const char upload[] = "/var/upload.txt";
bool verbose;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_isolate(FUZZ_MOUNTS | FUZZ_NET);
    fuzz_write_file(upload, "a small file to upload\n");
    fuzz_peer_start({2121, 2020});
    // FUZZ_VERBOSE=1 shows the applet's messages and statuses (for seeds).
    verbose = getenv("FUZZ_VERBOSE") != nullptr;
    logmode = verbose ? LOGMODE_STDIO : LOGMODE_NONE;
    die_sleep = 0;
    transfer_io_seconds = 2;
    transfer_connect_seconds = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // What the previous run left open goes first, then its connections.
    fuzz_close_new_fds();
    fuzz_peer_wait_idle();
    unlink(output);
    if (size < 1 || size > 200 * 1024)
        return 0;
    const uint8_t mode = data[0];
    std::string control, payload;
    fuzz_split(data + 1, size - 1, "\n#DATA#\n", &control, &payload);
    fuzz_peer_set(0, {control});
    fuzz_peer_set(1, {payload});

    std::vector<std::string> args = {mode & 1 ? "ftpput" : "ftpget", mode & 1 ? "-s" : "-g", "-l",
                                     mode & 1 ? upload : output, "-P", "2121", "-r", "dir/file"};
    if (mode & 2)
        args.push_back("-c");
    if (mode & 4)
        args.insert(args.end(), {"-b", "5"});
    if (mode & 8)
        args.insert(args.end(), {"-e", "10"});
    if (mode & 16)
        args.insert(args.end(), {"-m", "100"});
    if (mode & 32)
        args.push_back("-v");
    args.push_back(mode & 64 ? "::1" : "127.0.0.1");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    applet_name = args[0].c_str();
    int returned = -1;
    int status = fuzz_catch_exit([&] { returned = ftpget_main((int)args.size(), argv.data()); });
    if (status < 0)
        status = returned;
    fflush(stdout);
    if (verbose)
        fprintf(stderr, "status %d\n", status);
    fuzz_expect_transfer_status("ftpget", status);
    return 0;
}
