// fdisk: lists the MS-DOS partition tables of block devices (read only):
// the primary table, the chain of extended tables, and checks of the
// geometry fields and the order of the entries.
#include "fdisk.h"

#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- table entries -----------------------------------------------------------

namespace {

// Reads the partition table in a disk's first sector, follows its extended chain and prints the
// entries with warnings about their geometry and order. fdisk_main turns the options into settings
// and calls fdisk_list_disk for each named device, or list_all_disks does so for the disks the
// kernel reports. The work on one disk shares a struct disk: set_geometry fills in the sector size
// and units that the later seeks and printing need, read_partitions collects the entries, and
// print_table shows them. Entries are pointers into the sector buffers, so free_tables has to come
// last.
uint32_t read_le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

struct type_name {
    uint8_t id;
    const char *name;
};

// pt_type_name searches these rows from the top, so the order is for readers only and an id should
// appear once.
const type_name type_names[] = {
    {0x01, "FAT12"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x0a, "OS/2 Boot Manager"},
    {0x0b, "Win95 FAT32"},
    {0x0c, "Win95 FAT32 (LBA)"},
    {0x0e, "Win95 FAT16 (LBA)"},
    {0x0f, "Win95 Ext'd (LBA)"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x1b, "Hidden Win95 FAT32"},
    {0x1c, "Hidden W95 FAT32 (LBA)"},
    {0x1e, "Hidden W95 FAT16 (LBA)"},
    {0x3c, "Part.Magic recovery"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x63, "GNU HURD or SysV"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x8e, "Linux LVM"},
    {0x9f, "BSD/OS"},
    {0xa0, "Thinkpad hibernation"},
    {0xa5, "FreeBSD"},
    {0xa6, "OpenBSD"},
    {0xa8, "Darwin UFS"},
    {0xa9, "NetBSD"},
    {0xab, "Darwin boot"},
    {0xb7, "BSDI fs"},
    {0xb8, "BSDI swap"},
    {0xbe, "Solaris boot"},
    {0xeb, "BeOS fs"},
    {0xee, "EFI GPT"},
    {0xef, "EFI (FAT-12/16/32)"},
    {0xf0, "Linux/PA-RISC boot"},
    {0xf2, "DOS secondary"},
    {0xfd, "Linux raid autodetect"},
};
// Adding or removing a row means changing this count too.
static_assert(sizeof(type_names) / sizeof(type_names[0]) == 47, "one row per known system id");

} // namespace

// raw must hold 16 readable bytes. The two sector bytes are copied still packed with their
// cylinder bits; chs_stored separates them.
void pt_decode_entry(const uint8_t *raw, pt_entry *e)
{
    e->boot = raw[0];
    e->start_head = raw[1];
    e->start_sector = raw[2];
    e->start_cyl = raw[3];
    e->sys_id = raw[4];
    e->end_head = raw[5];
    e->end_sector = raw[6];
    e->end_cyl = raw[7];
    e->start = read_le32(raw + 8);
    e->size = read_le32(raw + 12);
}

// Looks at all 16 bytes, not just the type: an entry with type 0 but a nonzero size is not empty
// and gets listed as Unknown.
bool pt_entry_is_empty(const uint8_t *raw)
{
    for (int i = 0; i < PT_ENTRY_SIZE; i++) {
        if (raw[i])
            return false;
    }
    return true;
}

// The signature sits at bytes 510 and 511 whatever the disk's sector size, so 512 bytes of the
// sector are enough.
bool pt_has_signature(const uint8_t *sector)
{
    return sector[510] == 0x55 && sector[511] == 0xaa;
}

bool pt_is_extended(uint8_t sys_id)
{
    return sys_id == 0x05 || sys_id == 0x0f || sys_id == 0x85;
}

const char *pt_type_name(uint8_t sys_id)
{
    for (const type_name &t : type_names) {
        if (t.id == sys_id)
            return t.name;
    }
    return "Unknown";
}

