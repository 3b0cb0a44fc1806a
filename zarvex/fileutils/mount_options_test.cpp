/*
 * Checks how option texts merge into one comma list, and how such a list becomes a flag word and a
 * data string. The list test feeds texts in order through a helper that starts from a null list,
 * so the first text always takes the path that copies it whole. The flag tests compare results
 * with numbers written here rather than with the system header's names, so a wrong table entry
 * cannot agree with itself. The remaining tests cover null arguments and the separation of the
 * program's own bits from the kernel's.
 */
#include "mount_options.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>

namespace {

// Runs the texts through a single growing list, then copies the result into a string so that the
// malloc'ed list can be freed before returning. "(null)" would show that no list was ever made.
std::string built(std::initializer_list<const char *> texts)
{
    char *list = nullptr;
    for (const char *t : texts)
        append_mount_options(&list, t);
    std::string s = list ? list : "(null)";
    free(list);
    return s;
}

TEST(MountOptionList, FirstTextWholeThenOnlyNewWords)
{
    EXPECT_EQ(built({"ro"}), "ro");
    EXPECT_EQ(built({"ro", "ro"}), "ro");                 // -o ro -r
    EXPECT_EQ(built({"bind", "ro"}), "bind,ro");          // --bind -o ro
    EXPECT_EQ(built({"ro,ro,,x"}), "ro,ro,,x");           // the first text is taken unchanged
    // Of the second text, "b" and "a" are already present, so only "c" and "d" are appended, in
    // their own order.
    EXPECT_EQ(built({"a,b", "b,c,a,d"}), "a,b,c,d");
    EXPECT_EQ(built({"noatime", "atime"}), "noatime,atime"); // words, not substrings
    EXPECT_EQ(built({"size=1m", "size=2m"}), "size=1m,size=2m");
    EXPECT_EQ(built({"", "rw"}), "rw");                   // an empty list takes the next text whole
    // The text ",," holds only empty words and leaves "rw" as it was; "x" then follows with one
    // comma.
    EXPECT_EQ(built({"rw", ",,", "x"}), "rw,x");
}

// One row: the input list, the whole expected flag word and the expected data string. Since flags
// are compared for equality, a row must include SILENT unless its list has "loud".
struct parse_case {
    const char *list;
    uint32_t flags;
    const char *data;
};

// Flag values as the kernel defines them, written out independently.
constexpr uint32_t RDONLY = 0x1, NOSUID = 0x2, NODEV = 0x4, NOEXEC = 0x8, SYNC = 0x10, REMOUNT = 0x20,
                   NOATIME = 0x400, NODIRATIME = 0x800, BIND = 0x1000, MOVE = 0x2000, REC = 0x4000,
                   SILENT = 0x8000, UNBINDABLE = 0x20000, PRIVATE = 0x40000, SLAVE = 0x80000, SHARED = 0x100000,
                   RELATIME = 0x200000;

// Pairs such as "ro,rw" and "rw,ro" pin down that order matters. In "uid=0,,gid=0," the empty
// words vanish, leaving "uid=0,gid=0".
TEST(MountOptionFlags, TableWordsAndData)
{
    const parse_case cases[] = {
        {"", SILENT, ""},
        {"defaults", SILENT, ""},
        {"loud", 0, ""},
        {"ro", SILENT | RDONLY, ""},
        {"ro,rw", SILENT, ""},
        {"rw,ro", SILENT | RDONLY, ""},
        {"RO,NoSuid", SILENT | RDONLY | NOSUID, ""},
        {"nosuid,nodev,noexec,sync", SILENT | NOSUID | NODEV | NOEXEC | SYNC, ""},
        {"nosuid,suid,nodev,dev,noexec,exec,sync,async", SILENT, ""},
        {"noatime,nodiratime", SILENT | NOATIME | NODIRATIME, ""},
        {"noatime,atime,nodiratime,diratime", SILENT, ""},
        {"bind", SILENT | BIND, ""},
        {"move", SILENT | MOVE, ""},
        {"remount,ro", SILENT | REMOUNT | RDONLY, ""},
        {"shared", SILENT | SHARED, ""},
        {"slave", SILENT | SLAVE, ""},
        {"private", SILENT | PRIVATE, ""},
        {"unbindable", SILENT | UNBINDABLE, ""},
        {"rshared", SILENT | SHARED | REC, ""},
        {"rslave", SILENT | SLAVE | REC, ""},
        {"rprivate", SILENT | PRIVATE | REC, ""},
        {"runbindable", SILENT | UNBINDABLE | REC, ""},
        {"noauto", SILENT | MOUNT_NOAUTO, ""},
        {"sw", SILENT | MOUNT_SWAP, ""},
        {"swap", SILENT | MOUNT_SWAP, ""},
        {"size=10m,ro,mode=0755", SILENT | RDONLY, "size=10m,mode=0755"},
        {"uid=0,,gid=0,", SILENT, "uid=0,gid=0"},
        // What /proc/mounts shows, as a remount starts from it.
        {"rw,relatime,size=65536k,inode64", SILENT | RELATIME, "size=65536k,inode64"},
        {"rw,nosuid,nodev,noexec,relatime", SILENT | NOSUID | NODEV | NOEXEC | RELATIME, ""},
    };
    for (const parse_case &c : cases) {
        // The parser allocates a new string for each row, so each row frees its own. The EXPECT
        // checks do not stop the test, so the free is still reached after a mismatch, and the list
        // text names the failing row.
        char *data = nullptr;
        EXPECT_EQ(parse_mount_options(c.list, &data), c.flags) << c.list;
        EXPECT_STREQ(data, c.data) << c.list;
        free(data);
    }
}

TEST(MountOptionFlags, NullListAndNoDataWanted)
{
    // A null list reads as an empty one, which still yields the silent bit.
    EXPECT_EQ(parse_mount_options(nullptr, nullptr), SILENT);
    // With no place for data the unknown "x=1" is dropped, and parsing goes on to "ro".
    EXPECT_EQ(parse_mount_options("x=1,ro", nullptr), SILENT | RDONLY);
}

TEST(MountOptionFlags, OwnBitsStayOutOfTheKernelsFlags)
{
    // The recursive forms such as "rshared" bring in both their base bit and MS_REC, so the plain
    // forms need not be listed.
    uint32_t kernel_flags = parse_mount_options("ro,nosuid,nodev,noexec,sync,remount,noatime,nodiratime,bind,move,"
                                                "rshared,rslave,rprivate,runbindable,relatime,strictatime,"
                                                "lazytime,dirsync,mand,nosymfollow",
                                                nullptr);
    // The mask is 0x20000000 | 0x40000000 = 0x60000000; any overlap would make a kernel option
    // look like "noauto" or "swap".
    EXPECT_EQ(kernel_flags & MOUNT_OWN_BITS, 0u);
}

} // namespace
