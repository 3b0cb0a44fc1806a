// /proc/meminfo texts of any kernel (keyed lines, the old "Mem:" table, or
// neither) through top's reader, and the percentage factors top derives from
// them. Nothing may divide by zero or overflow whatever the totals say.
#include "top.h"

#include <string.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    top_memory mem;
    memset(&mem, 0xa5, sizeof mem);
    top_parse_meminfo(text.c_str(), &mem);
    top_fixed_point f = top_memory_factor(mem.total);
    top_percent(f, mem.used);
    top_percent(f, mem.total);
    top_cpu_sample a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    if (top_parse_cpu_line(text.c_str(), &a)) {
        top_fixed_point c = top_cpu_factor(a.busy, a.total, mem.free);
        top_percent(c, mem.cached);
    }
    return 0;
}
