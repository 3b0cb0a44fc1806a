// TYPE, REST, SYST, NOOP, ALLO, QUIT, HELP, FEAT and STAT.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "velmar.h"

// Answers the commands that set transfer options or report on the server, mostly with a direct
// control_printf. TYPE and REST leave their result in transfer_ascii and restart_offset, which
// outlive the call. HELP and FEAT walk the same commands table up to its null name, so a new entry
// there shows up in HELP without a change here, and in FEAT when its in_feat is set.
void command_type(char *arg)
{
    if (arg[0] == 'A' || arg[0] == 'a') {
        transfer_ascii = 1;
        control_printf("200 Transfer type changed to ASCII");
    } else if (arg[0] == 'I' || arg[0] == 'i') {
        transfer_ascii = 0;
        control_printf("200 Transfer type changed to BINARY");
    } else if (arg[0]) {
        control_printf("500 Type '%c' not supported.", arg[0]);
    } else {
        control_printf("500 Type '' not supported.");
    }
}

void command_rest(char *arg)
{
    // 64-bit: files on the storage may be larger than 4 GiB.
    long long v = arg[0] == '-' ? 0 : (long long)strtoull(arg, nullptr, 10);
    // Values above the signed range turn negative in the cast and become 0: 18446744073709551615
    // is read as -1 and so restarts at 0. Text without a number gives 0 as well.
    restart_offset = v < 0 ? 0 : (off_t)v;
    control_printf("350 Restarting at offset %lld.", (long long)restart_offset);
}

void command_syst(char *)
{
    control_printf("215 UNIX Type: L8");
}

void command_noop(char *)
{
    control_printf("200 OK");
}

void command_allo(char *)
{
    control_printf("200 OK");
}

void command_quit(char *)
{
    control_printf("221 %s", config_getoption("QUIT_MSG"));
    velmarutmp_end();
    exit(0);
}

void command_help(char *arg)
{
    if (!arg[0]) {
        control_printf("214-The following commands are recognized.");
        for (const command *c = commands; c->name; c++)
            control_printf("214-%s", c->name);
        control_printf("214 End of help");
        return;
    }
    for (const command *c = commands; c->name; c++) {
        if (strcasecmp(c->name, arg) == 0) {
            control_printf("214 Syntax: %s", c->syntax);
            return;
        }
    }
}

void command_feat(char *)
{
    control_printf("211-Extensions supported:");
    for (const command *c = commands; c->name; c++)
        if (c->in_feat)
            control_printf(" %s", c->name);
    control_printf("211 End");
}

void command_stat(char *arg)
{
    control_printf("213-Status of %s:", arg);
    char *mapped = velmar_cwd_mappath(arg);
    if (mapped) {
        velmar_out out;
        out.fd = CONTROL_OUT;
        out.failed = 0;
        out.len = 0;
        velmar_id_cache_reset();
        velmar_stat(mapped, &out);
        // The listing has to be flushed before the closing 213 line, which control_printf writes
        // straight to the connection.
        velmar_out_flush(&out);
        free(mapped);
    }
    control_printf("213 End of Status.");
}
