// The figures of top's screen, apart from the screen itself.
#pragma once

#include <stdint.h>

// Memory summary in KiB.
struct top_memory {
    unsigned long total;
    unsigned long used;
    unsigned long free;
    unsigned long shared;
    unsigned long buffers;
    unsigned long cached;
};

// Reads a meminfo text: the "Key: value kB" form by key (absent keys are 0),
// else the old form whose second line is "Mem:" followed by byte counts.
void top_parse_meminfo(const char *text, top_memory *mem);

// The system's CPU tick counters, from the first line of the stat file.
struct top_cpu_sample {
    uint64_t usr, nic, sys, idle, iowait, irq, softirq, steal;
    uint64_t total; // all eight
    uint64_t busy;  // total less idle and I/O wait
};

// false when fewer than four counters can be read.
bool top_parse_cpu_line(const char *text, top_cpu_sample *cpu);

// value * scale >> shift, rounded to nearest: a percentage in fixed point.
struct top_fixed_point {
    uint64_t scale;
    int shift;
};
top_fixed_point top_memory_factor(unsigned long total_kib);
// used_sum: the ticks all processes used since the previous sample.
top_fixed_point top_cpu_factor(uint64_t busy_delta, uint64_t total_delta, uint64_t used_sum);
unsigned top_percent(top_fixed_point f, uint64_t value);
