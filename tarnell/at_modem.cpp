// The stick's state as other processes see it (status files under /var/at),
// the bring-up after the first handshake, the periodic status query and the
// flow report.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kelpapi.h"
#include "tarnell.h"

// Each query of the bring-up flushes the port, writes one AT command and lets at_await_reply() run
// a matcher over the text gathered so far; the matcher itself stores what it finds in the globals
// here. The SIM state and board number come first, because the status file and the stored PIN
// depend on them. The periodic query parses the cached ^SYSINFO text and keeps the last result
// that showed sim_state 1. The flow report stands apart: it cuts fixed columns out of one chunk
// and rewrites the statistics file through shell commands.
int g_wm_card_kind;
int g_sim_pin_state;
int g_sim_pin_times;
char g_board_num[AT_BOARD_NUM_SIZE];
unsigned char g_pin_info[KELP_PIN_INFO_SIZE];
struct at_sysinfo g_wm_sysinfo;
int g_iSimstate;
int g_iUsbstate;
struct at_msg_response g_sysinfo_cache;

enum {
    KIND_TD_SCDMA = 17,
    KIND_GSN = 18,
    KIND_HSPA = 20,
    STEP_ATTEMPTS = 8,
    STEP_BUDGET_US = 10 * 1000000,
    FLOW_REPORT_LEN = 89,
    SHELL_WORD_SIZE = 160,
};

// ---- Status files --------------------------------------------------------

int at_read_tdconn_status(void)
{
    int fd = open("/var/at/tdconnstatus", O_RDONLY | O_CLOEXEC);
    // No file counts as 0, while a file that opens but cannot be read gives 255.
    if (fd < 0)
        return 0;
    char text[256];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0)
        return 255;
    text[n] = '\0';
    // The digit may stand anywhere in the text and 0 is looked for first, so "10" gives 0.
    // state_idle() resets the stick on 1, so the order of these tests matters.
    if (strchr(text, '0'))
        return 0;
    if (strchr(text, '1'))
        return 1;
    if (strchr(text, '2'))
        return 2;
    return 255;
}

void at_write_zero_datastatics(void)
{
    // The single > starts the file anew and the other lines append, so this line has to stay
    // first.
    at_shell("echo CurrentUpstreamRate=0Bps > /var/at/datastatics");
    at_shell("echo CurrentDownstreamRate=0Bps >> /var/at/datastatics");
    at_shell("echo UpLoadData=0B >> /var/at/datastatics");
    at_shell("echo DownLoadData=0B >> /var/at/datastatics");
}

void at_write_blank_sim_info(void)
{
    at_shell("echo CardKind= > /var/at/hspa_sim_info");
    at_shell("echo SimPinPukStatus=  >> /var/at/hspa_sim_info");
    at_shell("echo PinPukTimes=  >> /var/at/hspa_sim_info");
    at_shell("echo BoardNum=  >> /var/at/hspa_sim_info");
}

// The board number comes from the stick and may hold any characters: it is
// passed as one single-quoted word, control characters removed, so that the
// file line is the same as for a plain number and the shell runs nothing.
int at_quote_shell_word(char *out, int size, const char *text)
{
    int n = 0;
    // Two quotes and the terminator are the least that has to fit.
    if (size < 3)
        return -1;
    out[n++] = '\'';
    for (const char *p = text; *p; p++) {
        if ((unsigned char)*p < 0x20 || *p == 0x7f)
            continue;
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens the word again: it's becomes 'it'\''s'.
        const char *piece = *p == '\'' ? "'\\''" : nullptr;
        int len = piece ? 4 : 1;
        // The 2 holds back room for the closing quote and the terminator. On -1 the buffer is left
        // without a terminator, so a caller must test the result before using it.
        if (n + len + 2 > size)
            return -1;
        if (piece)
            memcpy(out + n, piece, 4);
        else
            out[n] = *p;
        n += len;
    }
    out[n++] = '\'';
    out[n] = '\0';
    return n;
}

