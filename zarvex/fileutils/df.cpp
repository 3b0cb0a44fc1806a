// df: size, use and free space of mounted file systems, in KiB.
#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"

#include <mntent.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// Prints one line per mounted file system with its size, use and free space. df_main walks the
// mount table when no operand is given, otherwise it looks up the mount point of each operand.
// Both paths hand a mntent to report, which asks statfs for the counts and returns 0 or 1. Those
// results are OR-ed into the exit status, so one failure doesn't stop the rest.
enum {
    OPT_a = 1 << 0,
    DEVICE_COLUMN = 20,
};

uint64_t blocks_to_kib(uint64_t blocks, uint64_t block_size)
{
    // Adding 512 rounds to the nearest KiB: 3 blocks of 512 bytes give (1536 + 512) / 1024 = 2.
    return (blocks * block_size + 512) / 1024;
}

// 0 when reported (or left out for having no blocks), 1 on failure.
int report(const struct mntent *mp, bool show_empty)
{
    struct statfs s;
    if (statfs(mp->mnt_dir, &s) != 0) {
        zv_simple_perror_msg(mp->mnt_dir);
        return 1;
    }
    if (!s.f_blocks && !show_empty)
        return 0;
    // The block counts are in units of the fragment size where the two differ.
    uint64_t block_size = s.f_frsize ? s.f_frsize : s.f_bsize;
    uint64_t used = s.f_blocks > s.f_bfree ? s.f_blocks - s.f_bfree : 0;
    uint64_t d = used + s.f_bavail;
    // The share is of used plus available blocks, rounded to nearest: 700 used and 250 available
    // give (70000 + 475) / 950 = 74.
    unsigned percent = d ? (unsigned)((used * 100 + d / 2) / d) : 0;

    if (strlen(mp->mnt_fsname) > DEVICE_COLUMN)
        printf("%s\n%-20s", mp->mnt_fsname, "");
    else
        printf("%-20s", mp->mnt_fsname);
    printf(" %9llu %9llu %9llu %3u%% %s\n", (unsigned long long)blocks_to_kib(s.f_blocks, block_size),
           (unsigned long long)blocks_to_kib(used, block_size),
           (unsigned long long)blocks_to_kib(s.f_bavail, block_size), percent, mp->mnt_dir);
    return 0;
}

} // namespace

int df_main(int, char **argv)
{
    unsigned opts = getopt32(argv, "ak");
    argv += optind;
    printf("Filesystem           %-15sUsed Available Use%% Mounted on\n", "1k-blocks");

    int status = 0;
    if (!*argv) {
        FILE *file = setmntent(zv_path_mtab_file, "r");
        if (!file)
            zv_perror_msg_and_die("can't open '%s'", zv_path_mtab_file);
        struct mntent entry;
        // The strings of entry live in the shared buffer, which the next call overwrites.
        while (getmntent_r(file, &entry, zv_common_bufsiz1, sizeof(zv_common_bufsiz1)))
            status |= report(&entry, opts & OPT_a);
        endmntent(file);
    }
    for (; *argv; argv++) {
        struct mntent *mp = find_mount_point(*argv, nullptr);
        if (!mp) {
            zv_error_msg("%s: can't find mount point", *argv);
            status = 1;
            continue;
        }
        status |= report(mp, true);
    }
    fflush_stdout_and_exit(status);
}