// Compares the end fields of the non-empty primaries, on the assumption that partitions end on the
// last head and sector of a cylinder. End head 15 and end sector 63 give 16 heads and 63 sectors.
// The outputs are zeroed first, so each early way out means "no guess".
void pt_guess_geometry(const uint8_t *mbr, unsigned *heads, unsigned *sectors)
{
    *heads = *sectors = 0;
    unsigned h = 0, s = 0;
    for (int i = 0; i < 4; i++) {
        const uint8_t *raw = mbr + PT_PRIMARY_OFFSET + i * PT_ENTRY_SIZE;
        if (pt_entry_is_empty(raw))
            continue;
        pt_entry e;
        pt_decode_entry(raw, &e);
        // Heads count from 0, hence the + 1. The sum is at least 1, which lets a nonzero h mean
        // that an earlier entry has been seen.
        unsigned eh = e.end_head + 1u;
        // The top two bits belong to the cylinder number.
        unsigned es = e.end_sector & 0x3f;
        if (h && (eh != h || es != s))
            return;
        h = eh;
        s = es;
    }
    // Zero sectors per track would make every later division by it fail.
    if (s) {
        *heads = h;
        *sectors = s;
    }
}

// Builds the name from the device, an optional separator and the number, right-aligning the device
// part. snprintf cuts the result to size.
void pt_partition_name(char *buf, size_t size, const char *device, unsigned number, int width)
{
    int len = (int)strlen(device);
    const char *suffix = "";
    if (len && isdigit((unsigned char)device[len - 1]))
        suffix = "p";
    // Takes precedence over the digit rule. Only len shrinks; the device string stays as it is,
    // and the precision in the format below stops before "disc".
    if (len > 3 && strcmp(device + len - 4, "disc") == 0) {
        len -= 4;
        suffix = "part";
    }
    // The 2 is the field of the number. With width 6, "sda" is padded to 4 columns and "2 "
    // follows, giving " sda2 ". A device longer than pad is printed in full.
    int pad = width - (int)strlen(suffix) - 2;
    snprintf(buf, size, "%*.*s%s%-2u", pad > 0 ? pad : 0, len, device, suffix, number);
}

// ---- one disk ----------------------------------------------------------------