void at_write_sim_info(void)
{
    at_shell("echo CardKind=0x%02X > /var/at/hspa_sim_info", g_wm_card_kind);
    at_shell("echo SimPinPukStatus=%d >> /var/at/hspa_sim_info", g_sim_pin_state);
    at_shell("echo PinPukTimes=%d >> /var/at/hspa_sim_info", g_sim_pin_times);
    char line[AT_BOARD_NUM_SIZE + 16];
    char word[SHELL_WORD_SIZE];
    snprintf(line, sizeof line, "BoardNum=%s", g_board_num);
    // If the quoted word does not fit, the BoardNum line is left out rather than written cut.
    if (at_quote_shell_word(word, sizeof word, line) > 0)
        at_shell("echo %s >> /var/at/hspa_sim_info", word); // the word starts "BoardNum=": never an option
}

// ---- Flow report ---------------------------------------------------------

unsigned at_hex_to_uint(const char *text)
{
    size_t len = strlen(text);
    // One character that is not a hex digit makes the whole field 0; there is no separate error
    // result.
    if (len == 0 || strspn(text, "0123456789abcdefABCDEF") != len)
        return 0;
    // Leading zeros go first so that the length test counts significant digits only.
    while (*text == '0')
        text++;
    if (strlen(text) > 16)
        return 0;
    // The value wraps at 32 bits: with 9 to 16 significant digits only the last eight count.
    uint32_t value = 0;
    for (; *text; text++) {
        char c = *text;
        // The comparisons rely on the ASCII order of digits, capitals and small letters, and on
        // the strspn test above having let nothing else through.
        unsigned digit = c <= '9' ? (unsigned)(c - '0') : c <= 'F' ? (unsigned)(c - 'A' + 10) : (unsigned)(c - 'a' + 10);
        value = value * 16 + digit;
    }
    return value;
}

void at_hex64_split(const char *text, unsigned *high, unsigned *low)
{
    *high = 0;
    *low = 0;
    // "0000000180000000" gives high 1 and low 0x80000000; a text of any other length leaves both
    // at 0.
    if (strlen(text) != 16)
        return;
    char half[9];
    memcpy(half, text, 8);
    half[8] = '\0';
    *high = at_hex_to_uint(half);
    *low = at_hex_to_uint(text + 8);
}

int at_format_rate(char *out, int size, const char *name, unsigned value, const char *redirect)
{
    // The value picks the unit: 1000 gives "1000bps", 1536 gives "1.5Kbps" and 3145728 gives
    // "3.0Mbps". The redirect decides whether the line starts the file or is added to it.
    if (value < 1024)
        return snprintf(out, (size_t)size, "echo %s=%ubps %s /var/at/datastatics", name, value, redirect);
    if (value <= 1048575)
        return snprintf(out, (size_t)size, "echo %s=%.1fKbps %s /var/at/datastatics", name,
                        (double)((float)value * 0x1p-10f), redirect);
    return snprintf(out, (size_t)size, "echo %s=%.1fMbps %s /var/at/datastatics", name,
                    (double)((float)value * 0x1p-20f), redirect);
}

int at_format_total(char *out, int size, const char *name, unsigned high, unsigned low)
{
    const char *tail = ">> /var/at/datastatics";
    if (high != 0) {
        // One step of the high word is 4 GB, so high 1 with low 0x80000000 gives 4 + 2 = "6.0GB".
        float gb = (float)low * 0x1p-30f + (float)(uint32_t)(4u * high);
        return snprintf(out, (size_t)size, "echo %s=%.1fGB %s", name, (double)gb, tail);
    }
    if (low < 1024)
        return snprintf(out, (size_t)size, "echo %s=%uB %s", name, low, tail);
    if (low <= 1048575)
        return snprintf(out, (size_t)size, "echo %s=%.1fKB %s", name, (double)((float)low * 0x1p-10f), tail);
    if (low <= 1073741823)
        return snprintf(out, (size_t)size, "echo %s=%.1fMB %s", name, (double)((float)low * 0x1p-20f), tail);
    return snprintf(out, (size_t)size, "echo %s=%.1fGB %s", name, (double)((float)low * 0x1p-30f), tail);
}

