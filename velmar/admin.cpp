// The administrative connection: its own small command table and loop.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "velmar.h"

// Turns each line of the control connection into a call of a handler from a null-terminated table.
// The loop feeds the parser, which ADMIN_LOG also calls for itself, so commands still work while
// the log is being copied. The loop does not return: it ends by exit.
static const command admin_commands[] = {
    {"ADMIN_GETCONF", "", command_admingetconf, 0, 0},
    {"ADMIN_LOG", "", command_adminlog, 0, 0},
    {"ADMIN_STOPLOG", "", command_adminstoplog, 0, 0},
    {"ADMIN_WHO", "", command_adminwho, 0, 0},
    {"ADMIN_KICK", "", command_adminkick, 0, 0},
    {"ADMIN_QUIT", "", command_adminquit, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

void velmar_admin_parse(char *line)
{
    velmar_strip_controls(line);
    const command *cmd = velmar_find_command(admin_commands, line);
    if (!cmd) {
        control_printf("500 Unknown command: \"%s\"", line);
        return;
    }
    // Skips the name, then blanks: "ADMIN_KICK  123" hands over "123". Without an argument the
    // handler gets an empty string, not null.
    char *arg = line + strlen(cmd->name);
    while (*arg == ' ' || *arg == '\t')
        arg++;
    cmd->handler(arg);
}

void velmar_admin_loop(void)
{
    char line[LINE_MAX_CHARS + 2];
    for (;;) {
        int r = control_getline(line, sizeof line, -1);
        if (r == CONTROL_EOF)
            exit(0);
        if (r == CONTROL_LONG)
            control_printf("500 Line too long.");
        else if (r == CONTROL_LINE)
            velmar_admin_parse(line);
    }
}
