// Process frame of the modem server: start-up, the main state machine and
// shutdown.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "kelpapi.h"
#include "tarnell.h"
#include "veskutil.h"

enum { MAIN_SHUTDOWN = 1, MAIN_RESTART = 100, IDLE_READ_SIZE = 256 };

void free_resouce(void)
{
    at_shell("rm -f %s", AT_SERVER_PID_FILE);
    remove_msg_queue(rcv_mq_id);
    remove_msg_queue(snd_mq_id);
    __stop_timer(&g_handshake_timer);
}

// Work that signal handlers asked for. MAIN_RESTART when a port probe
// found the stick's ports.
static int serve_signal_requests(void)
{
    if (g_probe_requested) {
        g_probe_requested = 0;
        if (at_run_port_probe())
            return MAIN_RESTART;
    }
    // Answering a call is a transaction of its own: it runs between the
    // main loop's transactions, never inside one.
    if (g_answer_requested) {
        g_answer_requested = 0;
        at_ata_handle();
    }
    return 0;
}

static int state_init(void)
{
    at_shell("echo 0 > /var/at/tarnell_status");
    at_shell("echo 0 > /var/at/tdconnstatus");
    if (wait_wm_ready() < 0)
        return AT_STATE_INIT;
    init_global_parameters();
    if (at_bring_up() < 0)
        return AT_STATE_INIT;
    at_flush_pcui();
    at_shell("echo 1 > /var/at/tarnell_status");
    at_event_write(AT_EVENT_TIMER);
    BSP_SYS_WakeupMonitorTask();
    return AT_STATE_IDLE;
}

static int stick_port_gone(int n)
{
    return n == 0 || (n < 0 && (errno == EIO || errno == ENODEV));
}

static int state_idle(void)
{
    g_tdconn_state = at_read_tdconn_status();
    if (g_tdconn_state == 1)
        return AT_STATE_RESET;
    struct msqid_ds ds;
    if (msgctl(rcv_mq_id, IPC_STAT, &ds) == 0) {
        if (ds.msg_qnum > 0) {
            g_waiting_requests = (int)ds.msg_qnum;
            at_event_read_out(AT_EVENT_CLIENT);
            return AT_STATE_REQUEST;
        }
    } else if (errno == EINVAL || errno == EIDRM) {
        fprintf(stderr, "tarnell: the request queue is gone\n");
        return AT_STATE_EXIT;
    }
    // A client event left over from a request already served is dropped; it
    // must not hold up a status query queued behind it.
    for (int32_t event; (event = at_event_read()) != AT_EVENT_NONE;)
        if (event == AT_EVENT_TIMER)
            return AT_STATE_QUERY;
    if (at_wait_fd(g_pcui_fd, POLLIN, -1) <= 0)
        return AT_STATE_IDLE;
    char buf[IDLE_READ_SIZE];
    memset(buf, 0, sizeof buf);
    ssize_t n = read(g_pcui_fd, buf, sizeof buf - 1);
    // A hung-up port stays readable: without this the loop would spin.
    if (stick_port_gone((int)n))
        return AT_STATE_RESET;
    if (n < 0)
        return at_usb_modem_kind() == 0 ? AT_STATE_RESET : AT_STATE_IDLE;
    if (strstr(buf, "^DSFLOWRPT:"))
        at_update_flow_report(buf);
    return AT_STATE_IDLE;
}

static int state_request(int *err)
{
    if (g_query_pending == -1)
        return AT_STATE_QUERY;
    process_msg_queue(err);
    g_tdconn_state = at_read_tdconn_status();
    if (g_tdconn_state == 1 || *err == ENODEV)
        return AT_STATE_RESET;
    return *err == EIDRM ? AT_STATE_EXIT : AT_STATE_IDLE;
}