static void copy_field(char *dst, const char *report, int offset, int width)
{
    memcpy(dst, report + offset, (size_t)width);
    dst[width] = '\0';
}

// Only a report that lies wholly inside the chunk is used: one cut off by
// the end of a read would give wrong totals.
int at_update_flow_report(const char *chunk)
{
    const char *report = strstr(chunk, "^DSFLOWRPT:");
    if (!report || strnlen(report, FLOW_REPORT_LEN) < FLOW_REPORT_LEN)
        return -1;
    // Sixteen hex digits, the widest field, and the terminator.
    char field[17];
    char line[128];
    // Offsets count from the start of the prefix, and each field is followed by one separator: 20
    // + 8 + 1 = 29, 29 + 8 + 1 = 38, 38 + 16 + 1 = 55. Columns 11 to 18, between the prefix and
    // the first field used, are skipped.
    copy_field(field, report, 20, 8);
    unsigned up_rate = at_hex_to_uint(field);
    copy_field(field, report, 29, 8);
    unsigned down_rate = at_hex_to_uint(field);
    unsigned up_high, up_low, down_high, down_low;
    copy_field(field, report, 38, 16);
    at_hex64_split(field, &up_high, &up_low);
    copy_field(field, report, 55, 16);
    at_hex64_split(field, &down_high, &down_low);
    // The upstream rate goes out first because its > empties the file; the three lines after it
    // append.
    at_format_rate(line, sizeof line, "CurrentUpstreamRate", up_rate, ">");
    systemNoHang(line);
    at_format_rate(line, sizeof line, "CurrentDownstreamRate", down_rate, ">>");
    systemNoHang(line);
    at_format_total(line, sizeof line, "UpLoadData", up_high, up_low);
    systemNoHang(line);
    at_format_total(line, sizeof line, "DownLoadData", down_high, down_low);
    systemNoHang(line);
    return 0;
}

// ---- Bring-up ------------------------------------------------------------

static int match_cpin(const char *text, void *)
{
    // The colon keeps an echoed "AT^CPIN?" from being taken for the answer.
    if (strstr(text, "CPIN:")) {
        if (strstr(text, "SIM PIN")) {
            g_sim_pin_state = 1;
            // Only the counts 3, 2 and 1 are recognised. Anything else becomes 0, which stops
            // enter_stored_pin() from trying.
            g_sim_pin_times = strstr(text, "SIM PIN,3,") ? 3 : strstr(text, "SIM PIN,2,") ? 2
                              : strstr(text, "SIM PIN,1,") ? 1 : 0;
        } else if (strstr(text, "SIM PUK")) {
            g_sim_pin_state = 2;
        } else if (strstr(text, "READY")) {
            g_sim_pin_state = 0;
        }
        return 1;
    }
    // An error reply is an answer too: query_sim_state() then succeeds and leaves the state at 0.
    return strstr(text, "+CME ERROR:") ? 1 : 0;
}

static void set_board_num(const char *begin, const char *end)
{
    size_t len = (size_t)(end - begin);
    // A longer number is cut to fit, so g_board_num is terminated in every case.
    if (len > AT_BOARD_NUM_SIZE - 1)
        len = AT_BOARD_NUM_SIZE - 1;
    memcpy(g_board_num, begin, len);
    g_board_num[len] = '\0';
}

static int match_gsn(const char *text, void *)
{
    const char *p = strstr(text, "+GSN:");
    if (p) {
        p += 5;
        const char *end = strstr(p, "\r\n");
        if (end)
            set_board_num(p, end);
        return 1;
    }
    // ERROR ends the wait as an answer, and the board number stays empty.
    return strstr(text, "ERROR") ? 1 : 0;
}

static int is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static int match_cgsn(const char *text, void *ctx)
{
    const char *marker = static_cast<const char *>(ctx);
    const char *end = strstr(text, marker);
    if (end) {
        // This reply has no prefix, so the number is found backwards from the marker. In
        // "\r\nAB12\r\n\r\nOK\r\n" the walk starts behind the 2 and stops at the line feed before
        // the A, which leaves "AB12". The start of the text and the size of g_board_num bound it
        // as well.
        const char *begin = end;
        while (begin > text && end - begin < AT_BOARD_NUM_SIZE - 1 && is_alnum(begin[-1]))
            begin--;
        set_board_num(begin, end);
        return 1;
    }
    return strstr(text, "ERROR") ? 1 : 0;
}

