// Mount option words and the kernel's mount flags.
#include "mount_options.h"

#include "libzv.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mount.h>

namespace {

// Describes one word's effect: the set bits are added first, then the clear bits removed.
struct mount_option {
    const char *name;
    uint32_t set;
    uint32_t clear;
};

// "defaults" changes no bits but must be listed, or it would count as unknown and end up in the
// data string.
const mount_option mount_options[] = {
    {"defaults", 0, 0},
    {"noauto", MOUNT_NOAUTO, 0},
    {"sw", MOUNT_SWAP, 0},
    {"swap", MOUNT_SWAP, 0},
    {"nosuid", MS_NOSUID, 0},
    {"suid", 0, MS_NOSUID},
    {"nodev", MS_NODEV, 0},
    {"dev", 0, MS_NODEV},
    {"noexec", MS_NOEXEC, 0},
    {"exec", 0, MS_NOEXEC},
    {"sync", MS_SYNCHRONOUS, 0},
    {"async", 0, MS_SYNCHRONOUS},
    {"noatime", MS_NOATIME, 0},
    {"atime", 0, MS_NOATIME},
    {"nodiratime", MS_NODIRATIME, 0},
    {"diratime", 0, MS_NODIRATIME},
    {"loud", 0, MS_SILENT},
    {"bind", MS_BIND, 0},
    {"move", MS_MOVE, 0},
    {"shared", MS_SHARED, 0},
    {"slave", MS_SLAVE, 0},
    {"private", MS_PRIVATE, 0},
    {"unbindable", MS_UNBINDABLE, 0},
    {"rshared", MS_SHARED | MS_REC, 0},
    {"rslave", MS_SLAVE | MS_REC, 0},
    {"rprivate", MS_PRIVATE | MS_REC, 0},
    {"runbindable", MS_UNBINDABLE | MS_REC, 0},
    {"ro", MS_RDONLY, 0},
    {"rw", 0, MS_RDONLY},
    {"remount", MS_REMOUNT, 0},
    // Words the kernel itself shows in /proc/mounts: a remount starts from
    // that entry, and file systems refuse these words as data.
    {"relatime", MS_RELATIME, 0},
    {"norelatime", 0, MS_RELATIME},
    {"strictatime", MS_STRICTATIME, 0},
    {"lazytime", MS_LAZYTIME, 0},
    {"nolazytime", 0, MS_LAZYTIME},
    {"dirsync", MS_DIRSYNC, 0},
    {"mand", MS_MANDLOCK, 0},
    {"nomand", 0, MS_MANDLOCK},
    {"nosymfollow", MS_NOSYMFOLLOW, 0},
    {"symfollow", 0, MS_NOSYMFOLLOW},
};

static_assert(((MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_SYNCHRONOUS | MS_REMOUNT | MS_MANDLOCK |
                MS_DIRSYNC | MS_NOSYMFOLLOW | MS_NOATIME | MS_NODIRATIME | MS_BIND | MS_MOVE | MS_REC | MS_SILENT |
                MS_UNBINDABLE | MS_PRIVATE | MS_SLAVE | MS_SHARED | MS_RELATIME | MS_STRICTATIME | MS_LAZYTIME) &
               MOUNT_OWN_BITS) == 0,
              "our own option bits must stay clear of the kernel's flags");

// Returns null for an unknown word. The word is not terminated at len, so the length is compared
// first; this also stops "ro" from matching the start of another word.
const mount_option *find_mount_option(const char *word, size_t len)
{
    for (const mount_option &o : mount_options) {
        if (strlen(o.name) == len && strncasecmp(o.name, word, len) == 0)
            return &o;
    }
    return nullptr;
}

// Compares whole words and, unlike the table lookup, minds case, so "RO" is still new to a list
// holding "ro".
bool word_in_list(const char *list, const char *word, size_t len)
{
    for (const char *p = list; *p;) {
        const char *end = strchrnul(p, ',');
        if ((size_t)(end - p) == len && strncmp(p, word, len) == 0)
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// Appends word to the malloc'ed comma list *list (never null).
void add_word(char **list, const char *word, size_t len)
{
    // The two extra bytes hold the comma and the terminator: adding "c" to "ab" needs 2 + 1 + 2 =
    // 5 bytes for "ab,c".
    size_t old = strlen(*list);
    *list = (char *)xrealloc(*list, old + len + 2);
    char *p = *list + old;
    if (old)
        *p++ = ',';
    memcpy(p, word, len);
    p[len] = '\0';
}

} // namespace

void append_mount_options(char **list, const char *text)
{
    // The first text is copied without splitting, so its repeated or empty words stay.
    if (!*list || !**list) {
        free(*list);
        *list = xstrdup(text);
        return;
    }
    // Each added word is in the list before the next is looked up, so a word repeated within text
    // goes in once. Empty words are skipped.
    for (const char *p = text; *p;) {
        const char *end = strchrnul(p, ',');
        size_t len = end - p;
        if (len && !word_in_list(*list, p, len))
            add_word(list, p, len);
        p = *end ? end + 1 : end;
    }
}

uint32_t parse_mount_options(const char *list, char **data)
{
    // Only "loud" takes the silent bit away again.
    uint32_t flags = MS_SILENT;
    // add_word measures the string it extends, so data must start as an empty string rather than
    // null.
    if (data)
        *data = xstrdup("");
    for (const char *p = list ? list : ""; *p;) {
        const char *end = strchrnul(p, ',');
        size_t len = end - p;
        // Words apply from left to right and the last one wins: "ro,rw" goes 0x8000, 0x8001,
        // 0x8000, while "rw,ro" ends at 0x8001.
        const mount_option *o = find_mount_option(p, len);
        if (o)
            flags = (flags | o->set) & ~o->clear;
        else if (len && data)
            add_word(data, p, len);
        p = *end ? end + 1 : end;
    }
    return flags;
}
