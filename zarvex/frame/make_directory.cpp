// Creating a directory, and with it any missing parents.
#include "fileprocs.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// 0 made, 1 was already a directory (and that is accepted), -1 failed.
static int make_one(const char *path, bool accept_existing)
{
    if (mkdir(path, 0777) == 0)
        return 0;
    if (accept_existing && errno == EEXIST && is_directory(path, true, nullptr))
        return 1;
    return -1;
}

int zv_make_directory(const char *path, int mode, int flags)
{
    bool parents = flags & FILEUTILS_RECUR;
    mode_t saved_umask = umask(0);
    // The owner must be able to go on creating inside what is made.
    umask(mode == -1 ? saved_umask : saved_umask & ~0300);

    char *buf = xstrdup(path);
    // "a/b/" names a/b: the walk must not take it for a parent of itself.
    for (size_t len = strlen(buf); len > 1 && buf[len - 1] == '/';)
        buf[--len] = '\0';
    int r = 0;
    if (parents) {
        for (char *s = buf + 1; (s = strchr(s, '/'));) {
            *s = '\0';
            r = make_one(buf, true);
            if (r < 0)
                break; // buf names the part that failed
            *s = '/';
            while (*++s == '/')
                ;
        }
    }
    if (r >= 0)
        r = make_one(buf, parents);
    umask(saved_umask);
    if (r < 0) {
        zv_perror_msg("cannot %s directory '%s'", "create", buf);
        free(buf);
        return -1;
    }
    // An existing directory keeps its mode; a new one gets the mode asked for
    // (the default was already given at creation).
    if (r == 0 && mode != -1 && chmod(buf, mode) < 0) {
        zv_perror_msg("cannot %s directory '%s'", "set permissions of", buf);
        r = -1;
    }
    free(buf);
    return r < 0 ? -1 : 0;
}