static int match_pin_answer(const char *text, void *)
{
    return strstr(text, "OK") || strstr(text, "ERROR:") ? 1 : 0;
}

static int64_t step_deadline(void)
{
    // One absolute time for the whole step: the eight attempts share these ten seconds.
    return monotonic_us() + STEP_BUDGET_US;
}

static int query_sim_state(void)
{
    // The board number is cleared here, not in query_board_num(), so this query has to run before
    // that one. The matchers leave the globals alone on an error reply, and old values would
    // otherwise survive a change of stick.
    memset(g_board_num, 0, sizeof g_board_num);
    g_sim_pin_state = 0;
    g_sim_pin_times = 0;
    at_flush_pcui();
    if (at_write_pcui_cmd(g_pcui_fd, "AT^CPIN?\r") == 0 &&
        at_await_reply(step_deadline(), STEP_ATTEMPTS, match_cpin, nullptr, nullptr) > 0)
        return 0;
    printf("Lumo get SIM infomation fail!!\r");
    return -1;
}

static int query_board_num(void)
{
    at_flush_pcui();
    int kind18 = g_wm_card_kind == KIND_GSN;
    // The marker starts right behind the number, since match_cgsn() walks back from its first
    // character. Kind 17 is expected to send one line break before OK, the other kinds two.
    // match_gsn() ignores it.
    const char *marker = g_wm_card_kind == KIND_TD_SCDMA ? "\r\nOK\r\n" : "\r\n\r\nOK\r\n";
    if (at_write_pcui_cmd(g_pcui_fd, kind18 ? "AT+GSN\r" : "AT+CGSN\r") == 0 &&
        at_await_reply(step_deadline(), STEP_ATTEMPTS, kind18 ? match_gsn : match_cgsn, const_cast<char *>(marker),
                       nullptr) > 0)
        return 0;
    printf("Lumo get board number fail!!\r");
    return -1;
}

// A stored PIN is only ever a short run of digits; anything else would put
// other text into the command line.
static int stored_pin(char *pin)
{
    // A PIN may fill its field with no terminator, so the length is bounded here and pin needs
    // KELP_PIN_SIZE + 1 bytes.
    size_t len = strnlen(reinterpret_cast<const char *>(g_pin_info) + KELP_PIN_OFFSET, KELP_PIN_SIZE);
    memcpy(pin, g_pin_info + KELP_PIN_OFFSET, len);
    pin[len] = '\0';
    if (len < 4 || len > 8 || strspn(pin, "0123456789") != len)
        return -1;
    return 0;
}

static int pin_board_matches(void)
{
    char board[KELP_PIN_BOARD_SIZE + 1];
    size_t len = strnlen(reinterpret_cast<const char *>(g_pin_info) + KELP_PIN_BOARD_OFFSET, KELP_PIN_BOARD_SIZE);
    memcpy(board, g_pin_info + KELP_PIN_BOARD_OFFSET, len);
    board[len] = '\0';
    return strcmp(board, g_board_num) == 0;
}

static void check_pin_record(void)
{
    // Cleared first, so that a read that fills in nothing compares as an empty board number.
    memset(g_pin_info, 0, sizeof g_pin_info);
    BSP_KELP_GetPinInfo(g_pin_info);
    if (pin_board_matches())
        return;
    // The record belongs to another stick: a new one with only this board number replaces it,
    // which drops the old PIN.
    memset(g_pin_info, 0, sizeof g_pin_info);
    memcpy(g_pin_info + KELP_PIN_BOARD_OFFSET, g_board_num, strnlen(g_board_num, AT_BOARD_NUM_SIZE - 1));
    BSP_KELP_SetPinInfo(g_pin_info);
}

