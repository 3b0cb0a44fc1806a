// PWD, CWD, CDUP, MKD and RMD.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velmar.h"

// Answers the directory commands. Directory changes go through velmar_cwd_chdir, MKD maps its
// argument to a path before testing and creating it, and RMD leaves the work to a shared helper.
void command_pwd(char *)
{
    if (velmar_cwd)
        control_printf("257 \"%s\" is the current working directory.", velmar_cwd);
}

void command_cwd(char *arg)
{
    if (velmar_cwd_chdir(arg) == 0) {
        velmar_log("Changed directory to '%s'.\n", arg);
        control_printf("250 OK");
        return;
    }
    // Saved at once, because the logging call may change errno before the reply needs it.
    int e = errno;
    velmar_log("Error: '%s' while changing directory to '%s'.\n", strerror(e), arg);
    control_printf("451 Error: %s.", strerror(e));
}

void command_cdup(char *)
{
    velmar_log("Changed directory to '..'.\n");
    velmar_cwd_chdir("..");
    control_printf("250 OK");
}

void command_mkd(char *arg)
{
    char *mapped = velmar_cwd_mappath(arg);
    if (!mapped) {
        control_printf("451 Error: %s.", strerror(ENOMEM));
        return;
    }
    int allowed = velmar_write_allowed(mapped, 0);
    // The scripts run around the attempt whatever its outcome, so a refused or failed MKD still
    // gets both, with the mapped path.
    run_write_script(pre_write_script, mapped);
    if (!allowed) {
        velmar_log("Error: '%s' while trying to create directory '%s'.\n", strerror(errno), arg);
        control_printf("451 Error: Only support create directory in USB storage (directory beginning with %s).",
                       "usb");
    } else if (mkdir(mapped, 0755) < 0) {
        int e = errno;
        velmar_log("Error: '%s' while trying to create directory '%s'.\n", strerror(e), arg);
        control_printf("451 Error: %s.", strerror(e));
    } else {
        velmar_log("Created directory '%s'.\n", arg);
        control_printf("257 \"%s\" has been created.", arg);
    }
    run_write_script(post_write_script, mapped);
    free(mapped);
}

void command_rmd(char *arg)
{
    // Gives the helper the system call, the texts for the log and the reply on success. With
    // rmdir, only an empty directory can be removed.
    static const removal rmd = {rmdir, "remove directory", "Removed directory", "250 OK"};
    velmar_remove_mapped(arg, &rmd);
}