namespace {

// Owns nothing: both pointers lead into disk::mbr, a buffer in disk::tables or empty_entry, and
// are good only as long as those are.
struct partition {
    const uint8_t *entry; // its 16 bytes in its table's sector
    const uint8_t *link;  // the link to the next extended table, in the same sector
    uint64_t offset;      // sector of the table that holds it
};

// State of one listing. The first four parts are the primary slots, empty or not, and logical
// partitions follow from index 4, so the printed number is the index plus 1. Each logical
// partition adds one table, which keeps table_count below MAX_PARTITIONS.
struct disk {
    const fdisk_settings *settings;
    const char *name;
    int fd;
    bool explicit_mode;
    uint8_t mbr[PT_SECTOR_SIZE];
    uint8_t *tables[MAX_PARTITIONS]; // sectors of extended tables, to free
    int table_count;
    partition parts[MAX_PARTITIONS];
    int count;
    unsigned sector_size;
    unsigned heads;
    unsigned sectors;
    uint64_t cylinders;
    uint64_t size512; // in 512-byte sectors
    unsigned units;   // sectors per display unit
    bool show_sectors;
};

// Stands for the data entry of an extended table that has none, so that partition::entry can be
// read without a null check.
const uint8_t empty_entry[PT_ENTRY_SIZE] = {};

// Needs d->mbr, d->fd and d->settings in place, because the guess reads the table. Values that
// cannot be found out fall back to defaults, except for the size and the cylinders, which may stay
// 0.
void set_geometry(disk *d)
{
    const fdisk_settings *s = d->settings;
    d->sector_size = s->sector_size;
    if (!s->sector_size_given) {
        int kernel_size;
        // A size given with -b wins and the kernel is not asked. An answer below 512 is ignored,
        // which leaves the size from the settings.
        if (ioctl(d->fd, BLKSSZGET, &kernel_size) == 0 && kernel_size >= PT_SECTOR_SIZE) {
            if (kernel_size != PT_SECTOR_SIZE)
                printf("Note: sector size is %d (not %d)\n", kernel_size, PT_SECTOR_SIZE);
            d->sector_size = kernel_size;
        }
    }

    unsigned kernel_heads = 0, kernel_sectors = 0;
    struct hd_geometry geometry;
    if (ioctl(d->fd, HDIO_GETGEO, &geometry) == 0) {
        kernel_heads = geometry.heads;
        kernel_sectors = geometry.sectors;
    }
    unsigned guessed_heads, guessed_sectors;
    pt_guess_geometry(d->mbr, &guessed_heads, &guessed_sectors);
    // Order of preference: the user's value, the guess from the table, the kernel's value, then
    // 255. The sectors below follow the same order with 63 at the end, so neither factor of a
    // cylinder is 0.
    d->heads = s->user_heads ? s->user_heads : guessed_heads ? guessed_heads : kernel_heads ? kernel_heads : 255;
    d->sectors = s->user_sectors       ? s->user_sectors
                 : guessed_sectors     ? guessed_sectors
                 : kernel_sectors      ? kernel_sectors
                                       : 63;

    uint64_t bytes;
    unsigned long sectors512;
    // BLKGETSIZE64 answers in bytes and the older BLKGETSIZE in 512-byte sectors. When both fail,
    // as on a plain file, the size is 0 and the listing goes on.
    if (ioctl(d->fd, BLKGETSIZE64, &bytes) == 0)
        d->size512 = bytes / 512;
    else if (ioctl(d->fd, BLKGETSIZE, &sectors512) == 0)
        d->size512 = sectors512;
    else
        d->size512 = 0;

    // Size of a cylinder in 512-byte sectors, to match size512: 16 heads, 63 sectors and 1024-byte
    // sectors make 2016.
    uint64_t per_cylinder = (uint64_t)d->heads * d->sectors * d->sector_size / 512;
    d->cylinders = d->size512 / per_cylinder;
    // The user's cylinder count only fills in when the disk's size yields none.
    if (!d->cylinders)
        d->cylinders = s->user_cylinders;
    d->show_sectors = s->show_sectors;
    // Sectors per printed unit: 1 with -u, otherwise one cylinder, such as 16 * 63 = 1008.
    d->units = d->show_sectors ? 1 : d->heads * d->sectors;
}

void print_disk_header(const disk *d)
{
    long long bytes = (long long)(d->size512 * 512);
    // Decimal megabytes. From 10000 on, gigabytes are printed with one digit cut off, not rounded:
    // 12345 MB becomes 12.3 GB.
    long long megabytes = bytes / 1000000;
    if (megabytes > 9999)
        printf("\nDisk %s: %lld.%lld GB, %lld bytes\n", d->name, megabytes / 1000, (megabytes / 100) % 10, bytes);
    else
        printf("\nDisk %s: %lld MB, %lld bytes\n", d->name, megabytes, bytes);
    printf("%u heads, %u sectors/track, %llu cylinders", d->heads, d->sectors, (unsigned long long)d->cylinders);
    if (d->show_sectors)
        printf(", total %llu sectors", (unsigned long long)(d->size512 / (d->sector_size / 512)));
    printf("\nUnits = %s of %u * %u = %u bytes\n\n", d->show_sectors ? "sectors" : "cylinders", d->units,
           d->sector_size, d->units * d->sector_size);
}

// Reports a failure to reach an extended table; it ends the applet when the
// disk was named on the command line.
void table_read_failed(const disk *d, const char *what)
{
    if (d->explicit_mode)
        zv_perror_msg_and_die(what, d->name);
    zv_perror_msg(what, d->name);
}

// Follows the chain of extended tables from the primary extended entry.
// false when a table could not be read.
bool read_extended_chain(disk *d, const partition *extended)
{
    pt_entry e;
    pt_decode_entry(extended->entry, &e);
    // Links in the chain count from the start of the primary extended partition, so this value
    // stays fixed while the loop moves on.
    uint64_t ext_start = e.start;
    const uint8_t *link = extended->entry;
    bool first = true;
    // The bound on count also ends a chain that loops back on itself, after at most 56 tables.
    while (link && d->count < MAX_PARTITIONS) {
        pt_decode_entry(link, &e);
        // The first link is the primary entry, whose start is absolute. With an extended partition
        // at 10080, a later link with start 10080 leads to sector 20160.
        uint64_t offset = first ? ext_start : ext_start + e.start;
        first = false;

        uint8_t *table = (uint8_t *)xmalloc(PT_SECTOR_SIZE);
        // Recorded before the seek and the read, so that free_tables releases the buffer when
        // either of them fails.
        d->tables[d->table_count++] = table;
        if (lseek(d->fd, (off_t)(offset * d->sector_size), SEEK_SET) < 0) {
            table_read_failed(d, "cannot seek on %s");
            return false;
        }
        // A read that stops at the end of the disk sets no errno. Clearing it keeps a stale error
        // text out of the message.
        errno = 0;
        if (full_read(d->fd, table, PT_SECTOR_SIZE) != PT_SECTOR_SIZE) {
            table_read_failed(d, "cannot read from %s");
            return false;
        }

        // Taken before count goes up: the first extended table is number 5.
        int number = d->count + 1;
        partition *pe = &d->parts[d->count++];
        pe->entry = nullptr;
        pe->link = nullptr;
        pe->offset = offset;
        for (int i = 0; i < 4; i++) {
            const uint8_t *raw = table + PT_PRIMARY_OFFSET + i * PT_ENTRY_SIZE;
            // Tested before emptiness, so an extended type makes an entry a link even if its other
            // bytes are zero. The first link and the first data entry count; further ones only
            // cause a warning.
            if (pt_is_extended(raw[4])) {
                if (pe->link)
                    printf("Warning: extra link pointer in partition table %d\n", number);
                else
                    pe->link = raw;
            } else if (!pt_entry_is_empty(raw)) {
                if (pe->entry)
                    printf("Warning: ignoring extra data in partition table %d\n", number);
                else
                    pe->entry = raw;
            }
        }
        if (!pe->entry)
            pe->entry = empty_entry;
        // Only a warning; the entries of the table are used all the same.
        if (!pt_has_signature(table))
            printf("Warning: invalid flag 0x%02x,0x%02x of partition table %d will be corrected by w(rite)\n",
                   table[510], table[511], number);
        // Null when the table had no link, which ends the loop.
        link = pe->link;
    }
    return true;
}

// false when an extended table could not be read.
bool read_partitions(disk *d)
{
    for (int i = 0; i < 4; i++) {
        partition *pe = &d->parts[i];
        pe->entry = d->mbr + PT_PRIMARY_OFFSET + i * PT_ENTRY_SIZE;
        pe->link = nullptr;
        // Starts in the primary table are absolute, so the offset added to them later is 0.
        pe->offset = 0;
    }
    d->count = 4;
    int extended = -1;
    for (int i = 0; i < 4; i++) {
        if (!pt_is_extended(d->parts[i].entry[4]))
            continue;
        // Only the first extended entry is followed. A second one stays in parts and is still
        // listed as a primary partition.
        if (extended >= 0) {
            printf("Ignoring extra extended partition %d\n", i + 1);
            continue;
        }
        extended = i;
    }
    if (extended < 0)
        return true;
    pt_entry e;
    pt_decode_entry(d->parts[extended].entry, &e);
    // A start of 0 would make the chain begin at the primary table itself. The result is true
    // because the primaries can still be listed.
    if (!e.start) {
        zv_error_msg("Bad offset in primary extended partition");
        return true;
    }
    return read_extended_chain(d, &d->parts[extended]);
}

// A disk address with cylinder and head counted from 0 and sector counted from 1.
struct chs {
    unsigned cyl, head, sector;
};

// Heads and sectors must not be 0. With 16 heads and 63 sectors, sector 10079 is cylinder 9 with
// 1007 left over, which is head 15, sector 63.
chs chs_of_sector(const disk *d, uint64_t sector)
{
    uint64_t per_cylinder = (uint64_t)d->heads * d->sectors;
    uint64_t rest = sector % per_cylinder;
    return {(unsigned)(sector / per_cylinder), (unsigned)(rest / d->sectors), (unsigned)(rest % d->sectors + 1)};
}

// Unpacks the on-disk form, where the top two bits of the sector byte are cylinder bits 8 and 9:
// sector byte 0xc1 and cylinder byte 2 give cylinder 768 + 2 = 770, sector 1.
chs chs_stored(uint8_t head, uint8_t sector, uint8_t cyl)
{
    return {cyl | ((sector & 0xc0u) << 2), head, sector & 0x3fu};
}

bool chs_differ(chs a, chs b)
{
    return a.cyl != b.cyl || a.head != b.head || a.sector != b.sector;
}

// Compares the stored addresses with those worked out from start and size, and prints what differs
// without changing anything. start is the absolute sector.
void check_consistency(const disk *d, const pt_entry *e, int number, uint64_t start)
{
    if (!d->heads || !d->sectors)
        return;
    chs phys_begin = chs_stored(e->start_head, e->start_sector, e->start_cyl);
    chs phys_end = chs_stored(e->end_head, e->end_sector, e->end_cyl);
    chs log_begin = chs_of_sector(d, start);
    chs log_end = chs_of_sector(d, start + e->size - 1);
    // The stored cylinder has 10 bits and ends at 1023, so on larger disks a mismatch would be
    // normal and is not reported.
    if (d->cylinders <= 1024 && chs_differ(phys_begin, log_begin)) {
        printf("Partition %d has different physical/logical beginnings (non-Linux?):\n", number);
        printf("     phys=(%d, %d, %d) ", phys_begin.cyl, phys_begin.head, phys_begin.sector);
        printf("logical=(%d, %d, %d)\n", log_begin.cyl, log_begin.head, log_begin.sector);
    }
    if (d->cylinders <= 1024 && chs_differ(phys_end, log_end)) {
        printf("Partition %d has different physical/logical endings:\n", number);
        printf("     phys=(%d, %d, %d) ", phys_end.cyl, phys_end.head, phys_end.sector);
        printf("logical=(%d, %d, %d)\n", log_end.cyl, log_end.head, log_end.sector);
    }
    // Looks at the stored end only: it has to be the last head, counted from 0, and the last
    // sector, counted from 1.
    if (phys_end.head != d->heads - 1 || phys_end.sector != d->sectors)
        printf("Partition %i does not end on cylinder boundary\n", number);
}

char boot_mark(uint8_t boot)
{
    return boot == 0x80 ? '*' : boot == 0 ? ' ' : '?';
}

// Checks parts from up to but not including to. Empty slots are skipped and equal starts pass.
bool starts_in_order(const disk *d, int from, int to)
{
    uint64_t previous = 0;
    for (int i = from; i < to; i++) {
        if (pt_entry_is_empty(d->parts[i].entry))
            continue;
        pt_entry e;
        pt_decode_entry(d->parts[i].entry, &e);
        uint64_t start = d->parts[i].offset + e.start;
        if (start < previous)
            return false;
        previous = start;
    }
    return true;
}

void print_table(const disk *d)
{
    print_disk_header(d);
    int len = (int)strlen(d->name);
    // Leaves one column for the "p" that pt_partition_name puts after a device ending in a digit.
    int width = len + (len && isdigit((unsigned char)d->name[len - 1]) ? 1 : 0);
    if (width < 5)
        width = 5;
    printf("%*s Boot      Start         End      Blocks  Id System\n", width + 1, "Device");

    for (int i = 0; i < d->count; i++) {
        const partition *pe = &d->parts[i];
        if (pt_entry_is_empty(pe->entry))
            continue;
        pt_entry e;
        pt_decode_entry(pe->entry, &e);
        // For a logical partition the offset is the sector of its own extended table.
        uint64_t start = pe->offset + e.start;
        uint64_t end = start + e.size - 1;
        uint64_t bytes = (uint64_t)e.size * d->sector_size;
        char name[PATH_MAX + 16];
        pt_partition_name(name, sizeof(name), d->name, i + 1, width + 1);
        // Cylinders are shown counting from 1, sectors from 0. A "+" marks a size with half a KiB
        // cut off: 10017 sectors of 512 bytes print as 5008+.
        printf("%s  %c %11llu %11llu %11llu%c %2x %s\n", name, boot_mark(e.boot),
               (unsigned long long)(start / d->units + (d->show_sectors ? 0 : 1)),
               (unsigned long long)(end / d->units + (d->show_sectors ? 0 : 1)), (unsigned long long)(bytes / 1024),
               bytes % 1024 ? '+' : ' ', e.sys_id, pt_type_name(e.sys_id));
        // Logical partitions are left out of the geometry checks.
        if (i < 4)
            check_consistency(d, &e, i + 1, start);
    }
    // Primaries and logicals are checked apart, because a logical partition may well start before
    // a primary that comes after the extended one.
    if (!starts_in_order(d, 0, 4) || !starts_in_order(d, 4, d->count))
        printf("\nPartition table entries are not in disk order\n");
}

// Also closes the device. The primary table is part of the disk struct and needs no free.
void free_tables(disk *d)
{
    for (int i = 0; i < d->table_count; i++)
        free(d->tables[i]);
    close(d->fd);
}

} // namespace

