// Bytes from an FTP client as the server's control reader takes them:
// lines with and without CR, NUL bytes, lines longer than the limit, a line
// split over reads. Each line then goes through what the server does with
// a line before a command runs: the text kept for the status log, control
// bytes removed, the command looked up by prefix, the arguments of PORT,
// EPRT, SITE and PASSIVE_PORTS-style lists parsed, and the interpreter's
// refusal for a client that has not logged in. No handler that acts on the
// system runs here.
#include "fuzz_support.h"
#include "velmar.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {
int feed = -1;

void check_line(const char *line)
{
    char logged[256];
    velmar_statuslog_text(line, logged, sizeof logged);
    if (strnlen(logged, sizeof logged) == sizeof logged)
        abort();

    char copy[LINE_MAX_CHARS + 2];
    mystrncpy(copy, line, sizeof copy - 1);
    velmar_strip_controls(copy);
    for (const char *p = copy; *p; p++)
        if ((unsigned char)*p < 32)
            abort();
    const command *cmd = velmar_find_command(commands, copy);
    const char *arg = copy;
    if (cmd) {
        arg = copy + strlen(cmd->name);
        while (*arg == ' ' || *arg == '\t')
            arg++;
    }
    uint8_t addr[4];
    unsigned port;
    if (velmar_parse_port(arg, addr, &port) == 0 && (port == 0 || port > 65535))
        abort();
    int proto, eport;
    char eaddr[64];
    if (velmar_parse_eprt(arg, &proto, eaddr, sizeof eaddr, &eport) == 0 &&
        (eport <= 0 || eport > 65535 || strnlen(eaddr, sizeof eaddr) == sizeof eaddr))
        abort();
    velmar_find_command(site_commands, arg);
    for (int n = 0; n < 3; n++)
        int_from_list(arg, n * 7);

    char text[512];
    snprintf(text, sizeof text, "230 User %%u logged in from %s.", arg);
    replace(text, "%u", arg, sizeof text);
    if (strnlen(text, sizeof text) == sizeof text)
        abort();
    cutto(copy, (int)(strlen(line) % 8));

    // The interpreter itself, for commands that need a login first.
    if (cmd && cmd->min_state > state) {
        char again[LINE_MAX_CHARS + 2];
        mystrncpy(again, line, sizeof again - 1);
        parsecmd(again);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || dup2(fds[0], CONTROL_IN) != CONTROL_IN)
        abort();
    close(fds[0]);
    feed = fds[1];
    fcntl(feed, F_SETFL, O_NONBLOCK);
    state = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    if (write(feed, data, size) != (ssize_t)size)
        return 0;
    char line[LINE_MAX_CHARS + 2];
    for (;;) {
        memset(line, 0x55, sizeof line);
        int r = control_getline(line, sizeof line, monotonic_us());
        if (r == CONTROL_WAIT || r == CONTROL_EOF)
            break;
        if (r == CONTROL_LINE) {
            if (strnlen(line, sizeof line) > LINE_MAX_CHARS)
                abort();
            check_line(line);
        }
    }
    // A line left unfinished must not run into the next input.
    if (write(feed, "\n", 1) == 1)
        while (control_getline(line, sizeof line, monotonic_us()) != CONTROL_WAIT) {
        }
    return 0;
}
