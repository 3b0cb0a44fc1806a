// Partition tables from hand-made sectors, including what a partitioning
// tool refuses to write (loops in the extended chain, overlapping and
// misordered entries, zero geometry fields). Disk images are plain files
// here: the kernel's size and geometry requests fail on them, as on a disk
// that does not answer them.
#include "fdisk.h"

#include "fileprocs.h"
#include "libzv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Geometry the hand-made entries are written for.
constexpr unsigned H = 16, S = 63;

// Tests the partition listing against disk images built in memory. An image gets its entries
// through put and its signature through sign, the FdiskListing fixture writes it to a file in a
// fresh directory, and list runs fdisk_list_disk on that file and captures the output. Plain files
// answer no size or geometry request, so the geometry comes from the settings, the entries or the
// defaults. The tests at the end call the pt_ functions directly.
struct entry {
    uint8_t boot;
    uint8_t id;
    uint32_t start; // relative to its table
    uint32_t size;
};

// Writes the three packed bytes for an absolute sector, the reverse of what chs_stored reads:
// head, sector with the high cylinder bits, low cylinder bits.
void put_chs(uint8_t *p, uint64_t lba)
{
    uint64_t cyl = lba / (H * S);
    // The field has 10 bits, so higher cylinders are stored as 1023.
    if (cyl > 1023)
        cyl = 1023;
    unsigned head = (lba / S) % H;
    unsigned sector = lba % S + 1;
    p[0] = head;
    // Moves cylinder bits 8 and 9 to bits 6 and 7: for cylinder 770, 770 >> 2 is 192, which is
    // 0xc0.
    p[1] = sector | ((cyl >> 2) & 0xc0);
    p[2] = cyl & 0xff;
}

// Writes byte by byte, so the result doesn't depend on the byte order of the host.
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = v >> (8 * i);
}

// A disk in memory, all zeros at first, so unused slots count as empty and a table has no
// signature until sign is called.
struct image {
    std::vector<uint8_t> bytes;
    unsigned sector_size = 512;

    explicit image(uint64_t sectors, unsigned ssz = 512) : bytes(sectors * ssz), sector_size(ssz) {}

    // Points into bytes and does no range check: the sector has to lie inside the image.
    uint8_t *table(uint64_t sector) { return &bytes[sector * sector_size]; }
    void sign(uint64_t sector)
    {
        table(sector)[510] = 0x55;
        table(sector)[511] = 0xaa;
    }
    // An entry of the table in sector table_sector, with CHS fields worked
    // out from its absolute place.
    uint8_t *put(uint64_t table_sector, int slot, entry e)
    {
        // Slot 1 of the table in sector 0 is at byte 446 + 16 = 462. The returned pointer lets a
        // test spoil single fields afterwards.
        uint8_t *p = table(table_sector) + PT_PRIMARY_OFFSET + slot * PT_ENTRY_SIZE;
        uint64_t abs = (pt_is_extended(e.id) && table_sector ? 0 : table_sector) + e.start;
        p[0] = e.boot;
        put_chs(p + 1, abs);
        p[4] = e.id;
        // The end address names the last sector of the partition, hence the - 1.
        put_chs(p + 5, abs + e.size - 1);
        put_le32(p + 8, e.start);
        put_le32(p + 12, e.size);
        return p;
    }
};

