/* Request and response record of the modem server's message queues, the
 * signals that go with them, and the queue and AT-line functions of
 * libqorshared. This header is what clients of the server include. */
#ifndef AT_MSG_H
#define AT_MSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    AT_MSG_RECORD_SIZE = 2192,
    AT_MSG_BODY_SIZE = 2160,
    AT_MSG_CMD_SIZE = 512,
    AT_MSG_EXPECT_SIZE = 1648,
    AT_MSG_ECHO_SIZE = 100,
    AT_MSG_DATA_SIZE = 2049,
};

/* Result codes in a response. Clients see 2, 5 and 8. */
enum {
    AT_RESULT_PORT_GONE = 0,
    AT_RESULT_TIMEOUT = 1,
    AT_RESULT_OK = 2,
    AT_RESULT_CME_ERROR = 3,
    AT_RESULT_CMS_ERROR = 4,
    AT_RESULT_ERROR = 5,
    AT_RESULT_NO_CARRIER = 6,
    AT_RESULT_NO_ANSWER = 7,
    AT_RESULT_NOT_SUPPORTED = 8,
    AT_RESULT_TOO_MANY_PARAMETERS = 9,
};

struct at_msg_request {
    char cmd[AT_MSG_CMD_SIZE];       /* AT command without its final CR */
    char expect[AT_MSG_EXPECT_SIZE]; /* prefix of the answer's information lines */
};

struct at_msg_response {
    int32_t result;
    char expect[AT_MSG_ECHO_SIZE];   /* the prefix the server matched against */
    char data[AT_MSG_DATA_SIZE];     /* information lines, concatenated */
    char pad[3];
    int32_t end_word;
};

/* Integers are in the host's byte order. */
struct at_msg_record {
    int32_t msg_type;      /* request: client type (< 9); response: type the client waits for */
    int32_t pid;           /* client's pid; 0 = no SIGUSR2 wanted */
    int32_t cmd_kind;      /* 0 = AT command */
    char reserved[8];
    int32_t seq;
    int32_t drop_matches;
    int32_t timeout_ticks; /* 10-second ticks; 0 = 30 */
    union {
        struct at_msg_request req;
        struct at_msg_response rsp;
    } body;
};

#ifdef __cplusplus
static_assert(sizeof(struct at_msg_record) == AT_MSG_RECORD_SIZE, "queue record layout");
static_assert(sizeof(struct at_msg_response) == AT_MSG_BODY_SIZE, "response body layout");
static_assert(sizeof(struct at_msg_request) == AT_MSG_BODY_SIZE, "request body layout");
static_assert(__builtin_offsetof(struct at_msg_record, body) == 32, "record header");
static_assert(__builtin_offsetof(struct at_msg_record, seq) == 20, "record seq");
static_assert(__builtin_offsetof(struct at_msg_record, timeout_ticks) == 28, "record ticks");
static_assert(__builtin_offsetof(struct at_msg_record, body.req.expect) == 544, "request expect");
static_assert(__builtin_offsetof(struct at_msg_record, body.rsp.expect) == 36, "response echo");
static_assert(__builtin_offsetof(struct at_msg_record, body.rsp.data) == 136, "response data");
static_assert(__builtin_offsetof(struct at_msg_record, body.rsp.end_word) == 2188, "response end word");
#else
_Static_assert(sizeof(struct at_msg_record) == AT_MSG_RECORD_SIZE, "queue record layout");
#endif

/* Signals. Real-time numbers are absolute; 98 does not exist where the
 * kernel stops at 64, so it has a per-platform value. */
#define AT_SIG_CLIENT 41 /* client -> server: a request is waiting */
#define AT_SIG_QUERY 42  /* anyone -> server: run a status query now */
#define AT_SIG_SMS 48    /* server -> SMS daemon: new message report */
#if defined(__mips__)
#define AT_SIG_ANSWER 98 /* telephony -> server: answer the incoming call */
#else
#define AT_SIG_ANSWER 63
#endif

#define AT_SERVER_PID_FILE "/var/at/tarnell.pid"

/* Queue ids: request queue (clients send, server reads) and response queue. */
extern int rcv_mq_id;
extern int snd_mq_id;

/* Looks the two queues up into rcv_mq_id and snd_mq_id, creating them with
 * mode 0660 when create is non-zero. 0, or -1 with errno. */
int at_open_server_queues(int create);

/* Takes the next message of the given type (0: any) without waiting. A
 * message of another size than the record is consumed and refused
 * (EBADMSG). -1 with err set on failure; a removed queue gives EIDRM. */
int read_from_msgqueue(int id, struct at_msg_record *record, long type, int *err);
/* Sends a record with its msg_type as message type, without waiting
 * (EAGAIN when the queue is full). */
int send_to_msgqueue(int id, const struct at_msg_record *record, int *err);
int clear_msg_from_queue(int id, long type);
int remove_msg_queue(int id);
/* 0 when both queues exist, else -1 with err EIDRM. */
int check_server_ready(int *err);

/* One field of an AT line: name from the prefix's field list, value text or
 * NULL when the field is empty. */
struct at_cmd_node {
    const char *name;
    char *value;
    struct at_cmd_node *next;
};

/* Splits the line that holds prefix into named fields. The two int
 * parameters are accepted for compatibility and not used. Non-zero when the
 * prefix is absent or the line has no field. */
int at_cmd_parse(struct at_cmd_node **list, const char *prefix, const char *text, int a, int b);
void free_at_cmd(struct at_cmd_node *list);

#ifdef __cplusplus
}
#endif

#endif
