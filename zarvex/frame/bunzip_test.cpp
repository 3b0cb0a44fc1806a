// The decompressor against streams made by the real bzip2 command, and against
// truncated, corrupted and hand-built hostile streams.
#include "bunzip.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pairs the bytes a decode delivered with the code that ended it, so a test can check both. The
// decode helpers fill it from start_bunzip() first and, if that succeeds, from drain(). An early
// refusal therefore leaves data empty and keeps the start code in result.
struct decoded {
    std::string data;
    int result = 0;  // the last code: RETVAL_LAST_BLOCK for a clean end
};

// Runs "bzip2 ARGS" with input on stdin; returns its stdout and exit status.
std::string run_bzip2(const std::string &args, const std::string &input, int *status = nullptr)
{
    char in_path[] = "/tmp/bunzip_test_in.XXXXXX";
    char out_path[] = "/tmp/bunzip_test_out.XXXXXX";
    int in_fd = mkstemp(in_path);
    int out_fd = mkstemp(out_path);
    EXPECT_GE(in_fd, 0);
    EXPECT_GE(out_fd, 0);
    EXPECT_EQ(write(in_fd, input.data(), input.size()), (ssize_t)input.size());
    close(in_fd);
    std::string cmd = "bzip2 " + args + " < " + in_path + " > " + out_path + " 2>/dev/null";
    int st = system(cmd.c_str());
    // A caller that passes status judges the exit code itself, with -1 standing for a command that
    // did not exit normally. Without it, any failure of the command fails the test.
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    else
        EXPECT_EQ(st, 0) << cmd;
    std::string out;
    char buf[65536];
    ssize_t n;
    // The shell opened out_path separately, so the offset of out_fd is still 0 and this reads the
    // command's output from its start.
    while ((n = read(out_fd, buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    close(out_fd);
    unlink(in_path);
    unlink(out_path);
    return out;
}

// The level is also the block size in units of 100000 bytes, which decides how much input it takes
// to get a second block.
std::string compress(const std::string &data, int level)
{
    return run_bzip2("-c -" + std::to_string(level), data);
}

// Reads the whole stream in pieces of the given size until a negative code.
decoded drain(bunzip_data *bd, int piece)
{
    decoded d;
    std::vector<char> buf((size_t)piece);
    for (;;) {
        int n = read_bunzip(bd, buf.data(), piece);
        // The bytes of the failing call are dropped, as read_bunzip() gives no count for them.
        // Data from earlier successful calls stays in d.data, even when the stream turns out to be
        // damaged later.
        if (n < 0) {
            d.result = n;
            break;
        }
        EXPECT_LE(n, piece);
        d.data.append(buf.data(), (size_t)n);
        if (n == 0) {  // a piece size above 0 never yields 0 bytes
            d.result = 0;
            break;
        }
    }
    return d;
}

// A refused header must leave the state null, so there is nothing to free on that path. Once
// start_bunzip() has succeeded, the result is whatever code ended drain().
decoded decode_memory(const std::string &bz, int piece = 4096)
{
    bunzip_data *bd;
    decoded d;
    d.result = start_bunzip(&bd, -1, (const unsigned char *)bz.data(), (int)bz.size());
    if (d.result < 0) {
        EXPECT_EQ(bd, nullptr);
        return d;
    }
    d = drain(bd, piece);
    dealloc_bunzip(bd);
    return d;
}

// Feeds the stream through a pipe in small writes, so reads come back short.
decoded decode_pipe(const std::string &bz, int piece, size_t write_piece = 333)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // The writer needs its own thread because a pipe holds a limited amount: writing a long stream
    // before reading any of it would block forever. Closing the write end afterwards is what gives
    // the decoder its end of input.
    std::thread writer([&] {
        for (size_t off = 0; off < bz.size(); off += write_piece) {
            size_t n = std::min(write_piece, bz.size() - off);
            if (write(p[1], bz.data() + off, n) != (ssize_t)n)
                break;
        }
        close(p[1]);
    });
    bunzip_data *bd;
    decoded d;
    d.result = start_bunzip(&bd, p[0], nullptr, 0);
    if (d.result == 0) {
        d = drain(bd, piece);
        dealloc_bunzip(bd);
    }
    // Let the writer finish even if decoding stopped early.
    char sink[4096];
    // Without this the writer could stay blocked on a full pipe and join() would not return.
    // Closing the read end first is no substitute, since a write to a pipe without readers raises
    // SIGPIPE and would kill the test process.
    while (read(p[0], sink, sizeof(sink)) > 0) {
    }
    writer.join();
    close(p[0]);
    return d;
}

// ---- test data --------------------------------------------------------------

std::string random_bytes(size_t n, unsigned seed)
{
    // A fixed seed gives the same bytes on every run, so a failing size or offset can be
    // reproduced.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)(gen() & 0xff);
    return s;
}

// Whole words are appended until the size is reached or passed, then the surplus is cut off, so
// the last word may be incomplete.
std::string text_bytes(size_t n)
{
    static const char *words[] = {"gateway ", "route ", "interface ", "the ", "a ", "modem\n",
                                  "address ", "0.0.0.0 ", "eth0 ", "wlan0\n"};
    std::mt19937 gen(7);
    std::string s;
    while (s.size() < n)
        s += words[gen() % 10];
    s.resize(n);
    return s;
}

// Runs of every length from 1 to 300, so the encoder's run-length stage writes
// every count byte 0..251 and splits the longest runs.
std::string run_bytes(size_t n)
{
    std::string s;
    // Consecutive lengths give different letters, and so does the wrap from 300 ('o') back to 1
    // ('b'), so neighbouring runs do not merge into longer ones.
    for (int len = 1; s.size() < n; len = len % 300 + 1)
        s.append((size_t)len, (char)('a' + len % 26));
    s.resize(n);
    return s;
}

// 7 and 256 have no common factor, so any 256 consecutive positions hold each byte value once.
// From size 256 on, the symbol map is full and the Huffman alphabet has its largest size, 258.
std::string all_byte_values(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 % 256);
    return s;
}

// The values index names[] in round_trip_name(), so both lists must keep the same order.
enum kind { TEXT, RANDOM, RUNS, ALL_BYTES };

std::string make_data(kind k, size_t n)
{
    switch (k) {
    case TEXT: return text_bytes(n);
    case RANDOM: return random_bytes(n, (unsigned)n);
    case RUNS: return run_bytes(n);
    case ALL_BYTES: return all_byte_values(n);
    }
    return {};
}

// ---- round trips ------------------------------------------------------------

struct round_trip_case {
    kind k;
    size_t size;
    int level;
};

// Each case is compressed by the real command and decoded three ways, which must agree with the
// original and end in RETVAL_LAST_BLOCK.
class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(RoundTrip, MemoryAndPipeGiveTheOriginal)
{
    const round_trip_case &c = GetParam();
    std::string data = make_data(c.k, c.size);
    std::string bz = compress(data, c.level);
    ASSERT_EQ(bz.compare(0, 3, "BZh"), 0);

    // The extra byte keeps the piece size above 0 for empty data, where a request for 0 bytes
    // would return 0 before the end marker is read. It also makes the first call run on through
    // the stream trailer, because the buffer is not yet full when the data ends.
    decoded whole = decode_memory(bz, (int)data.size() + 1);
    EXPECT_EQ(whole.result, RETVAL_LAST_BLOCK);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which can be a
    // million bytes long.
    EXPECT_TRUE(whole.data == data) << "whole, size " << whole.data.size();

    // Pieces of 7 stop the output in the middle of runs and pending copies, so out_run, out_copies
    // and out_pos have to carry over correctly from one call to the next.
    decoded small = decode_memory(bz, 7);
    EXPECT_EQ(small.result, RETVAL_LAST_BLOCK);
    EXPECT_TRUE(small.data == data) << "pieces of 7, size " << small.data.size();

    decoded piped = decode_pipe(bz, 4093);
    EXPECT_EQ(piped.result, RETVAL_LAST_BLOCK);
    EXPECT_TRUE(piped.data == data) << "pipe, size " << piped.data.size();
}

std::vector<round_trip_case> round_trip_cases()
{
    std::vector<round_trip_case> v;
    // The sizes sit at the edges of the format: none, one byte, four equal bytes with and without
    // a fifth, one byte value short of the full set, and either side of the 100000 entries in a
    // level 1 working block.
    for (size_t size : {0, 1, 4, 5, 255, 256, 99999, 100000, 100001})
        for (kind k : {TEXT, RANDOM, RUNS, ALL_BYTES})
            v.push_back({k, size, 1});
    // Several blocks of the smallest and of the largest block size.
    for (kind k : {TEXT, RANDOM, RUNS})
        v.push_back({k, 350000, 1});
    for (kind k : {TEXT, RANDOM, RUNS, ALL_BYTES})
        v.push_back({k, 1000000, 9});
    v.push_back({RANDOM, 899999, 9});
    v.push_back({RANDOM, 5000, 5});
    return v;
}

// The test framework accepts only letters, digits and underscores here and needs each name to be
// unique, so a new case must differ from the others in kind, size or level.
std::string round_trip_name(const ::testing::TestParamInfo<round_trip_case> &info)
{
    static const char *names[] = {"text", "random", "runs", "allbytes"};
    return std::string(names[info.param.k]) + "_" + std::to_string(info.param.size) + "_level"
           + std::to_string(info.param.level);
}

INSTANTIATE_TEST_SUITE_P(Bzip2Streams, RoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         round_trip_name);

// A run of 4 is stored with a count byte of 0. A run of 260 is stored as 255 (four bytes and a
// count of 251) followed by 5 (four bytes and a count of 1), so the decoder must start counting
// afresh after a count byte even though the byte stays the same. Reading one byte at a time puts a
// call boundary at every step of this.
TEST(Bunzip, RunsOfEveryLengthUpTo260)
{
    std::string data;
    for (int len = 1; len <= 260; len++)
        data += std::string((size_t)len, (char)len) + "x";
    decoded d = decode_memory(compress(data, 1), 1);
    EXPECT_EQ(d.result, RETVAL_LAST_BLOCK);
    EXPECT_TRUE(d.data == data);
}

TEST(Bunzip, ReadsFillTheBufferUntilTheEndThenReportTheEnd)
{
    std::string data = text_bytes(250000);
    std::string bz = compress(data, 1);
    bunzip_data *bd;
    ASSERT_EQ(start_bunzip(&bd, -1, (const unsigned char *)bz.data(), (int)bz.size()), 0);
    std::vector<char> buf(100000);
    // With no block open yet, a request for 0 bytes returns before any block is read, so it
    // neither consumes input nor sets the sticky status.
    EXPECT_EQ(read_bunzip(bd, buf.data(), 0), 0);
    EXPECT_EQ(read_bunzip(bd, buf.data(), 100000), 100000);  // crosses no block end
    EXPECT_EQ(read_bunzip(bd, buf.data(), 100000), 100000);  // crosses one
    EXPECT_EQ(read_bunzip(bd, buf.data(), 100000), 50000);   // the stream ends
    EXPECT_EQ(read_bunzip(bd, buf.data(), 100000), RETVAL_LAST_BLOCK);
    EXPECT_EQ(read_bunzip(bd, buf.data(), 100000), RETVAL_LAST_BLOCK);
    dealloc_bunzip(bd);
}

TEST(Bunzip, ReadsFromAFileDescriptor)
{
    std::string data = random_bytes(300000, 3);
    std::string bz = compress(data, 1);
    char path[] = "/tmp/bunzip_test_fd.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive, and the name is already gone if an assertion ends
    // the test early.
    unlink(path);
    ASSERT_EQ(write(fd, bz.data(), bz.size()), (ssize_t)bz.size());
    // The write left the offset at the end of the file; without the rewind start_bunzip() would
    // find no header.
    lseek(fd, 0, SEEK_SET);
    bunzip_data *bd;
    ASSERT_EQ(start_bunzip(&bd, fd, nullptr, 0), 0);
    decoded d = drain(bd, 65536);
    dealloc_bunzip(bd);
    // dealloc_bunzip() frees memory only, so the descriptor remains the caller's to close.
    close(fd);
    EXPECT_EQ(d.result, RETVAL_LAST_BLOCK);
    EXPECT_TRUE(d.data == data);
}

TEST(Bunzip, OnlyTheFirstOfConcatenatedStreamsIsRead)
{
    std::string bz = compress("first", 1) + compress("second", 1) + "trailing junk";
    decoded d = decode_memory(bz);
    EXPECT_EQ(d.result, RETVAL_LAST_BLOCK);
    EXPECT_EQ(d.data, "first");
}

// ---- damaged real streams ---------------------------------------------------

TEST(Bunzip, HeaderThatIsNotBzip2IsRefused)
{
    // '/' and ':' are the characters just below '0' and just above '9', so they test both ends of
    // the accepted level range.
    for (const char *h : {"", "B", "BZ", "BZh", "BZh0", "BZh:", "BZh/", "BZH1", "Bzh1", "BZ01",
                          "\x1f\x8b\x08\x00", "PK\x03\x04 and more"}) {
        decoded d = decode_memory(std::string(h) + std::string(40, '\0'));
        // Short prefixes are decoded again without the padding, and that result replaces the
        // first. They reach the refusal by running out of input instead of by wrong bytes.
        if (strlen(h) < 4)
            d = decode_memory(h);
        EXPECT_EQ(d.result, RETVAL_NOT_BZIP_DATA) << h;
    }
    decoded piped = decode_pipe("BZh0", 100);
    EXPECT_EQ(piped.result, RETVAL_NOT_BZIP_DATA);
}

// Four valid bytes are enough for start_bunzip(), so the error comes from the first read: the
// block header is made of fed zeros, and in_ended is tested before the magic is compared.
TEST(Bunzip, HeaderAloneIsAnEarlyEnd)
{
    EXPECT_EQ(decode_memory("BZh1").result, RETVAL_UNEXPECTED_INPUT_EOF);
    EXPECT_EQ(decode_pipe("BZh9", 100).result, RETVAL_UNEXPECTED_INPUT_EOF);
}

TEST(Bunzip, TruncationAtEveryOffsetIsAnErrorNeverACrash)
{
    for (const std::string &data : {text_bytes(3000), run_bytes(3000), random_bytes(700, 1)}) {
        std::string bz = compress(data, 1);
        // The stream CRC is followed by fewer than 8 padding bits, so removing even one byte cuts
        // into the CRC and no cut may end cleanly.
        for (size_t cut = 0; cut < bz.size(); cut++) {
            decoded d = decode_memory(bz.substr(0, cut), 1000);
            if (cut < 4)
                EXPECT_EQ(d.result, RETVAL_NOT_BZIP_DATA) << cut;
            else
                EXPECT_TRUE(d.result == RETVAL_UNEXPECTED_INPUT_EOF || d.result == RETVAL_DATA_ERROR)
                    << "cut at " << cut << " of " << bz.size() << " gave " << d.result;
        }
    }
}

TEST(Bunzip, TruncatedMultiBlockStreamThroughAPipe)
{
    std::string bz = compress(random_bytes(250000, 5), 1);
    for (size_t cut = 4; cut < bz.size(); cut += bz.size() / 23) {
        decoded d = decode_pipe(bz.substr(0, cut), 4096, 1000);
        EXPECT_TRUE(d.result == RETVAL_UNEXPECTED_INPUT_EOF || d.result == RETVAL_DATA_ERROR)
            << "cut at " << cut << " gave " << d.result;
    }
}

// A flipped bit either is reported (a changed length can make the decoder run
// off the end) or changes nothing we deliver (a larger block size digit, the
// padding bits at the end).
TEST(Bunzip, EveryFlippedBitIsDetected)
{
    std::string data = text_bytes(2000) + run_bytes(500);
    std::string bz = compress(data, 1);
    int harmless = 0;
    for (size_t bit = 0; bit < bz.size() * 8; bit++) {
        std::string bad = bz;
        bad[bit / 8] = (char)(bad[bit / 8] ^ (0x80 >> (bit % 8)));
        decoded d = decode_memory(bad, 512);
        if (d.result == RETVAL_LAST_BLOCK) {
            EXPECT_TRUE(d.data == data) << "bit " << bit << " changed the output unnoticed";
            harmless++;
        } else {
            EXPECT_TRUE(d.result == RETVAL_DATA_ERROR || d.result == RETVAL_NOT_BZIP_DATA
                        || d.result == RETVAL_OBSOLETE_INPUT
                        || d.result == RETVAL_UNEXPECTED_INPUT_EOF)
                << "bit " << bit << " gave " << d.result;
        }
    }
    // The limit is 3 + 7. Single flips turn the level '1' into the valid '3', '5' or '9', which
    // only enlarge the working block, and up to 7 padding bits are never looked at.
    EXPECT_LE(harmless, 10);
}

TEST(Bunzip, BlockCrcIsCheckedWhenTheLastByteIsRead)
{
    // Someone who asks for exactly the unpacked size must not get unchecked data.
    std::string data = text_bytes(1000);
    std::string bz = compress(data, 1);
    bz[10] = (char)(bz[10] ^ 1);  // the block CRC follows the 4-byte header and 6-byte magic
    bunzip_data *bd;
    ASSERT_EQ(start_bunzip(&bd, -1, (const unsigned char *)bz.data(), (int)bz.size()), 0);
    // The buffer holds exactly the unpacked size, so the first call can fail only if the block is
    // closed before the full buffer is returned. The second call shows that the error is sticky.
    std::vector<char> buf(data.size());
    EXPECT_EQ(read_bunzip(bd, buf.data(), (int)buf.size()), RETVAL_DATA_ERROR);
    EXPECT_EQ(read_bunzip(bd, buf.data(), (int)buf.size()), RETVAL_DATA_ERROR);
    dealloc_bunzip(bd);
}

TEST(Bunzip, StreamCrcIsChecked)
{
    std::string data = text_bytes(1000);
    std::string bz = compress(data, 1);
    // The stream CRC sits in the last bytes, before at most 7 padding bits.
    bz[bz.size() - 2] = (char)(bz[bz.size() - 2] ^ 0x10);
    decoded d = decode_memory(bz, 100000);
    EXPECT_EQ(d.result, RETVAL_DATA_ERROR);
}

TEST(Bunzip, RandomisedBlockIsRefused)
{
    std::string bz = compress(text_bytes(1000), 1);
    // Only the top bit is the flag; the other seven already belong to the origin pointer.
    bz[14] = (char)(bz[14] | 0x80);  // after "BZh1", the 48-bit magic and the 32-bit CRC
    EXPECT_EQ(decode_memory(bz).result, RETVAL_OBSOLETE_INPUT);
}

TEST(Bunzip, GarbageAfterAValidHeaderIsAnError)
{
    std::mt19937 gen(11);
    for (int i = 0; i < 300; i++) {
        std::string bz = std::string("BZh") + (char)('1' + i % 9)
                         + random_bytes(1 + gen() % 3000, (unsigned)i);
        // The inserted bytes are the 6-byte block magic, a zero CRC and one more zero byte. That
        // last byte clears the randomised flag, which would otherwise stop about half of these
        // streams at once. The length is given explicitly because the string contains zero bytes.
        if (i % 3 == 0)  // a real block magic first, so the block decoder sees it
            bz.insert(4, "\x31\x41\x59\x26\x53\x59\x00\x00\x00\x00\x00", 11);
        decoded d = decode_memory(bz, 4096);
        EXPECT_TRUE(d.result < 0 && d.result != RETVAL_LAST_BLOCK) << i << " gave " << d.result;
    }
}

// ---- hand-built hostile blocks ----------------------------------------------

uint32_t crc32_msb_first(const std::string &s)
{
    uint32_t crc = 0xffffffff;
    for (unsigned char c : s) {
        crc ^= (uint32_t)c << 24;
        for (int k = 0; k < 8; k++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

// Packs fields most significant bit first, the order in which get_bits() takes them. acc holds the
// n bits not yet written out, and finish() pads them with zeros to a full byte, adding nothing
// when n is already 0.
struct bit_writer {
    std::string out;
    uint32_t acc = 0;
    int n = 0;
    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; i--) {
            acc = (acc << 1) | ((value >> i) & 1);
            if (++n == 8) {
                out += (char)acc;
                acc = 0;
                n = 0;
            }
        }
    }
    std::string finish()
    {
        while (n)
            put(0, 1);
        return out;
    }
};

// A one-block stream built field by field (every code 5 bits long), so that
// each field can be spoiled on its own. The text must have no run of four
// equal bytes (the encoder's first run-length stage is left out).
struct crafted {
    std::string text = "abracadabra";
    int groups = 2;
    int selectors = 0;              // 0: as many as the symbols need; -1: none
    int first_selector_ones = 0;    // unary value of the first selector
    int start_len = 5;
    int first_len_steps_up = 0;     // the first symbol's length is raised this often
    int orig_ptr = -1;              // -1: the true one
    bool empty_map = false;
    int extra_runb = 0;             // RUNB symbols before the end symbol
    bool unused_code_at_end = false;
    bool randomised = false;
    bool bad_magic = false;
    bool bad_block_crc = false;
    bool bad_stream_crc = false;
};

// Performs the encoder's steps in order and writes them as one level 1 block. For "abracadabra"
// the last column is "rdarcaaaabb" with origin 2, and the symbols are 5 5 3 3 5 3 0 0 5 0 6, the
// final 6 being the end of block for five used letters.
std::string build_stream(const crafted &c)
{
    // Burrows-Wheeler transform by sorting the rotations.
    size_t n = c.text.size();
    std::vector<std::string> rot;
    for (size_t i = 0; i < n; i++)
        rot.push_back(c.text.substr(i) + c.text.substr(0, i));
    std::vector<std::string> sorted = rot;
    std::sort(sorted.begin(), sorted.end());
    std::string last;
    int origin = 0;
    for (size_t i = 0; i < n; i++) {
        last += sorted[i].back();
        if (sorted[i] == c.text)
            origin = (int)i;
    }
    // Symbols: move-to-front over the used bytes, zero runs as RUNA/RUNB.
    bool used[256] = {};
    for (unsigned char ch : c.text)
        used[ch] = true;
    std::vector<unsigned char> list;
    for (int b = 0; b < 256; b++)
        if (used[b])
            list.push_back((unsigned char)b);
    int in_use = (int)list.size();
    std::vector<int> syms;
    int zeros = 0;
    auto flush_zeros = [&] {
        // Writes the lowest digit first, as read_block_body() adds them up. 3 becomes RUNA RUNA (1
        // + 2), and 5 becomes RUNA RUNB (1 + 2 * 2). The loop leaves zeros at 0, ready for the
        // next run.
        for (; zeros > 0; zeros = (zeros - 1) / 2)
            syms.push_back((zeros - 1) & 1);  // bijective base 2, RUNA = 1, RUNB = 2
    };
    for (unsigned char ch : last) {
        int i = (int)(std::find(list.begin(), list.end(), ch) - list.begin());
        if (i == 0) {
            zeros++;
            continue;
        }
        // A pending run must be written before the next symbol, because the decoder expands it
        // with the byte that is at the front at that moment.
        flush_zeros();
        list.erase(list.begin() + i);
        list.insert(list.begin(), ch);
        // Position i is coded as i + 1 because 0 and 1 are taken by RUNA and RUNB, while position
        // 0 is always expressed as a run.
        syms.push_back(i + 1);
    }
    flush_zeros();
    for (int i = 0; i < c.extra_runb; i++)
        syms.push_back(1);
    // Symbol 31 has no code as long as the alphabet is smaller than 32, so decode_symbol() finds
    // no match and returns -1.
    syms.push_back(c.unused_code_at_end ? 31 : in_use + 1);

    bit_writer w;
    w.put(0x425a6831, 32);  // "BZh1"
    w.put(c.bad_magic ? 0x314158 : 0x314159, 24), w.put(0x265359, 24);
    uint32_t crc = crc32_msb_first(c.text);
    w.put(c.bad_block_crc ? crc ^ 1 : crc, 32);
    w.put(c.randomised, 1);
    w.put((uint32_t)(c.orig_ptr < 0 ? origin : c.orig_ptr), 24);
    uint32_t ranges = 0;
    // With empty_map set, ranges stays 0 and the next loop writes no bitmaps either, so the
    // decoder counts no byte values.
    for (int r = 0; r < 16; r++)
        for (int b = 0; b < 16; b++)
            if (used[r * 16 + b] && !c.empty_map)
                ranges |= 0x8000u >> r;
    w.put(ranges, 16);
    for (int r = 0; r < 16; r++) {
        if (!(ranges & (0x8000u >> r)))
            continue;
        uint32_t bits = 0;
        for (int b = 0; b < 16; b++)
            if (used[r * 16 + b])
                bits |= 0x8000u >> b;
        w.put(bits, 16);
    }
    // One selector serves 50 symbols, rounded up: 11 symbols need 1.
    int nsel = c.selectors > 0 ? c.selectors : c.selectors < 0 ? 0 : (int)(syms.size() + 49) / 50;
    w.put((uint32_t)c.groups, 3);
    w.put((uint32_t)nsel, 15);
    for (int i = 0; i < nsel; i++) {
        // Only the first selector gets the ones. A value of 1 moves table 1 to the front, and the
        // zeros that follow keep selecting it.
        for (int j = 0; j < (i ? 0 : c.first_selector_ones); j++)
            w.put(1, 1);
        w.put(0, 1);
    }
    for (int g = 0; g < c.groups; g++) {
        w.put((uint32_t)c.start_len, 5);
        for (int s = 0; s < in_use + 2; s++) {
            if (g == 0 && s == 0)
                for (int k = 0; k < c.first_len_steps_up; k++)
                    w.put(2, 2);  // "10": one longer
            // A single 0 bit accepts the current length for this symbol, so all symbols share
            // start_len unless the first one was raised. The raised length would carry over to the
            // rest of that table.
            w.put(0, 1);
        }
    }
    for (int sym : syms)
        w.put((uint32_t)sym, 5);  // equal lengths: the code of a symbol is its number
    w.put(0x177245, 24), w.put(0x385090, 24);
    // With a single block the stream CRC equals the block CRC, since it starts at 0 and rotating 0
    // changes nothing.
    w.put(c.bad_stream_crc ? crc ^ 0x100 : crc, 32);
    return w.finish();
}

struct crafted_case {
    const char *name;
    crafted c;
    int expected;
};

std::vector<crafted_case> crafted_cases()
{
    std::vector<crafted_case> v;
    // Each case starts from the valid defaults, so its result can be traced to what its own
    // function changes.
    auto add = [&](const char *name, int expected, auto change) {
        crafted c;
        change(c);
        v.push_back({name, c, expected});
    };
    add("valid", RETVAL_LAST_BLOCK, [](crafted &) {});
    add("long text over many selectors", RETVAL_LAST_BLOCK, [](crafted &c) {
        // At most 23 different letters keep the alphabet within 25 symbols, which fits the 5-bit
        // codes. The formula gives no more than two equal letters in a row, as build_stream()
        // requires.
        c.text.clear();
        for (int i = 0; i < 3000; i++)
            c.text += (char)('a' + (i * i + i / 7) % 23);
    });
    // The decoder keeps the first 18002 selectors and must still read past the others to find the
    // tables.
    add("more selectors than any block needs", RETVAL_LAST_BLOCK,
        [](crafted &c) { c.selectors = 20000; });
    add("second group chosen", RETVAL_LAST_BLOCK, [](crafted &c) { c.first_selector_ones = 1; });
    add("six groups", RETVAL_LAST_BLOCK, [](crafted &c) { c.groups = 6; });
    add("one group", RETVAL_DATA_ERROR, [](crafted &c) { c.groups = 1; });
    add("seven groups", RETVAL_DATA_ERROR, [](crafted &c) { c.groups = 7; });
    add("no selectors", RETVAL_DATA_ERROR, [](crafted &c) { c.selectors = -1; });
    add("selector beyond the groups", RETVAL_DATA_ERROR,
        [](crafted &c) { c.first_selector_ones = 2; });
    add("too few selectors", RETVAL_DATA_ERROR, [](crafted &c) {
        c.text.clear();
        for (int i = 0; i < 3000; i++)
            c.text += (char)('a' + (i * i + i / 7) % 23);
        // The block has one selector for its first 50 symbols, and asking for the 51st is the
        // error.
        c.selectors = 1;
    });
    add("code length 0", RETVAL_DATA_ERROR, [](crafted &c) { c.start_len = 0; });
    // 5 + 16 = 21, one above the longest length allowed.
    add("code length 21", RETVAL_DATA_ERROR, [](crafted &c) { c.first_len_steps_up = 16; });
    add("no byte values", RETVAL_DATA_ERROR, [](crafted &c) { c.empty_map = true; });
    // The block has 11 entries, so 11 is the first index out of range.
    add("origin past the block", RETVAL_DATA_ERROR, [](crafted &c) { c.orig_ptr = 11; });
    add("origin far past", RETVAL_DATA_ERROR, [](crafted &c) { c.orig_ptr = 0xffffff; });
    add("run longer than the block", RETVAL_DATA_ERROR, [](crafted &c) { c.extra_runb = 17; });
    // The run is checked after every digit, so this stops as soon as it exceeds the room left in
    // the block, long before the sum could overflow an int.
    add("run of 2^31", RETVAL_DATA_ERROR, [](crafted &c) { c.extra_runb = 31; });
    add("code that means no symbol", RETVAL_DATA_ERROR,
        [](crafted &c) { c.unused_code_at_end = true; });
    add("bad block magic", RETVAL_DATA_ERROR, [](crafted &c) { c.bad_magic = true; });
    add("bad block crc", RETVAL_DATA_ERROR, [](crafted &c) { c.bad_block_crc = true; });
    add("bad stream crc", RETVAL_DATA_ERROR, [](crafted &c) { c.bad_stream_crc = true; });
    add("randomised", RETVAL_OBSOLETE_INPUT, [](crafted &c) { c.randomised = true; });
    return v;
}

TEST(CraftedStream, EachSpoiledFieldIsRefusedLikeTheRealCommandDoes)
{
    for (const crafted_case &k : crafted_cases()) {
        std::string bz = build_stream(k.c);
        decoded ours = decode_memory(bz, 100);
        EXPECT_EQ(ours.result, k.expected) << k.name;
        int status = 0;
        // Passing status lets the command fail without failing the helper. This checks the
        // expectations themselves: valid cases must decode there too, and data errors must be
        // refused. For the randomised case its outcome is not compared.
        std::string real = run_bzip2("-dc", bz, &status);
        if (k.expected == RETVAL_LAST_BLOCK) {
            EXPECT_EQ(ours.data, k.c.text) << k.name;
            EXPECT_EQ(status, 0) << k.name << ": the crafted stream is not valid bzip2";
            EXPECT_EQ(real, k.c.text) << k.name;
        } else if (k.expected == RETVAL_DATA_ERROR) {
            EXPECT_NE(status, 0) << k.name << ": the real command accepts it";
        }
        // Truncated anywhere, none of them may do more than fail.
        for (size_t cut = 4; cut < bz.size(); cut += 1 + bz.size() / 50) {
            decoded d = decode_memory(bz.substr(0, cut), 100);
            EXPECT_TRUE(d.result == RETVAL_UNEXPECTED_INPUT_EOF || d.result == RETVAL_DATA_ERROR
                        || d.result == RETVAL_OBSOLETE_INPUT)
                << k.name << " cut at " << cut << " gave " << d.result;
        }
    }
}

}  // namespace
