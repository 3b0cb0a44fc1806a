// wget against a server that answers with anything: status lines (with 0
// and 100 responses before them), header blocks, redirections, challenges,
// lengths, chunked bodies and bodies cut short. The first byte chooses the
// command line (GET or PUT, gzip output, a range, a size limit,
// credentials); the rest are the responses to successive connections,
// separated by "\n#NEXT#\n". The applet ends with one of its statuses
// (caught); a crash, a hang or a stray status is a fault.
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
const char output[] = "/var/wget.out";
const char upload[] = "/var/upload.txt";
bool verbose;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_isolate(FUZZ_MOUNTS | FUZZ_NET);
    fuzz_write_file(upload, "a small file to upload\n");
    fuzz_peer_start({8080});
    // FUZZ_VERBOSE=1 shows the applet's messages and statuses (for seeds).
    verbose = getenv("FUZZ_VERBOSE") != nullptr;
    logmode = verbose ? LOGMODE_STDIO : LOGMODE_NONE;
    die_sleep = 0;
    transfer_io_seconds = 2;
    transfer_connect_seconds = 2;
    zv_dns_wait_ms = 10;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 200 * 1024)
        return 0;
    // What the previous run left open goes first, then its connections.
    fuzz_close_new_fds();
    fuzz_peer_wait_idle();
    unlink(output);
    const uint8_t mode = data[0];
    std::vector<std::string> responses;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    for (;;) {
        size_t at = rest.find("\n#NEXT#\n");
        responses.push_back(rest.substr(0, at));
        if (at == std::string::npos || responses.size() == 6)
            break;
        rest = rest.substr(at + 8);
    }
    fuzz_peer_set(0, responses);

    std::vector<std::string> args = {"wget", mode & 1 ? "-s" : "-g", "-l", mode & 1 ? upload : output,
                                     "-P", "8080", "-r", "/file"};
    if (mode & 2)
        args.push_back("-c");
    if (mode & 4)
        args.insert(args.end(), {"-b", "5"});
    if (mode & 8)
        args.insert(args.end(), {"-e", "10"});
    if (mode & 16)
        args.insert(args.end(), {"-m", "100"});
    if (mode & 32)
        args.insert(args.end(), {"-u", "user", "-p", "secret"});
    args.push_back(mode & 64 ? "::1" : "127.0.0.1");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    applet_name = "wget";
    int returned = -1;
    int status = fuzz_catch_exit([&] { returned = wget_main((int)args.size(), argv.data()); });
    if (status < 0)
        status = returned;
    fflush(stdout);
    if (verbose)
        fprintf(stderr, "status %d\n", status);
    fuzz_expect_transfer_status("wget", status);
    return 0;
}
