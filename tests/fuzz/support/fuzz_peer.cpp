/*
 * A small TCP server in a forked child feeds prepared replies to the network client under test.
 * fuzz_peer_start maps shared memory, opens the listeners and forks, in that order, so that both
 * processes hold them. fuzz_peer_set then writes a run's payloads into the shared memory, and the
 * loop in serve picks one for each connection it takes on, counting open connections in
 * shared->active. fuzz_peer_wait_idle reads that counter and the listeners' queues; payloads
 * should change only once it finds both empty, since the child sends straight from the shared
 * memory.
 */
#include "fuzz_peer.h"

#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

enum { MAX_PORTS = 4, MAX_PAYLOADS = 8, PAYLOAD_AREA = 256 * 1024, MAX_CONNS = 32 };

// offset and length cut data into payloads. next counts the connections taken since the last
// fuzz_peer_set, so it may run past count.
struct port_area {
    int count;
    uint32_t offset[MAX_PAYLOADS];
    uint32_t length[MAX_PAYLOADS];
    std::atomic<int> next;
    char data[PAYLOAD_AREA];
};

struct shared_area {
    std::atomic<int> active;  // connections accepted and not closed yet
    std::atomic<int> serial;  // bumped by the harness for each run
    port_area ports[MAX_PORTS];
};

shared_area *shared;
std::vector<int> listeners;

int listen_on(uint16_t port)
{
    // Both families: the namespace has only the loopback addresses.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 16) != 0) {
        perror("fuzz peer: listen");
        _exit(1);
    }
    return fd;
}

struct conn {
    int fd;
    const char *data;
    size_t left;
    bool half_closed;
    int64_t deadline_ms;
};

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The close comes before the count goes down, so an idle harness knows the socket is already gone.
void finish(conn *c)
{
    close(c->fd);
    c->fd = -1;
    shared->active--;
}

[[noreturn]] void serve()
{
    conn conns[MAX_CONNS];
    for (conn &c : conns)
        c.fd = -1;
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        struct pollfd pfd[MAX_PORTS + MAX_CONNS];
        int n = 0;
        // Listeners go first, so that pfd[i], listeners[i] and shared->ports[i] all mean the same
        // port below.
        for (int l : listeners)
            pfd[n++] = {l, POLLIN, 0};
        for (conn &c : conns)
            if (c.fd >= 0)
                pfd[n++] = {c.fd, (short)(POLLIN | (c.left ? POLLOUT : 0)), 0};
        // The timeout brings the loop round about every 100 ms, so that a silent connection still
        // meets its deadline check.
        poll(pfd, n, 100);
        for (size_t i = 0; i < listeners.size(); i++) {
            if (!(pfd[i].revents & POLLIN))
                continue;
            int fd = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            conn *slot = nullptr;
            for (conn &c : conns)
                if (c.fd < 0 && !slot)
                    slot = &c;
            shared->active++;
            // With all MAX_CONNS slots taken, the client gets a close without any payload.
            if (!slot) {
                close(fd);
                shared->active--;
                continue;
            }
            port_area *p = &shared->ports[i];
            // With two payloads, connections 0, 1, 2 and 3 get payloads 0, 1, 1 and 1. With none,
            // k becomes -1 and the client sees an empty answer.
            int k = p->next++;
            if (k >= p->count)
                k = p->count - 1;
            slot->fd = fd;
            slot->data = k >= 0 ? p->data + p->offset[k] : "";
            slot->left = k >= 0 ? p->length[k] : 0;
            slot->half_closed = false;
            slot->deadline_ms = now_ms() + 3000;
        }
        for (conn &c : conns) {
            if (c.fd < 0)
                continue;
            char drop[4096];
            ssize_t r;
            // Reads until the socket is empty, so that a client with much to send does not block,
            // and so that unread bytes do not turn the later close into a reset.
            while ((r = recv(c.fd, drop, sizeof drop, 0)) > 0) {
            }
            // EAGAIN only means nothing to read now. End of input, another error or a connection
            // older than 3 s ends it, even with payload left to send.
            if (r == 0 || (r < 0 && errno != EAGAIN) || now_ms() > c.deadline_ms) {
                finish(&c);
                continue;
            }
            if (c.left) {
                ssize_t w = send(c.fd, c.data, c.left, MSG_NOSIGNAL);
                if (w > 0) {
                    c.data += w;
                    c.left -= w;
                } else if (w < 0 && errno != EAGAIN) {
                    finish(&c);
                    continue;
                }
            }
            // The client sees end of file after the last byte, also for an empty payload; the slot
            // stays taken until the client closes or the deadline passes.
            if (!c.left && !c.half_closed) {
                shutdown(c.fd, SHUT_WR);
                c.half_closed = true;
            }
        }
    }
}

}  // namespace

void fuzz_peer_start(const std::vector<uint16_t> &ports)
{
    // Anonymous shared pages stay common to both processes after the fork and start zeroed, so the
    // counters begin at 0.
    shared = static_cast<shared_area *>(
        mmap(nullptr, sizeof(shared_area), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        perror("fuzz peer: mmap");
        exit(1);
    }
    // The parent keeps its copies open too: fuzz_peer_wait_idle polls them for connections not
    // accepted yet. The list may hold at most MAX_PORTS ports.
    for (uint16_t port : ports)
        listeners.push_back(listen_on(port));
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        serve();
    }
    if (pid < 0) {
        perror("fuzz peer: fork");
        exit(1);
    }
}

void fuzz_peer_set(int port_index, const std::vector<std::string> &payloads)
{
    port_area *p = &shared->ports[port_index];
    size_t used = 0;
    p->count = 0;
    for (const std::string &s : payloads) {
        // The first payload that does not fit ends the list, even if a later one would fit.
        if (p->count == MAX_PAYLOADS || used + s.size() > PAYLOAD_AREA)
            break;
        memcpy(p->data + used, s.data(), s.size());
        p->offset[p->count] = (uint32_t)used;
        p->length[p->count] = (uint32_t)s.size();
        p->count++;
        used += s.size();
    }
    p->next = 0;
}

void fuzz_peer_wait_idle()
{
    int idle = 0;
    for (int i = 0; i < 2000 && idle < 2; i++) {
        bool pending = false;
        for (int l : listeners) {
            struct pollfd pfd = {l, POLLIN, 0};
            if (poll(&pfd, 1, 0) > 0)
                pending = true;
        }
        // Two idle looks in a row are needed: a connection just accepted but not yet counted shows
        // up neither in the queue nor in active, and the second look, 100 us later, gives the
        // child time to count it.
        idle = !pending && shared->active == 0 ? idle + 1 : 0;
        if (idle < 2)
            usleep(idle ? 100 : 1000);
    }
    if (idle < 2)
        fprintf(stderr, "fuzz peer: connections still open after 2 s\n");
}

void fuzz_expect_transfer_status(const char *applet, int status)
{
    if (status == 0 || (status >= 241 && status <= 244))
        return;
    fprintf(stderr, "%s ended with status %d\n", applet, status);
    abort();
}
