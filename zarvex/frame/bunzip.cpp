// bzip2 decompressor: reads one stream from memory or from a descriptor and
// hands out the unpacked bytes in pieces of the caller's size.
//
// A block is decoded as a whole into one working array (Huffman symbols,
// run lengths of zeros, move-to-front, then the inverse Burrows-Wheeler
// transform is prepared in place); its bytes are then produced on demand
// through the final run-length stage. Every value taken from the input is
// range-checked before it is used as an index or a count.
#include "bunzip.h"
#include "libzv.h"

#include <stdlib.h>
#include <string.h>

namespace {

enum {
    MAX_GROUPS = 6,
    GROUP_SIZE = 50,        // symbols coded with one selector
    MAX_CODE_BITS = 20,
    MAX_SYMBOLS = 258,      // RUNA, RUNB, move-to-front indexes 1-255, end of block
    MAX_SELECTORS = 18002,  // 900000 / 50 rounded up, plus slack the encoder may add
    SYM_RUNA = 0,
    SYM_RUNB = 1,
    INPUT_BUFSIZE = 4096,
};

// Canonical Huffman code of one table: per code length the number of codes,
// the first code and where its symbols start in symbol[] (code order).
struct huffman_table {
    int first[MAX_CODE_BITS + 1];
    uint16_t offset[MAX_CODE_BITS + 1];
    uint16_t count[MAX_CODE_BITS + 1];
    uint16_t symbol[MAX_SYMBOLS];
    int max_len;
};

}  // namespace

struct bunzip_data {
    // Input: either the caller's memory or our own buffer refilled from in_fd.
    int in_fd;
    const unsigned char *in;
    int in_pos, in_len;
    bool in_ended;           // set once the input ran out; zeros are fed after that
    uint32_t bit_buf;
    int bit_count;

    int status;              // sticky: 0 while going, else the result to repeat

    // The working block.
    uint32_t *dbuf;
    int dbuf_size;

    // Output state of the current block.
    bool block_open;
    int out_left;            // entries of dbuf still to walk
    uint32_t out_pos;
    int out_last;            // previous byte produced, -1 at block start
    int out_run;             // how many times in a row out_last was produced
    int out_copies;          // pending repeats from a run-length byte
    uint32_t block_crc, expected_block_crc;
    uint32_t stream_crc;

    uint32_t crc_table[256];
    unsigned char selectors[MAX_SELECTORS];
    huffman_table tables[MAX_GROUPS];
    unsigned char input_buffer[INPUT_BUFSIZE];
};

