// Signal handlers, the event ring they feed, and the waits during which
// signals are delivered. Handlers only record; the main loop does the work.
// The recorded signals stay blocked except inside at_wait_fd and
// at_sleep_ms, so a request can never slip in between a check and a wait.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include "tarnell.h"

// Turns signals into flags and into event codes in a small ring, which ordinary code picks up
// later. at_block_async_signals blocks the recorded signals and saves the earlier mask; at_wait_fd
// puts that mask back for the length of a ppoll, and this is where the handlers get to run.
// at_sleep_ms is built on the same wait and gives up early when at_unwind_requested says so.
// Handlers and ordinary code share the ring indices, which are plain ints, so code outside the
// handlers must touch them with the signals blocked.
int32_t g_at_event_ring[AT_EVENT_RING_SIZE];
int g_at_event_head;
int g_at_event_tail;

volatile sig_atomic_t g_shutdown_requested;
volatile sig_atomic_t g_probe_requested;
volatile sig_atomic_t g_answer_requested;
volatile sig_atomic_t g_debug_requested;
volatile sig_atomic_t g_port_probe_enabled;
volatile sig_atomic_t g_probe_running;

static volatile sig_atomic_t g_fatal_bus;
static volatile sig_atomic_t g_fatal_segv;
static volatile sig_atomic_t g_fatal_other;

static sigset_t g_wait_mask; // the mask in force while waiting

// One slot stays empty so that head equal to tail can mean an empty ring; the ring holds
// AT_EVENT_RING_SIZE - 1 codes. When it is full the new code is dropped and 1 is returned.
int at_event_write(int32_t code)
{
    int next = (g_at_event_head + 1) % AT_EVENT_RING_SIZE;
    if (next == g_at_event_tail)
        return 1;
    g_at_event_ring[g_at_event_head] = code;
    g_at_event_head = next;
    return 0;
}

int32_t at_event_read(void)
{
    if (g_at_event_head == g_at_event_tail)
        return AT_EVENT_NONE;
    int32_t code = g_at_event_ring[g_at_event_tail];
    g_at_event_tail = (g_at_event_tail + 1) % AT_EVENT_RING_SIZE;
    return code;
}

// Returns 0 when the code is queued and -1 when it is not, so the result must not be read as a
// truth value.
int is_in_at_event(int32_t code)
{
    for (int i = g_at_event_tail; i != g_at_event_head; i = (i + 1) % AT_EVENT_RING_SIZE)
        if (g_at_event_ring[i] == code)
            return 0;
    return -1;
}

// Removes the oldest entry with this code and closes the gap, keeping the order of the rest. With
// 7, 8, 9 in slots 0 to 2 and head 3, taking out 8 moves 9 to slot 1 and sets head to 2.
void at_event_read_out(int32_t code)
{
    int i = g_at_event_tail;
    while (i != g_at_event_head && g_at_event_ring[i] != code)
        i = (i + 1) % AT_EVENT_RING_SIZE;
    if (i == g_at_event_head)
        return;
    for (int next = (i + 1) % AT_EVENT_RING_SIZE; next != g_at_event_head;
         i = next, next = (next + 1) % AT_EVENT_RING_SIZE)
        g_at_event_ring[i] = g_at_event_ring[next];
    g_at_event_head = i;
}

void at_event_write_once(int32_t code)
{
    if (is_in_at_event(code) != 0)
        at_event_write(code);
}

// The monotonic clock does not jump when the wall clock is set, so deadlines built on it hold.
int64_t monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// A shutdown always counts. A probe request counts only while probing is enabled and no probe is
// running, so a running probe is not cut short by its own request.
int at_unwind_requested(void)
{
    return g_shutdown_requested || (g_probe_requested && g_port_probe_enabled && !g_probe_running);
}

// Returns 1 when poll reports anything on fd, including a hang-up or an error, 0 on timeout and -1
// when a signal or failure ended the wait. A negative fd makes it a plain sleep; a negative
// timeout waits without limit.
int at_wait_fd(int fd, short events, int timeout_ms)
{
    struct pollfd pfd = {fd, events, 0};
    struct timespec ts = {timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000L};
    // ppoll swaps the mask and starts waiting in one step; unblocking first and then polling would
    // let a signal arrive in between and go unnoticed by the wait.
    int n = ppoll(fd >= 0 ? &pfd : nullptr, fd >= 0 ? 1 : 0, timeout_ms < 0 ? nullptr : &ts, &g_wait_mask);
    if (n < 0) {
        // The debug file is written at once, whatever the server is busy with.
        if (g_debug_requested) {
            g_debug_requested = 0;
            tarnell_debug_reset_file();
        }
        return -1;
    }
    return n > 0 ? 1 : 0;
}

