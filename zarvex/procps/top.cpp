// top: a periodic process table sorted by recent CPU use, with memory, CPU and
// load summaries. Percentages are computed in fixed point so that the board,
// which has no FPU, does no floating-point work per process.
#include "top.h"

#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// ---- figures -------------------------------------------------------------------

namespace {

// Returns 0 for a key that is not there, so an absent figure cannot be told from a real zero.
unsigned long meminfo_value(const char *text, const char *key)
{
    size_t key_len = strlen(key);
    for (const char *line = text; *line;) {
        // Matching at the line start keeps "Cached" from finding "SwapCached:", and the colon test
        // rejects longer keys that merely begin with this one.
        if (strncmp(line, key, key_len) == 0 && line[key_len] == ':')
            return strtoul(line + key_len + 1, nullptr, 10);
        const char *next = strchr(line, '\n');
        if (!next)
            break;
        line = next + 1;
    }
    return 0;
}

} // namespace

void top_parse_meminfo(const char *text, top_memory *mem)
{
    memset(mem, 0, sizeof(*mem));
    // Kernels add keys over time (MemAvailable, ...), so the keys are looked
    // up by name rather than by line position.
    if (strncmp(text, "MemTotal:", 9) == 0) {
        mem->total = meminfo_value(text, "MemTotal");
        mem->free = meminfo_value(text, "MemFree");
        mem->shared = meminfo_value(text, "MemShared");
        mem->buffers = meminfo_value(text, "Buffers");
        mem->cached = meminfo_value(text, "Cached");
        // Buffers and cache therefore count as used.
        mem->used = mem->total - mem->free;
        return;
    }
    // Old kernels: a heading line, then the figures in bytes.
    const char *second = strchr(text, '\n');
    if (!second)
        return;
    unsigned long long v[6];
    // All six figures must be read before any is stored; a partial match leaves the result zeroed.
    // The order here is total, used, free, which differs from the other format's.
    if (sscanf(second + 1, "Mem: %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return;
    mem->total = v[0] / 1024;
    mem->used = v[1] / 1024;
    mem->free = v[2] / 1024;
    mem->shared = v[3] / 1024;
    mem->buffers = v[4] / 1024;
    mem->cached = v[5] / 1024;
}

// Returns false when fewer than four figures are found, which includes empty text.
bool top_parse_cpu_line(const char *text, top_cpu_sample *cpu)
{
    memset(cpu, 0, sizeof(*cpu));
    // Older kernels print fewer columns; those not read stay 0 and add nothing to the total.
    unsigned long long v[8] = {};
    int n = sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                   &v[6], &v[7]);
    if (n < 4)
        return false;
    cpu->usr = v[0];
    cpu->nic = v[1];
    cpu->sys = v[2];
    cpu->idle = v[3];
    cpu->iowait = v[4];
    cpu->irq = v[5];
    cpu->softirq = v[6];
    cpu->steal = v[7];
    for (unsigned long long x : v)
        cpu->total += x;
    // Waiting for I/O counts as not busy. "cpu 10 0 5 80 5" gives total 100 and busy 15.
    cpu->busy = cpu->total - cpu->idle - cpu->iowait;
    return true;
}

// Turns "percent of total" into one multiplication and a shift for each process. For 65536 KiB the
// scale starts at 3200 with shift 21 and is reduced to 200 with shift 17. A VSZ of 8192 KiB then
// gives 12.5, which top_percent rounds to 13.
top_fixed_point top_memory_factor(unsigned long total_kib)
{
    // 209715200 = 100 << 21
    top_fixed_point f = {209715200u / (total_kib ? total_kib : 1), 21};
    // Dividing the scale by 4 and taking 2 off the shift keeps their ratio, apart from lost low
    // bits, and keeps later products small.
    while (f.scale >= 512) {
        f.scale /= 4;
        f.shift -= 2;
    }
    return f;
}

// The factor stands for 100 * busy / total / used_sum: the machine's busy share is divided among
// processes by their ticks. With busy 50, total 100 and used_sum 40, used_sum is raised to 50 and
// the result is scale 256, shift 8, or one percent per tick.
top_fixed_point top_cpu_factor(uint64_t busy_delta, uint64_t total_delta, uint64_t used_sum)
{
    // Processes that ended since the last sample leave busy time nobody
    // claims; without this the shares of the others would add up to more.
    if (used_sum < busy_delta)
        used_sum = busy_delta;
    uint64_t busy16 = busy_delta & 0xffff;
    uint64_t total16 = total_delta & 0xffff;
    // 6400 = 100 << 6
    top_fixed_point f = {6400 * busy16, 6};
    // A scale of 0 would stay 0 when multiplied, and the loop below would never end.
    if (!f.scale)
        f.scale = 1;
    // Enlarges the scale before the division so that the integer quotient keeps its precision.
    while (f.scale < (1u << 30)) {
        f.scale *= 4;
        f.shift += 2;
    }
    uint64_t divisor = used_sum * total16;
    f.scale /= divisor ? divisor : 1;
    // The shift never goes below 0, whatever the counters say.
    while (f.scale >= 1024 && f.shift >= 2) {
        f.scale /= 4;
        f.shift -= 2;
    }
    return f;
}

// Adding half of the divisor rounds to the nearest percent. With shift 0 the half is 0 and nothing
// is added.
unsigned top_percent(top_fixed_point f, uint64_t value)
{
    uint64_t half = (uint64_t(1) << f.shift) / 2;
    return (unsigned)((value * f.scale + half) >> f.shift);
}

// ---- the applet ----------------------------------------------------------------

namespace {

// The bits follow the order of the letters in the getopt32 string "d:n:b".
enum {
    OPT_d = 1 << 0,
    OPT_n = 1 << 1,
    OPT_b = 1 << 2,
};

enum {
    SCREEN_WIDTH = 79,
    INTERACTIVE_ROWS = 20,
    BIG_VSZ_KIB = 100000,
};

// state and comm are filled by memcpy with these sizes, so neither may be made larger than its
// counterpart in process_record.
struct top_process {
    unsigned long vsz;   // KiB
    unsigned long ticks; // user + system
    unsigned long used;  // ticks since the previous sample
    unsigned pid;
    unsigned ppid;
    unsigned uid;
    char state[4];
    char comm[16];
};

// What the next sample needs to know about a process; it outlives the list, which is refilled for
// each screen.
struct past_ticks {
    unsigned long ticks;
    unsigned pid;
};

typedef int (*compare_fn)(const top_process *a, const top_process *b);

struct top_state {
    top_process *list;
    int count;
    past_ticks *history;
    int history_count;
    top_cpu_sample cpu;
    top_cpu_sample prev_cpu;
    uint64_t used_sum;
};
// Starts zeroed. A history_count of 0 is how top_main recognises the first pass.
top_state T;

// Sorts the largest first. Two comparisons replace a subtraction, whose unsigned long result might
// not fit the int that qsort expects.
int by_recent_ticks(const top_process *a, const top_process *b)
{
    return (b->used > a->used) - (b->used < a->used);
}

int by_vsz(const top_process *a, const top_process *b)
{
    return (b->vsz > a->vsz) - (b->vsz < a->vsz);
}

int by_total_ticks(const top_process *a, const top_process *b)
{
    return (b->ticks > a->ticks) - (b->ticks < a->ticks);
}

// Later functions only break ties: equal recent ticks are ordered by VSZ, then by total ticks.
const compare_fn sort_order[] = {by_recent_ticks, by_vsz, by_total_ticks};

int compare_processes(const void *a, const void *b)
{
    for (compare_fn f : sort_order) {
        int r = f((const top_process *)a, (const top_process *)b);
        if (r)
            return r;
    }
    return 0;
}

// T.count must be 0 on entry. capacity restarts at 0 with each scan, and only the equality test
// below triggers growth, so a leftover count would write past the allocation. clear_list provides
// for this.
void scan_processes()
{
    process_record *p = nullptr;
    int flags = PSSCAN_PID | PSSCAN_PPID | PSSCAN_UIDGID | PSSCAN_STATE | PSSCAN_VSZ | PSSCAN_STIME |
                PSSCAN_UTIME | PSSCAN_COMM;
    int capacity = 0;
    while ((p = procps_scan(p, flags))) {
        if (T.count == capacity) {
            capacity = capacity ? capacity * 2 : 64;
            T.list = (top_process *)xrealloc(T.list, capacity * sizeof(top_process));
        }
        top_process *t = &T.list[T.count++];
        t->vsz = p->vsz;
        t->ticks = p->utime + p->stime;
        t->used = 0;
        t->pid = p->pid;
        t->ppid = p->ppid;
        t->uid = p->uid;
        memcpy(t->state, p->state, sizeof(t->state));
        memcpy(t->comm, p->comm, sizeof(t->comm));
    }
}

void sample_cpu()
{
    // Must precede the parse, which overwrites T.cpu. On the first pass the previous sample is all
    // zeros.
    T.prev_cpu = T.cpu;
    char line[256];
    line[0] = '\0';
    // A relative path, as in the other readers here: top_main changes to /proc first.
    FILE *f = fopen("stat", "r");
    if (f) {
        if (!fgets(line, sizeof(line), f))
            line[0] = '\0';
        fclose(f);
    }
    if (!top_parse_cpu_line(line, &T.cpu))
        zv_error_msg_and_die("failed to read /proc/stat");
}

// Ticks each process used since the previous sample, then this sample
// becomes the history. Processes mostly keep their /proc order, so the
// search goes on from where the previous one was found.
void count_recent_ticks()
{
    T.used_sum = 0;
    int last = 0;
    // Without a history the loop is skipped, which also avoids taking a remainder by 0 below.
    for (int i = 0; T.history_count && i < T.count; i++) {
        top_process *t = &T.list[i];
        int j = last;
        do {
            if (T.history[j].pid == t->pid) {
                // A pid taken over by a new process has fewer ticks: new, like
                // any process not seen before.
                if (t->ticks >= T.history[j].ticks) {
                    t->used = t->ticks - T.history[j].ticks;
                    T.used_sum += t->used;
                }
                last = j;
                break;
            }
            // Wraps around, so a process that moved is still found. One full circle without a
            // match leaves used at 0.
            j = (j + 1) % T.history_count;
        } while (j != last);
    }
    // Only now may the history be overwritten, as the loop above compares against the old one.
    T.history = (past_ticks *)xrealloc(T.history, T.count * sizeof(past_ticks));
    for (int i = 0; i < T.count; i++) {
        T.history[i].ticks = T.list[i].ticks;
        T.history[i].pid = T.list[i].pid;
    }
    T.history_count = T.count;
}

// Run once after every scan_processes. It fills in the used fields that sorting and the CPU column
// depend on.
void take_sample()
{
    sample_cpu();
    count_recent_ticks();
}

void read_memory(top_memory *mem)
{
    char text[4096];
    ssize_t n = open_read_close("meminfo", text, sizeof(text) - 1);
    // A failed read becomes an empty string, and the memory figures are then all 0.
    text[n > 0 ? n : 0] = '\0';
    top_parse_meminfo(text, mem);
}

// Summary lines stop one column short of the screen width.
void print_summary(const top_memory *mem, bool batch)
{
    char line[SCREEN_WIDTH];
    snprintf(line, sizeof(line), "Mem: %luK used, %luK free, %luK shrd, %luK buff, %luK cached", mem->used,
             mem->free, mem->shared, mem->buffers, mem->cached);
    // Outside batch mode the escape sequences move the cursor home and clear the screen.
    printf(batch ? "%s\n" : "\033[H\033[J%s\n", line);

    uint32_t delta = (uint32_t)(T.cpu.total - T.prev_cpu.total);
    // Two samples may fall within the same tick; 1 avoids dividing by zero.
    if (!delta)
        delta = 1;
#define CPU_SHARE(field) (unsigned)((T.cpu.field - T.prev_cpu.field) * 100 / delta)
    // Each number belongs to the label after it. The shares are cut down to whole percents, so
    // they may add up to less than 100.
    snprintf(line, sizeof(line), "CPU:%4u%% usr%4u%% sys%4u%% nice%4u%% idle%4u%% io%4u%% irq%4u%% softirq",
             CPU_SHARE(usr), CPU_SHARE(sys), CPU_SHARE(nic), CPU_SHARE(idle), CPU_SHARE(iowait), CPU_SHARE(irq),
             CPU_SHARE(softirq));
#undef CPU_SHARE
    printf("%s\n", line);

    // Room for 14 characters, just enough for "0.00 0.01 0.05", which drops the fields after the
    // three averages.
    char load[15];
    ssize_t n = open_read_close("loadavg", load, sizeof(load) - 1);
    load[n > 0 ? n : 0] = '\0';
    snprintf(line, sizeof(line), "Load average: %s", load);
    printf("%s\n", line);
}

void print_processes(const top_memory *mem, int rows, bool batch)
{
    static const char header[] = "  PID  PPID USER     STAT   VSZ %MEM %CPU COMMAND";
    // No newline here: each row starts with one instead, so the last row does not scroll a full
    // screen.
    printf(batch ? "%.*s" : "\033[7m%.*s\033[0m", SCREEN_WIDTH, header);

    top_fixed_point mem_factor = top_memory_factor(mem->total);
    top_fixed_point cpu_factor = top_cpu_factor(T.cpu.busy - T.prev_cpu.busy, T.cpu.total - T.prev_cpu.total,
                                                T.used_sum);

    // The two extra bytes are for the leading newline and the terminating NUL.
    char line[SCREEN_WIDTH + 2];
    for (int i = 0; i < rows; i++) {
        const top_process *t = &T.list[i];
        char size[24];
        // Both forms are seven columns wide. 99999 is printed as it is, 100000 as 97m.
        if (t->vsz < BIG_VSZ_KIB)
            snprintf(size, sizeof(size), "%7lu", t->vsz);
        else
            snprintf(size, sizeof(size), "%6lum", t->vsz >> 10);
        int used = snprintf(line, sizeof(line), "\n%5u%6u %-8.8s %s%s%4u%%%4u%% ", t->pid, t->ppid,
                            get_cached_username(t->uid), t->state, size, top_percent(mem_factor, t->vsz),
                            top_percent(cpu_factor, t->used));
        // The leading newline takes no column.
        if (used >= 0 && used - 1 < SCREEN_WIDTH)
            read_cmdline(line + used, (int)sizeof(line) - used, t->pid, t->comm);
        fputs(line, stdout);
    }
    fputs(batch ? "\n" : "\r", stdout);
    fflush(stdout);
}

// Keeps the allocation and the history. Only the list's length and the cached user names are
// reset, so names are looked up again for the next screen.
void clear_list()
{
    T.count = 0;
    clear_username_cache();
}

} // namespace

int top_main(int, char **argv)
{
    char *interval_text = nullptr;
    char *count_text = nullptr;
    opt_complementary = "-";
    unsigned opts = getopt32(argv, "d:n:b", &interval_text, &count_text);
    // A letter among the operands ("top n") has no value to go with it.
    if (((opts & OPT_d) && !interval_text) || ((opts & OPT_n) && !count_text))
        zv_show_usage();
    unsigned interval = (opts & OPT_d) ? xatou16(interval_text) : 5;
    // 0 means no limit, because the countdown below is skipped when screens is 0.
    unsigned screens = (opts & OPT_n) ? xatoi_u(count_text) : 0;
    bool batch = opts & OPT_b;

    xchdir("/proc");
    for (;;) {
        scan_processes();
        if (!T.count)
            zv_error_msg_and_die("no process info in /proc");
        // Only the first pass comes here, as take_sample leaves a history behind. The 100 ms pause
        // gives the next pass an interval to measure.
        if (!T.history_count) {
            // A first sample, so that the first screen already shows CPU use.
            take_sample();
            usleep(100000);
            clear_list();
            continue;
        }
        take_sample();
        // Sorting comes after take_sample because it needs the used fields. It also leaves the
        // saved history in scan order, which keeps the next search short.
        qsort(T.list, T.count, sizeof(top_process), compare_processes);
        int rows = batch || T.count < INTERACTIVE_ROWS ? T.count : INTERACTIVE_ROWS;
        top_memory mem;
        read_memory(&mem);
        print_summary(&mem, batch);
        print_processes(&mem, rows, batch);
        clear_list();
        if (screens && --screens == 0)
            break;
        sleep(interval);
    }
    // Moves off the last process row, which print_processes may have left without a newline.
    putchar('\n');
    fflush_stdout_and_exit(0);
}
