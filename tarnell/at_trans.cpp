// AT command transactions: one command out on the command port, then lines
// in until a final result, the time limit or the loss of the stick. Lines
// are sorted into the answer, the final result and unsolicited reports.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tarnell.h"

// A transaction starts in at_send_normal_cmd_msg, which checks the request, writes it to the port
// and has read_from_usb fill the answer into the same record. The read loop alternates between
// appending raw chunks to the stream and passing complete lines to at_take_answer_line, which
// stores them, ends the answer or diverts them as reports. Stream, unfinished line and read state
// are globals that outlive a call, so two transactions must not overlap, and lines left behind a
// final result are parsed at the start of the next one. The server's own queries build a record
// and take the same path.
struct at_stream g_st_tty_report_stream = {{0}, -1, -1};
int g_usb_read_state = 1;
int g_tty_line_state = AT_LINE_INSIDE;
// Holds the start of a line whose end has not arrived yet; parse_stream adds to it across reads.
char g_tty_line_acc[AT_LINE_SIZE];
volatile sig_atomic_t g_timer_ticks;
volatile sig_atomic_t g_query_ticks;
int g_query_pending;
int g_tdconn_state;

enum { READ_STATE_READ = 0, READ_STATE_PARSE = 1, READ_STATE_DONE = 2 };

enum {
    AT_MAX_COMMAND = 510,
    AT_MAX_EXPECT = 99,
    AT_DEFAULT_TICKS = 30,
    // A client may ask for long waits, but not for one that blocks the
    // server for good.
    AT_MAX_TICKS = 360,
    AT_READ_WAIT_MS = 10000,
    AT_DATA_MAX = AT_MSG_DATA_SIZE - 1,
};

// The lookup loops stop at the null text, not at the code -1, so new rows go above the last one.
const struct at_code_text at_result_table[] = {
    {AT_RESULT_OK, "OK"},
    {AT_RESULT_CME_ERROR, "+CME ERROR"},
    {AT_RESULT_CMS_ERROR, "+CMS ERROR"},
    {AT_RESULT_ERROR, "ERROR"},
    {AT_RESULT_NO_CARRIER, "NO CARRIER"},
    {AT_RESULT_NO_ANSWER, "NO ANSWER"},
    {AT_RESULT_NOT_SUPPORTED, "COMMAND NOT SUPPORT"},
    {AT_RESULT_TOO_MANY_PARAMETERS, "TOO MANY PARAMETERS"},
    {-1, nullptr},
};

const struct at_code_text at_virCmd_table[] = {
    {0, "^PPPD"},
    {-1, nullptr},
};

// Runs 1, 2 and so on to 256, then 0, so zero is a valid number and values repeat after 257 calls.
int get_tarn_report_seq(void)
{
    static int seq;
    seq = (seq + 1) % 257;
    return seq;
}

// The only row has code 0, so a hit shows in the return value, or in code no longer being -1, and
// not in code being non-zero.
int get_vircmd_index(const char *text, int *code)
{
    *code = -1;
    for (const struct at_code_text *row = at_virCmd_table; row->text; row++) {
        if (strstr(text, row->text)) {
            *code = row->code;
            return 0;
        }
    }
    return -1;
}

// A final result counts only at the start of a line: an answer line that
// merely contains "OK" or "ERROR" (a message text) does not end the answer.
int atcmd_match_reslut(const char *line, int *code)
{
    size_t len = strnlen(line, AT_LINE_SIZE - 1);
    for (const struct at_code_text *row = at_result_table; row->text; row++) {
        size_t n = strlen(row->text);
        if (len >= n && memcmp(line, row->text, n) == 0) {
            *code = row->code;
            return 0;
        }
    }
    return -1;
}

static int contains(const char *line, const char *text)
{
    return strstr(line, text) != nullptr;
}

// Returns 0 for two kinds of line: a known report, with its id set, and a line to be ignored, with
// id left at -1. Any line containing ">", such as the message prompt, and a "+" or "^" line
// without a table row are of the second kind, and at_take_answer_line drops them.
int Is_report_msg(const char *line, int *id, int *code)
{
    (void)code;
    *id = -1;
    if (contains(line, ">"))
        return 0;
    if (line[0] != '^' && line[0] != '+' && !contains(line, "RING") && !contains(line, "CONNECT"))
        return -1;
    for (const struct at_code_text *row = at_report_table; row->text; row++) {
        if (contains(line, row->text)) {
            *id = row->code;
            break;
        }
    }
    return 0;
}

