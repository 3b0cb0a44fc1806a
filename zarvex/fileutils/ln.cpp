// ln [-sfnb] [-S SUFFIX] TARGET... LINK_NAME|DIRECTORY: makes links.
#include "applets.h"
#include "fileprocs.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Makes one link per target, hard by default and symbolic with -s. ln_main works out the link name
// or directory and hands every target to make_one_link, ORing the results so that one failure
// gives exit status 1 while the other targets are still tried. The bit values follow the letter
// order of the getopt32 string, so the two must change together.
enum { OPT_s = 1, OPT_f = 2, OPT_n = 4, OPT_b = 8, OPT_S = 16 };

// The last path component of path, in a new text.
char *last_component(const char *path)
{
    char *copy = xstrdup(path);
    // The component may point into copy, so it is duplicated before copy is freed; the caller
    // frees the result.
    char *last = xstrdup(zv_get_last_path_component_strip(copy));
    free(copy);
    return last;
}

bool target_exists(const char *target)
{
    struct stat st;
    // A dangling symlink fails stat but passes lstat, and still counts as existing.
    return stat(target, &st) == 0 || (lstat(target, &st) == 0 && S_ISLNK(st.st_mode));
}

// 0 made, 1 failed (already reported).
int make_one_link(const char *target, const char *link_to, uint32_t opts, const char *suffix)
{
    char *name;
    if (is_directory(link_to, !(opts & OPT_n), nullptr)) {
        char *last = last_component(target);
        name = concat_path_file(link_to, last);
        free(last);
    } else {
        name = xstrdup(link_to);
    }
    int status = 1;
    // Checked before any rename or unlink, so a missing target leaves the old name in place.
    if (!(opts & OPT_s) && !target_exists(target)) {
        zv_simple_perror_msg(target);
        goto done;
    }
    if (opts & OPT_b) {
        char *backup = xasprintf("%s%s", name, suffix);
        int r = rename(name, backup);
        free(backup);
        // ENOENT only means there was nothing to back up.
        if (r != 0 && errno != ENOENT) {
            zv_simple_perror_msg(name);
            goto done;
        }
    }
    if (opts & OPT_f)
        unlink(name);
    if (((opts & OPT_s) ? symlink(target, name) : link(target, name)) != 0) {
        zv_simple_perror_msg(name);
        goto done;
    }
    status = 0;
done:
    free(name);
    return status;
}

} // namespace

int ln_main(int, char **argv)
{
    const char *suffix = "~";
    uint32_t opts = getopt32(argv, "sfnbS:", &suffix);
    argv += optind;
    int operands = 0;
    while (argv[operands])
        operands++;
    if (operands == 0)
        zv_show_usage();
    char *link_to;
    int targets;
    if (operands == 1) {
        link_to = last_component(argv[0]);
        targets = 1;
    } else {
        link_to = argv[operands - 1];
        targets = operands - 1;
    }
    int status = 0;
    for (int i = 0; i < targets; i++)
        status |= make_one_link(argv[i], link_to, opts, suffix);
    return status;
}