// The stored PIN is entered only while no attempt has been used up, so a
// wrong stored PIN can never lock the SIM.
static void enter_stored_pin(void)
{
    char pin[KELP_PIN_SIZE + 1];
    if (g_sim_pin_state != 1 || g_sim_pin_times != 3 || !pin_board_matches() || stored_pin(pin) < 0)
        return;
    // The longest command is 9 characters, 8 digits, a quote and a carriage return, 19 in all.
    char command[32];
    snprintf(command, sizeof command, "AT+CPIN=\"%s\"\r", pin);
    at_flush_pcui();
    // The outcome is not looked at: a refused PIN or silence does not fail the bring-up.
    if (at_write_pcui_cmd(g_pcui_fd, command) == 0)
        at_await_reply(step_deadline(), STEP_ATTEMPTS, match_pin_answer, nullptr, nullptr);
    memset(command, 0, sizeof command);
    memset(pin, 0, sizeof pin);
}

static void set_network_mode(void)
{
    // Other kinds get no mode command. The reply is not awaited here; state_init() drains the port
    // after at_bring_up() returns.
    if (g_wm_card_kind == KIND_TD_SCDMA || g_wm_card_kind == KIND_HSPA)
        at_write_pcui_cmd(g_pcui_fd, "AT^SYSCFG=2,2,3FFFFFFF,2,4\r");
    else if (g_wm_card_kind == KIND_GSN)
        at_write_pcui_cmd(g_pcui_fd, "AT^PREFMODE=8\r");
}

int at_bring_up(void)
{
    if (query_sim_state() < 0 || query_board_num() < 0)
        return -1;
    at_write_sim_info();
    // This loads g_pin_info, which enter_stored_pin() reads, so the two calls cannot change
    // places.
    check_pin_record();
    enter_stored_pin();
    set_network_mode();
    return 0;
}

// ---- Status query --------------------------------------------------------

int parse_sysinfo(struct at_sysinfo *sysinfo)
{
    // The order has to be that of the members of at_sysinfo from srv_status on, because the loop
    // below stores by index.
    static const char *const names[] = {"srv_status", "srv_domain", "roam_status", "sys_mode",
                                        "sim_state",  "lock_state", "sys_submode"};
    struct at_cmd_node *list = nullptr;
    // A field the reply lacks stays 0, and a sim_state of 0 counts as SIM down below.
    memset(sysinfo, 0, sizeof *sysinfo);
    g_sysinfo_cache.data[AT_MSG_DATA_SIZE - 1] = '\0';
    if (at_cmd_parse(&list, "^SYSINFO", g_sysinfo_cache.data, 9, 0) != 0)
        return -1;
    int32_t *fields = &sysinfo->srv_status;
    for (struct at_cmd_node *node = list; node; node = node->next)
        for (int i = 0; i < 7; i++)
            if (node->value && node->name && strcmp(node->name, names[i]) == 0)
                fields[i] = atoi(node->value);
    free_at_cmd(list);
    // g_iSimstate remembers what was last announced, so the state write and the wake-up happen
    // once per change and not on every query.
    if (sysinfo->srv_status == 2 && g_iSimstate == 0) {
        g_iSimstate = 1;
        printf("\n SIM card ready. ");
        at_write_umts_state(1);
        BSP_SYS_WakeupMonitorTask();
    }
    if ((sysinfo->sim_state == 0 || sysinfo->sim_state == 255) && g_iSimstate == 1) {
        g_iSimstate = 0;
        printf("\n SIM card down. ");
        at_write_umts_state(0);
        BSP_SYS_WakeupMonitorTask();
    }
    return 0;
}

int at_repetition_query(int *err)
{
    struct at_sysinfo sysinfo;
    *err = 0;
    if (tarn_query_sysinfo(err) < 0)
        return -1;
    // Neither case is an error for the caller: g_wm_sysinfo just keeps its earlier values.
    if (parse_sysinfo(&sysinfo) < 0 || sysinfo.sim_state != 1)
        return 0;
    g_wm_sysinfo = sysinfo;
    g_wm_sysinfo.reserved = 0;
    if (g_wm_card_kind != KIND_GSN) {
        *err = 0;
        if (tarn_set_cops_format(err) < 0)
            return -1;
    }
    return 0;
}
