// Pieces of ping that stand on their own: the Internet checksum, the
// statistics record and the text of the result file the gateway's management
// software reads.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum { PING_NO_RTT = 0xFFFFFFFFu };

struct ping_figures {
    uint32_t transmitted;
    uint32_t received;
    uint32_t duplicates;
    uint32_t min_rtt; // microseconds; PING_NO_RTT until a time was measured
    uint32_t max_rtt;
    uint64_t rtt_sum;
};

// 16-bit one's-complement sum of big-endian words (an odd last byte is the
// high byte of a word), folded and inverted; in network byte order.
uint16_t inet_checksum(const void *data, size_t len);

// Text of /var/pingStats. While running (final false): state 0, Sent 0,
// Lost the probes sent so far; final: state 1, Sent the probes sent, Lost the
// loss percentage. Without a reply Min, Max and Average all show the minimum
// field (4294967.295 ms). Returns the length (the text is cut to size).
int format_ping_stats(char *buf, size_t size, const char *host, const ping_figures *f, bool final);

// Loss in whole percent, truncated; 0 when nothing was sent.
uint32_t ping_loss_percent(const ping_figures *f);