bool fdisk_list_disk(const fdisk_settings *settings, const char *device, bool explicit_mode)
{
    disk d;
    // Zeroes table_count, so free_tables also works when no extended table was read.
    memset(&d, 0, sizeof(d));
    d.settings = settings;
    d.name = device;
    d.explicit_mode = explicit_mode;
    d.fd = open(device, O_RDONLY);
    if (d.fd < 0) {
        // Lack of permission is told on standard output in both modes; other errors only for a
        // named device.
        if (errno == EACCES)
            printf("Cannot open %s\n", device);
        else if (explicit_mode)
            zv_perror_msg("can't open '%s'", device);
        return !explicit_mode;
    }
    ssize_t got = full_read(d.fd, d.mbr, sizeof(d.mbr));
    if (got != (ssize_t)sizeof(d.mbr)) {
        // A disk shorter than one sector has nothing to list; one that
        // cannot be read is a failure when it was asked for.
        bool failed = got < 0 && explicit_mode;
        if (failed)
            zv_perror_msg("cannot read from %s", device);
        close(d.fd);
        return !failed;
    }
    set_geometry(&d);
    // The header is still printed, and a disk without a table counts as listed, not as a failure.
    if (!pt_has_signature(d.mbr)) {
        print_disk_header(&d);
        printf("Disk %s doesn't contain a valid partition table\n", device);
        free_tables(&d);
        return true;
    }
    if (!d.heads || !d.sectors || !d.cylinders) {
        printf("Unknown value(s) for:");
        if (!d.heads)
            printf(" heads");
        if (!d.sectors)
            printf(" sectors");
        if (!d.cylinders)
            printf(" cylinders");
        printf("\n");
    }
    // After a failed chain nothing is printed, not even the primaries.
    if (read_partitions(&d))
        print_table(&d);
    free_tables(&d);
    return true;
}