void init_global_parameters(void)
{
    memset(&g_sysinfo_cache, 0, sizeof g_sysinfo_cache);
    memset(&g_wm_sysinfo, 0, sizeof g_wm_sysinfo);
    g_query_pending = -1;
    at_stream_reset(&g_st_tty_report_stream);
    // A line cut off on the last stick must not start the first line of the
    // next one.
    g_tty_line_acc[0] = '\0';
    g_tty_line_state = AT_LINE_INSIDE;
}

// One command per request: a CR or LF inside would make the stick run a
// second command nobody asked for. The one form that carries a line end is
// a message text after AT+CMGS=/AT+CMGW=, which the stick takes as text
// until the final Ctrl-Z.
static int at_is_single_command(const char *cmd)
{
    const char *cr = strpbrk(cmd, "\r\n");
    if (!cr)
        return 1;
    if (strncasecmp(cmd, "AT+CMGS=", 8) != 0 && strncasecmp(cmd, "AT+CMGW=", 8) != 0)
        return 0;
    if (*cr != '\r')
        return 0;
    size_t len = strlen(cmd);
    if (len < 2 || cmd[len - 1] != 0x1a)
        return 0;
    // AT+CMGS=5, CR, Hi, Ctrl-Z passes. An earlier Ctrl-Z or ESC would end the text too soon and
    // leave the rest to be run as a command.
    for (const char *p = cr + 1; p < cmd + len - 1; p++)
        if (*p == 0x1a || *p == 0x1b)
            return 0;
    return 1;
}

int write_to_usb(const char *command, int *err)
{
    if (!err)
        return -1;
    if (!command) {
        *err = EINVAL;
        return -1;
    }
    char line[AT_MAX_COMMAND + 2];
    size_t len = strnlen(command, AT_MAX_COMMAND);
    memcpy(line, command, len);
    line[len++] = '\r';
    if (g_pcui_fd < 0) {
        *err = ENODEV;
        return -1;
    }
    if (at_port_write(g_pcui_fd, line, len) == 0)
        return 0;
    // Saved at once, because the modem lookup that follows may change errno.
    int write_errno = errno;
    if (at_usb_modem_kind() == 0)
        return -1;
    *err = write_errno;
    return -1;
}

// Lines are joined without a separator. With 2040 bytes used, a 20-byte line is dropped, yet a
// later 8-byte one still fits and fills data to its limit of 2048, the terminator taking the last
// byte.
static void append_data(struct at_msg_record *record, const char *line)
{
    char *data = record->body.rsp.data;
    size_t used = strnlen(data, AT_DATA_MAX);
    size_t len = strlen(line);
    if (used + len > AT_DATA_MAX)
        return; // does not fit: dropped whole
    memcpy(data + used, line, len + 1);
}

// The order of the tests decides: the expected text wins even over a line that looks like a final
// result or a report, then a final result ends the answer, then reports are split off, and what
// remains is plain answer text. Returns 1 only for a final result.
int at_take_answer_line(struct at_msg_record *record, const char *expected, const char *line)
{
    int code;
    int id;
    if (contains(line, expected)) {
        if (!record->drop_matches)
            append_data(record, line);
        return 0;
    }
    if (atcmd_match_reslut(line, &code) == 0) {
        record->body.rsp.result = code;
        if (code == AT_RESULT_CME_ERROR || code == AT_RESULT_CMS_ERROR)
            append_data(record, line);
        return 1;
    }
    if (Is_report_msg(line, &id, &code) == 0) {
        if (id != -1)
            update_report_msg(line, id, &code);
        return 0;
    }
    if (!record->drop_matches)
        append_data(record, line);
    return 0;
}

