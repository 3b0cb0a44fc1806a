// Removing a file or a whole tree, asking first where asked to. Inside a tree
// every call is relative to the open directory: no path is looked up again,
// and a directory swapped for a link meanwhile is not followed.
#include "fileprocs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// An entry to remove: its name within an open directory, and how to name it
// in messages (parent path and name, joined only when a message needs it).
struct entry_ref {
    int dir_fd;
    const char *name;
    const char *parent; // null at the top: name is the path as given
    unsigned char type; // from readdir, DT_UNKNOWN when not known
};

char *display_path(const entry_ref *e)
{
    return e->parent ? concat_path_file(e->parent, e->name) : xstrdup(e->name);
}

void report(const char *format, const entry_ref *e)
{
    char *path = display_path(e);
    zv_perror_msg(format, path);
    free(path);
}

bool user_agrees(const char *question, const entry_ref *e)
{
    char *path = display_path(e);
    fprintf(stderr, question, applet_name, path);
    free(path);
    return zv_ask_confirmation();
}

// Asking about a protected file only makes sense with someone at a terminal.
bool ask_for_protected(const entry_ref *e, int flags)
{
    static int stdin_is_tty = -1;
    if (flags & FILEUTILS_FORCE)
        return false;
    if (stdin_is_tty < 0)
        stdin_is_tty = isatty(0);
    return stdin_is_tty && faccessat(e->dir_fd, e->name, W_OK, 0) < 0;
}

int remove_entry(const entry_ref *e, int flags);

int remove_directory(const entry_ref *e, int flags)
{
    if (!(flags & FILEUTILS_RECUR)) {
        char *path = display_path(e);
        zv_error_msg("%s: is a directory", path);
        free(path);
        return -1;
    }
    if (((flags & FILEUTILS_INTERACTIVE) || ask_for_protected(e, flags)) &&
        !user_agrees("%s: descend into directory '%s'? ", e))
        return 0;
    int fd = openat(e->dir_fd, e->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        report("can't open '%s'", e);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    char *path = display_path(e);
    int status = 0;
    struct dirent *d;
    while ((d = readdir(dir))) {
        const char *n = d->d_name;
        if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])))
            continue;
        entry_ref inner = {dirfd(dir), n, path, d->d_type};
        if (remove_entry(&inner, flags) < 0)
            status = -1;
    }
    free(path);
    if (closedir(dir) < 0) {
        report("cannot close '%s'", e);
        return -1;
    }
    if ((flags & FILEUTILS_INTERACTIVE) && !user_agrees("%s: remove directory '%s'? ", e))
        return status;
    if (unlinkat(e->dir_fd, e->name, AT_REMOVEDIR) < 0) {
        report("cannot remove '%s'", e);
        return -1;
    }
    return status;
}

int remove_entry(const entry_ref *e, int flags)
{
    unsigned char type = e->type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(e->dir_fd, e->name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
            if (errno != ENOENT) {
                report("cannot stat '%s'", e);
                return -1;
            }
            if (flags & FILEUTILS_FORCE)
                return 0;
            report("cannot remove '%s'", e);
            return -1;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR)
        return remove_directory(e, flags);
    if (((flags & FILEUTILS_INTERACTIVE) || (type != DT_LNK && ask_for_protected(e, flags))) &&
        !user_agrees("%s: remove '%s'? ", e))
        return 0;
    if (unlinkat(e->dir_fd, e->name, 0) < 0) {
        if (errno == ENOENT && (flags & FILEUTILS_FORCE))
            return 0; // gone meanwhile
        report("cannot remove '%s'", e);
        return -1;
    }
    return 0;
}

} // namespace

int remove_file(const char *path, int flags)
{
    entry_ref top = {AT_FDCWD, path, nullptr, DT_UNKNOWN};
    return remove_entry(&top, flags);
}