// Gives each test an empty working directory, so images can have short names such as sda that
// appear unchanged in the output.
class FdiskListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Error messages start with this name, and the tests compare them whole.
        applet_name = "fdisk";
        char tmpl[] = "/tmp/fdisk_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(getcwd(old_cwd_, sizeof(old_cwd_)), old_cwd_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // Reset for each test; a test sets only the fields it is about, before calling list.
        settings_ = {};
        settings_.sector_size = 512;
    }
    void TearDown() override
    {
        // Leaves the directory before removing it, since dir_ is the working directory until then.
        ASSERT_EQ(chdir(old_cwd_), 0);
        ASSERT_EQ(remove_file(dir_.c_str(), FILEUTILS_RECUR | FILEUTILS_FORCE), 0);
    }

    // Replaces an existing file of that name. An empty image makes a file of 0 bytes.
    void write(const char *name, const image &img)
    {
        FILE *f = fopen(name, "w");
        ASSERT_NE(f, nullptr);
        if (!img.bytes.empty())
            ASSERT_EQ(fwrite(img.bytes.data(), 1, img.bytes.size(), f), img.bytes.size());
        fclose(f);
    }

    // Standard output (and error) of listing device.
    std::string list(const char *device, bool explicit_mode = true, bool *ok = nullptr, std::string *err = nullptr)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // With explicit_mode set, a failure in the extended chain ends the whole process, so such
        // a case needs an exit test instead.
        bool result = fdisk_list_disk(&settings_, device, explicit_mode);
        // Pushes out what stdio still holds before the captured text is fetched.
        fflush(stdout);
        std::string errors = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        if (ok)
            *ok = result;
        if (err)
            *err = errors;
        return out;
    }

    // Moves on by one character after each match, so overlapping matches would count too.
    static int count(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    std::string dir_;
    char old_cwd_[4096];
    fdisk_settings settings_;
};

// Start and end are shown as cylinders of 1008 sectors. Partition 1 covers sectors 63 to 10079, so
// 63 / 1008 + 1 = 1 and 10079 / 1008 + 1 = 10. The 16 heads and 63 sectors are guessed from the
// entries, which both end on a cylinder boundary.
TEST_F(FdiskListing, PrimaryTableInCylinders)
{
    image img(20160);
    img.put(0, 0, {0x80, 0x83, 63, 10017});
    img.put(0, 1, {0x00, 0x82, 10080, 10080});
    img.sign(0);
    write("sda", img);
    settings_.user_cylinders = 20; // a plain file has no size to ask for
    bool ok = false;
    EXPECT_EQ(list("sda", true, &ok),
              "\n"
              "Disk sda: 0 MB, 0 bytes\n"
              "16 heads, 63 sectors/track, 20 cylinders\n"
              "Units = cylinders of 1008 * 512 = 516096 bytes\n"
              "\n"
              "Device Boot      Start         End      Blocks  Id System\n"
              " sda1   *           1          10        5008+ 83 Linux\n"
              " sda2              11          20        5040  82 Linux swap\n");
    EXPECT_TRUE(ok);
}

// Without a size or a user value the cylinders stay 0. That is announced before the header but
// does not stop the listing.
TEST_F(FdiskListing, SectorUnitsAndUnknownCylinders)
{
    image img(20160);
    img.put(0, 0, {0x80, 0x83, 63, 10017});
    img.sign(0);
    write("sda", img);
    settings_.show_sectors = true;
    EXPECT_EQ(list("sda"), "Unknown value(s) for: cylinders\n"
                           "\n"
                           "Disk sda: 0 MB, 0 bytes\n"
                           "16 heads, 63 sectors/track, 0 cylinders, total 0 sectors\n"
                           "Units = sectors of 1 * 512 = 512 bytes\n"
                           "\n"
                           "Device Boot      Start         End      Blocks  Id System\n"
                           " sda1   *          63       10079        5008+ 83 Linux\n");
}

// Checks the two bases of an extended chain. Data entries count from their own table, so sdb5
// starts at 10080 + 63 = 10143. Links count from the start of the extended partition, so the first
// one holds 20160 - 10080 = 10080.
TEST_F(FdiskListing, ExtendedChainWithLogicalPartitions)
{
    image img(40320);
    img.put(0, 0, {0, 0x83, 63, 10017});
    img.put(0, 1, {0, 0x05, 10080, 30240});
    img.sign(0);
    // Three extended tables: each holds a logical partition and a link to
    // the next table, relative to the start of the extended partition.
    const uint64_t ebr[] = {10080, 20160, 30240};
    for (int i = 0; i < 3; i++) {
        img.put(ebr[i], 0, {0, i == 2 ? (uint8_t)0x0b : (uint8_t)0x83, 63, 10017});
        if (i < 2)
            img.put(ebr[i], 1, {0, 0x05, (uint32_t)(ebr[i + 1] - 10080), 10080});
        img.sign(ebr[i]);
    }
    write("sdb", img);
    settings_.show_sectors = true;
    std::string out = list("sdb");
    EXPECT_NE(out.find("Device Boot      Start         End      Blocks  Id System\n"
                       " sdb1              63       10079        5008+ 83 Linux\n"
                       " sdb2           10080       40319       15120   5 Extended\n"
                       " sdb5           10143       20159        5008+ 83 Linux\n"
                       " sdb6           20223       30239        5008+ 83 Linux\n"
                       " sdb7           30303       40319        5008+  b Win95 FAT32\n"),
              std::string::npos)
        << out;
    // Each table is signed and has one data entry and at most one link, so a warning would be
    // wrong here.
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    EXPECT_EQ(out.find("not in disk order"), std::string::npos) << out;
}

