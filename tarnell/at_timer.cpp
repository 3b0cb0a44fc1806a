// The server's sense of time and its recovery: the 10-second tick, waiting
// for a usable stick, the handshake after each status query, the clean-up
// after the stick was lost, and answering a call on request.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kelpapi.h"
#include "tarnell.h"
#include "veskutil.h"

// Keeps a periodic tick and brings the stick back into use after a loss. The SIGALRM handler
// counts ticks and queues a timer event on every tenth count. wait_wm_ready reopens the port until
// it succeeds and then runs first_handshake, which announces the stick through g_iUsbstate and the
// call-state record; at_handshake later repeats the query and checks that the stick still answers.
// at_wm_reset closes the port and ends the programs named in two pid files. g_query_pending set to
// -1 tells the next at_handshake to start with a clean error code.
struct at_handshake_timer g_handshake_timer;
static int g_timer_running;

enum {
    TICK_MS = 10000,
    QUERY_EVERY_TICKS = 10,
    WAIT_TRIES = 46,
    ECHO_BUDGET_US = 5 * 1000000,
    HS_BUDGET_US = 10 * 1000000,
    REPLY_ATTEMPTS = 8,
    KIND_TD_SCDMA = 17,
    TDCONN_RECHECK_MS = 10000,
};

// Returns 1 and changes nothing if a timer is already running. The old action and interval are
// saved for __stop_timer. An interval of 2500 ms becomes 2 s and 500000 us, and the first tick
// comes after one full interval.
int __start_timer(struct at_handshake_timer *timer, int ms, void (*handler)(int))
{
    if (g_timer_running)
        return 1;
    g_timer_running = 1;
    memset(&timer->action, 0, sizeof timer->action);
    timer->action.sa_handler = handler;
    sigemptyset(&timer->action.sa_mask);
    sigaddset(&timer->action.sa_mask, SIGHUP);
    sigaddset(&timer->action.sa_mask, SIGINT);
    sigaddset(&timer->action.sa_mask, SIGTERM);
    sigaddset(&timer->action.sa_mask, SIGCHLD);
    timer->action.sa_flags = 0;
    if (sigaction(SIGALRM, &timer->action, &timer->old_action) < 0)
        return -1;
    timer->interval.it_interval.tv_sec = ms / 1000;
    timer->interval.it_interval.tv_usec = (ms % 1000) * 1000;
    timer->interval.it_value = timer->interval.it_interval;
    return setitimer(ITIMER_REAL, &timer->interval, &timer->old_interval) < 0 ? -1 : 0;
}

int __stop_timer(struct at_handshake_timer *timer)
{
    if (!g_timer_running)
        return 0;
    g_timer_running = 0;
    // The old timer settings go back before the old handler, so that this timer cannot expire into
    // an action not meant for it, such as the default one that ends the process.
    setitimer(ITIMER_REAL, &timer->old_interval, nullptr);
    sigaction(SIGALRM, &timer->old_action, nullptr);
    return 0;
}

// Runs in signal context. Nine calls only count; the tenth queues the event and starts again from
// 0, which at 10 seconds a tick makes 100 seconds.
void at_timer_callback(int)
{
    g_timer_ticks = g_timer_ticks + 1;
    g_query_ticks = g_query_ticks + 1;
    if (g_query_ticks >= QUERY_EVERY_TICKS) {
        at_event_write_once(AT_EVENT_TIMER);
        g_query_ticks = 0;
    }
}

int at_timer_start(void)
{
    // A timer that already runs gives 1, which counts as success here.
    return __start_timer(&g_handshake_timer, TICK_MS, at_timer_callback) < 0 ? -1 : 0;
}

static int match_ok(const char *text, void *)
{
    return strstr(text, "OK") ? 1 : 0;
}

// "OK" counts only within the first seven attempts.
static int await_ok(int64_t deadline)
{
    int attempt = 0;
    return at_await_reply(deadline, REPLY_ATTEMPTS, match_ok, nullptr, &attempt) > 0 &&
                   attempt < REPLY_ATTEMPTS ? 0 : -1;
}

// Looks at the character after the third comma: in "^HS:1,2,3,0" it is 0, which sets bit 0x04,
// while 1 or 2 sets 0x02. A reply with fewer commas, but at least one, is still accepted and sets
// no bit. ERROR gives 2, which first_handshake takes as failure.
static int match_hs(const char *text, void *)
{
    const char *hs = strstr(text, "^HS:");
    if (hs && strchr(hs, ',')) {
        const char *p = hs;
        for (int commas = 0; commas < 3 && p; commas++) {
            p = strchr(p, ',');
            if (p)
                p++;
        }
        if (p && *p == '0')
            g_wm_card_kind |= 0x04;
        else if (p && (*p == '1' || *p == '2'))
            g_wm_card_kind |= 0x02;
        return 1;
    }
    return strstr(text, "ERROR") ? 2 : 0;
}