// Takes the stream's complete lines; 1 when a final result ended the answer.
static int parse_stream(struct at_msg_record *record, const char *expected)
{
    static char line[AT_LINE_SIZE];
    for (;;) {
        int count;
        // A negative return means no complete line is left. The piece in line is kept, so "^SYSI"
        // from one chunk and "NFO:2,3" from the next are joined before matching.
        if (at_stream_getline(&g_st_tty_report_stream, &g_tty_line_state, line, &count) < 0) {
            at_text_append(g_tty_line_acc, AT_LINE_SIZE, line);
            return 0;
        }
        at_text_append(g_tty_line_acc, AT_LINE_SIZE, line);
        if (!g_tty_line_acc[0])
            continue;
        // append_data puts nothing between lines, so the header of a stored message needs its own
        // line end to stay apart from the text after it.
        if (contains(g_tty_line_acc, "+CMGR") || contains(g_tty_line_acc, "+CMGL"))
            at_text_append(g_tty_line_acc, AT_LINE_SIZE, "\r\n");
        int done = at_take_answer_line(record, expected, g_tty_line_acc);
        g_tty_line_acc[0] = '\0';
        if (done)
            return 1;
    }
}

enum { READ_DATA = 0, READ_NOTHING = 1, READ_GONE = 2 };

static int read_chunk(void)
{
    if (at_wait_fd(g_pcui_fd, POLLIN, AT_READ_WAIT_MS) <= 0)
        return READ_NOTHING;
    char buf[AT_CHUNK_SIZE];
    memset(buf, 0, sizeof buf);
    ssize_t n = read(g_pcui_fd, buf, sizeof buf - 1);
    // These cases mean the port is gone; other read errors count as no data and the loop in
    // read_from_usb goes round again.
    if (n == 0 || (n < 0 && (errno == ENODEV || errno == EIO)))
        return READ_GONE;
    if (n < 0)
        return READ_NOTHING;
    at_stream_append(&g_st_tty_report_stream, buf);
    return READ_DATA;
}

int read_from_usb(struct at_msg_record *record, int *err)
{
    struct at_msg_response *rsp = &record->body.rsp;
    g_timer_ticks = 0;
    int ticks = record->timeout_ticks;
    if (ticks <= 0)
        ticks = AT_DEFAULT_TICKS;
    if (ticks > AT_MAX_TICKS)
        ticks = AT_MAX_TICKS;
    // An empty string is found in every line, so the expected-text test would swallow the final OK
    // and the loop would run into its time limit.
    if (!rsp->expect[0])
        strcpy(rsp->expect, "REP_CMD");
    char expected[AT_MSG_ECHO_SIZE];
    memcpy(expected, rsp->expect, sizeof expected);
    expected[sizeof expected - 1] = '\0';
    memset(rsp->data, 0, sizeof rsp->data);
    int had_data = 0;
    for (;;) {
        if (at_unwind_requested()) {
            rsp->result = AT_RESULT_ERROR;
            *err = EINTR;
            return -1;
        }
        if (!had_data && at_usb_modem_kind() == 0) {
            rsp->result = AT_RESULT_ERROR;
            *err = 1;
            return -1;
        }
        // The comparison is strict: a limit of 3 ends the wait once the counter reaches 4. A read
        // waits at most 10 seconds for data, so a silent port cannot keep this check from being
        // reached.
        if (ticks < g_timer_ticks) {
            rsp->result = AT_RESULT_TIMEOUT;
            *err = 1;
            return -1;
        }
        if (g_usb_read_state == READ_STATE_READ) {
            if (!at_stream_prepare(&g_st_tty_report_stream)) {
                had_data = 1;
                g_usb_read_state = READ_STATE_PARSE;
                continue;
            }
            int outcome = read_chunk();
            g_tdconn_state = at_read_tdconn_status();
            // Leaves result and err alone, so the caller sees the AT_RESULT_ERROR it stored before
            // the call.
            if (g_tdconn_state == 1)
                return -1;
            if (outcome == READ_GONE) {
                *err = ENODEV;
                return -1;
            }
            had_data = outcome == READ_DATA;
            if (had_data)
                g_usb_read_state = READ_STATE_PARSE;
        } else if (g_usb_read_state == READ_STATE_PARSE) {
            if (at_stream_empty(&g_st_tty_report_stream))
                g_usb_read_state = READ_STATE_READ;
            else if (parse_stream(record, expected))
                g_usb_read_state = READ_STATE_DONE;
            else
                g_usb_read_state = READ_STATE_READ;
        } else {
            // Set to PARSE rather than READ, so that lines already in the stream behind the final
            // result are taken before the port is read again.
            g_usb_read_state = READ_STATE_PARSE;
            return 0;
        }
    }
}

static void refuse(struct at_msg_record *record, int result)
{
    memset(&record->body, 0, sizeof record->body);
    record->body.rsp.result = result;
    record->body.rsp.end_word = 0;
}

