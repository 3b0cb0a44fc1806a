// Unsolicited reports of the stick met during a transaction: the call-state
// record, the SMS daemon's notification, and the reports that are swallowed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tarnell.h"
#include "veskutil.h"

// Turns report lines of the stick into one fixed byte record, g_stAtToOther, or into a signal for
// the SMS daemon. update_report_msg clears the record, then handles an SMS report, a ring, or an
// id listed in call_reports, whose row names the parser to run. The parsers share parse_report and
// hand it just a prefix and a field list. In the record, bytes 0 to 3 hold the type, bytes 4 and 5
// are set to 1 and 0, and the fields start at byte 6.
const struct at_code_text at_report_table[] = {
    {0, "^BOOT"},   {1, "+CMTI"},  {2, "+CMT"},    {3, "+CDSI"},   {4, "^SMMEMFULL"}, {5, "RING"},
    {6, "CONNECT"}, {7, "+CLIP"},  {8, "^SRVST"},  {9, "^SIMST"},  {10, "^MODE"},     {11, "^RSSI"},
    {12, "^DSFLOWRPT"}, {13, "+CREG"}, {14, "^CEND"}, {15, "^CONN"}, {16, "^CONF"},    {17, "^ORIG"},
    {18, "^EARST"}, {19, "+CCWA"}, {20, "+CSSI"},  {21, "+CSSU"},  {22, "+COLP"},     {23, "+CUSD"},
    {-1, nullptr},
};

unsigned char g_stAtToOther[AT_OTHER_SIZE];
// Set by ^CONF or ^CONN and cleared by ^CEND, so its value carries over from one report of a call
// to the next.
int g_bDdsetex;

enum {
    REPORT_CMTI = 1, REPORT_CDSI = 3, REPORT_RING = 5, REPORT_CLIP = 7, REPORT_SIMST = 9,
    REPORT_CEND = 14, REPORT_CONN = 15, REPORT_CONF = 16, REPORT_ORIG = 17, REPORT_CCWA = 19,
    REPORT_CSSI = 20, REPORT_CSSU = 21,
};

// Types stored in bytes 0 to 3 of the record. They are not report ids: ^CONN is report 15 but type
// 6.
enum {
    CALL_RING = 2, CALL_CLIP = 3, CALL_ORIG = 4, CALL_CONF = 5, CALL_CONN = 6, CALL_CEND = 7,
    CALL_SIMST = 9, CALL_CCWA = 10, CALL_CSSI = 11, CALL_CSSU = 12,
};

enum { CALL_TEXT_MAX = 31, SMS_FIELD_MAX = 4 };

// The type is copied as bytes, in host byte order, because the array need not be aligned for an
// int32_t.
void at_set_other_type(int32_t type)
{
    memcpy(g_stAtToOther, &type, sizeof type);
}

// Where a field of a report goes in the call-state record.
struct report_field {
    const char *name;
    int offset;
    int kind; // 1: one byte, 4: 32-bit number, 32: text of at most 31 characters
};

// Every offset in a field list must lie inside the buffer. atoi gives 0 for text without a leading
// number, and a one-byte field keeps the low eight bits, so 300 is stored as 44.
static void store_field(unsigned char *out, const struct report_field *field, const char *value)
{
    if (field->kind == 1) {
        out[field->offset] = (unsigned char)atoi(value);
    } else if (field->kind == 4) {
        int32_t number = atoi(value);
        memcpy(out + field->offset, &number, sizeof number);
    } else {
        // With its terminator a text takes up to 32 bytes: one that starts at offset 6 can reach
        // byte 37, so the next field may start at 38.
        size_t len = strnlen(value, CALL_TEXT_MAX);
        memcpy(out + field->offset, value, len);
        out[field->offset + len] = '\0';
    }
}

// Matches each parsed name against the field list and stores the values that have a place. On a
// null argument or a line that does not parse it returns -1 and leaves out untouched.
static int parse_report(const char *line, const char *prefix, const struct report_field *fields, int count,
                        unsigned char *out)
{
    struct at_cmd_node *list = nullptr;
    if (!line || !out || at_cmd_parse(&list, prefix, line, 0, 3) != 0)
        return -1;
    for (struct at_cmd_node *node = list; node; node = node->next) {
        // A name without a value leaves its field as the caller set it, which is zero in
        // update_report_msg.
        if (!node->value)
            continue;
        for (int i = 0; i < count; i++)
            if (safe_strcmp(node->name, fields[i].name) == 0)
                store_field(out, &fields[i], node->value);
    }
    // Written even when no field matched, so byte 4 tells a parsed report from one that failed and
    // left zeros.
    out[4] = 1;
    out[5] = 0;
    free_at_cmd(list);
    return 0;
}

// The fields argument must be a real array; sizeof on a pointer would give a wrong count.
#define PARSE_REPORT(line, prefix, fields, out) \
    parse_report(line, prefix, fields, (int)(sizeof fields / sizeof fields[0]), out)

int at_conf_parse(const char *line, unsigned char *out)
{
    static const struct report_field fields[] = {{"call_id", 6, 1}};
    return PARSE_REPORT(line, "^CONF", fields, out);
}

int at_cend_parse(const char *line, unsigned char *out)
{
    // duration fills bytes 8 to 11; bytes 12 to 14 are not written here.
    static const struct report_field fields[] = {
        {"call_id", 6, 1}, {"end_status", 7, 1}, {"duration", 8, 4}, {"cc_cause", 15, 1}};
    return PARSE_REPORT(line, "^CEND", fields, out);
}

