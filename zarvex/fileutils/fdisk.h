// Listing MS-DOS partition tables: the parts of fdisk that tests reach
// without a whole run of the applet.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One 16-byte table entry, as stored (little-endian numbers).
enum {
    PT_ENTRY_SIZE = 16,
    PT_PRIMARY_OFFSET = 446,
    PT_SECTOR_SIZE = 512,
    MAX_PARTITIONS = 60,
};

struct pt_entry {
    uint8_t boot;
    uint8_t start_head;
    uint8_t start_sector; // low 6 bits; top 2 bits are cylinder bits 8-9
    uint8_t start_cyl;
    uint8_t sys_id;
    uint8_t end_head;
    uint8_t end_sector;
    uint8_t end_cyl;
    uint32_t start; // relative to the table's own sector
    uint32_t size;
};

void pt_decode_entry(const uint8_t *raw, pt_entry *e);
bool pt_entry_is_empty(const uint8_t *raw);
bool pt_has_signature(const uint8_t *sector);
bool pt_is_extended(uint8_t sys_id);
const char *pt_type_name(uint8_t sys_id);

// Heads and sectors per track that the end fields of the non-empty primary
// entries agree on; both 0 when they disagree, when there are none, or when
// the fields say 0 heads or 0 sectors.
void pt_guess_geometry(const uint8_t *mbr, unsigned *heads, unsigned *sectors);

// Name of partition number of device, padded to width (the table's device
// column): sda -> sda1, mmcblk0 -> mmcblk0p1, .../disc -> .../part1.
void pt_partition_name(char *buf, size_t size, const char *device, unsigned number, int width);

struct fdisk_settings {
    unsigned sector_size;    // 512 unless -b
    bool sector_size_given;  // -b: the kernel's value is not asked for
    bool show_sectors;       // -u
    unsigned user_heads;     // 0: not given
    unsigned user_sectors;   // 0: not given
    unsigned user_cylinders; // 0: not given
};

// Lists one disk on standard output. Explicit mode (a device named on the
// command line) reports a disk it cannot open or read and returns false;
// the listing of every disk passes over those silently.
bool fdisk_list_disk(const fdisk_settings *settings, const char *device, bool explicit_mode);