// 0 when the stick answered "OK"; -1 on failure; -2 when the command was
// refused without reaching the stick.
int at_send_normal_cmd_msg(struct at_msg_record *record, int *err)
{
    // Request and response overlay each other in the union: setting rsp.result overwrites the
    // first four bytes of cmd, and rsp.expect lies inside cmd too. Both strings must be copied out
    // before anything is written back.
    char cmd[AT_MSG_CMD_SIZE];
    char expect[AT_MAX_EXPECT + 1];
    size_t len = strnlen(record->body.req.cmd, AT_MAX_COMMAND);
    memcpy(cmd, record->body.req.cmd, len);
    cmd[len] = '\0';
    len = strnlen(record->body.req.expect, AT_MAX_EXPECT);
    memcpy(expect, record->body.req.expect, len);
    expect[len] = '\0';
    // Message listing is not available through the server.
    if (contains(cmd, "+CMGL") || !at_is_single_command(cmd)) {
        refuse(record, AT_RESULT_NOT_SUPPORTED);
        return -2;
    }
    if (write_to_usb(cmd, err) < 0) {
        refuse(record, *err == ENODEV ? AT_RESULT_PORT_GONE : AT_RESULT_NOT_SUPPORTED);
        return -1;
    }
    struct at_msg_response *rsp = &record->body.rsp;
    rsp->result = AT_RESULT_ERROR;
    memset(rsp->expect, 0, sizeof rsp->expect);
    memcpy(rsp->expect, expect, strlen(expect));
    *err = 0;
    read_from_usb(record, err);
    return rsp->result == AT_RESULT_OK ? 0 : -1;
}

// The server's own transactions.
static int own_transaction(struct at_msg_record *record, const char *command, const char *expected, int ticks,
                           int *err)
{
    memset(record, 0, sizeof *record);
    record->msg_type = MSG_CLIENT_TYPE;
    record->cmd_kind = 0;
    record->seq = get_tarn_report_seq();
    record->drop_matches = 0;
    record->timeout_ticks = ticks;
    snprintf(record->body.req.cmd, sizeof record->body.req.cmd, "%s", command);
    snprintf(record->body.req.expect, sizeof record->body.req.expect, "%s", expected);
    *err = 0;
    return at_send_normal_cmd_msg(record, err) == 0 ? 0 : -1;
}

// Replaces the cache only after an OK, so a failed query leaves the previous values. err must not
// be null, since own_transaction writes through it.
int tarn_query_sysinfo(int *err)
{
    struct at_msg_record record;
    if (own_transaction(&record, "AT^SYSINFO", "^SYSINFO", AT_DEFAULT_TICKS, err) < 0)
        return -1;
    memcpy(&g_sysinfo_cache, &record.body, sizeof g_sysinfo_cache);
    return 0;
}

int tarn_set_cops_format(int *err)
{
    struct at_msg_record record;
    return own_transaction(&record, "AT+COPS=3,2,,", "+COPS", AT_DEFAULT_TICKS, err);
}

// Each outcome is also passed to tarn_report_ata_result, even that of a null err, which has to be
// caught before own_transaction writes through it.
int tarn_set_ata(int *err)
{
    struct at_msg_record record;
    if (!err) {
        tarn_report_ata_result("ERROR");
        fprintf(stderr, "[%10s: %4d]:tarn_set_ata: retcode is NULL!\n", "tarn_set_ata", 960);
        return -1;
    }
    if (own_transaction(&record, "ATA", "ATA", AT_DEFAULT_TICKS, err) < 0) {
        tarn_report_ata_result("ERROR");
        fprintf(stderr, "[%10s: %4d]:tarn_set_ata send msg fail\n", "tarn_set_ata", 978);
        return -1;
    }
    tarn_report_ata_result("OK");
    return 0;
}

// out must hold 2160 bytes, because it receives the whole response body and not just text: the
// result code comes first and data begins at offset 104 (136 - 32). It is written only after an
// OK.
int tarn_common_set_at_cmd(const char *command, const char *expected, char *out)
{
    struct at_msg_record record;
    int err = 0;
    if (!command || !expected || !out)
        return -1;
    if (own_transaction(&record, command, expected, 3, &err) < 0)
        return -1;
    memcpy(out, &record.body, AT_MSG_BODY_SIZE);
    return 0;
}
