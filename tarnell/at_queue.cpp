// The client protocol: requests come in on the request queue, answers go
// out on the response queue, followed by SIGUSR2 to the client.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "tarnell.h"
#include "veskutil.h"

int MSG_CLIENT_TYPE = 5;
int g_waiting_requests;

enum {
    CLIENT_TYPE_LIMIT = 9, // request types 9 and up are dropped
    CLIENT_TYPE_PER_PID = 4,
    CLIENT_TYPE_SILENT = 8,
    SEND_RETRY_MS = 10000,
    SEND_PAUSE_MS = 20,
};

void at_create_message_queue(void)
{
    key_t unused_key = ftok("/bin", 't');
    if (unused_key != (key_t)-1)
        msgget(unused_key, IPC_CREAT | 0660);
    while (at_open_server_queues(1) < 0)
        __msleep(200);
    clear_msg_from_queue(snd_mq_id, 0);
    clear_msg_from_queue(rcv_mq_id, 0);
}

int at_may_signal(int pid)
{
    return pid > 1 && pid != getpid();
}

// Answers of type-4 clients go to type pid + 9, so that each instance gets
// its own. A pid that cannot be a client process has no such type.
static int route_answer(struct at_msg_record *record)
{
    if (record->msg_type != CLIENT_TYPE_PER_PID)
        return 0;
    if (record->pid <= 1 || record->pid > INT32_MAX - CLIENT_TYPE_LIMIT) {
        fprintf(stderr, "tarnell: request of type 4 with pid %d dropped\n", (int)record->pid);
        return -1;
    }
    record->msg_type = record->pid + CLIENT_TYPE_LIMIT;
    return 0;
}

static int take_request(struct at_msg_record *record, int *err)
{
    memset(record, 0, sizeof *record);
    check_server_ready(err);
    if (read_from_msgqueue(rcv_mq_id, record, 0, err) == 0)
        return 0;
    if (*err == EBADMSG)
        fprintf(stderr, "tarnell: request of a wrong size dropped\n");
    return -1;
}

// A full response queue is waited on for one tick at most; a client that
// never reads its answers must not stop the server.
static int send_answer(const struct at_msg_record *record, int *err)
{
    int64_t deadline = monotonic_us() + (int64_t)SEND_RETRY_MS * 1000;
    check_server_ready(err);
    for (;;) {
        if (send_to_msgqueue(snd_mq_id, record, err) == 0)
            return 0;
        if (*err != EAGAIN || monotonic_us() >= deadline || at_sleep_ms(SEND_PAUSE_MS) < 0) {
            fprintf(stderr, "tarnell: answer to type %d not sent: %s\n", (int)record->msg_type, strerror(*err));
            return -1;
        }
    }
}

static void refuse_request(struct at_msg_record *record)
{
    memset(&record->body, 0, sizeof record->body);
    record->body.rsp.result = AT_RESULT_NOT_SUPPORTED;
    record->body.rsp.end_word = 0;
}

int process_msg_queue(int *err)
{
    struct at_msg_record record;
    if (take_request(&record, err) < 0)
        return -1;
    if (record.msg_type >= CLIENT_TYPE_LIMIT || route_answer(&record) < 0)
        return -1;
    if (record.cmd_kind == 0) {
        record.body.req.cmd[AT_MSG_CMD_SIZE - 1] = '\0';
        if (at_send_normal_cmd_msg(&record, err) == -1)
            record.body.rsp.result = AT_RESULT_ERROR;
    } else {
        refuse_request(&record);
    }
    if (record.cmd_kind == 1 || record.cmd_kind == 3 || record.msg_type == CLIENT_TYPE_SILENT)
        return 0;
    int send_err = 0;
    if (send_answer(&record, &send_err) < 0) {
        if (send_err == EIDRM)
            *err = EIDRM;
        return -1;
    }
    if (record.pid == 0)
        return 0;
    if (at_may_signal(record.pid))
        kill(record.pid, SIGUSR2);
    else
        fprintf(stderr, "tarnell: no SIGUSR2 to pid %d\n", (int)record.pid);
    return 0;
}

int respond_all_request_msg_queue(int *err)
{
    struct at_msg_record record;
    if (take_request(&record, err) < 0)
        return -1;
    if (record.cmd_kind != 0 || record.msg_type >= CLIENT_TYPE_LIMIT || route_answer(&record) < 0)
        return -1;
    memset(&record.body, 0, sizeof record.body);
    record.body.rsp.result = AT_RESULT_ERROR;
    record.body.rsp.end_word = 0;
    return send_answer(&record, err);
}
