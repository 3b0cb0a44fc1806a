// Client requests on the modem server's request queue, of any size, type,
// pid, command kind and content, served one by one against a stick that
// answers with whatever the input holds. Every request must be answered
// or refused: each answer is a whole record, of a type the clients read,
// with a known result. Input: a count byte, then per request a 16-bit size
// and the message type, the request bytes, and after "\n#STICK#\n" the
// stick's output (chunks separated by NUL bytes).
#include "fuzz_tarnell.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <string>

namespace {

// Stands in for client processes: signals the server sends to "clients"
// reach this child, never a process of the machine.
pid_t client_stand_in = -1;
long pid_max = 4194304;

struct raw_message {
    long mtype;
    char body[AT_MSG_RECORD_SIZE + 64];
};

int32_t safe_pid(int32_t pid)
{
    if (pid <= 1 || pid == getpid() || pid > pid_max)
        return pid;  // kept: the server must refuse to signal these itself
    return client_stand_in;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_tarnell_world();
    FILE *f = fopen("/proc/sys/kernel/pid_max", "re");
    if (f) {
        if (fscanf(f, "%ld", &pid_max) != 1)
            pid_max = 4194304;
        fclose(f);
    }
    client_stand_in = fork();
    if (client_stand_in == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGUSR2, SIG_IGN);
        for (;;)
            pause();
    }
    if (at_open_server_queues(1) != 0) {
        perror("queues");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_close_new_fds();
    if (size < 1 || size > 64 * 1024)
        return 0;
    std::string requests, stick;
    fuzz_split(data + 1, size - 1, "\n#STICK#\n", &requests, &stick);
    clear_msg_from_queue(rcv_mq_id, 0);
    clear_msg_from_queue(snd_mq_id, 0);

    int count = data[0] % 5;
    size_t pos = 0;
    int sent = 0;
    for (int i = 0; i < count && pos + 6 <= requests.size(); i++) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(requests.data()) + pos;
        size_t len = (size_t)(p[0] | p[1] << 8) % (AT_MSG_RECORD_SIZE + 64);
        long mtype = 1 + p[2] % 12;
        pos += 3;
        raw_message m;
        memset(&m, 0, sizeof m);
        m.mtype = mtype;
        size_t take = requests.size() - pos < len ? requests.size() - pos : len;
        memcpy(m.body, requests.data() + pos, take);
        pos += take;
        // The record's own type is what the client wrote; its pid is
        // kept away from the machine's processes.
        if (len >= 8) {
            int32_t pid;
            memcpy(&pid, m.body + 4, 4);
            pid = safe_pid(pid);
            memcpy(m.body + 4, &pid, 4);
        }
        if (msgsnd(rcv_mq_id, &m, len, IPC_NOWAIT) == 0)
            sent++;
    }

    fuzz_tarnell_reset();
    fuzz_tarnell_port(fuzz_tarnell_chunks(stick));
    for (int i = 0; i < sent; i++) {
        int err = 0;
        process_msg_queue(&err);
    }
    struct msqid_ds ds;
    if (msgctl(rcv_mq_id, IPC_STAT, &ds) != 0 || ds.msg_qnum != 0)
        abort();  // a request left unserved

    raw_message m;
    ssize_t n;
    while ((n = msgrcv(snd_mq_id, &m, sizeof m.body, 0, IPC_NOWAIT | MSG_NOERROR)) >= 0) {
        if (n != AT_MSG_RECORD_SIZE)
            abort();
        struct at_msg_record rec;
        memcpy(&rec, m.body, sizeof rec);
        if (getenv("FUZZ_VERBOSE"))
            fprintf(stderr, "answer type %ld result %d data [%s]\n", m.mtype, (int)rec.body.rsp.result,
                    rec.body.rsp.data);
        if (m.mtype < 1 || (m.mtype >= 9 && m.mtype < 11) || rec.body.rsp.result < 0 ||
            rec.body.rsp.result > AT_RESULT_TOO_MANY_PARAMETERS ||
            strnlen(rec.body.rsp.data, sizeof rec.body.rsp.data) == sizeof rec.body.rsp.data)
            abort();
    }
    return 0;
}
