// atclient: sends one AT command to the running modem server through its
// queues and prints the fields of the answer. With -b it measures round
// trips instead (several clients at once with -c).
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "at_msg.h"
#include "veskutil.h"

// Options become one request record, which round_trip puts on the request queue before it signals
// the server and waits on the response queue; the same record then holds the answer. In benchmark
// mode the parent forks clients that repeat this round trip and send each duration through a pipe,
// and the parent sorts the durations and prints the figures. SIGUSR2 has to be blocked before any
// waiting starts, and forked clients inherit that block.
struct client_options {
    int type = 4;
    int pid = -2; // -2: our own
    int kind = 0;
    int seq = 1;
    int drop = 0;
    // Zero leaves the server on its default of 30 ticks. wait_seconds is the client's own limit,
    // so the client can give up long before the server does.
    int ticks = 0;
    int signal_server = 1;
    int wait_seconds = 15;
    const char *expect = "";
    const char *command = nullptr;
    int bench_requests = 0;
    int bench_clients = 1;
};

// The monotonic clock keeps deadlines and durations right when the system time is changed.
static int64_t now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void usage(void)
{
    fputs("usage: atclient [-t TYPE] [-p PID] [-k KIND] [-s SEQ] [-d] [-T TICKS] [-e EXPECT]\n"
          "                [-n] [-w SECONDS] COMMAND\n"
          "       atclient -b REQUESTS [-c CLIENTS] [-e EXPECT] COMMAND\n"
          "  -t  request type (default 4: answers to this process only)\n"
          "  -p  pid in the request (default ours; 0: no SIGUSR2 wanted)\n"
          "  -k  cmd_kind (default 0)     -s  sequence number\n"
          "  -d  drop_matches             -T  time limit in 10-second ticks\n"
          "  -e  prefix of the answer's information lines\n"
          "  -n  do not send signal 41    -w  seconds to wait for the answer (default 15)\n"
          "  -b  measure REQUESTS round trips per client, -c CLIENTS at once\n",
          stderr);
    exit(1);
}

static void fill_request(struct at_msg_record *rec, const struct client_options *o, int pid, int seq)
{
    memset(rec, 0, sizeof *rec);
    rec->msg_type = o->type;
    rec->pid = pid;
    rec->cmd_kind = o->kind;
    rec->seq = seq;
    rec->drop_matches = o->drop;
    rec->timeout_ticks = o->ticks;
    snprintf(rec->body.req.cmd, sizeof rec->body.req.cmd, "%s", o->command);
    snprintf(rec->body.req.expect, sizeof rec->body.req.expect, "%s", o->expect);
}

static int server_pid(void)
{
    return get_pid(AT_SERVER_PID_FILE);
}

// Sends one request and waits for its answer: 0 answered, 2 none in time,
// 1 on a queue error.
static int round_trip(struct at_msg_record *rec, const struct client_options *o, int wait_seconds)
{
    int err = 0;
    int64_t deadline = now_us() + (int64_t)wait_seconds * 1000000;
    // A type 4 request is answered under a type made from the pid: pid 1200 waits for 1209, apart
    // from the request types below 9. Other types wait for their own number, which clients of that
    // type share.
    long answer_type = rec->msg_type == 4 ? (long)rec->pid + 9 : rec->msg_type;
    while (send_to_msgqueue(rcv_mq_id, rec, &err) < 0) {
        if (err != EAGAIN || now_us() > deadline) {
            fprintf(stderr, "atclient: cannot send the request: %s\n", strerror(err));
            return 1;
        }
        usleep(1000);
    }
    if (o->signal_server) {
        // get_pid gives -1 on failure, and kill(-1) would signal every process we may reach; pid 1
        // is kept out as well.
        int server = server_pid();
        if (server > 1)
            kill(server, AT_SIG_CLIENT);
    }
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    for (;;) {
        // The queue is read before each wait, and only a message there counts as an answer. A
        // SIGUSR2 that arrives between the read and the wait stays pending because it is blocked,
        // so it still cuts the wait short.
        if (read_from_msgqueue(snd_mq_id, rec, answer_type, &err) == 0)
            return 0;
        if (err != ENOMSG) {
            fprintf(stderr, "atclient: cannot read the answer: %s\n", strerror(err));
            return 1;
        }
        int64_t left = deadline - now_us();
        if (left <= 0)
            return 2;
        // The server signals us when our answer is there; a request without
        // a pid is polled for.
        int64_t slice = left < 100000 ? left : 100000;
        // At most 100 ms, that is 100000 * 1000 ns, which keeps tv_nsec below one second.
        struct timespec ts = {0, (long)slice * 1000};
        sigtimedwait(&usr2, nullptr, &ts);
    }
}