// The port is gone. When its hang-up came before the driver's notice, the
// reset saw the stick still listed and left its SIM details in place: they
// go now.
static void stick_lost(void)
{
    // Both halves act only on the change from 1 to 0, so calling this after each failed open does
    // not repeat the work.
    if (g_iUsbstate == 1) {
        g_iUsbstate = 0;
        at_write_umts_state(2);
        at_write_blank_sim_info();
        g_query_pending = -1;
    }
    if (g_iSimstate == 1) {
        g_iSimstate = 0;
        printf("\n SIM card down. ");
        BSP_SYS_WakeupMonitorTask();
    }
}

static int first_handshake(void)
{
    // Must come before the ^HS exchange, because match_hs adds its bits to this same variable.
    g_wm_card_kind = at_usb_modem_kind();
    at_flush_pcui();
    at_write_pcui_cmd(g_pcui_fd, "ATE0\r");
    // ATE0 and AT+CMEE share this one deadline of 5 seconds; the ^HS query gets its own 10
    // seconds.
    int64_t deadline = monotonic_us() + ECHO_BUDGET_US;
    if (await_ok(deadline) < 0)
        return -1;
    at_flush_pcui();
    if (at_write_pcui_cmd(g_pcui_fd, "AT+CMEE=1\r") < 0 || await_ok(deadline) < 0)
        return -1;
    if (g_wm_card_kind != KIND_TD_SCDMA) {
        at_flush_pcui();
        if (at_write_pcui_cmd(g_pcui_fd, "AT^HS=0,0\r") < 0 ||
            at_await_reply(monotonic_us() + HS_BUDGET_US, REPLY_ATTEMPTS, match_hs, nullptr, nullptr) != 1)
            return -1;
    }
    // A stick already marked as up is not announced again, so the record keeps what it holds.
    if (g_iUsbstate == 1)
        return 0;
    g_iUsbstate = 1;
    at_write_umts_state(0);
    g_query_pending = -1;
    memset(g_stAtToOther, 0, sizeof g_stAtToOther);
    at_set_other_type(AT_OTHER_READY);
    g_stAtToOther[4] = 1;
    g_stAtToOther[5] = 0;
    g_stAtToOther[6] = 1;
    return 0;
}

// Each failed try sleeps about two seconds, so 46 tries take at least 92 seconds. Once the port
// opens, the handshake result is final and is not retried. -1 can also mean that a sleep was cut
// short by an unwind request.
int wait_wm_ready(void)
{
    for (int attempt = 1; attempt <= WAIT_TRIES; attempt++) {
        close_pcui();
        if (at_sleep_ms(1000) < 0)
            return -1;
        if (open_pcui() == 0)
            return first_handshake();
        stick_lost();
        if (at_sleep_ms(1000) < 0)
            return -1;
    }
    return -1;
}

static int is_reset_error(int err)
{
    return err == ENODEV || err == EIO || err == EIDRM || err == 1;
}

int at_handshake(int *err)
{
    if (g_query_pending == -1) {
        *err = 0;
        g_query_pending = 0;
    }
    // Only the errors listed in is_reset_error end the handshake here; after any other query
    // failure the ATE0 exchange decides.
    if (at_repetition_query(err) < 0 && is_reset_error(*err))
        return -1;
    if (at_write_pcui_cmd(g_pcui_fd, "ATE0\r") < 0)
        return -1;
    if (await_ok(monotonic_us() + ECHO_BUDGET_US) < 0)
        return -1;
    at_flush_pcui();
    return 0;
}

static void terminate_from_pid_file(const char *path)
{
    int pid = get_pid(path);
    if (pid > 0 && at_may_signal(pid))
        kill(pid, SIGTERM);
}

void at_wm_reset(void)
{
    close_pcui();
    // A TD-SCDMA data connection holds the port: wait for it to end, without
    // a word to the stick.
    while (g_tdconn_state == 1) {
        // An unwind request ends the waiting but not the function: the two programs are still
        // asked to terminate.
        if (at_sleep_ms(TDCONN_RECHECK_MS) < 0)
            break;
        g_tdconn_state = at_read_tdconn_status();
        // With modem kind 0 the loop stops waiting for the status to change and writes 0 itself.
        if (at_usb_modem_kind() == 0) {
            at_shell("echo 0 > /var/at/tdconnstatus");
            g_tdconn_state = 0;
            break;
        }
    }
    terminate_from_pid_file("/var/at/pppd.pid");
    terminate_from_pid_file("/var/run/brevin.pid");
}

// Replaces the old result. The text must not be null; a short write returns -1 but leaves the part
// already written in the file.
int tarn_report_ata_result(const char *text)
{
    static const char path[] = "/var/voice/cmdResult";
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "[%10s: %4d]:Open %s file fail\n", "tarn_report_ata_result", 943, path);
        return -1;
    }
    size_t len = strlen(text);
    int rc = write(fd, text, len) == (ssize_t)len ? 0 : -1;
    close(fd);
    return rc;
}

// The error code stays local: a failure is logged and the caller learns nothing of it.
void at_ata_handle(void)
{
    int err = 0;
    if (tarn_set_ata(&err) < 0)
        fprintf(stderr, "[%10s: %4d]:at_ata_handle tarn_set_ata fail\n", "at_ata_handle", 1004);
}
