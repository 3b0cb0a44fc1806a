// The compressed usage block: it unpacks with our decompressor (and with the
// real bzip2 command) into one usage string per applet, in table order.
#include "applets.h"
#include "bunzip.h"
#include "libzv.h"
#include "usage_blob.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Expands the applet list to the names alone, so the index of a name here is its position in the
// list.
#define ZV_APPLET_NAME(name, entry, dir) name,
const char *const applet_names[] = {ZV_APPLET_LIST(ZV_APPLET_NAME)};
#undef ZV_APPLET_NAME

// Unpacked the way the usage display does it: one read of the whole size.
std::string unpack_block()
{
    // The packed bytes come from the array in memory, hence -1 in place of a file descriptor.
    bunzip_data *bd;
    EXPECT_EQ(start_bunzip(&bd, -1, compressed_usage, ZV_USAGE_PACKED_SIZE), 0);
    if (!bd)
        return {};
    std::string text(ZV_USAGE_UNPACKED_SIZE, '\0');
    // A single read has to deliver the full size. The one-byte read after it must find the end of
    // the stream, which shows that the text is not longer than the declared size either.
    EXPECT_EQ(read_bunzip(bd, text.data(), ZV_USAGE_UNPACKED_SIZE), ZV_USAGE_UNPACKED_SIZE);
    char more;
    EXPECT_EQ(read_bunzip(bd, &more, 1), RETVAL_LAST_BLOCK);  // stream CRC checked too
    dealloc_bunzip(bd);
    return text;
}

// Cuts the block at its NULs. An empty string ends the list, so the extra NUL at the end of the
// block is not returned as an entry, and no string in the result is empty.
std::vector<std::string> usage_strings()
{
    std::string text = unpack_block();
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < text.size() && text[pos]) {
        size_t end = text.find('\0', pos);
        // Text without a closing NUL is dropped, which then shows as a wrong number of strings.
        if (end == std::string::npos)
            break;
        v.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return v;
}

// Looks the text up by the applet's index, as the strings carry no names. The block is unpacked
// anew on each call. An unknown applet or a missing string gives "<missing>", which makes the
// comparison in the calling test fail with a readable value.
std::string usage_of(const char *name)
{
    int index = find_applet_index(name);
    std::vector<std::string> v = usage_strings();
    return index >= 0 && (size_t)index < v.size() ? v[(size_t)index] : std::string("<missing>");
}

TEST(UsageBlock, IsABzip2StreamOfBlockSize1WellUnderTheUnpackedSize)
{
    // The header comparison below reads four bytes, so a shorter block has to stop the test here.
    ASSERT_GE(ZV_USAGE_PACKED_SIZE, 4);
    // "BZh" is the bzip2 signature and the digit is the block size in units of 100,000 bytes.
    EXPECT_EQ(std::string((const char *)compressed_usage, 4), "BZh1");
    // Whole-number arithmetic for "packed is less than 55 percent of unpacked": 5,400 of 10,000
    // passes, 5,500 does not.
    EXPECT_LT(ZV_USAGE_PACKED_SIZE * 100, ZV_USAGE_UNPACKED_SIZE * 55)
        << ZV_USAGE_PACKED_SIZE << " of " << ZV_USAGE_UNPACKED_SIZE;
}

// Counts the NULs in the raw block as well as the strings cut from it: 46 terminators and the
// closing one make 47. An empty string in the middle would end the cutting early and so give too
// few strings.
TEST(UsageBlock, Holds46StringsAndAFinalNul)
{
    std::string text = unpack_block();
    ASSERT_EQ(text.size(), (size_t)ZV_USAGE_UNPACKED_SIZE);
    // The last two bytes are the terminator of the last string and the NUL that closes the block.
    EXPECT_EQ(text.compare(text.size() - 2, 2, std::string(2, '\0')), 0);
    size_t nuls = 0;
    for (char c : text)
        nuls += c == '\0';
    EXPECT_EQ(nuls, (size_t)ZV_NUM_APPLETS + 1);
    std::vector<std::string> v = usage_strings();
    ASSERT_EQ(v.size(), (size_t)ZV_NUM_APPLETS);
    EXPECT_EQ(ZV_NUM_APPLETS, 46);
    for (size_t i = 0; i < v.size(); i++) {
        // The display adds the blank line after the text itself.
        EXPECT_NE(v[i].back(), '\n') << applet_names[i];
        // The lookup by name has to give the list position, because usage_of uses that index to
        // pick a string.
        EXPECT_EQ(find_applet_index(applet_names[i]), (int)i);
    }
}

