// The applet table: a packed name pool with 16-bit offsets, the entry
// functions and 4-bit install directory codes, all generated at compile time
// from the applet list.
#include "applets.h"

// Ends each name with its own NUL, and adjacent literals join into one array.
#define ZV_POOL_NAME(name, entry, dir) name "\0"
constexpr char applet_name_pool[] = ZV_APPLET_LIST(ZV_POOL_NAME);
#undef ZV_POOL_NAME

#define ZV_ENTRY(name, entry, dir) entry,
int (*const applet_entry_table[ZV_NUM_APPLETS])(int, char **) = {ZV_APPLET_LIST(ZV_ENTRY)};
#undef ZV_ENTRY

// Indexed by the directory codes in the applet list, so the order must match them.
const char *const install_dirs[5] = {"", "/bin", "/sbin", "/usr/bin", "/usr/sbin"};

namespace {

// Each offset is where a name starts: the pool "ab\0c\0" gives 0 and 3. The extra step after the
// inner loop skips the NUL.
constexpr std::array<unsigned short, ZV_NUM_APPLETS> name_offsets()
{
    std::array<unsigned short, ZV_NUM_APPLETS> offsets{};
    unsigned pos = 0;
    for (int i = 0; i < ZV_NUM_APPLETS; i++) {
        offsets[i] = pos;
        while (applet_name_pool[pos])
            pos++;
        pos++;
    }
    return offsets;
}

#define ZV_DIR_CODE(name, entry, dir) dir,
constexpr unsigned char dir_codes[] = {ZV_APPLET_LIST(ZV_DIR_CODE)};
#undef ZV_DIR_CODE

// Two codes share a byte, the even index in the low half: codes 1 and 3 pack to 0x31. Rounding the
// size up leaves room for an odd last applet.
constexpr std::array<unsigned char, (ZV_NUM_APPLETS + 1) / 2> packed_dir_codes()
{
    std::array<unsigned char, (ZV_NUM_APPLETS + 1) / 2> packed{};
    for (int i = 0; i < ZV_NUM_APPLETS; i++)
        packed[i / 2] |= dir_codes[i] << ((i & 1) * 4);
    return packed;
}

constexpr int name_compare(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}

} // namespace

constexpr std::array<unsigned short, ZV_NUM_APPLETS> applet_name_index = name_offsets();
constexpr std::array<unsigned char, (ZV_NUM_APPLETS + 1) / 2> applet_dir_codes = packed_dir_codes();

namespace {

constexpr bool names_sorted()
{
    // Using >= also rejects two equal names.
    for (int i = 1; i < ZV_NUM_APPLETS; i++)
        if (name_compare(applet_name_pool + applet_name_index[i - 1], applet_name_pool + applet_name_index[i]) >= 0)
            return false;
    return true;
}
static_assert(names_sorted(), "applet names must be in strcmp order: the lookup is a binary search");
static_assert(sizeof(applet_name_pool) < 65536, "name offsets are 16 bits");
static_assert(sizeof(dir_codes) == ZV_NUM_APPLETS);

} // namespace
