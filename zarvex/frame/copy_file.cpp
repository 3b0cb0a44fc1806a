// Copying one file or a whole tree, or making links in its place.
#include "fileprocs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The steps below return DONE, DECLINED (the user said no; nothing changed) or FAILED.
enum { FAILED = -1, DONE = 0, DECLINED = 1 };

// Makes room for a new destination: asks first when interactive.
static int remove_destination(const char *dest, int flags)
{
    if (flags & FILEUTILS_INTERACTIVE) {
        fprintf(stderr, "%s: overwrite '%s'? ", applet_name, dest);
        if (!zv_ask_confirmation())
            return DECLINED;
    }
    // A symbolic link is removed itself, not its target. A directory cannot be unlinked, so one in
    // the way ends as FAILED.
    if (unlink(dest) < 0) {
        zv_perror_msg("cannot remove '%s'", dest);
        return FAILED;
    }
    return DONE;
}

// A new file is ours (root's, as a rule): set-id bits are kept only when the
// owner is kept too.
static mode_t new_file_mode(const struct stat *source_st, int flags)
{
    // Drops the file type and keeps permission, set-id and sticky bits: 0104755 gives 04755 when
    // status is preserved, else 0755. The umask still applies when the file is created.
    mode_t mode = source_st->st_mode & 07777;
    return (flags & FILEUTILS_PRESERVE_STATUS) ? mode : mode & ~(S_ISUID | S_ISGID);
}

// Failures here are only reported; the copy still counts as done.
static void preserve_status(const char *dest, const struct stat *st)
{
    struct timespec times[2] = {st->st_atim, st->st_mtim};
    if (utimensat(AT_FDCWD, dest, times, 0) < 0)
        zv_perror_msg("cannot preserve %s of '%s'", "times", dest);
    mode_t mode = st->st_mode;
    // Must come before chmod, because a change of owner can clear the set-id bits that chmod then
    // puts back.
    if (chown(dest, st->st_uid, st->st_gid) < 0) {
        // Someone else's set-id bits must not end up on a file of ours.
        mode &= ~(S_ISUID | S_ISGID);
        zv_perror_msg("cannot preserve %s of '%s'", "ownership", dest);
    }
    if (chmod(dest, mode) < 0)
        zv_perror_msg("cannot preserve %s of '%s'", "permissions", dest);
}

static int copy_directory(const char *source, const struct stat *source_st, const char *dest, bool dest_exists,
                          struct stat *dest_st, int flags)
{
    if (!(flags & FILEUTILS_RECUR)) {
        zv_error_msg("omitting directory '%s'", source);
        return FAILED;
    }
    // The table holds the destination directories entered so far. Copying a into a/b records a/b;
    // when the walk through a reaches b as a source, it is found here and the endless descent
    // stops.
    if (is_in_ino_dev_hashtable(source_st)) {
        zv_error_msg("recursion detected, omitting directory '%s'", source);
        return FAILED;
    }
    if (dest_exists && !S_ISDIR(dest_st->st_mode)) {
        zv_error_msg("target '%s' is not a directory", dest);
        return FAILED;
    }
    // With a zero umask mkdir takes the mode exactly as given, and the old value is needed for the
    // masking below. Both branches put it back before any file is created inside.
    mode_t saved_umask = umask(0);
    if (!dest_exists) {
        mode_t mode = source_st->st_mode;
        if (!(flags & FILEUTILS_PRESERVE_STATUS))
            mode &= ~saved_umask;
        // Writable for us while the contents go in; the real mode follows.
        int r = mkdir(dest, mode | S_IRWXU);
        umask(saved_umask);
        if (r < 0) {
            zv_perror_msg("cannot create directory '%s'", dest);
            return FAILED;
        }
        // Fills in the device and inode of the new directory, which the table needs just below.
        if (lstat(dest, dest_st) < 0) {
            zv_perror_msg("cannot stat '%s'", dest);
            return FAILED;
        }
    } else {
        umask(saved_umask);
    }
    add_to_ino_dev_hashtable(dest_st, nullptr);

