// Finding the mount table entry a path lies on; selecting entries by type.
#include "fileprocs.h"

#include <stdio.h>
#include <string.h>

struct mntent *find_mount_point(const char *name, const char *table)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return nullptr;
    // A block device file stands for the device it gives access to.
    dev_t devno = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;

    FILE *file = setmntent(table ? table : zv_path_mtab_file, "r");
    if (!file)
        return nullptr;
    struct mntent *entry;
    while ((entry = getmntent(file))) {
        if (strcmp(name, entry->mnt_dir) == 0 || strcmp(name, entry->mnt_fsname) == 0)
            break;
        struct stat entry_st;
        if (stat(entry->mnt_fsname, &entry_st) == 0 && S_ISBLK(entry_st.st_mode) && entry_st.st_rdev == devno)
            break;
        if (stat(entry->mnt_dir, &entry_st) == 0 && entry_st.st_dev == devno)
            break;
    }
    // The entry lives in the C library's static buffer, valid after the close.
    endmntent(file);
    return entry;
}

int match_fstype(const struct mntent *mt, const char *fstypes)
{
    if (!mt)
        return -1;
    if (!fstypes)
        return 0;
    bool invert = strncmp(fstypes, "no", 2) == 0;
    if (invert)
        fstypes += 2;
    size_t type_len = strlen(mt->mnt_type);
    for (const char *p = fstypes; *p;) {
        const char *end = strchrnul(p, ',');
        if ((size_t)(end - p) == type_len && strncmp(p, mt->mnt_type, type_len) == 0)
            return invert ? -1 : 0;
        p = *end ? end + 1 : end;
    }
    return invert ? 0 : -1;
}
