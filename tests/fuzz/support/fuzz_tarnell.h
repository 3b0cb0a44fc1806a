// The modem server's world for harnesses that run its transaction code:
// private mounts (its status files under /var/at and the driver's
// /proc/UsbModem saying a stick is present), a private IPC namespace for its
// queues, and a command port that is one end of a packet socket pair, so
// that each chunk the harness writes is one read of the server.
#pragma once

#include "fuzz_support.h"
#include "tarnell.h"

#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The stick's end of the command port.
inline int fuzz_tarnell_stick = -1;

inline void fuzz_tarnell_world()
{
    fuzz_isolate(FUZZ_MOUNTS | FUZZ_IPC);
    fuzz_private_proc();
    fuzz_write_file("/proc/UsbModem", "Usb-Serial Port Num:3\nVendor:Tolvan\nTolvan HSPA stick\n");
    mkdir("/var/at", 0755);
    // The status files are written by /bin/sh children; their output is noise.
    signal(SIGPIPE, SIG_IGN);
}

// A fresh port for a run: the server's end becomes g_pcui_fd, the chunks
// (at most 511 bytes each, as the server reads) are waiting on it, and the
// stick hangs up after them.
inline void fuzz_tarnell_port(const std::vector<std::string> &chunks)
{
    if (g_pcui_fd >= 0)
        close(g_pcui_fd);
    if (fuzz_tarnell_stick >= 0)
        close(fuzz_tarnell_stick);
    int sv[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv);
    g_pcui_fd = sv[0];
    fuzz_tarnell_stick = sv[1];
    for (const std::string &c : chunks)
        if (!c.empty())
            send(fuzz_tarnell_stick, c.data(), c.size() > 511 ? 511 : c.size(), MSG_NOSIGNAL);
    shutdown(fuzz_tarnell_stick, SHUT_WR);
}

// The input's tail as chunks: NUL bytes separate them (a NUL in a read ends
// the server's text anyway).
inline std::vector<std::string> fuzz_tarnell_chunks(const std::string &text)
{
    std::vector<std::string> chunks;
    size_t start = 0;
    while (start <= text.size() && chunks.size() < 64) {
        size_t nul = text.find('\0', start);
        chunks.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos)
            break;
        start = nul + 1;
    }
    return chunks;
}

// Back to the state of a server between transactions.
inline void fuzz_tarnell_reset()
{
    init_global_parameters();
    g_usb_read_state = 1;
    g_timer_ticks = 0;
}
