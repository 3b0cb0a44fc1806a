// The command table and the interpreter. Lookup takes the first row whose
// name is a prefix of the line, so the order of the rows matters.
#include <string.h>
#include <strings.h>

#include "velmar.h"

// Turns one line from the client into a call of a handler. parsecmd strips control characters,
// finds the row, checks that the configuration allows the command and that state has reached the
// row's fourth column, then passes on the text after the name. The null name in the last row ends
// the search, so new rows go above it.
const command commands[] = {
    {"USER", "<sp> username", command_user, 0, 0},
    {"PASS", "<sp> password", command_pass, 1, 0},
    {"XPWD", "(returns cwd)", command_pwd, 2, 1},
    {"PWD", "(returns cwd)", command_pwd, 2, 0},
    {"TYPE", "<sp> type-code (A or I)", command_type, 2, 0},
    {"PORT", "<sp> h1,h2,h3,h4,p1,p2", command_port, 2, 0},
    {"EPRT", "<sp><d><net-prt><d><ip><d><tcp-prt><d>", command_eprt, 2, 1},
    {"PASV", "(returns address/port)", command_pasv, 2, 0},
    {"EPSV", "(returns address/post)", command_epsv, 2, 1},
    {"ALLO", "<sp> size", command_allo, 2, 1},
    {"STOR", "<sp> pathname", command_stor, 2, 0},
    {"APPE", "<sp> pathname", command_appe, 2, 1},
    {"RETR", "<sp> pathname", command_retr, 2, 0},
    {"LIST", "[<sp> pathname]", command_list, 2, 0},
    {"NLST", "[<sp> pathname]", command_nlst, 2, 0},
    {"SYST", "(returns system type)", command_syst, 0, 0},
    {"MDTM", "<sp> pathname", command_mdtm, 2, 1},
    {"XCWD", "<sp> pathname", command_cwd, 2, 1},
    {"CWD", "<sp> pathname", command_cwd, 2, 0},
    {"XCUP", "(up one directory)", command_cdup, 2, 1},
    {"CDUP", "(up one directory)", command_cdup, 2, 0},
    {"DELE", "<sp> pathname", command_dele, 2, 0},
    {"XMKD", "<sp> pathname", command_mkd, 2, 1},
    {"MKD", "<sp> pathname", command_mkd, 2, 0},
    {"XRMD", "<sp> pathname", command_rmd, 2, 1},
    {"RMD", "<sp> pathname", command_rmd, 2, 0},
    {"NOOP", "(no operation)", command_noop, 2, 0},
    {"RNFR", "<sp> pathname", command_rnfr, 2, 0},
    {"RNTO", "<sp> pathname", command_rnto, 3, 0},
    {"REST", "<sp> byte-count", command_rest, 2, 1},
    {"SIZE", "<sp> pathname", command_size, 2, 1},
    {"QUIT", "(close control connection)", command_quit, 0, 0},
    {"HELP", "[<sp> command]", command_help, 2, 0},
    {"STAT", "<sp> pathname", command_stat, 2, 0},
    {"SITE", "<sp> string", command_site, 2, 0},
    {"FEAT", "(returns list of extensions)", command_feat, 2, 0},
    {"ADMIN_LOGIN", "(admin)", command_adminlogin, 0, 0},
    {"MGET", "<sp> pathname", command_mget, 2, 0},
    {"MPUT", "<sp> pathname", command_mput, 2, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// The blank is part of the name: "chmod 644 a" matches, while "chmod" alone does not.
const command site_commands[] = {
    {"chmod ", "", command_chmod, 0, 0},
    {"chown ", "", command_chown, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

// Works in place, as the write position never overtakes the read position. Tabs go too:
// "CWD<tab>pub" becomes "CWDpub", which still finds CWD with argument "pub".
void velmar_strip_controls(char *line)
{
    char *w = line;
    for (const char *r = line; *r; r++)
        if ((unsigned char)*r >= 32)
            *w++ = *r;
    *w = 0;
}

// Compares as many characters as the name has, ignoring case, so "retr a.txt" finds RETR. An empty
// or unknown line gives null.
const command *velmar_find_command(const command *table, const char *line)
{
    for (const command *c = table; c->name; c++)
        if (strncasecmp(line, c->name, strlen(c->name)) == 0)
            return c;
    return nullptr;
}

// The text after the command name and the blanks and tabs that follow it.
static char *argument_after(char *line, const char *cmdname)
{
    // line must already have matched cmdname, or this would step past its end. Without an argument
    // the result is an empty string, not null.
    char *arg = line + strlen(cmdname);
    while (*arg == ' ' || *arg == '\t')
        arg++;
    return arg;
}

void parsecmd(char *line)
{
    velmar_strip_controls(line);
    const command *cmd = velmar_find_command(commands, line);
    if (!cmd) {
        control_printf("500 Unknown command: \"%s\"", line);
        return;
    }
    char option[64];
    // Built from the table's spelling, so "retr" also asks for ALLOWCOMMAND_RETR.
    snprintf(option, sizeof option, "ALLOWCOMMAND_%s", cmd->name);
    // Checked before state, so a disabled command answers 550 even before login.
    if (config_is(option, "no")) {
        control_printf("550 The command '%s' is disabled.", cmd->name);
        return;
    }
    char *arg = argument_after(line, cmd->name);
    // A higher state keeps the lower commands open: at 3, rows asking for 2 still run.
    if (state >= cmd->min_state) {
        cmd->handler(arg);
        return;
    }
    // State 2 can fall short for RNTO alone, the one row that asks for 3, which is why the last
    // branch names RNFR.
    if (state == 0)
        control_printf("503 USER expected.");
    else if (state == 1)
        control_printf("503 PASS expected.");
    else
        control_printf("503 RNFR before RNTO expected.");
}
