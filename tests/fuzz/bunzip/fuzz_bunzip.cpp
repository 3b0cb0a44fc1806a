// Feeds arbitrary bytes to the decompressor from memory; any crash, leak,
// out-of-bounds access or undefined behaviour is a fault. The read size
// varies with the input so that block and buffer ends meet at many places.
#include "bunzip.h"

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char out[8192];
    if (size > (1 << 20))
        return 0;
    bunzip_data *bd;
    if (start_bunzip(&bd, -1, data, (int)size) != 0)
        return 0;
    int piece = 1 + (int)(size % sizeof(out));
    while (read_bunzip(bd, out, piece) > 0) {
    }
    dealloc_bunzip(bd);
    return 0;
}