// A lone backspace stands for "no help text". It keeps the string from being empty, which would
// end the list, and it must not turn up in the text of an applet that has help.
TEST(UsageBlock, OnlyTheFourAppletsWithoutHelpAreBackspaces)
{
    std::vector<std::string> v = usage_strings();
    ASSERT_EQ(v.size(), (size_t)ZV_NUM_APPLETS);
    for (size_t i = 0; i < v.size(); i++) {
        std::string name = applet_names[i];
        bool no_help = name == "[[" || name == "ash" || name == "linuxrc" || name == "sh";
        if (no_help)
            EXPECT_EQ(v[i], "\b") << name;
        else
            EXPECT_EQ(v[i].find('\b'), std::string::npos) << name;
    }
}

// The first line is compared whole, so a changed or misplaced string is reported under the
// applet's name.
TEST(UsageBlock, EachStringStartsWithItsSynopsis)
{
    static const struct {
        const char *name;
        const char *synopsis;  // the whole first line; "" for an empty one
    } table[] = {
        {"[", "EXPRESSION"},
        {"arp", ""},
        {"cat", "[-u] [FILE]..."},
        {"chmod", "[-R] MODE[,MODE]... FILE..."},
        {"chown", "[-RhLHP]... OWNER[<.|:>[GROUP]] FILE..."},
        {"cp", "[OPTION]... SOURCE DEST"},
        {"date", "[OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]"},
        {"df", "[FILESYSTEM...]"},
        {"echo", "[-neE] [ARG...]"},
        {"fdisk", "[-luv] [-C CYLINDERS] [-H HEADS] [-S SECTORS] [-b SSZ] DISK"},
        {"ftpget", "[options] remote-host"},
        {"ftpput", "[options] remote-host"},
        {"halt", "[-d delay] [-n] [-f]"},
        {"ifconfig", "[-a] interface [address]"},
        {"init", ""},
        {"insmod", "MODULE [symbol=value]..."},
        {"kill", "[-l] [-signal] process-id [process-id...]"},
        {"killall", "[-l] [-q] [-signal] process-name [process-name...]"},
        {"ln", "[OPTION] TARGET... LINK_NAME|DIRECTORY"},
        {"ls", "[-1AaCdilnLsxk] [filenames...]"},
        {"mkdir", "[OPTION] DIRECTORY..."},
        {"mknod", "[OPTIONS] NAME TYPE MAJOR MINOR"},
        {"mount", "[flags] DEVICE NODE [-o options,more-options]"},
        {"mv", "[OPTION]... SOURCE DEST"},
        {"netstat", "[-laentuwxrW]"},
        {"ping", "host"},
        {"ping6", "host"},
        {"poweroff", "[-d delay] [-n] [-f]"},
        {"ps", ""},
        {"reboot", "[-d delay] [-n] [-f]"},
        {"rm", "[OPTION]... FILE..."},
        {"route", "[{add|del|delete}]"},
        {"sleep", "N"},
        {"smuxctl", "COMMAND [OPTIONS]..."},
        {"test", "EXPRESSION"},
        {"top", "[-b] [-n count] [-d seconds]"},
        {"traceroute", "[-FIldnrv] [-f 1st_ttl] [-m max_ttl] [-p port#] [-q nqueries]"},
        {"traceroute6", "traceroute6 [-dnrvV] [-m max_ttl] [-p port#] [-q nqueries]"},
        {"umount", "[flags] FILESYSTEM|DIRECTORY"},
        {"vconfig", "COMMAND [OPTIONS]..."},
        {"wget", "[OPTION]... HOST"},
        {"zcip", "[OPTIONS] ifname script"},
    };
    // Ties the table to the 46 applets less the four without help, so a row left out stops the
    // build.
    static_assert(sizeof(table) / sizeof(table[0]) == 46 - 4, "every applet with help");
    for (const auto &t : table) {
        std::string usage = usage_of(t.name);
        // Takes everything before the first newline, or the whole text if there is none. An empty
        // synopsis therefore means that the text begins with a newline, as it does for "ps".
        EXPECT_EQ(usage.substr(0, usage.find('\n')), t.synopsis) << t.name;
        // Below the synopsis: a description after a blank line.
        EXPECT_NE(usage.find("\n\n"), std::string::npos) << t.name;
    }
}

