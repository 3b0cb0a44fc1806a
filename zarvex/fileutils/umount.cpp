// umount: detach file systems named by mount point or device, or all of them.
#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"

#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum {
    OPT_f = 1 << 0,
    OPT_l = 1 << 1,
    OPT_r = 1 << 4,
    OPT_a = 1 << 5,
    OPT_t = 1 << 8,
};

struct mounted {
    mounted *next;
    char *device;
    char *dir;
};

// The mount table, newest mount first, of the selected types. With -a an
// unreadable table is fatal; otherwise operands are unmounted as given.
mounted *read_mounts(const char *fstypes, bool must_read)
{
    FILE *file = setmntent(zv_path_mtab_file, "r");
    if (!file) {
        if (must_read)
            zv_error_msg_and_die("cannot open %s", zv_path_mtab_file);
        return nullptr;
    }
    mounted *list = nullptr;
    struct mntent entry;
    while (getmntent_r(file, &entry, zv_common_bufsiz1, sizeof(zv_common_bufsiz1))) {
        if (match_fstype(&entry, fstypes) != 0)
            continue;
        mounted *m = (mounted *)xmalloc(sizeof(mounted));
        m->device = xstrdup(entry.mnt_fsname);
        m->dir = xstrdup(entry.mnt_dir);
        m->next = list;
        list = m;
    }
    endmntent(file);
    return list;
}

bool block_device(const char *path, dev_t *rdev)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    *rdev = st.st_rdev;
    return true;
}

// 0 when unmounted (or, with -r, left mounted read-only), else 1.
int unmount(const char *path, const char *device, int force_level, bool remount_busy)
{
    if (umount(path) == 0)
        return 0;
    if (force_level) {
        if (umount2(path, force_level) == 0)
            return 0;
        int err = errno;
        zv_error_msg("forced umount of %s failed!", path);
        errno = err;
    }
    if (errno == EBUSY && remount_busy && device) {
        if (mount(device, path, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
            zv_error_msg("%s busy - remounted read-only", device);
            return 0;
        }
        zv_error_msg("cannot remount %s read-only", device);
        errno = EBUSY;
    }
    zv_perror_msg("cannot umount %s", path);
    return 1;
}

} // namespace

int umount_main(int, char **argv)
{
    char *fstypes = nullptr;
    unsigned opts = getopt32(argv, "flDnravdt:i", &fstypes);
    argv += optind;
    int force_level = (opts & OPT_l) ? MNT_DETACH : (opts & OPT_f) ? MNT_FORCE : 0;
    bool remount_busy = opts & OPT_r;

    mounted *list = read_mounts(fstypes, opts & OPT_a);
    if (!(opts & (OPT_a | OPT_t)) && !*argv)
        zv_show_usage();

    int status = 0;
    if (opts & OPT_a) {
        for (mounted *m = list; m; m = m->next)
            status |= unmount(m->dir, m->device, force_level, remount_busy);
        return status;
    }
    for (; *argv; argv++) {
        // A mount point that no longer resolves is still unmounted by its name.
        char *path = realpath(*argv, nullptr);
        if (!path)
            path = xstrdup(*argv);
        mounted *m = list;
        while (m && strcmp(path, m->dir) != 0 && strcmp(path, m->device) != 0)
            m = m->next;
        if (!m) {
            status |= unmount(path, nullptr, force_level, remount_busy);
            free(path);
            continue;
        }
        status |= unmount(m->dir, m->device, force_level, remount_busy);
        // Older mounts of the same disk go too. Only a real block device
        // identifies a disk: "tmpfs" or "none" as a source names nothing.
        dev_t disk;
        if (block_device(m->device, &disk)) {
            for (mounted *older = m->next; older; older = older->next) {
                dev_t other;
                if (block_device(older->device, &other) && other == disk)
                    status |= unmount(older->dir, older->device, force_level, remount_busy);
            }
        }
        free(path);
    }
    return status;
}
