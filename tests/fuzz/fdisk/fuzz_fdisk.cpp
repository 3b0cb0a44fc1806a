// A disk image of any content listed by fdisk: the primary table, the chain
// of extended tables (loops, links past the end, tables out of order), the
// geometry guess and the consistency checks. The first four bytes are the
// command-line settings (-b, -u, -H, -S, -C, and whether the disk was named);
// the rest is the disk, kept in a memory file.
#include "fdisk.h"
#include "fuzz_support.h"
#include "libzv.h"

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
int disk_fd = -1;
char disk_path[64];
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    logmode = LOGMODE_NONE;
    die_sleep = 0;
    applet_name = "fdisk";
    disk_fd = memfd_create("disk", MFD_CLOEXEC);
    snprintf(disk_path, sizeof disk_path, "/proc/self/fd/%d", disk_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_close_new_fds();
    if (size < 4 || size > 256 * 1024)
        return 0;
    static const unsigned sizes[] = {512, 1024, 2048};
    fdisk_settings s = {};
    s.sector_size_given = data[0] & 1;
    s.sector_size = s.sector_size_given ? sizes[(data[0] >> 1) % 3] : 512;
    s.show_sectors = data[0] & 8;
    bool explicit_mode = data[0] & 16;
    s.user_heads = data[1];
    s.user_sectors = data[2] % 64;
    s.user_cylinders = data[3] & 0x80 ? data[3] & 0x7f : 0;

    if (ftruncate(disk_fd, 0) != 0 || pwrite(disk_fd, data + 4, size - 4, 0) != (ssize_t)(size - 4))
        return 0;
    fuzz_catch_exit([&] { fdisk_list_disk(&s, disk_path, explicit_mode); });
    fflush(stdout);
    return 0;
}