int at_conn_parse(const char *line, unsigned char *out)
{
    static const struct report_field fields[] = {{"call_id", 6, 1}, {"call_type", 7, 1}};
    return PARSE_REPORT(line, "^CONN", fields, out);
}

int at_orig_parse(const char *line, unsigned char *out)
{
    static const struct report_field fields[] = {{"call_id", 6, 1}, {"call_type", 7, 1}};
    return PARSE_REPORT(line, "^ORIG", fields, out);
}

int at_simst_parse(const char *line, unsigned char *out)
{
    static const struct report_field fields[] = {{"sim_state", 6, 1}, {"lock_state", 7, 1}};
    return PARSE_REPORT(line, "^SIMST", fields, out);
}

int at_ccsi_parse(const char *line, unsigned char *out)
{
    static const struct report_field fields[] = {{"code1", 6, 1}};
    return PARSE_REPORT(line, "+CSSI", fields, out);
}

int at_ccsu_parse(const char *line, unsigned char *out)
{
    static const struct report_field fields[] = {{"code2", 6, 1}};
    return PARSE_REPORT(line, "+CSSU", fields, out);
}

int at_ccwa_parse(const char *line, unsigned char *out)
{
    static const struct report_field fields[] = {{"number", 6, 32}, {"type", 38, 1}, {"class", 39, 1}};
    return PARSE_REPORT(line, "+CCWA", fields, out);
}

int at_clip_parse(const char *line, unsigned char *out)
{
    // call_num can reach byte 39, the same last byte as class in at_ccwa_parse, so out needs at
    // least 40 bytes.
    static const struct report_field fields[] = {{"call_type", 6, 1}, {"cli_validity", 7, 1}, {"call_num", 8, 32}};
    return PARSE_REPORT(line, "+CLIP", fields, out);
}

// Signals the process from the pid file when the report names both a memory and an index. The two
// values merely decide whether to signal; kill carries neither of them.
int at_sms_report_handler(const char *line, int *code, int kind)
{
    (void)code;
    const char *prefix = kind == REPORT_CMTI ? "+CMTI" : kind == REPORT_CDSI ? "+CDSI" : nullptr;
    if (!prefix || !line)
        return -1;
    char mem[SMS_FIELD_MAX + 1] = "";
    char index[SMS_FIELD_MAX + 1] = "";
    struct at_cmd_node *list = nullptr;
    if (at_cmd_parse(&list, prefix, line, 0, 3) == 0) {
        for (struct at_cmd_node *node = list; node; node = node->next) {
            char *dst = safe_strcmp(node->name, "mem") == 0 ? mem : safe_strcmp(node->name, "index") == 0 ? index : nullptr;
            if (dst && node->value)
                snprintf(dst, SMS_FIELD_MAX + 1, "%s", node->value);
        }
        free_at_cmd(list);
    }
    int pid = get_pid("/var/at/brevin.pid");
    if (pid < 0 || !mem[0] || !index[0] || !at_may_signal(pid))
        return -1;
    kill(pid, AT_SIG_SMS);
    return 0;
}

// Reports whose payload is parsed into the call-state record.
struct call_report {
    int id;
    int32_t type;
    int (*parse)(const char *line, unsigned char *out);
};

static const struct call_report call_reports[] = {
    {REPORT_CLIP, CALL_CLIP, at_clip_parse},   {REPORT_SIMST, CALL_SIMST, at_simst_parse},
    {REPORT_ORIG, CALL_ORIG, at_orig_parse},   {REPORT_CCWA, CALL_CCWA, at_ccwa_parse},
    {REPORT_CSSI, CALL_CSSI, at_ccsi_parse},   {REPORT_CSSU, CALL_CSSU, at_ccsu_parse},
    {REPORT_CEND, CALL_CEND, at_cend_parse},   {REPORT_CONN, CALL_CONN, at_conn_parse},
    {REPORT_CONF, CALL_CONF, at_conf_parse},
};

// Returns -1 for a null argument alone. A line that does not parse, a failed SMS notification and
// an id without a row all return 0, and the old record is gone by then.
int update_report_msg(const char *line, int id, int *code)
{
    if (!line || !code)
        return -1;
    memset(g_stAtToOther, 0, sizeof g_stAtToOther);
    if (id == REPORT_CMTI || id == REPORT_CDSI) {
        at_sms_report_handler(line, code, id);
        return 0;
    }
    if (id == REPORT_RING) {
        at_set_other_type(CALL_RING);
        g_stAtToOther[4] = 1;
        g_stAtToOther[5] = 0;
        return 0;
    }
    for (const struct call_report &report : call_reports) {
        if (report.id != id)
            continue;
        if (id == REPORT_CEND)
            g_bDdsetex = 0;
        at_set_other_type(report.type);
        // The parser works on a zeroed scratch buffer whose type bytes are empty, so the copy
        // starts at byte 4 to keep the type set above. If parsing fails, the record holds the type
        // and zeros.
        unsigned char parsed[AT_OTHER_SIZE];
        memset(parsed, 0, sizeof parsed);
        if (report.parse(line, parsed) == 0)
            memcpy(g_stAtToOther + 4, parsed + 4, sizeof parsed - 4);
        // Prints just while the flag is clear, so a repeated ^CONN, or one after ^CONF, is silent.
        if (id == REPORT_CONN && !g_bDdsetex) {
            fprintf(stderr, "\r\ncalled recv conn and ddsetex\r\n");
            g_bDdsetex = 1;
        }
        if (id == REPORT_CONF) {
            fprintf(stderr, "\r\ncaller recv conf and ddsetex\r\n");
            g_bDdsetex = 1;
        }
        return 0;
    }
    return 0;
}