// Compares complete texts, including tabs and blank lines, where the synopsis test looks at the
// first line only. Applets that share a text, such as ping and ping6, are each checked, since each
// has its own string in the block.
TEST(UsageBlock, GivenTextsAreExact)
{
    const std::string ping = "host\n\nSend ICMP ECHO_REQUEST packets to network hosts";
    EXPECT_EQ(usage_of("ping"), ping);
    EXPECT_EQ(usage_of("ping6"), ping);
    EXPECT_EQ(usage_of("ps"), "\n\nReport process status\n\nThis version of ps accepts no options");
    const std::string ftp =
        "[options] remote-host\n"
        "\n"
        "Download or upload via FTP.\n"
        "\n"
        "Options:\n"
        "\t-g    Download\n"
        "\t-s    Upload\n"
        "\t-v    Verbose\n"
        "\t-u    Username to be used\n"
        "\t-p    Password to be used\n"
        "\t-l    Local file path\n"
        "\t-r    Remote file path\n"
        "\t-P    Port to be used, optional\n"
        "\t-B    Bind local ip, optional\n"
        "\t-A    Remote resolved ip, optional\n"
        "\t-b    Transfer start position\n"
        "\t-e    Transfer length\n"
        "\t-m    Max transfer size\n"
        "\t-c    Compress downloaded file";
    EXPECT_EQ(usage_of("ftpget"), ftp);
    EXPECT_EQ(usage_of("ftpput"), ftp);
    EXPECT_NE(usage_of("fdisk").find("\n\nChange partition table\n"), std::string::npos);
}

// Searching backwards from position 0 can only match at the start, so a result of 0 means that the
// usage begins with exactly these lines.
TEST(UsageBlock, ArpListsItsCommandFormsAfterTheEmptyFirstLine)
{
    EXPECT_EQ(usage_of("arp").rfind("\n"
                                    "arp [-vn] [-H type] [-i if] -a [hostname]\n"
                                    "arp [-v] [-i if] -d hostname [pub]\n"
                                    "arp [-v] [-H type] [-i if] -s hostname hw_addr [temp]\n"
                                    "arp [-v] [-H type] [-i if] -s hostname hw_addr [netmask nm] pub\n"
                                    "arp [-v] [-H type] [-i if] -Ds hostname ifa [netmask nm] pub\n"
                                    "arp -c interface -i interface\n\n",
                                    0),
              0u);
}

// Cross-check with an independent decompressor: a mistake shared by our packing and unpacking
// would not show in the other tests. It needs the bzip2 command on the PATH.
TEST(UsageBlock, RealBzip2UnpacksTheSameText)
{
    char path[] = "/tmp/usage_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, compressed_usage, ZV_USAGE_PACKED_SIZE), (ssize_t)ZV_USAGE_PACKED_SIZE);
    close(fd);
    // The packed data goes in by redirection, so bzip2 does not look at the file's name, which has
    // no .bz2 ending.
    std::string cmd = std::string("bzip2 -dc < ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string real;
    char buf[4096];
    size_t n;
    // A pipe may deliver the text in pieces, so reading goes on until fread returns nothing.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        real.append(buf, n);
    // The exit status is available only after the output has been read and the pipe closed. The
    // temporary file must stay until then, as the shell opens it on its own time.
    int status = pclose(p);
    unlink(path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both complete texts.
    EXPECT_TRUE(real == unpack_block());
}

}  // namespace
