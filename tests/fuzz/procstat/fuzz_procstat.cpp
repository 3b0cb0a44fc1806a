// Texts of /proc/PID/stat and of the first line of /proc/stat, as ps, top
// and killall read them. A name may hold anything, blanks and parentheses
// included; numbers may be out of range. Whatever the text, the record's
// strings must stay terminated within their fields.
#include "fileprocs.h"
#include "top.h"

#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    // The readers hand over at most 1023 bytes, terminated.
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    process_record sp;
    memset(&sp, 0, sizeof sp);
    sp.shift_pages_to_kb = data[0] % 5;
    if (procps_parse_stat(&sp, text.c_str())) {
        if (strnlen(sp.comm, sizeof sp.comm) == sizeof sp.comm || strnlen(sp.state, sizeof sp.state) == sizeof sp.state)
            abort();
    }
    top_cpu_sample cpu;
    memset(&cpu, 0, sizeof cpu);
    top_parse_cpu_line(text.c_str(), &cpu);
    return 0;
}
