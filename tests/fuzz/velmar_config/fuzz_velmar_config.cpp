// Configuration files of any content through the server's reader: the
// global section, user and group sections, directory sub-sections, quotes,
// comments, braces on their own lines, lines longer than the reader takes.
// Then what a session does with it: options looked up for a user in and
// out of the groups, group lists expanded, the SIGHUP re-read of the same
// file, and everything freed.
#include "fuzz_support.h"
#include "velmar.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
int file_fd = -1;
char file_path[64];

const char *const names[] = {"HELLO_STRING", "QUIT_MSG", "XFERBUFSIZE", "DATA_TIMEOUT", "CONTROL_TIMEOUT",
                             "DENY_LOGIN", "XFER_DELAY", "ALLOWCOMMAND_DELE", "ANONYMOUS_USER",
                             "PASSIVE_PORTS", "ROOTDIR", "UMASK", "ALLOW_FXP", "USERLIMIT_GLOBAL"};

void look_up_all()
{
    for (const char *n : names) {
        const char *v = config_getoption(n);
        if (!v)
            abort();
        if (strlen(v) > 64 * 1024)
            abort();
        config_is(n, "yes");
        config_begins(n, "/");
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    file_fd = memfd_create("velmar.conf", MFD_CLOEXEC);
    snprintf(file_path, sizeof file_path, "/proc/self/fd/%d", file_fd);
    configpath = file_path;
    // Replies (memory errors) go to the control connection: here /dev/null.
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    if (ftruncate(file_fd, 0) != 0 || pwrite(file_fd, data, size, 0) != (ssize_t)size)
        return 0;
    fuzz_catch_exit([] {
        if (config_load_file(file_path) != 0)
            abort();
        userinfo_set = 0;
        look_up_all();
        strcpy(user, "root");
        userinfo.gid = 0;
        userinfo_set = 1;
        expand_groups();
        look_up_all();
        Reread_Config_File();
        look_up_all();
    });
    userinfo_set = 0;
    config_reset();
    return 0;
}
