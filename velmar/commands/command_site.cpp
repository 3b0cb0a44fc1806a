// SITE with its sub-commands CHMOD and CHOWN.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velmar.h"

// Looks up the SITE sub-command in site_commands and passes it the rest of the line, unless the
// configuration turns SITE off. CHMOD and CHOWN both parse their arguments first, map the path,
// ask velmar_write_allowed, and only then run the write scripts around the system call. A refusal
// therefore starts no script, while a failed system call still gets its post-write script. The
// mapped path is owned by the handler and freed on each way out.
void command_site(char *arg)
{
    if (config_is("ENABLE_SITE", "no")) {
        control_printf("550 SITE commands are disabled.");
        return;
    }
    const command *sub = velmar_find_command(site_commands, arg);
    if (sub) {
        sub->handler(arg + strlen(sub->name));
        return;
    }
    if (strcasecmp(arg, "help") == 0) {
        control_printf("211-Possible usages for SITE command:");
        control_printf("211-site chmod <mask> <filename>");
        control_printf("211-site chown <owner> <filename>");
        control_printf("211 site md5 <filename>");
        return;
    }
    control_printf("550 Unknown command: 'SITE %s'.", arg);
}

static const char OUTSIDE_USB[] = "550 Error: Only support write operation in USB storage device!";

void command_chmod(char *arg)
{
    // Only the first blank separates the permissions from the name, so the name itself may contain
    // blanks.
    char *blank = strchr(arg, ' ');
    if (!blank) {
        control_printf("550 Usage: SITE CHMOD <permissions> <filename>");
        return;
    }
    char *mapped = velmar_cwd_mappath(blank + 1);
    if (!mapped) {
        control_printf("550: An error occured on the server trying to CHMOD.");
        return;
    }
    if (!velmar_write_allowed(mapped, 1)) {
        control_printf("%s", OUTSIDE_USB);
        free(mapped);
        return;
    }
    run_write_script(pre_write_script, mapped);
    *blank = 0;
    char *end;
    long v = strtol(arg, &end, 8);
    // Sessions of the server's own accounts run as root: no set-id bits
    // from a client.
    mode_t mode = v < 0 ? 0 : (mode_t)v & 01777;
    if (chmod(mapped, mode) < 0) {
        control_printf("550 Error: %s.", strerror(errno));
    } else {
        velmar_log("Changed permissions of '%s' to '%o'.\n", mapped, (unsigned)mode);
        control_printf("200 CHMOD successful.");
    }
    run_write_script(post_write_script, mapped);
    free(mapped);
}

// A number wins over a name: "%i" takes 100 as decimal, 0x64 as hexadecimal and 0144 as octal, all
// meaning 100. Other text is looked up as a name in the given file, where a negative result means
// not found.
static int resolve_id(const char *text, FILE *file, int *id)
{
    if (sscanf(text, "%i", id) == 1)
        return 0;
    *id = mygetpwnam(text, file);
    return *id < 0 ? -1 : 0;
}

void command_chown(char *arg)
{
    if (!strchr(arg, ' ')) {
        control_printf("550 Usage: SITE CHOWN <owner>[.<group>] <filename>");
        return;
    }
    char owner[256] = "", file[256] = "";
    // The widths of 255 leave room for the terminating null in the 256-byte arrays, and both
    // fields must be present for the command to go on.
    if (sscanf(arg, "%255[^ ] %255s", owner, file) < 2) {
        control_printf("550 Usage: SITE CHOWN <owner>[.<group>] <filename>");
        return;
    }
    // Cuts the owner in two in place: "bob.staff" becomes "bob", with the group name starting at
    // dot + 1.
    char *dot = strchr(owner, '.');
    if (dot)
        *dot = 0;
    // A gid of -1 tells chown() to leave the group alone, which is what happens when the client
    // names no group.
    int uid, gid = -1;
    if (resolve_id(owner, passwdfile, &uid) < 0) {
        control_printf("550 User '%s' not found.", owner);
        return;
    }
    if (dot && resolve_id(dot + 1, groupfile, &gid) < 0) {
        control_printf("550 Group '%s' not found.", dot + 1);
        return;
    }
    char *mapped = velmar_cwd_mappath(file);
    if (!mapped) {
        control_printf("550 Error: %s.", strerror(ENOMEM));
        return;
    }
    if (!velmar_write_allowed(mapped, 1)) {
        control_printf("%s", OUTSIDE_USB);
        free(mapped);
        return;
    }
    run_write_script(pre_write_script, mapped);
    if (chown(mapped, (uid_t)uid, (gid_t)gid) < 0) {
        control_printf("550 Error: %s.", strerror(errno));
    } else {
        velmar_log("Changed owner of '%s' to UID %i GID %i.\n", file, uid, gid);
        control_printf("200 CHOWN successful.");
    }
    run_write_script(post_write_script, mapped);
    free(mapped);
}