static void print_answer(const struct at_msg_record *rec)
{
    // The precisions stop printing at the end of each field even if it has no terminator.
    printf("type=%d\npid=%d\nkind=%d\nseq=%d\nresult=%d\nexpect=%.*s\ndata=%.*s\nend_word=%d\n", (int)rec->msg_type,
           (int)rec->pid, (int)rec->cmd_kind, (int)rec->seq, (int)rec->body.rsp.result,
           (int)sizeof rec->body.rsp.expect, rec->body.rsp.expect, (int)sizeof rec->body.rsp.data,
           rec->body.rsp.data, (int)rec->body.rsp.end_word);
}

static int compare_int64(const void *a, const void *b)
{
    int64_t x = *static_cast<const int64_t *>(a), y = *static_cast<const int64_t *>(b);
    return x < y ? -1 : x > y;
}

// One closed-loop client: writes its round-trip times (us) to fd.
static int bench_client(const struct client_options *o, int fd)
{
    struct at_msg_record rec;
    for (int i = 0; i < o->bench_requests; i++) {
        fill_request(&rec, o, (int)getpid(), i);
        int64_t start = now_us();
        int rc = round_trip(&rec, o, o->wait_seconds);
        int64_t took = now_us() - start;
        // The sequence number must match too, so a late answer to an earlier request is not timed
        // as this one.
        if (rc != 0 || rec.body.rsp.result != AT_RESULT_OK || rec.seq != i) {
            fprintf(stderr, "atclient: request %d failed (%d, result %d)\n", i, rc, (int)rec.body.rsp.result);
            return 1;
        }
        // Eight bytes are far below PIPE_BUF, so writes from several clients never mix.
        if (write(fd, &took, sizeof took) != (ssize_t)sizeof took)
            return 1;
    }
    return 0;
}

static int bench(const struct client_options *o)
{
    int fds[2];
    if (pipe(fds) < 0)
        return 1;
    int64_t start = now_us();
    for (int c = 0; c < o->bench_clients; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // _exit keeps the child from flushing stdio buffers copied from the parent.
            _exit(bench_client(o, fds[1]));
        }
    }
    // Without this close the read loop would never see end of file when a client stops early.
    close(fds[1]);
    size_t total = (size_t)o->bench_requests * (size_t)o->bench_clients;
    int64_t *times = static_cast<int64_t *>(calloc(total, sizeof *times));
    size_t n = 0;
    while (n < total && read(fds[0], &times[n], sizeof times[n]) == (ssize_t)sizeof times[n])
        n++;
    int failed = 0;
    for (int c = 0; c < o->bench_clients; c++) {
        int st;
        // A failed fork shows up here as well: there are then fewer children than clients, and
        // wait fails.
        if (wait(&st) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            failed = 1;
    }
    int64_t elapsed = now_us() - start;
    if (n == 0) {
        free(times);
        return 1;
    }
    qsort(times, n, sizeof *times, compare_int64);
    // With 200 times, p50 is index 100, p99 index 198 and the maximum index 199. The rate also
    // covers starting and reaping the clients.
    printf("clients=%d requests=%zu p50_us=%lld p99_us=%lld max_us=%lld rps=%.0f\n", o->bench_clients, n,
           (long long)times[n / 2], (long long)times[n * 99 / 100], (long long)times[n - 1],
           (double)n * 1e6 / (double)elapsed);
    free(times);
    return failed || n != total;
}

int main(int argc, char **argv)
{
    struct client_options o;
    int c;
    while ((c = getopt(argc, argv, "t:p:k:s:dT:e:nw:b:c:")) != -1) {
        switch (c) {
        case 't': o.type = atoi(optarg); break;
        case 'p': o.pid = atoi(optarg); break;
        case 'k': o.kind = atoi(optarg); break;
        case 's': o.seq = atoi(optarg); break;
        case 'd': o.drop = 1; break;
        case 'T': o.ticks = atoi(optarg); break;
        case 'e': o.expect = optarg; break;
        case 'n': o.signal_server = 0; break;
        case 'w': o.wait_seconds = atoi(optarg); break;
        case 'b': o.bench_requests = atoi(optarg); break;
        case 'c': o.bench_clients = atoi(optarg); break;
        default: usage();
        }
    }
    if (optind + 1 != argc || o.type <= 0 || o.bench_clients < 1)
        usage();
    o.command = argv[optind];
    if (at_open_server_queues(0) < 0) {
        perror("atclient: the server's queues");
        return 1;
    }
    // Our answer's SIGUSR2 is taken with sigtimedwait, never delivered.
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, nullptr);
    if (o.bench_requests > 0)
        return bench(&o);
    struct at_msg_record rec;
    fill_request(&rec, &o, o.pid == -2 ? (int)getpid() : o.pid, o.seq);
    int rc = round_trip(&rec, &o, o.wait_seconds);
    if (rc == 2)
        puts("no answer");
    if (rc == 0)
        print_answer(&rec);
    // Exit status 0 means that an answer came, even one whose result is an error.
    return rc;
}
