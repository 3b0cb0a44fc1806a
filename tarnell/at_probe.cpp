// Port-mode probe of a stick whose ports the USB modem driver does not know:
// find the port that answers AT^GETPORTMODE, and tell the driver the roles
// of the ports it lists.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tarnell.h"

// The probe tries ttyUSB0 to ttyUSB3 in turn and stops at the first port that answers the
// port-mode question. at_write_getport_cmd() sends one table row, then repeats read, line cutting
// and comparison until the expected word turns up or its ticks run out. The stream, line state and
// accumulator are shared by these steps and carry a line cut by a read into the next one, so they
// are reset for each port. The reply then becomes a short role map written to the driver's proc
// file.
struct at_stream g_usbTTYX_report_stream = {{0}, -1, -1};
int g_ttyx_line_state = AT_LINE_INSIDE;
char g_ttyx_line_acc[AT_LINE_SIZE];

struct at_probe_cmd {
    int time_value; // carried, not used
    const char *command;
    // Null means the command is sent and no reply is awaited.
    const char *expected;
    const char *error_text; // carried, not used
};

// These are row numbers of at_cmd_list, so the two have to change together.
enum { PROBE_AT = 0, PROBE_ECHO_OFF = 1, PROBE_PORTMODE = 2, PROBE_PORTMODE_QUERY = 3 };

static const struct at_probe_cmd at_cmd_list[] = {
    {10, "AT\r", "OK", "ERROR"},
    {10, "ATE0\r", nullptr, nullptr},
    {20, "AT^GETPORTMODE\r", "GETPORTMODE", "ERROR"},
    {20, "AT^GETPORTMODE?\r", "GETPORTMODE", "ERROR"},
    {10, "AT^SETPID=0\r", "OK", "ERROR"},
    {10, "AT^CURC=00\r", "OK", "ERROR"},
    {0, nullptr, nullptr, nullptr},
};

enum {
    PROBE_PORTS = 4,
    PROBE_OPEN_TRIES = 6,
    PROBE_STEP_TICKS = 31,
    PROBE_RESULT_SIZE = 128,
    PROBE_WAIT_MS = 10000,
    PORT_MAP_SIZE = 64,
};

static const char source_name[] = "tarnell";

void at_init_unknow_pid_parms(void)
{
    at_stream_reset(&g_usbTTYX_report_stream);
    g_ttyx_line_state = AT_LINE_INSIDE;
    g_ttyx_line_acc[0] = '\0';
}

int at_read_ttyUSBX_data(int fd)
{
    if (!at_stream_prepare(&g_usbTTYX_report_stream))
        return 0;
    char buf[AT_CHUNK_SIZE];
    memset(buf, 0, sizeof buf);
    ssize_t n = read(fd, buf, sizeof buf - 1);
    // 19 tells the caller that the port is gone, as does an end of file below; -1 is a failed read
    // that may be tried again.
    if (n < 0)
        return errno == ENODEV ? 19 : -1;
    if (n == 0)
        return 19;
    at_stream_append(&g_usbTTYX_report_stream, buf);
    return 0;
}

int at_getline_byttyUSBX_buf(char *line, int *count)
{
    return at_stream_getline(&g_usbTTYX_report_stream, &g_ttyx_line_state, line, count);
}

int at_parse_ttyUSBX_data(const char *expected, char *out, int out_size)
{
    // The word is looked for as given and all in small letters; a reply in mixed case does not
    // match.
    char lower[32];
    size_t i = 0;
    for (; expected[i] && i < sizeof lower - 1; i++)
        lower[i] = (char)(expected[i] >= 'A' && expected[i] <= 'Z' ? expected[i] - 'A' + 'a' : expected[i]);
    lower[i] = '\0';
    static char line[AT_LINE_SIZE];
    for (;;) {
        int count;
        if (at_getline_byttyUSBX_buf(line, &count) < 0) {
            // The unfinished part is saved here, and the next call adds the rest of the line to
            // it.
            at_text_append(g_ttyx_line_acc, AT_LINE_SIZE, line);
            return -1;
        }
        at_text_append(g_ttyx_line_acc, AT_LINE_SIZE, line);
        if (!g_ttyx_line_acc[0])
            continue;
        if (strstr(g_ttyx_line_acc, "+CMGR") || strstr(g_ttyx_line_acc, "+CMGL"))
            at_text_append(g_ttyx_line_acc, AT_LINE_SIZE, "\r\n");
        // Lines are joined with no separator, and those before the matching one are collected too.
        if (out)
            at_text_append(out, out_size, g_ttyx_line_acc);
        int found = strstr(g_ttyx_line_acc, expected) || strstr(g_ttyx_line_acc, lower);
        g_ttyx_line_acc[0] = '\0';
        if (found)
            return 0;
    }
}

