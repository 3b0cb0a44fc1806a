// cp [OPTION]... SOURCE... DEST: copies files and trees; asks before replacing
// unless -f.
#include "applets.h"
#include "fileprocs.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

enum {
    OPT_p = 1, OPT_d = 2, OPT_R = 4, OPT_f = 8, OPT_i = 16, OPT_l = 32, OPT_s = 64,
    OPT_a = 128, OPT_r = 256, OPT_P = 512, OPT_H = 1024, OPT_L = 2048,
};
static_assert(+OPT_p == +FILEUTILS_PRESERVE_STATUS && +OPT_R == +FILEUTILS_RECUR &&
                  +OPT_i == +FILEUTILS_INTERACTIVE && +OPT_l == +FILEUTILS_MAKE_HARDLINK &&
                  +OPT_s == +FILEUTILS_MAKE_SOFTLINK,
              "these option bits are handed to copy_file as they are");

// Which links are followed: -L all, -H the operands only, -d/-P/-a none;
// without those, recursive copies follow the operands only (a link planted
// inside a tree is copied as a link), single files are followed.
int copy_flags(uint32_t opts)
{
    int flags = opts & (FILEUTILS_PRESERVE_STATUS | FILEUTILS_RECUR | FILEUTILS_INTERACTIVE |
                        FILEUTILS_MAKE_HARDLINK | FILEUTILS_MAKE_SOFTLINK);
    if (!(opts & OPT_f))
        flags |= FILEUTILS_INTERACTIVE;
    if (opts & OPT_L)
        flags |= FILEUTILS_DEREFERENCE;
    else if ((opts & OPT_H) || !(opts & OPT_d))
        flags |= FILEUTILS_DEREFERENCE | ((opts & OPT_R) ? FILEUTILS_DEREFERENCE_L0 : 0);
    return flags;
}

char *destination_for(const char *source, const char *dest)
{
    char *copy = xstrdup(source);
    char *path = concat_path_file(dest, zv_get_last_path_component_strip(copy));
    free(copy);
    return path;
}

// Examines a command-line name; false after reporting a failure other than "missing".
bool examine(const char *path, bool follow, struct stat *st, bool *exists)
{
    *exists = (follow ? stat(path, st) : lstat(path, st)) == 0;
    if (!*exists && errno != ENOENT) {
        zv_perror_msg("cannot stat '%s'", path);
        return false;
    }
    return true;
}

} // namespace

int cp_main(int argc, char **argv)
{
    opt_complementary = "-2:l--s:s--l:Pd:rR:apdR";
    uint32_t opts = getopt32(argv, "pdRfilsarPHL");
    argc -= optind;
    argv += optind;
    int flags = copy_flags(opts);
    const char *last = argv[argc - 1];

    if (argc == 2) {
        struct stat source_st, dest_st;
        bool source_exists, dest_exists;
        if (!examine(argv[0], flags & FILEUTILS_DEREFERENCE, &source_st, &source_exists) ||
            !examine(last, true, &dest_st, &dest_exists))
            return 1;
        bool source_dir = source_exists && S_ISDIR(source_st.st_mode);
        bool dest_dir = dest_exists && S_ISDIR(dest_st.st_mode);
        if ((!source_dir && !dest_dir) || ((opts & OPT_R) && source_dir && !dest_exists))
            return copy_file(argv[0], last, flags) != 0;
    }
    int status = 0;
    for (int i = 0; i < argc - 1; i++) {
        char *dest = destination_for(argv[i], last);
        if (copy_file(argv[i], dest, flags) != 0)
            status = 1;
        free(dest);
    }
    return status;
}