namespace {

bool refill_input(bunzip_data *bd)
{
    if (bd->in_fd < 0 || bd->in_ended)
        return false;
    ssize_t n = safe_read(bd->in_fd, bd->input_buffer, INPUT_BUFSIZE);
    if (n <= 0)
        return false;
    bd->in = bd->input_buffer;
    bd->in_pos = 0;
    bd->in_len = (int)n;
    return true;
}

// Makes at least n (up to 24) bits available. Past the end of the input it
// feeds zeros and marks the input as ended, so every caller's loop still ends
// and the error is reported as truncation.
__attribute__((noinline)) void fill_bits(bunzip_data *bd, int n)
{
    while (bd->bit_count < n) {
        uint32_t byte = 0;
        if (bd->in_pos < bd->in_len || refill_input(bd))
            byte = bd->in[bd->in_pos++];
        else
            bd->in_ended = true;
        bd->bit_buf = (bd->bit_buf << 8) | byte;
        bd->bit_count += 8;
    }
}

// The next n bits, most significant first, without taking them.
inline uint32_t peek_bits(bunzip_data *bd, int n)
{
    if (bd->bit_count < n)
        fill_bits(bd, n);
    return (bd->bit_buf >> (bd->bit_count - n)) & ((1u << n) - 1);
}

inline uint32_t get_bits(bunzip_data *bd, int n)
{
    uint32_t v = peek_bits(bd, n);
    bd->bit_count -= n;
    return v;
}

uint32_t get_bits32(bunzip_data *bd)
{
    uint32_t high = get_bits(bd, 16);
    return (high << 16) | get_bits(bd, 16);
}

// Corrupt-looking data after the input ran out is really a short input.
int data_error(const bunzip_data *bd)
{
    return bd->in_ended ? RETVAL_UNEXPECTED_INPUT_EOF : RETVAL_DATA_ERROR;
}

// Looks at the longest code's worth of bits and takes as many as the code
// found is long. A code that did not match at one length is at least the first
// code of the next, so code - first is never negative and the symbol index
// stays inside the table even for a malformed set of lengths.
int decode_symbol(bunzip_data *bd, const huffman_table *t)
{
    uint32_t bits = peek_bits(bd, t->max_len);
    for (int len = 1; len <= t->max_len; len++) {
        int code = (int)(bits >> (t->max_len - len));
        if (code - t->first[len] < t->count[len]) {
            bd->bit_count -= len;
            return t->symbol[t->offset[len] + code - t->first[len]];
        }
    }
    return -1;
}

// The bitmap of byte values that occur; fills sym_to_byte, returns how many.
int read_symbol_map(bunzip_data *bd, unsigned char *sym_to_byte)
{
    int in_use = 0;
    uint32_t ranges = get_bits(bd, 16);
    for (int r = 0; r < 16; r++) {
        if (!(ranges & (0x8000u >> r)))
            continue;
        uint32_t bits = get_bits(bd, 16);
        for (int b = 0; b < 16; b++)
            if (bits & (0x8000u >> b))
                sym_to_byte[in_use++] = (unsigned char)(r * 16 + b);
    }
    return in_use;
}

// Selector list, stored move-to-front coded as unary numbers.
int read_selectors(bunzip_data *bd, int groups, int *stored)
{
    int n = (int)get_bits(bd, 15);
    if (n < 1)
        return -1;
    unsigned char mtf[MAX_GROUPS];
    for (int i = 0; i < groups; i++)
        mtf[i] = (unsigned char)i;
    for (int i = 0; i < n; i++) {
        int j = 0;
        while (get_bits(bd, 1)) {
            if (++j >= groups)
                return -1;
        }
        unsigned char g = mtf[j];
        memmove(mtf + 1, mtf, (size_t)j);
        mtf[0] = g;
        // An encoder may write more selectors than a block can use; the
        // extra ones are read and dropped.
        if (i < MAX_SELECTORS)
            bd->selectors[i] = g;
    }
    *stored = n < MAX_SELECTORS ? n : MAX_SELECTORS;
    return 0;
}

// Code lengths as a start value and per-symbol delta steps, then the canonical
// table built from them.
int read_huffman_table(bunzip_data *bd, huffman_table *t, int alpha_size)
{
    unsigned char length[MAX_SYMBOLS];
    int len = (int)get_bits(bd, 5);
    for (int s = 0; s < alpha_size; s++) {
        for (;;) {
            if (len < 1 || len > MAX_CODE_BITS)
                return -1;
            if (!get_bits(bd, 1))
                break;
            len += get_bits(bd, 1) ? -1 : 1;
        }
        length[s] = (unsigned char)len;
    }
    memset(t->count, 0, sizeof(t->count));
    t->max_len = 0;
    for (int s = 0; s < alpha_size; s++) {
        t->count[length[s]]++;
        if (length[s] > t->max_len)
            t->max_len = length[s];
    }
    int code = 0, index = 0;
    for (int l = 1; l <= t->max_len; l++) {
        t->first[l] = code;
        t->offset[l] = (uint16_t)index;
        code = (code + t->count[l]) << 1;
        for (int s = 0; s < alpha_size; s++)
            if (length[s] == l)
                t->symbol[index++] = (uint16_t)s;
    }
    return 0;
}

// Decodes the symbols of one block into dbuf (one byte value per entry) and
// links the entries for the inverse transform. Returns the entry count.
int read_block_body(bunzip_data *bd, const unsigned char *sym_to_byte, int in_use,
                    int nselectors, uint32_t orig_ptr)
{
    unsigned char mtf[256];
    int byte_count[256];
    for (int i = 0; i < 256; i++) {
        mtf[i] = (unsigned char)i;
        byte_count[i] = 0;
    }
    uint32_t *dbuf = bd->dbuf;
    int filled = 0, selector = 0, group_left = 0;
    int run = 0, run_weight = 0;
    const huffman_table *t = nullptr;
    for (;;) {
        if (bd->in_ended)
            return RETVAL_UNEXPECTED_INPUT_EOF;
        if (group_left == 0) {
            if (selector >= nselectors)
                return RETVAL_DATA_ERROR;
            t = &bd->tables[bd->selectors[selector++]];
            group_left = GROUP_SIZE;
        }
        group_left--;
        int sym = decode_symbol(bd, t);
        if (sym < 0)
            return data_error(bd);

        if (sym <= SYM_RUNB) {
            // Run length of the front byte, written in bijective base 2.
            if (run_weight == 0) {
                run_weight = 1;
                run = 0;
            }
            run += run_weight << sym;
            run_weight <<= 1;
            if (run > bd->dbuf_size - filled)
                return data_error(bd);
            continue;
        }
        if (run_weight) {
            unsigned char b = sym_to_byte[mtf[0]];
            byte_count[b] += run;
            while (run--)
                dbuf[filled++] = b;
            run_weight = 0;
        }
        if (sym > in_use)  // in_use + 1 ends the block
            break;
        if (filled >= bd->dbuf_size)
            return data_error(bd);
        int i = sym - 1;
        unsigned char m = mtf[i];
        memmove(mtf + 1, mtf, (size_t)i);
        mtf[0] = m;
        unsigned char b = sym_to_byte[m];
        byte_count[b]++;
        dbuf[filled++] = b;
    }
    if (bd->in_ended)
        return RETVAL_UNEXPECTED_INPUT_EOF;
    if (orig_ptr >= (uint32_t)filled)
        return RETVAL_DATA_ERROR;

    // Each entry gets, above its byte, the index of the entry that follows it
    // in the original text.
    int sum = 0;
    for (int i = 0; i < 256; i++) {
        int c = byte_count[i];
        byte_count[i] = sum;
        sum += c;
    }
    for (int i = 0; i < filled; i++) {
        unsigned char b = (unsigned char)(dbuf[i] & 0xff);
        dbuf[byte_count[b]++] |= (uint32_t)i << 8;
    }
    return filled;
}

// Reads the next block header and body, or the end-of-stream trailer
// (RETVAL_LAST_BLOCK).
int read_block(bunzip_data *bd)
{
    uint32_t magic_high = get_bits(bd, 24);
    uint32_t magic_low = get_bits(bd, 24);
    uint32_t crc = get_bits32(bd);
    if (bd->in_ended)
        return RETVAL_UNEXPECTED_INPUT_EOF;
    if (magic_high == 0x177245 && magic_low == 0x385090)
        return crc == bd->stream_crc ? RETVAL_LAST_BLOCK : RETVAL_DATA_ERROR;
    if (magic_high != 0x314159 || magic_low != 0x265359)
        return RETVAL_DATA_ERROR;
    bd->expected_block_crc = crc;
    if (get_bits(bd, 1))
        return RETVAL_OBSOLETE_INPUT;
    uint32_t orig_ptr = get_bits(bd, 24);

    unsigned char sym_to_byte[256];
    int in_use = read_symbol_map(bd, sym_to_byte);
    int groups = (int)get_bits(bd, 3);
    int nselectors = 0;
    if (in_use == 0 || groups < 2 || groups > MAX_GROUPS
        || read_selectors(bd, groups, &nselectors) < 0)
        return data_error(bd);
    for (int g = 0; g < groups; g++)
        if (read_huffman_table(bd, &bd->tables[g], in_use + 2) < 0)
            return data_error(bd);

    int filled = read_block_body(bd, sym_to_byte, in_use, nselectors, orig_ptr);
    if (filled < 0)
        return filled;
    bd->block_open = true;
    bd->out_left = filled;
    bd->out_pos = bd->dbuf[orig_ptr] >> 8;
    bd->out_last = -1;
    bd->out_run = 0;
    bd->out_copies = 0;
    bd->block_crc = 0xffffffff;
    return 0;
}

// Produces bytes of the open block through the final run-length stage: after
// four equal bytes the next entry is a count of further copies.
int write_block_output(bunzip_data *bd, char *out, int length)
{
    const uint32_t *dbuf = bd->dbuf;
    uint32_t crc = bd->block_crc;
    int n = 0;
    while (n < length) {
        int b;
        if (bd->out_copies) {
            bd->out_copies--;
            b = bd->out_last;
        } else {
            if (bd->out_left == 0)
                break;
            uint32_t entry = dbuf[bd->out_pos];
            bd->out_pos = entry >> 8;
            bd->out_left--;
            b = (int)(entry & 0xff);
            if (bd->out_run == 4) {
                bd->out_copies = b;
                bd->out_run = 0;
                continue;
            }
            if (b == bd->out_last) {
                bd->out_run++;
            } else {
                bd->out_last = b;
                bd->out_run = 1;
            }
        }
        out[n++] = (char)b;
        crc = (crc << 8) ^ bd->crc_table[(crc >> 24) ^ (uint32_t)b];
    }
    bd->block_crc = crc;
    return n;
}

bool block_drained(const bunzip_data *bd)
{
    return bd->out_left == 0 && bd->out_copies == 0;
}

// Checks the finished block against its header and adds it to the stream CRC.
int close_block(bunzip_data *bd)
{
    bd->block_open = false;
    uint32_t crc = ~bd->block_crc;
    if (crc != bd->expected_block_crc)
        return RETVAL_DATA_ERROR;
    bd->stream_crc = ((bd->stream_crc << 1) | (bd->stream_crc >> 31)) ^ crc;
    return 0;
}

}  // namespace

