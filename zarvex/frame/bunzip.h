// Our own bzip2 decompressor (used for the compressed usage block).
#pragma once

enum {
    RETVAL_LAST_BLOCK = -1,
    RETVAL_NOT_BZIP_DATA = -2,
    RETVAL_UNEXPECTED_INPUT_EOF = -3,
    RETVAL_DATA_ERROR = -5,
    RETVAL_OBSOLETE_INPUT = -7,
};

struct bunzip_data;

// With fd == -1 the compressed bytes come from buffer/length; otherwise from fd.
int start_bunzip(bunzip_data **state, int fd, const unsigned char *buffer, int length);
// Returns the number of bytes produced; once the stream has ended and nothing
// more comes, RETVAL_LAST_BLOCK; any other negative value is an error.
int read_bunzip(bunzip_data *state, char *out, int length);
void dealloc_bunzip(bunzip_data *state);
