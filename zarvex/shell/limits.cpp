// Process limits and accounting: ulimit, umask and times.
#include "shell.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

namespace {

// Implements three builtins that report or change process-wide limits, the file mode mask and CPU
// times. ulimit picks one table row by its option letter, and the row's shift converts between the
// unit the user sees and the unit the kernel takes: shifted right for printing, left for setting.
// With no operand a value is printed, otherwise it is parsed, checked and set. umask follows the
// same pattern, while times only prints.
struct limit_entry {
    char option;
    int resource;
    unsigned char shift;
    const char *name;
};

// The row at index 1 is what ulimit uses when no resource letter is given, so reordering changes
// that default. A new letter must also go into the nextopt string.
const limit_entry limits[] = {
    {'t', RLIMIT_CPU, 0, "time(seconds)"},
    {'f', RLIMIT_FSIZE, 9, "file(blocks)"},
    {'d', RLIMIT_DATA, 10, "data(kb)"},
    {'s', RLIMIT_STACK, 10, "stack(kb)"},
    {'c', RLIMIT_CORE, 9, "coredump(blocks)"},
    {'m', RLIMIT_RSS, 10, "memory(kb)"},
    {'l', RLIMIT_MEMLOCK, 10, "locked memory(kb)"},
    {'p', RLIMIT_NPROC, 0, "process"},
    {'n', RLIMIT_NOFILE, 0, "nofiles"},
    {'v', RLIMIT_AS, 10, "vmemory(kb)"},
    {'w', RLIMIT_LOCKS, 0, "locks"},
};

void show_limit(const limit_entry *l, bool hard)
{
    struct rlimit rl;
    getrlimit(l->resource, &rl);
    rlim_t v = hard ? rl.rlim_max : rl.rlim_cur;
    // Infinity is tested before the shift, since a shifted RLIM_INFINITY would print as a huge
    // number.
    if (v == RLIM_INFINITY)
        printf("unlimited\n");
    else
        printf("%lld\n", (long long)(v >> l->shift));
}

} // namespace

int ulimit_builtin(int, char **)
{
    bool hard = false, soft = false, all = false;
    const limit_entry *which = &limits[1];
    int c;
    while ((c = nextopt("HSatfdscmlpnvw")) != 0) {
        if (c == 'H')
            hard = true;
        else if (c == 'S')
            soft = true;
        else if (c == 'a')
            all = true;
        else
            for (const limit_entry &l : limits)
                if (l.option == c)
                    which = &l;
    }
    // One operand is the maximum, and -a takes none because it only prints.
    if (*argptr && (all || argptr[1]))
        sh_error("too many arguments");
    if (all) {
        for (const limit_entry &l : limits) {
            printf("%-20s ", l.name);
            // With both -H and -S the soft limit is shown.
            show_limit(&l, hard && !soft);
        }
        return 0;
    }
    if (!*argptr) {
        show_limit(which, hard && !soft);
        return 0;
    }
    rlim_t value;
    const char *text = *argptr;
    if (strcmp(text, "unlimited") == 0) {
        value = RLIM_INFINITY;
    } else {
        if (!is_number(text))
            sh_error("bad number");
        // strtoull reports overflow through errno and leaves it alone on success, so it is cleared
        // first.
        errno = 0;
        unsigned long long v = strtoull(text, nullptr, 10);
        // The bound is checked before shifting so that no high bits are lost, and a result equal
        // to RLIM_INFINITY is refused because it would mean unlimited. For -f, 8 blocks become 8
        // << 9 = 4096 bytes.
        if (errno || v > ((~(unsigned long long)0) >> which->shift) || (rlim_t)(v << which->shift) == RLIM_INFINITY)
            sh_error("bad number");
        value = (rlim_t)(v << which->shift);
    }
    struct rlimit rl;
    // setrlimit writes both values, so the current pair is read first and the one not selected
    // keeps its value.
    getrlimit(which->resource, &rl);
    // -H sets the hard limit, -S the soft one, neither or both set both
    if (hard || !soft)
        rl.rlim_max = value;
    if (soft || !hard)
        rl.rlim_cur = value;
    if (setrlimit(which->resource, &rl) < 0)
        sh_error("error setting limit (%s)", strerror(errno));
    return 0;
}

int umask_builtin(int, char **)
{
    bool symbolic = false;
    int c;
    while ((c = nextopt("S")) != 0)
        symbolic = true;
    // The mask can only be read by setting it, so it is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    if (!*argptr) {
        if (!symbolic) {
            printf("%.4o\n", (unsigned)mask);
            return 0;
        }
        // The symbolic form lists what is allowed, not what is masked: 022 gives 0755 and prints
        // u=rwx,g=rx,o=rx.
        mode_t allowed = ~mask & 0777;
        const char *classes = "ugo";
        for (int i = 0; i < 3; i++) {
            int bits = (allowed >> (6 - 3 * i)) & 7;
            printf("%s%c=%s%s%s", i ? "," : "", classes[i], bits & 4 ? "r" : "", bits & 2 ? "w" : "",
                   bits & 1 ? "x" : "");
        }
        printf("\n");
        return 0;
    }
    const char *text = *argptr;
    if (text[0] >= '0' && text[0] <= '9') {
        unsigned v = 0;
        for (const char *p = text; *p; p++) {
            // Testing v before each multiplication keeps it from overflowing; the test after the
            // loop covers the last digit.
            if (*p < '0' || *p > '7' || v > 07777)
                sh_error("Illegal number: %s", text);
            v = v * 8 + (*p - '0');
        }
        if (v > 07777)
            sh_error("Illegal number: %s", text);
        umask(v);
        return 0;
    }
    // Symbolic modes edit the allowed bits, so the mask is inverted here and inverted back when
    // set.
    mode_t mode = ~mask & 0777;
    if (!zv_parse_mode(text, &mode))
        sh_error("illegal mode: %s", text);
    umask(~mode & 0777);
    return 0;
}

static void print_time_pair(clock_t a, clock_t b, long hz)
{
    clock_t v[2] = {a, b};
    for (int i = 0; i < 2; i++) {
        // At 100 ticks per second, 12345 ticks are 123450 ms and print as 2m3.450s.
        long ms = (long)((long long)v[i] * 1000 / hz);
        printf("%ldm%ld.%.3lds%s", ms / 60000, (ms / 1000) % 60, ms % 1000, i ? "\n" : " ");
    }
}

int times_builtin(int, char **)
{
    struct tms t;
    times(&t);
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0)
        hz = 100;
    print_time_pair(t.tms_utime, t.tms_stime, hz);
    print_time_pair(t.tms_cutime, t.tms_cstime, hz);
    return 0;
}