    // Links met inside the tree stay links unless every link is to be followed.
    int child_flags = flags;
    if (flags & FILEUTILS_DEREFERENCE_L0)
        child_flags &= ~(FILEUTILS_DEREFERENCE | FILEUTILS_DEREFERENCE_L0);
    int status = DONE;
    DIR *dir = warn_opendir(source);
    if (!dir)
        return FAILED;
    struct dirent *entry;
    while ((entry = readdir(dir))) {
        char *from = concat_subpath_file(source, entry->d_name);
        if (!from)
            continue;
        char *to = concat_path_file(dest, entry->d_name);
        // A failed entry does not stop the others, it only makes the final result FAILED. A
        // declined overwrite comes back as 0 and does not count as a failure.
        if (copy_file(from, to, child_flags) < 0)
            status = FAILED;
        free(from);
        free(to);
    }
    closedir(dir);
    // Only a directory made here gets the source's mode. A source of 0555 under umask 022 is
    // created as 0755, filled, then set to 0555. An existing directory keeps its mode unless
    // status is preserved.
    if (!dest_exists && chmod(dest, source_st->st_mode & ~saved_umask) < 0)
        zv_perror_msg("cannot preserve %s of '%s'", "permissions", dest);
    // Times last: the copying has changed them.
    if (flags & FILEUTILS_PRESERVE_STATUS)
        preserve_status(dest, source_st);
    return status;
}

// Tries the link first and removes the destination only on EEXIST. After any other error r is
// DONE, so the second try fails in turn and reports the reason.
static int make_link(const char *source, const char *dest, int flags)
{
    int (*make)(const char *, const char *) = (flags & FILEUTILS_MAKE_SOFTLINK) ? symlink : link;
    if (make(source, dest) < 0) {
        int r = errno == EEXIST ? remove_destination(dest, flags) : DONE;
        if (r != DONE)
            return r;
        if (make(source, dest) < 0) {
            zv_perror_msg("cannot create link '%s'", dest);
            return FAILED;
        }
    }
    return DONE;
}

static int copy_regular(const char *source, const struct stat *source_st, const char *dest, bool dest_exists,
                        const struct stat *dest_st, int flags)
{
    // Opened before the destination is touched, so an unreadable source costs the user nothing.
    int src_fd = open_or_warn(source, O_RDONLY);
    if (src_fd < 0)
        return FAILED;
    // Truncating in place only when nobody is to be asked and the destination
    // is no symbolic link; otherwise a fresh file, never written through a link.
    bool truncate = dest_exists && !(flags & (FILEUTILS_RECUR | FILEUTILS_INTERACTIVE)) &&
                    !S_ISLNK(dest_st->st_mode);
    mode_t mode = new_file_mode(source_st, flags);
    // O_EXCL refuses whatever already exists, even a dangling link, and that refusal is what leads
    // an interactive or recursive copy to remove_destination. A file that cannot be truncated in
    // place is replaced the same way. Truncating keeps the old owner and mode, since mode counts
    // only for a new file.
    int dst_fd = open(dest, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_EXCL), mode);
    if (dst_fd < 0) {
        int r = dest_exists ? remove_destination(dest, flags) : DONE;
        if (r != DONE) {
            close(src_fd);
            return r;
        }
        dst_fd = open3_or_warn(dest, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (dst_fd < 0) {
            close(src_fd);
            return FAILED;
        }
    }
    int status = zv_copyfd_eof(src_fd, dst_fd) < 0 ? FAILED : DONE;
    close(src_fd);
    // Some file systems report a failed write only at close, so the result counts towards the
    // status.
    if (close(dst_fd) < 0) {
        zv_perror_msg("cannot close '%s'", dest);
        status = FAILED;
    }
    return status;
}

