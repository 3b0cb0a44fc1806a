// Mount option words: the list built from the command line and the table
// entry, and the kernel flag word plus data string made from it.
#pragma once

#include <stdint.h>

// Our own bits, above the kernel's: entries that mount -a leaves alone.
// They are never passed to the kernel.
enum : uint32_t {
    MOUNT_NOAUTO = 0x20000000,
    MOUNT_SWAP = 0x40000000,
    MOUNT_OWN_BITS = MOUNT_NOAUTO | MOUNT_SWAP,
};

// Adds text to the comma list *list (malloc'ed or null): an empty list takes
// the text whole; afterwards only words not yet in the list are added.
void append_mount_options(char **list, const char *text);

// The flag word of a comma list (starting from the silent bit; names in any
// case). Words the table does not know go, comma-joined in their order, into
// *data (malloc'ed, possibly empty) when data is given.
uint32_t parse_mount_options(const char *list, char **data);