TEST_F(FdiskListing, LoopsInTheExtendedChainEndAtSixtyPartitions)
{
    for (uint32_t back : {0u, 1008u}) {
        // back 0: the table links to itself; 1008: two tables link to each other.
        image img(4096);
        img.put(0, 0, {0, 0x05, 1008, 2016});
        img.sign(0);
        img.put(1008, 0, {0, 0x83, 63, 100});
        img.put(1008, 1, {0, 0x05, back, 1008});
        img.sign(1008);
        img.put(2016, 0, {0, 0x83, 63, 100});
        img.put(2016, 1, {0, 0x05, 0, 1008});
        img.sign(2016);
        write("loop", img);
        settings_.show_sectors = true;
        std::string out = list("loop");
        // Each table read adds one Linux entry, and the four primary slots count toward the limit
        // of 60, which leaves 56.
        EXPECT_EQ(count(out, " Linux\n"), MAX_PARTITIONS - 4) << out;
        EXPECT_NE(out.find("\nloop60 "), std::string::npos) << out;
        EXPECT_EQ(out.find("\nloop61"), std::string::npos) << out;
    }
}

// The second extended entry has another extended type and a table of its own. An HPFS/NTFS line
// would show that the table had been read.
TEST_F(FdiskListing, ExtraExtendedPartitionIsIgnored)
{
    image img(4096);
    img.put(0, 0, {0, 0x05, 1008, 1008});
    img.put(0, 2, {0, 0x0f, 2016, 1008});
    img.sign(0);
    img.put(1008, 0, {0, 0x83, 63, 100});
    img.sign(1008);
    img.put(2016, 0, {0, 0x07, 63, 100}); // in the ignored chain
    img.sign(2016);
    write("sda", img);
    std::string out = list("sda");
    EXPECT_NE(out.find("Ignoring extra extended partition 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" Linux\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("HPFS/NTFS"), std::string::npos) << out;
    EXPECT_NE(out.find(" sda3 "), std::string::npos) << out; // still listed as a primary entry
}

// Numbers in the warnings are those of the partition the table adds, so the first extended table
// is 5.
TEST_F(FdiskListing, WarningsOfExtendedTables)
{
    image img(8192);
    img.put(0, 0, {0, 0x05, 1008, 4032});
    img.sign(0);
    // Table 5: two data entries and two links.
    img.put(1008, 0, {0, 0x83, 63, 100});
    img.put(1008, 1, {0, 0x82, 200, 100});
    // The first link leads to 1008 + 1008 = 2016, where table 6 is. The second link is only warned
    // about.
    img.put(1008, 2, {0, 0x05, 1008, 1008});
    img.put(1008, 3, {0, 0x05, 2016, 1008});
    img.sign(1008);
    // Table 6: no signature.
    img.put(2016, 0, {0, 0x83, 63, 100});
    write("sda", img);
    std::string out = list("sda");
    EXPECT_NE(out.find("Warning: ignoring extra data in partition table 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Warning: extra link pointer in partition table 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Warning: invalid flag 0x00,0x00 of partition table 6 will be corrected by w(rite)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Linux swap"), std::string::npos) << out; // the extra data is not a partition
    // One partition from each table: a missing signature does not keep table 6 from being listed.
    EXPECT_EQ(count(out, " Linux\n"), 2) << out;
}

// A start of 0 ends the search for logical partitions with an error message, while both primaries
// are still printed.
TEST_F(FdiskListing, BadOffsetOfTheExtendedPartition)
{
    image img(2048);
    img.put(0, 0, {0, 0x83, 63, 100});
    img.put(0, 1, {0, 0x05, 0, 1008});
    img.sign(0);
    write("sda", img);
    std::string err;
    std::string out = list("sda", true, nullptr, &err);
    EXPECT_EQ(err, "fdisk: Bad offset in primary extended partition\n");
    EXPECT_NE(out.find(" sda2 "), std::string::npos) << out;
}

// Covers the marks for boot bytes 0x80, 0 and anything else. 1000 sectors make exactly 500 KiB,
// while 1001 leave half a KiB over and show as 500+. Type 0xc7 has no row in the table of names.
TEST_F(FdiskListing, BootMarksPartialBlocksAndTypeNames)
{
    image img(4096);
    img.put(0, 0, {0x80, 0x83, 1008, 1000});
    img.put(0, 1, {0x12, 0xfd, 2016, 1001});
    img.put(0, 2, {0x00, 0x42, 3024, 2});
    img.put(0, 3, {0x00, 0xc7, 3100, 3});
    img.sign(0);
    write("sda", img);
    settings_.show_sectors = true;
    std::string out = list("sda");
    EXPECT_NE(out.find(" sda1   *        1008        2007         500  83 Linux\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" sda2   ?        2016        3016         500+ fd Linux raid autodetect\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" sda3            3024        3025           1  42 SFS\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" sda4            3100        3102           1+ c7 Unknown\n"), std::string::npos) << out;
}

// Slot 0 starts at 2016 and slot 1 at 1008. The remark has to be the very last output, after the
// partition lines and their geometry checks.
TEST_F(FdiskListing, EntriesOutOfDiskOrder)
{
    image img(4096);
    img.put(0, 0, {0, 0x83, 2016, 1008});
    img.put(0, 1, {0, 0x83, 1008, 1008});
    img.sign(0);
    write("sda", img);
    std::string out = list("sda");
    const std::string tail = "\nPartition table entries are not in disk order\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

TEST_F(FdiskListing, GeometryChecksOfPrimaries)
{
    image img(4096);
    uint8_t *p = img.put(0, 0, {0, 0x83, 63, 945}); // ends inside cylinder 0, head 15, sector 63 of 16x63
    // Byte 1 of an entry is the start head. Sector 63 is really cylinder 0, head 1, sector 1.
    p[1] = 3;                                        // stored begin head 3 instead of 1
    uint8_t *q = img.put(0, 1, {0, 0x83, 1008, 1008});
    // Byte 6 is the end sector; the mask keeps its cylinder bits. Sectors 1008 to 2015 end at
    // cylinder 1, head 15, sector 63.
    q[6] = (q[6] & 0xc0) | 60; // stored end sector 60
    img.sign(0);
    write("sda", img);
    // Set by hand because the two entries now disagree on the end sector, so there would be no
    // guess and the defaults 255 and 63 would apply.
    settings_.user_heads = H;
    settings_.user_sectors = S;
    settings_.user_cylinders = 4;
    std::string out = list("sda");
    EXPECT_NE(out.find("Partition 1 has different physical/logical beginnings (non-Linux?):\n"
                       "     phys=(0, 3, 1) logical=(0, 1, 1)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Partition 2 has different physical/logical endings:\n"
                       "     phys=(1, 15, 60) logical=(1, 15, 63)\n"
                       "Partition 2 does not end on cylinder boundary\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Partition 1 does not end"), std::string::npos) << out;
}

// Calls the guess directly on the image, without writing a file.
TEST_F(FdiskListing, GeometryGuessFromTheEntries)
{
    image img(4096);
    img.put(0, 0, {0, 0x83, 63, 945});
    img.put(0, 1, {0, 0x83, 1008, 1008});
    img.sign(0);
    unsigned heads, sectors;
    pt_guess_geometry(img.table(0), &heads, &sectors);
    EXPECT_EQ(heads, H);
    EXPECT_EQ(sectors, S);

    // Entries that disagree give no guess.
    img.table(0)[PT_PRIMARY_OFFSET + PT_ENTRY_SIZE + 5] = 7;
    pt_guess_geometry(img.table(0), &heads, &sectors);
    EXPECT_EQ(heads, 0u);
    EXPECT_EQ(sectors, 0u);

    // No entries: no guess.
    image empty(1);
    pt_guess_geometry(empty.table(0), &heads, &sectors);
    EXPECT_EQ(heads, 0u);
    EXPECT_EQ(sectors, 0u);

    // End head 254 means 255 heads.
    image lba(1);
    uint8_t *e = lba.put(0, 0, {0, 0x83, 63, 100});
    e[5] = 254;
    // Sets the cylinder bits as well, which the guess has to mask off to get 63.
    e[6] = 63 | 0xc0;
    pt_guess_geometry(lba.table(0), &heads, &sectors);
    EXPECT_EQ(heads, 255u);
    EXPECT_EQ(sectors, 63u);
}

TEST_F(FdiskListing, ZeroGeometryFieldsOnAHostileDisk)
{
    // End head and end sector fields all zero: no guess of 1 head and
    // 0 sectors, which would divide by zero later.
    image img(4096);
    for (int i = 0; i < 4; i++) {
        uint8_t *p = img.put(0, i, {0, 0x83, 63u + 100u * i, 100});
        // Clears the start address and then the end address, leaving type, start and size alone,
        // so the entries are not empty.
        memset(p + 1, 0, 3);
        memset(p + 5, 0, 3);
    }
    img.sign(0);
    unsigned heads, sectors;
    pt_guess_geometry(img.table(0), &heads, &sectors);
    EXPECT_EQ(heads, 0u);
    EXPECT_EQ(sectors, 0u);
    write("sda", img);
    std::string out = list("sda");
    // With no guess and no answer from the kernel, both values come from the defaults.
    EXPECT_NE(out.find("255 heads, 63 sectors/track, 0 cylinders\n"), std::string::npos) << out;
    EXPECT_EQ(count(out, " Linux\n"), 4) << out;
}

// The image is all zeros, so the signature is missing. The geometry falls back to 255 * 63 = 16065
// sectors per cylinder, and the header is printed before the verdict.
TEST_F(FdiskListing, NoValidTable)
{
    write("sda", image(8));
    bool ok = false;
    EXPECT_EQ(list("sda", true, &ok), "\n"
                                      "Disk sda: 0 MB, 0 bytes\n"
                                      "255 heads, 63 sectors/track, 0 cylinders\n"
                                      "Units = cylinders of 16065 * 512 = 8225280 bytes\n"
                                      "\n"
                                      "Disk sda doesn't contain a valid partition table\n");
    EXPECT_TRUE(ok);
}

TEST_F(FdiskListing, DisksThatCannotBeOpenedOrRead)
{
    bool ok = true;
    std::string err;
    // Named on the command line: a failure with a message.
    EXPECT_EQ(list("missing", true, &ok, &err), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "fdisk: can't open 'missing': No such file or directory\n");
    // A directory can be opened for reading but read fails on it, which reaches the read error
    // rather than the open error.
    ASSERT_EQ(mkdir("adir", 0755), 0);
    EXPECT_EQ(list("adir", true, &ok, &err), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "fdisk: cannot read from adir: Is a directory\n");
    // While listing every disk: silent.
    EXPECT_EQ(list("missing", false, &ok, &err), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(err, "");
    // Shorter than a sector: nothing to list.
    write("short", image(0));
    // Reading 0 bytes is a short read, not an error, so the result is true even in explicit mode.
    EXPECT_EQ(list("short", true, &ok, &err), "");
    EXPECT_TRUE(ok);
}

// Seeking past the end succeeds, and the read then returns too little. In listing mode that prints
// a message and no table, and the result is still true.
TEST_F(FdiskListing, ExtendedTableBeyondTheEnd)
{
    image img(8);
    img.put(0, 0, {0, 0x05, 100000, 1008});
    img.sign(0);
    write("sda", img);
    settings_.user_cylinders = 1;
    bool ok = false;
    std::string err;
    EXPECT_EQ(list("sda", false, &ok, &err), "");
    EXPECT_TRUE(ok);
    // No error text follows the name, because errno is cleared before the read.
    EXPECT_EQ(err, "fdisk: cannot read from sda\n");
    // Runs in a child process, since explicit mode exits with status 1.
    EXPECT_EXIT(fdisk_list_disk(&settings_, "sda", true), ::testing::ExitedWithCode(1),
                "fdisk: cannot read from sda");
}

// The table must be found at byte 1008 * 1024; with 512-byte units the seek would land elsewhere.
// Its signature is still at byte 510 of the sector. One sector is one KiB, so sizes in sectors and
// in blocks are equal.
TEST_F(FdiskListing, LargerSectorsPlaceExtendedTablesInThoseUnits)
{
    image img(4096, 1024);
    img.put(0, 0, {0, 0x0f, 1008, 2016});
    img.sign(0);
    img.put(1008, 0, {0, 0x83, 63, 200});
    img.sign(1008);
    write("sda", img);
    settings_.sector_size = 1024;
    settings_.sector_size_given = true;
    settings_.show_sectors = true;
    std::string out = list("sda");
    EXPECT_NE(out.find("Units = sectors of 1 * 1024 = 1024 bytes\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" sda1            1008        3023        2016   f Win95 Ext'd (LBA)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(" sda5            1071        1270         200  83 Linux\n"), std::string::npos) << out;
}

// The width counts a 2-column number, so one-digit numbers end in a space. "sda" with width 6 gets
// 4 columns, and "hd" gets two leading spaces. Names too long for the width are not cut.
TEST(FdiskNames, PartitionNamesAndWidths)
{
    struct name_case {
        const char *device;
        unsigned number;
        int width;
        const char *name;
    };
    const name_case cases[] = {
        {"/dev/sda", 1, 9, "/dev/sda1 "},
        {"/dev/sda", 12, 9, "/dev/sda12"},
        {"/dev/mmcblk0", 1, 14, "/dev/mmcblk0p1 "},
        {"/dev/ide/host0/bus0/target0/lun0/disc", 5, 38, "/dev/ide/host0/bus0/target0/lun0/part5 "},
        {"sda", 2, 6, " sda2 "},
        {"hd", 1, 6, "  hd1 "},
    };
    for (const name_case &c : cases) {
        char buf[128];
        pt_partition_name(buf, sizeof(buf), c.device, c.number, c.width);
        EXPECT_STREQ(buf, c.name) << c.device;
    }
}

// 0x00 and 0xff have no row, so the lookup falls through to "Unknown".
TEST(FdiskNames, SystemIds)
{
    EXPECT_STREQ(pt_type_name(0x83), "Linux");
    EXPECT_STREQ(pt_type_name(0x0f), "Win95 Ext'd (LBA)");
    EXPECT_STREQ(pt_type_name(0xee), "EFI GPT");
    EXPECT_STREQ(pt_type_name(0x00), "Unknown");
    EXPECT_STREQ(pt_type_name(0xff), "Unknown");
}

// Bytes differ from one another in the size field, so a wrong byte order would show, and the top
// byte 0x84 checks that the highest bit survives.
TEST(FdiskEntries, DecodingLittleEndianFields)
{
    const uint8_t raw[16] = {0x80, 1, 0xc1, 0x02, 0x83, 254, 0xff, 0xfe, 0x3f, 0, 0, 0, 0x01, 0x02, 0x03, 0x84};
    pt_entry e;
    pt_decode_entry(raw, &e);
    EXPECT_EQ(e.boot, 0x80);
    EXPECT_EQ(e.start_head, 1);
    // Still packed: decoding does not split off the cylinder bits.
    EXPECT_EQ(e.start_sector, 0xc1);
    EXPECT_EQ(e.start_cyl, 2);
    EXPECT_EQ(e.sys_id, 0x83);
    EXPECT_EQ(e.end_head, 254);
    EXPECT_EQ(e.start, 63u);
    EXPECT_EQ(e.size, 0x84030201u);
    EXPECT_FALSE(pt_entry_is_empty(raw));
    const uint8_t zero[16] = {};
    EXPECT_TRUE(pt_entry_is_empty(zero));
}

} // namespace
