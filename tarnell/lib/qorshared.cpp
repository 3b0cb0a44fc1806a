// Message queues of the modem server and the AT-line field splitter. The
// server and its clients both link this library, so the way a record maps
// onto a kernel message is decided here once.
#include "at_msg.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

int rcv_mq_id = -1;
int snd_mq_id = -1;

// The kernel's message header is a native long followed by the text; the
// text is the whole record, msg_type included.
struct at_kernel_msg {
    long mtype;
    struct at_msg_record record;
};

static const char queue_key_path[] = "/bin";

static int open_queue(int proj, int create)
{
    key_t key = ftok(queue_key_path, proj);
    if (key == (key_t)-1)
        return -1;
    return msgget(key, create ? (IPC_CREAT | 0660) : 0);
}

extern "C" int at_open_server_queues(int create)
{
    int rcv = open_queue('r', create);
    if (rcv < 0)
        return -1;
    int snd = open_queue('s', create);
    if (snd < 0)
        return -1;
    rcv_mq_id = rcv;
    snd_mq_id = snd;
    return 0;
}

// A queue that is gone reads as EINVAL (removed before the call) or EIDRM
// (removed during it); callers only need to know it is gone.
static int queue_errno(int e)
{
    return e == EINVAL ? EIDRM : e;
}

extern "C" int read_from_msgqueue(int id, struct at_msg_record *record, long type, int *err)
{
    int dummy;
    if (!err)
        err = &dummy;
    if (!record) {
        *err = EINVAL;
        return -1;
    }
    struct at_kernel_msg msg;
    ssize_t n = msgrcv(id, &msg, sizeof msg.record, type, IPC_NOWAIT);
    if (n < 0 && errno == E2BIG) {
        // Too long for a record: take it off the queue so it cannot block
        // the queue, and refuse it.
        msgrcv(id, &msg, sizeof msg.record, type, IPC_NOWAIT | MSG_NOERROR);
        *err = EBADMSG;
        return -1;
    }
    if (n < 0) {
        *err = queue_errno(errno);
        return -1;
    }
    if ((size_t)n != sizeof msg.record) {
        *err = EBADMSG;
        return -1;
    }
    memcpy(record, &msg.record, sizeof *record);
    record->msg_type = (int32_t)msg.mtype;
    return 0;
}

extern "C" int send_to_msgqueue(int id, const struct at_msg_record *record, int *err)
{
    int dummy;
    if (!err)
        err = &dummy;
    if (!record || record->msg_type <= 0) {
        *err = EINVAL;
        return -1;
    }
    struct at_kernel_msg msg;
    msg.mtype = record->msg_type;
    memcpy(&msg.record, record, sizeof *record);
    if (msgsnd(id, &msg, sizeof msg.record, IPC_NOWAIT) < 0) {
        *err = queue_errno(errno);
        return -1;
    }
    return 0;
}

extern "C" int clear_msg_from_queue(int id, long type)
{
    struct at_kernel_msg msg;
    int count = 0;
    while (msgrcv(id, &msg, sizeof msg.record, type, IPC_NOWAIT | MSG_NOERROR) >= 0)
        count++;
    return errno == ENOMSG ? count : -1;
}

extern "C" int remove_msg_queue(int id)
{
    return msgctl(id, IPC_RMID, nullptr);
}

extern "C" int check_server_ready(int *err)
{
    struct msqid_ds ds;
    if (msgctl(rcv_mq_id, IPC_STAT, &ds) < 0 || msgctl(snd_mq_id, IPC_STAT, &ds) < 0) {
        if (err)
            *err = EIDRM;
        return -1;
    }
    return 0;
}

// Field names of the lines the server splits, in field order.
struct at_field_names {
    const char *prefix;
    const char *names[8];
};

static const struct at_field_names at_field_table[] = {
    {"^SYSINFO", {"srv_status", "srv_domain", "roam_status", "sys_mode", "sim_state", "lock_state", "sys_submode"}},
    {"^CONF", {"call_id"}},
    {"^CEND", {"call_id", "duration", "end_status", "cc_cause"}},
    {"^CONN", {"call_id", "call_type"}},
    {"^ORIG", {"call_id", "call_type"}},
    {"^SIMST", {"sim_state", "lock_state"}},
    {"+CSSI", {"code1", "index"}},
    {"+CSSU", {"code2", "index", "number", "type"}},
    {"+CCWA", {"number", "type", "class"}},
    {"+CLIP", {"call_num", "call_type", "subaddr", "satype", "alpha", "cli_validity"}},
    {"+CMTI", {"mem", "index"}},
    {"+CDSI", {"mem", "index"}},
};

static const char *const *field_names_of(const char *prefix)
{
    for (const struct at_field_names &row : at_field_table)
        if (strcmp(row.prefix, prefix) == 0)
            return row.names;
    return nullptr;
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Appends one field [begin, end) to the list, quotes and outer blanks removed.
static int append_field(struct at_cmd_node ***tail, const char *name, const char *begin, const char *end)
{
    while (begin < end && is_blank(*begin))
        begin++;
    while (end > begin && is_blank(end[-1]))
        end--;
    if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        begin++;
        end--;
    }
    size_t len = (size_t)(end - begin);
    struct at_cmd_node *node = static_cast<struct at_cmd_node *>(malloc(sizeof *node + len + 1));
    if (!node)
        return -1;
    node->name = name;
    node->next = nullptr;
    node->value = nullptr;
    if (len > 0) {
        node->value = reinterpret_cast<char *>(node + 1);
        memcpy(node->value, begin, len);
        node->value[len] = '\0';
    }
    **tail = node;
    *tail = &node->next;
    return 0;
}

extern "C" int at_cmd_parse(struct at_cmd_node **list, const char *prefix, const char *text, int a, int b)
{
    (void)a;
    (void)b;
    if (!list || !prefix || !text || !*prefix)
        return -1;
    *list = nullptr;
    const char *p = strstr(text, prefix);
    if (!p)
        return -1;
    p += strlen(prefix);
    if (*p == ':')
        p++;
    while (*p == ' ' || *p == '\t')
        p++;
    const char *end = p + strlen(p);
    while (end > p && is_blank(end[-1]))
        end--;
    if (p == end)
        return -1;
    const char *const *names = field_names_of(prefix);
    struct at_cmd_node **tail = list;
    int field = 0;
    bool quoted = false;
    const char *start = p;
    for (const char *q = p;; q++) {
        if (q < end && *q == '"')
            quoted = !quoted;
        if (q < end && (*q != ',' || quoted))
            continue;
        const char *name = nullptr;
        if (names) {
            name = field < 8 ? names[field] : nullptr;
            if (!name)
                break; // fields past the known ones are not wanted
        }
        if (append_field(&tail, name, start, q) < 0) {
            free_at_cmd(*list);
            *list = nullptr;
            return -1;
        }
        field++;
        if (q >= end)
            break;
        start = q + 1;
    }
    return *list ? 0 : -1;
}

extern "C" void free_at_cmd(struct at_cmd_node *list)
{
    while (list) {
        struct at_cmd_node *next = list->next;
        free(list);
        list = next;
    }
}
