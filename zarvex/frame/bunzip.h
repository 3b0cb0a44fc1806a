// Our own bzip2 decompressor (used for the compressed usage block).
#pragma once

enum {
    RETVAL_LAST_BLOCK = -1,
    RETVAL_NOT_BZIP_DATA = -2,
    RETVAL_UNEXPECTED_INPUT_EOF = -3,
    RETVAL_DATA_ERROR = -5,
    RETVAL_OUT_OF_MEMORY = -6,
    RETVAL_OBSOLETE_INPUT = -7,
};

struct bunzip_data;

// With fd == -1 the compressed bytes come from buffer/length; otherwise from fd,
// read 4096 bytes at a time. Checks the "BZh1".."BZh9" header and allocates the
// working block. Returns 0, or a negative code with *state left null.
int start_bunzip(bunzip_data **state, int fd, const unsigned char *buffer, int length);
// Fills out with up to length bytes; returns how many. Fewer than length only
// when the stream has ended; the call after that returns RETVAL_LAST_BLOCK.
// Each block's CRC is checked as soon as its last byte is produced, the stream
// CRC at the end marker. Any other negative value is an error, and it repeats
// on every later call; bytes put into out by a failing call are not to be used.
// Only the first stream of concatenated ones is read.
int read_bunzip(bunzip_data *state, char *out, int length);
// Frees the state; null is allowed.
void dealloc_bunzip(bunzip_data *state);