static int state_query(int *err)
{
    g_tdconn_state = at_read_tdconn_status();
    if (g_tdconn_state == 1)
        return AT_STATE_RESET;
    if (at_handshake(err) == 0)
        return AT_STATE_IDLE;
    if (*err == ENODEV || *err == EIO || *err == 1)
        return AT_STATE_RESET;
    return *err == EIDRM ? AT_STATE_EXIT : AT_STATE_IDLE;
}

// At most one waiting request is answered with failure: the client event
// is queued at most once.
static void answer_waiting_requests(void)
{
    if (g_waiting_requests <= 0)
        return;
    while (is_in_at_event(AT_EVENT_CLIENT) == 0) {
        int err = 0;
        at_event_read_out(AT_EVENT_CLIENT);
        respond_all_request_msg_queue(&err);
    }
}

static int state_reset(void)
{
    at_write_zero_datastatics();
    if (at_usb_modem_kind() == 0) {
        at_shell("echo 0 > /var/at/tdconnstatus");
        at_write_blank_sim_info();
    }
    at_shell("echo 0 > /var/at/tarnell_status");
    answer_waiting_requests();
    g_query_pending = -1;
    at_wm_reset();
    return AT_STATE_INIT;
}

static int main_loop(void)
{
    int state = AT_STATE_INIT;
    for (;;) {
        int err = 0;
        if (g_shutdown_requested)
            return MAIN_SHUTDOWN;
        if (serve_signal_requests() == MAIN_RESTART)
            return MAIN_RESTART;
        switch (state) {
        case AT_STATE_INIT:
            state = state_init();
            break;
        case AT_STATE_IDLE:
            state = state_idle();
            break;
        case AT_STATE_REQUEST:
            state = state_request(&err);
            break;
        case AT_STATE_QUERY:
            state = state_query(&err);
            break;
        case AT_STATE_RESET:
            state = state_reset();
            break;
        case AT_STATE_EXIT:
            at_shell("echo 0 > /var/at/tarnell_status");
            answer_waiting_requests();
            return MAIN_SHUTDOWN;
        default:
            state = AT_STATE_IDLE;
            break;
        }
    }
}

static void write_start_files(void)
{
    at_shell("echo CardKind= > /var/at/hspa_sim_info");
    at_shell("echo SimPinPukStatus=  >> /var/at/hspa_sim_info");
    at_shell("echo PinPukTimes=  >> /var/at/hspa_sim_info");
    at_shell("echo BoardNum=  >> /var/at/hspa_sim_info");
    at_write_zero_datastatics();
}

int tarnell_main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "veskv") == 0)
        return 0;
    // Diagnostics must not sit in a buffer when the process ends with _exit.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    at_shell("mkdir /var/at");
    // One server only: a second one started in error leaves the first one's
    // queues and files alone.
    if (create_pid_file(AT_SERVER_PID_FILE, 1) < 0) {
        fprintf(stderr, "tarnell: %s is held by a running server\n", AT_SERVER_PID_FILE);
        return 0;
    }
    write_start_files();
    if (daemon(1, 1) < 0)
        perror("tarnell: daemon");
    g_at_event_head = 0;
    g_at_event_tail = 0;
    at_create_message_queue();
    at_setup_sig();
    at_block_async_signals();
    if (create_pid_file(AT_SERVER_PID_FILE, 1) < 0) {
        remove_msg_queue(rcv_mq_id);
        remove_msg_queue(snd_mq_id);
        return 0;
    }
    create_pid_file("/proc/proc_user_tarnell.pid", 0);
    if (at_timer_start() < 0) {
        free_resouce();
        return 0;
    }
    for (;;) {
        // A probe request at this point (before the first start or right
        // after a probe) is only acknowledged.
        if (g_probe_requested) {
            g_probe_requested = 0;
            at_run_port_probe();
        }
        if (g_shutdown_requested)
            break;
        g_port_probe_enabled = 1;
        at_write_umts_state(2);
        g_iUsbstate = 0;
        g_iSimstate = 0;
        if (main_loop() == MAIN_SHUTDOWN)
            break;
    }
    free_resouce();
    return 0;
}