int at_sleep_ms(int ms)
{
    int64_t deadline = monotonic_us() + (int64_t)ms * 1000;
    for (;;) {
        int64_t left = deadline - monotonic_us();
        if (left <= 0)
            return 0;
        // The rest is rounded up, so 1 us left still waits 1 ms instead of spinning with a zero
        // timeout. A signal that asks for no unwinding just leads to another wait for the
        // remaining time.
        if (at_wait_fd(-1, 0, (int)((left + 999) / 1000)) < 0 && at_unwind_requested())
            return -1;
    }
}

static void tarnell_hup(int)
{
    g_shutdown_requested = 1;
}

static void tarnell_term(int)
{
    g_shutdown_requested = 1;
}

static void tarnell_debug(int)
{
    g_debug_requested = 1;
}

static void tarnell_parse_unknow_pid_probe(int)
{
    g_probe_requested = 1;
}

static void at_client_handle(int)
{
    at_event_write_once(AT_EVENT_CLIENT);
}

static void at_time_handle(int)
{
    at_event_write_once(AT_EVENT_TIMER);
}

// Installed for a whole range of real-time signals, whose default action would end the process.
// Those other than AT_SIG_ANSWER merely interrupt a wait.
void at_signal_exception(int sig)
{
    if (sig == AT_SIG_ANSWER)
        g_answer_requested = 1;
}

// A fault raised by the kernel cannot be returned from: clean up what other
// processes see (pid file, queues) with async-signal-safe calls and end. A
// fatal signal sent by another process asks for the orderly shutdown. A
// second one of the same class while that runs ends the process at once.
static void at_fatal(volatile sig_atomic_t *flag, const siginfo_t *info)
{
    if (*flag)
        _exit(127);
    *flag = 1;
    // A positive si_code marks a signal raised by the kernel; kill gives 0 and sigqueue a negative
    // code.
    if (info && info->si_code > 0) {
        unlink(AT_SERVER_PID_FILE);
        msgctl(rcv_mq_id, IPC_RMID, nullptr);
        msgctl(snd_mq_id, IPC_RMID, nullptr);
        _exit(0);
    }
    g_shutdown_requested = 1;
}

static void tarnell_bad_signal(int, siginfo_t *info, void *)
{
    at_fatal(&g_fatal_other, info);
}

static void tarnell_sgv_signal(int, siginfo_t *info, void *)
{
    at_fatal(&g_fatal_segv, info);
}

static void tarnell_bus_signal(int, siginfo_t *info, void *)
{
    at_fatal(&g_fatal_bus, info);
}

// Without SA_RESTART, a blocking call interrupted by one of these handlers can fail with EINTR
// instead of resuming.
static void install(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGHUP);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGCHLD);
    sigaddset(&sa.sa_mask, SIGUSR1);
    if (sigaction(sig, &sa, nullptr) < 0)
        printf("Couldn't establish signal handler (%d): %m\n", sig);
}

static void install_fatal(int sig, void (*handler)(int, siginfo_t *, void *))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    // SA_NODEFER lets a second fault inside the handler enter it again, where the flag in at_fatal
    // ends the process.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGHUP);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGCHLD);
    sigaddset(&sa.sa_mask, SIGUSR1);
    if (sigaction(sig, &sa, nullptr) < 0)
        printf("Couldn't establish signal handler (%d): %m\n", sig);
}

static const int shared_fatal_signals[] = {
    SIGABRT, SIGFPE, SIGILL, SIGQUIT,
#ifdef SIGEMT
    SIGEMT,
#endif
    SIGIO, SIGPROF, SIGSYS, SIGTRAP, SIGVTALRM, SIGXCPU, SIGXFSZ,
};

void at_setup_sig(void)
{
    install(SIGHUP, tarnell_hup);
    install(SIGINT, tarnell_term);
    install(SIGTERM, tarnell_term);
    // Children must stay waitable, since systemNoHang collects their status with waitpid; ignoring
    // SIGCHLD would discard it.
    install(SIGCHLD, SIG_DFL);
    install(SIGUSR1, tarnell_debug);
    install(SIGUSR2, tarnell_parse_unknow_pid_probe);
    for (int sig : shared_fatal_signals)
        install_fatal(sig, tarnell_bad_signal);
    install_fatal(SIGSEGV, tarnell_sgv_signal);
    install_fatal(SIGBUS, tarnell_bus_signal);
    // A write to a closed pipe then fails with EPIPE instead of killing the server.
    install(SIGPIPE, SIG_IGN);
    install(AT_SIG_CLIENT, at_client_handle);
    install(AT_SIG_QUERY, at_time_handle);
    for (int sig = AT_SIG_QUERY + 1; sig < SIGRTMAX; sig++)
        install(sig, at_signal_exception);
}

void at_block_async_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    sigaddset(&set, SIGALRM);
    for (int sig = AT_SIG_CLIENT; sig < SIGRTMAX; sig++)
        sigaddset(&set, sig);
    // Call this once: a second call would save the already blocked set as the wait mask, and the
    // waits would no longer let these signals in.
    sigprocmask(SIG_BLOCK, &set, &g_wait_mask);
}
