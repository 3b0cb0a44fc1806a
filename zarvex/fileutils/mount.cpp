// mount: attach file systems, list the mounted ones, change propagation, and
// mount what /etc/fstab names. The kernel's /proc/mounts is the only mount
// table; nothing here writes one.
#include "mount_options.h"

#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"

#include <ctype.h>
#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

enum {
    OPT_o = 1 << 0,
    OPT_t = 1 << 1,
    OPT_r = 1 << 2,
    OPT_w = 1 << 3,
    OPT_a = 1 << 4,
};

const char fstab_path[] = "/etc/fstab";
const uint32_t moving_flags = MS_REMOUNT | MS_BIND | MS_MOVE;
const uint32_t propagation_flags = MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE;

// File-system types to try when none is given, read once per run.
llist_t *known_fs_types;
bool fs_types_read;

void read_fs_types(const char *path)
{
    FILE *file = fopen(path, "r");
    if (!file)
        return;
    char *line;
    while ((line = xmalloc_getline(file))) {
        bool nodev = strncmp(line, "nodev", 5) == 0 && isspace((unsigned char)line[5]);
        char *name = skip_whitespace(line);
        *skip_non_whitespace(name) = '\0';
        if (!nodev && *name && *name != '#' && *name != '*')
            llist_add_to_end(&known_fs_types, xstrdup(name));
        free(line);
    }
    fclose(file);
}

llist_t *fs_types()
{
    if (!fs_types_read) {
        read_fs_types("/etc/filesystems");
        read_fs_types("/proc/filesystems");
        fs_types_read = true;
    }
    return known_fs_types;
}

// One mount call, retried read-only when the medium refuses writing.
int mount_attempt(const struct mntent *mp, const char *type, uint32_t flags, const char *data)
{
    int rc;
    for (;;) {
        rc = mount(mp->mnt_fsname, mp->mnt_dir, type, flags, data);
        if (rc == 0)
            return 0;
        if ((errno != EACCES && errno != EROFS) || (flags & MS_RDONLY))
            break;
        if (!(flags & MS_SILENT))
            zv_error_msg("%s is write-protected, mounting read-only", mp->mnt_fsname);
        flags |= MS_RDONLY;
    }
    if (errno == EPERM)
        zv_error_msg_and_die("%s", zv_msg_perm_denied_are_you_root);
    return rc;
}

// 0 when mounted (or, with ignore_busy, already busy), else 1 after a message.
int mount_entry(const struct mntent *mp, bool ignore_busy)
{
    char *data;
    uint32_t flags = parse_mount_options(mp->mnt_opts, &data) & ~MOUNT_OWN_BITS;
    const char *type = mp->mnt_type;
    if (type && (!*type || strcmp(type, "auto") == 0))
        type = nullptr;
    // Mounting a directory binds it.
    if (!type && !(flags & moving_flags) && is_directory(mp->mnt_fsname, true, nullptr))
        flags |= MS_BIND;

    int rc;
    if (type || (flags & moving_flags)) {
        rc = mount_attempt(mp, type, flags, data);
    } else {
        rc = -1;
        errno = ENODEV; // no type to try
        for (llist_t *t = fs_types(); t && rc; t = t->link)
            rc = mount_attempt(mp, t->data, flags, data);
    }
    int err = errno;
    free(data);
    if (rc == 0 || (ignore_busy && err == EBUSY))
        return 0;
    errno = err;
    zv_perror_msg("mounting %s on %s failed", mp->mnt_fsname, mp->mnt_dir);
    return 1;
}

int list_mounts(const char *fstypes)
{
    FILE *file = setmntent(zv_path_mtab_file, "r");
    if (!file)
        zv_error_msg_and_die("no %s", zv_path_mtab_file);
    struct mntent entry;
    while (getmntent_r(file, &entry, zv_common_bufsiz1, sizeof(zv_common_bufsiz1))) {
        if (match_fstype(&entry, fstypes) == 0)
            printf("%s on %s type %s (%s)\n", entry.mnt_fsname, entry.mnt_dir, entry.mnt_type, entry.mnt_opts);
    }
    endmntent(file);
    return 0;
}