static int copy_symlink(const char *source, const struct stat *source_st, const char *dest, bool dest_exists,
                        int flags)
{
    // Read before the old destination goes, so a link that cannot be read leaves it in place.
    char *target = xmalloc_readlink_or_warn(source);
    if (!target)
        return FAILED;
    int r = dest_exists ? remove_destination(dest, flags) : DONE;
    if (r == DONE && symlink(target, dest) < 0) {
        zv_perror_msg("cannot create symlink '%s'", dest);
        r = FAILED;
    }
    free(target);
    if (r != DONE)
        return r;
    // lchown acts on the link itself; chown would change the file it points to.
    if ((flags & FILEUTILS_PRESERVE_STATUS) && lchown(dest, source_st->st_uid, source_st->st_gid) < 0)
        zv_perror_msg("cannot preserve %s of '%s'", "ownership", dest);
    return DONE;
}

static int copy_special(const char *source, const struct stat *source_st, const char *dest, bool dest_exists,
                        int flags)
{
    mode_t type = source_st->st_mode & S_IFMT;
    // Checked before anything is removed, so an unknown type leaves the destination alone.
    if (type != S_IFCHR && type != S_IFBLK && type != S_IFIFO && type != S_IFSOCK) {
        zv_error_msg("unrecognized file '%s' with mode %x", source, (unsigned)source_st->st_mode);
        return FAILED;
    }
    if (dest_exists) {
        int r = remove_destination(dest, flags);
        if (r != DONE)
            return r;
    }
    // The device number matters only for character and block devices; mknod ignores it for fifos
    // and sockets.
    if (mknod(dest, new_file_mode(source_st, flags) | type, source_st->st_rdev) < 0) {
        zv_perror_msg("cannot create '%s'", dest);
        return FAILED;
    }
    return DONE;
}

// Returns 0 when done and also when the user declined, -1 on failure. The source is followed only
// with FILEUTILS_DEREFERENCE, while the destination is examined with lstat, so a link there is
// seen as a link.
int copy_file(const char *source, const char *dest, int flags)
{
    struct stat source_st, dest_st;
    bool deref = flags & FILEUTILS_DEREFERENCE;
    bool links = flags & (FILEUTILS_MAKE_HARDLINK | FILEUTILS_MAKE_SOFTLINK);
    if ((deref ? stat(source, &source_st) : lstat(source, &source_st)) < 0) {
        if (links) // a dangling link may be linked
            return make_link(source, dest, flags) == FAILED ? -1 : 0;
        zv_perror_msg("cannot stat '%s'", source);
        return FAILED;
    }
    bool dest_exists = true;
    if (lstat(dest, &dest_st) < 0) {
        // Only ENOENT means the name is free; after any other error the state of the destination
        // is unknown.
        if (errno != ENOENT) {
            zv_perror_msg("cannot stat '%s'", dest);
            return FAILED;
        }
        dest_exists = false;
    }
    // Also catches two hard links to one file, where truncating the destination would empty the
    // source. A destination that is a symbolic link to the source has its own inode and passes;
    // copy_regular then replaces the link.
    if (dest_exists && source_st.st_dev == dest_st.st_dev && source_st.st_ino == dest_st.st_ino) {
        zv_error_msg("'%s' and '%s' are the same file", source, dest);
        return FAILED;
    }

    // Directories are walked even when links are wanted, so only their contents get linked. The
    // result is DONE or FAILED, already 0 or -1.
    if (S_ISDIR(source_st.st_mode))
        return copy_directory(source, &source_st, dest, dest_exists, &dest_st, flags);
    int status;
    if (links) {
        status = make_link(source, dest, flags);
    } else if (S_ISLNK(source_st.st_mode)) {
        status = copy_symlink(source, &source_st, dest, dest_exists, flags);
    } else {
        status = S_ISREG(source_st.st_mode) ? copy_regular(source, &source_st, dest, dest_exists, &dest_st, flags)
                                            : copy_special(source, &source_st, dest, dest_exists, flags);
        // Left out after DECLINED, since the old file is still there and must keep its owner, mode
        // and times. Symbolic links do not come here, because chmod would follow them.
        if (status == DONE && (flags & FILEUTILS_PRESERVE_STATUS))
            preserve_status(dest, &source_st);
    }
    return status == FAILED ? -1 : 0;
}
