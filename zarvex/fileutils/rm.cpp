// rm [-fiRr] FILE...: removes files and trees.
#include "applets.h"
#include "fileprocs.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

enum { OPT_f = 1, OPT_i = 2, OPT_R = 4, OPT_r = 8 };

// True for "." and ".." as the last component, as in "a/..", but not for ".x" or "...". The answer
// is worked out before the copy is freed, because last may point into it.
bool names_dot_or_dotdot(const char *path)
{
    char *copy = xstrdup(path);
    const char *last = zv_get_last_path_component_strip(copy);
    bool dots = last[0] == '.' && (!last[1] || (last[1] == '.' && !last[2]));
    free(copy);
    return dots;
}

} // namespace

int rm_main(int, char **argv)
{
    opt_complementary = "f-i:i-f";
    uint32_t opts = getopt32(argv, "fiRr");
    argv += optind;
    // Having nothing to remove is fine with -f and a usage error without it.
    if (!*argv) {
        if (opts & OPT_f)
            return 0;
        zv_show_usage();
    }
    int flags = 0;
    if (opts & OPT_f)
        flags |= FILEUTILS_FORCE;
    if (opts & OPT_i)
        flags |= FILEUTILS_INTERACTIVE;
    if (opts & (OPT_R | OPT_r))
        flags |= FILEUTILS_RECUR;
    int status = 0;
    // A refused or failed operand makes the final status 1, but the later ones are still tried.
    for (; *argv; argv++) {
        if (names_dot_or_dotdot(*argv)) {
            zv_error_msg("cannot remove '.' or '..'");
            status = 1;
        } else if (remove_file(*argv, flags) != 0) {
            status = 1;
        }
    }
    return status;
}