// ---- the applet ----------------------------------------------------------------

namespace {

// Each bit follows the place of its letter in the option string given to getopt32, so the two have
// to change together.
enum {
    OPT_b = 1 << 0,
    OPT_C = 1 << 1,
    OPT_H = 1 << 2,
    OPT_l = 1 << 3,
    OPT_S = 1 << 4,
    OPT_u = 1 << 5,
};

// CD-ROM and tape drives of the old IDE driver have no partition table.
bool is_ide_without_table(const char *device)
{
    if (strncmp(device, "/dev/hd", 7) != 0)
        return false;
    char path[64 + PATH_MAX];
    // device + 5 skips "/dev/", which turns /dev/hda into /proc/ide/hda/media.
    snprintf(path, sizeof(path), "/proc/ide/%s/media", device + 5);
    char media[16];
    ssize_t n = open_read_close(path, media, sizeof(media) - 1);
    if (n > 0) {
        media[n] = '\0';
        return strncmp(media, "cdrom", 5) == 0 || strncmp(media, "tape", 4) == 0;
    }
    struct stat st;
    // Without a media file, a device that cannot be examined or has no write permission bit at all
    // is passed over.
    return stat(device, &st) != 0 || !(st.st_mode & 0222);
}

// Every whole disk of /proc/partitions (names ending in a digit are
// partitions).
int list_all_disks(const fdisk_settings *settings)
{
    FILE *file = fopen_or_warn("/proc/partitions", "r");
    if (!file)
        return 1;
    char *line;
    while ((line = xmalloc_getline(file))) {
        // As long as the whole line, so the unbounded name field of sscanf fits.
        char *name = (char *)xmalloc(strlen(line) + 1);
        unsigned major, minor;
        unsigned long long blocks;
        // Heading and blank lines don't yield all four fields and drop out here.
        if (sscanf(line, " %u %u %llu %[^\n ]", &major, &minor, &blocks, name) == 4 &&
            !isdigit((unsigned char)name[strlen(name) - 1])) {
            char *device = xasprintf("/dev/%s", name);
            if (!is_ide_without_table(device))
                fdisk_list_disk(settings, device, false);
            free(device);
        }
        free(name);
        free(line);
    }
    fclose(file);
    return 0;
}

} // namespace

