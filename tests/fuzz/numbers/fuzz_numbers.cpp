// Number, mode, signal, port, address and escape texts, as they come from
// command lines. The first two bytes choose a range and a base; the rest is
// the text. Converters that die on bad input are caught; the ones that
// report must leave their end pointer inside the text.
#include "fileprocs.h"
#include "fuzz_support.h"
#include "libzv.h"
#include "netaddr.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

struct range {
    unsigned long min, max;
};
const range ranges[] = {{0, 4294967295UL}, {1, 65535}, {0, 255}, {1, INT_MAX}, {0, 0}, {10, 20}, {0, ULONG_MAX}};
const int bases[] = {10, 0, 8, 16, 2, 36};

void check_end(const char *text, const char *end)
{
    if (end < text || end > text + strlen(text))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    logmode = LOGMODE_NONE;
    die_sleep = 0;
    applet_name = "fuzz";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 1024)
        return 0;
    const range r = ranges[data[0] % (sizeof ranges / sizeof ranges[0])];
    const int base = bases[data[1] % (sizeof bases / sizeof bases[0])];
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    const char *t = text.c_str();  // stops at the first NUL, as an argument does

    unsigned long in_range = 0;
    if (fuzz_catch_exit([&] { in_range = xatoul_range(t, r.min, r.max); }) < 0 &&
        (in_range < r.min || in_range > r.max))
        abort();
    fuzz_catch_exit([&] { xatoul(t); });
    fuzz_catch_exit([&] { xatou16(t); });
    unsigned as_int = 0;
    if (fuzz_catch_exit([&] { as_int = xatoi_u(t); }) < 0 && as_int > INT_MAX)
        abort();

    char *end;
    errno = 0;
    zv_strtoul(t, &end, base);
    check_end(t, end);
    zv_strtol(t, &end, base);
    check_end(t, end);

    mode_t mode = (mode_t)(data[0] << 4 | data[1]) & 07777;
    zv_parse_mode(t, &mode);

    int sig = get_signum(t);
    if (sig >= 0)
        get_signame(sig);
    zv_lookup_port(t, "tcp", 21);

    fuzz_catch_exit([&] { free(xdotted2sockaddr(t, 80)); });

    free(zv_simplify_path(t));
    for (const char *p = t; *p;) {
        if (*p++ == '\\') {
            const char *before = p;
            zv_process_escape_sequence(&p);
            check_end(t, p);
            if (p < before)
                abort();
        }
    }
    return 0;
}