int at_write_getport_cmd(int fd, int row, char *out, int out_size)
{
    const struct at_probe_cmd *cmd = &at_cmd_list[row];
    // The timer advances this count outside the loop below, so it has to start from 0 for each
    // command.
    g_timer_ticks = 0;
    if (fd < 0 || !cmd->command || !cmd->command[0])
        return -1;
    if (at_port_write(fd, cmd->command, strlen(cmd->command)) < 0)
        return -1;
    if (!cmd->expected)
        return 0;
    while (g_timer_ticks < PROBE_STEP_TICKS && !g_shutdown_requested) {
        if (at_wait_fd(fd, POLLIN, PROBE_WAIT_MS) <= 0)
            continue;
        int rc = at_read_ttyUSBX_data(fd);
        if (rc == -1)
            continue;
        if (rc == 19 || at_stream_empty(&g_usbTTYX_report_stream))
            return -1;
        if (at_parse_ttyUSBX_data(cmd->expected, out, out_size) == 0)
            return 0;
    }
    return -1;
}

int at_probe_open_port(const char *path, int *fd)
{
    for (int i = 0; i < PROBE_OPEN_TRIES && !g_shutdown_requested; i++) {
        *fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        // The pause follows a successful open as well, so a port costs at least one second and a
        // missing one six.
        at_sleep_ms(1000);
        if (*fd >= 0)
            return 0;
    }
    *fd = -1;
    return -1;
}

// One map line for a key of the reply, when the character at the key's
// offset is a port number.
static void add_map_line(const char *reply, const char *key, int offset, const char *role, char *map, int size)
{
    const char *p = strstr(reply, key);
    // The reply may end before the offset, so its length is checked before the character is read.
    if (!p || (int)strnlen(p, (size_t)offset + 1) <= offset)
        return;
    char c = p[offset];
    if (c < '0' || c > '9')
        return;
    char line[24];
    // With "MDM:0" and offset 4 the line is "modem:ttyUSB0".
    snprintf(line, sizeof line, "%s:ttyUSB%c\n", role, c);
    at_text_append(map, size, line);
}

int at_build_port_map(const char *reply, char *map, int size)
{
    // The three lines take at most 14 + 14 + 13 = 41 characters, which fits PORT_MAP_SIZE.
    map[0] = '\0';
    add_map_line(reply, "MDM", 4, "modem", map, size);
    add_map_line(reply, "DIAG", 5, "voice", map, size);
    add_map_line(reply, "PCUI", 5, "pcui", map, size);
    return (int)strlen(map);
}

// Runs the probe steps on one port; the port-mode reply goes to result.
static int probe_port(int fd, char *result)
{
    at_init_unknow_pid_parms();
    at_configure_port(fd);
    // Echo goes off first: an echoed AT^GETPORTMODE contains the expected word and would pass for
    // the reply.
    if (at_write_getport_cmd(fd, PROBE_ECHO_OFF, nullptr, 0) < 0 || at_write_getport_cmd(fd, PROBE_AT, nullptr, 0) < 0)
        return -1;
    if (at_write_getport_cmd(fd, PROBE_PORTMODE, result, PROBE_RESULT_SIZE) == 0)
        return 0;
    // The query form is sent only if the plain command got no match. Its reply is added to
    // whatever the first one left in result.
    return at_write_getport_cmd(fd, PROBE_PORTMODE_QUERY, result, PROBE_RESULT_SIZE);
}

int at_run_port_probe(void)
{
    printf("\nfile:%s,tarnell receive the siguser signal\n", source_name);
    // Returning 0 lets the main loop carry on as if nothing had been asked.
    if (!g_port_probe_enabled)
        return 0;
    g_probe_running = 1;
    char result[PROBE_RESULT_SIZE];
    int found = 0;
    for (int n = 0; n < PROBE_PORTS && !found && !g_shutdown_requested; n++) {
        char path[32];
        snprintf(path, sizeof path, "/dev/ttyUSB%d", n);
        int fd;
        if (at_probe_open_port(path, &fd) < 0)
            continue;
        // Replies are appended, so text from the port before has to go.
        result[0] = '\0';
        found = probe_port(fd, result) == 0;
        close(fd);
    }
    g_probe_running = 0;
    if (!found) {
        // Closes the gate until tarnell_main() opens it before the next main_loop(). The 1 causes
        // that restart even though no port answered.
        g_port_probe_enabled = 0;
        return 1;
    }
    printf("\nfile:%s,get report result is %s\n", source_name, result);
    char map[PORT_MAP_SIZE];
    int len = at_build_port_map(result, map, sizeof map);
    int fd = open("/proc/proc_user_umts", O_RDWR | O_CLOEXEC);
    // The gate stays open here, so a later request probes again.
    if (fd < 0)
        return 0;
    if (write(fd, map, (size_t)len) != len)
        fprintf(stderr, "tarnell: short write of the port map\n");
    close(fd);
    printf("\nfile:%s,parse the unknow datacard success\n", source_name);
    g_port_probe_enabled = 0;
    return 1;
}
