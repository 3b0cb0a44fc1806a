// Removing a file or a whole tree, asking first where asked to.
#include "fileprocs.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static bool user_agrees(const char *question, const char *path)
{
    fprintf(stderr, question, applet_name, path);
    return zv_ask_confirmation();
}

// Asking about a protected file only makes sense with someone at a terminal.
static bool ask_for_protected(const char *path, int flags)
{
    return !(flags & FILEUTILS_FORCE) && access(path, W_OK) < 0 && isatty(0);
}

static int remove_directory(const char *path, int flags)
{
    if (!(flags & FILEUTILS_RECUR)) {
        zv_error_msg("%s: is a directory", path);
        return -1;
    }
    if (((flags & FILEUTILS_INTERACTIVE) || ask_for_protected(path, flags)) &&
        !user_agrees("%s: descend into directory '%s'? ", path))
        return 0;
    DIR *dir = warn_opendir(path);
    if (!dir)
        return -1;
    int status = 0;
    struct dirent *entry;
    while ((entry = readdir(dir))) {
        char *inner = concat_subpath_file(path, entry->d_name);
        if (!inner)
            continue;
        if (remove_file(inner, flags) < 0)
            status = -1;
        free(inner);
    }
    if (closedir(dir) < 0) {
        zv_perror_msg("cannot close '%s'", path);
        return -1;
    }
    if ((flags & FILEUTILS_INTERACTIVE) && !user_agrees("%s: remove directory '%s'? ", path))
        return status;
    if (rmdir(path) < 0) {
        zv_perror_msg("cannot remove '%s'", path);
        return -1;
    }
    return status;
}

int remove_file(const char *path, int flags)
{
    struct stat st;
    if (lstat(path, &st) < 0) {
        if (errno != ENOENT) {
            zv_perror_msg("cannot stat '%s'", path);
            return -1;
        }
        if (flags & FILEUTILS_FORCE)
            return 0;
        zv_perror_msg("cannot remove '%s'", path);
        return -1;
    }
    if (S_ISDIR(st.st_mode))
        return remove_directory(path, flags);
    if (((flags & FILEUTILS_INTERACTIVE) || (!S_ISLNK(st.st_mode) && ask_for_protected(path, flags))) &&
        !user_agrees("%s: remove '%s'? ", path))
        return 0;
    if (unlink(path) < 0) {
        zv_perror_msg("cannot remove '%s'", path);
        return -1;
    }
    return 0;
}