int start_bunzip(bunzip_data **state, int fd, const unsigned char *buffer, int length)
{
    *state = nullptr;
    bunzip_data *bd = (bunzip_data *)calloc(1, sizeof(*bd));
    if (!bd)
        return RETVAL_OUT_OF_MEMORY;
    bd->in_fd = fd;
    if (fd < 0) {
        bd->in = buffer;
        bd->in_len = buffer && length > 0 ? length : 0;
    }
    crc32_filltable(bd->crc_table, 1);

    uint32_t magic = get_bits(bd, 24);
    uint32_t level = get_bits(bd, 8);
    if (bd->in_ended || magic != 0x425a68 /* "BZh" */ || level < '1' || level > '9') {
        free(bd);
        return RETVAL_NOT_BZIP_DATA;
    }
    bd->dbuf_size = (int)(level - '0') * 100000;
    bd->dbuf = (uint32_t *)malloc((size_t)bd->dbuf_size * sizeof(uint32_t));
    if (!bd->dbuf) {
        free(bd);
        return RETVAL_OUT_OF_MEMORY;
    }
    *state = bd;
    return 0;
}

int read_bunzip(bunzip_data *bd, char *out, int length)
{
    if (bd->status)
        return bd->status;
    int n = 0;
    for (;;) {
        if (bd->block_open) {
            n += write_block_output(bd, out + n, length - n);
            if (!block_drained(bd))
                return n;
            // Check the CRC as soon as the block is complete, so that a caller
            // who asked for exactly the unpacked size gets checked data.
            int r = close_block(bd);
            if (r < 0)
                return bd->status = r;
        }
        if (n >= length)
            return n;
        int r = read_block(bd);
        if (r == RETVAL_LAST_BLOCK) {
            bd->status = r;
            return n ? n : r;
        }
        if (r < 0)
            return bd->status = r;
    }
}

void dealloc_bunzip(bunzip_data *bd)
{
    if (!bd)
        return;
    free(bd->dbuf);
    free(bd);
}