// Every entry of the selected types not marked noauto or swap, with the
// command-line options added to its own (mount -a -o ro mounts all of them
// read-only).
int mount_all(FILE *table, const char *fstypes, const char *cmd_options)
{
    unsigned failures = 0;
    struct mntent entry;
    while (getmntent_r(table, &entry, zv_common_bufsiz1, sizeof(zv_common_bufsiz1))) {
        if (match_fstype(&entry, fstypes) != 0 || (parse_mount_options(entry.mnt_opts, nullptr) & MOUNT_OWN_BITS))
            continue;
        char *options = xstrdup(entry.mnt_opts);
        append_mount_options(&options, cmd_options);
        entry.mnt_opts = options;
        failures += mount_entry(&entry, true);
        free(options);
    }
    endmntent(table);
    // A status wraps at 256: many failures must never read as success.
    return failures > 255 ? 255 : (int)failures;
}

// The last table entry whose device or directory is the operand, mounted
// with the command-line options added to its own.
int mount_listed(FILE *table, const char *table_path, const char *operand, const char *cmd_options)
{
    enum { HALF = sizeof(zv_common_bufsiz1) / 2 };
    char *simplified = zv_simplify_path(operand);
    struct mntent entries[2];
    struct mntent *found = nullptr;
    int half = 0;
    // A match is kept in one half of the scratch area while the next
    // entries are read into the other.
    while (getmntent_r(table, &entries[half], zv_common_bufsiz1 + half * HALF, HALF)) {
        const struct mntent *e = &entries[half];
        if (strcmp(operand, e->mnt_fsname) == 0 || strcmp(operand, e->mnt_dir) == 0 ||
            strcmp(simplified, e->mnt_fsname) == 0 || strcmp(simplified, e->mnt_dir) == 0) {
            found = &entries[half];
            half ^= 1;
        }
    }
    endmntent(table);
    free(simplified);
    if (!found)
        zv_error_msg_and_die("can't find %s in %s", operand, table_path);
    char *options = xstrdup(found->mnt_opts);
    append_mount_options(&options, cmd_options);
    found->mnt_opts = options;
    return mount_entry(found, false);
}

} // namespace

int mount_main(int argc, char **argv)
{
    // "--bind" and the like are option words: -o bind.
    char *cmd_options = nullptr;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--", 2) == 0)
            append_mount_options(&cmd_options, argv[i] + 2);
        else
            argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;

    char *opt_o = nullptr;
    char *fstypes = nullptr;
    unsigned opts = getopt32(argv, "o:t:rwanfvsi", &opt_o, &fstypes);
    if (opts & OPT_o)
        append_mount_options(&cmd_options, opt_o);
    if (opts & OPT_r)
        append_mount_options(&cmd_options, "ro");
    if (opts & OPT_w)
        append_mount_options(&cmd_options, "rw");
    if (!cmd_options)
        cmd_options = xstrdup("");
    argv += optind;
    int operands = kept - optind;

    if (operands > 2)
        zv_show_usage();
    if (operands == 0 && !(opts & OPT_a))
        return list_mounts(fstypes);
    if (operands == 2) {
        struct mntent entry = {argv[0], argv[1], fstypes, cmd_options, 0, 0};
        return mount_entry(&entry, false);
    }

    uint32_t cmd_flags = parse_mount_options(cmd_options, nullptr);
    if (operands == 1 && (cmd_flags & propagation_flags)) {
        if (mount("", argv[0], "", cmd_flags & ~MOUNT_OWN_BITS, "") != 0)
            zv_simple_perror_msg_and_die(argv[0]);
        return 0;
    }
    const char *table_path = (cmd_flags & MS_REMOUNT) ? zv_path_mtab_file : fstab_path;
    FILE *table = setmntent(table_path, "r");
    if (!table)
        zv_error_msg_and_die("cannot read %s", table_path);
    if (opts & OPT_a)
        return mount_all(table, fstypes, cmd_options);
    return mount_listed(table, table_path, argv[0], cmd_options);
}