int fdisk_main(int, char **argv)
{
    char *size_text, *cylinders_text, *heads_text, *sectors_text;
    unsigned opts = getopt32(argv, "b:C:H:lS:u", &size_text, &cylinders_text, &heads_text, &sectors_text);
    argv += optind;

    fdisk_settings s = {};
    s.sector_size = PT_SECTOR_SIZE;
    if (opts & OPT_b) {
        s.sector_size = xatoi_u(size_text);
        if (s.sector_size != 512 && s.sector_size != 1024 && s.sector_size != 2048)
            zv_show_usage();
        s.sector_size_given = true;
    }
    if (opts & OPT_C)
        s.user_cylinders = xatoi_u(cylinders_text);
    if (opts & OPT_H) {
        s.user_heads = xatoi_u(heads_text);
        // Out of range means "not given", so the search in set_geometry goes on. The limit for
        // sectors below is 63, the most that 6 bits hold.
        if (s.user_heads > 255)
            s.user_heads = 0;
    }
    if (opts & OPT_S) {
        s.user_sectors = xatoi_u(sectors_text);
        if (s.user_sectors > 63)
            s.user_sectors = 0;
    }
    s.show_sectors = opts & OPT_u;

    int devices = 0;
    while (argv[devices])
        devices++;
    if ((opts & OPT_b) && devices != 1)
        printf("Warning: the -b (set sector size) option should be used with one specified device\n");

    // Does not return, so the loop below runs with at least one device.
    if (!devices)
        fflush_stdout_and_exit(list_all_disks(&s));
    int status = 0;
    for (; *argv; argv++) {
        if (!fdisk_list_disk(&s, *argv, true))
            status = 1;
    }
    fflush_stdout_and_exit(status);
}
