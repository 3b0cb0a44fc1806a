// DELE, RNFR, RNTO, SIZE and MDTM.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "velmar.h"

// Carries out the client commands that remove, rename and query a single path. Each handler maps
// the client's argument with velmar_cwd_mappath, reports a null result as out of memory, and frees
// the string itself, except that RNFR hands it over to rename_source. That pointer and the
// session's state join RNFR to RNTO: RNFR sets state 3, and RNTO sets it back to 2 and drops the
// source whatever the outcome. Removal and RNTO run the write scripts around the system call.
static char *rename_source;

// The null matters as much as the free: RNTO tests the pointer to see whether a source is pending,
// and a second call must not free the same string again.
static void drop_rename_source(void)
{
    free(rename_source);
    rename_source = nullptr;
}

// DELE and RMD: the USB rule, the write scripts around the removal, the log
// line and the reply differ only in their words.
void velmar_remove_mapped(char *arg, const removal *how)
{
    char *mapped = velmar_cwd_mappath(arg);
    if (!mapped) {
        control_printf("451 Error: %s.", strerror(ENOMEM));
        return;
    }
    if (!velmar_write_allowed(mapped, 0)) {
        control_printf("550 Error: Only support write operation in USB storage device!");
        free(mapped);
        return;
    }
    run_write_script(pre_write_script, mapped);
    if (how->remove(mapped) < 0) {
        // Saved at once, because the calls that log and reply may change errno before both have
        // used it.
        int e = errno;
        velmar_log("Error: '%s' while trying to %s '%s'.\n", strerror(e), how->action, arg);
        control_printf("451 Error: %s.", strerror(e));
    } else {
        velmar_log("%s '%s'.\n", how->done, arg);
        control_printf("%s", how->reply);
    }
    // Runs after a failed removal too, so each pre-write script has its post-write counterpart.
    run_write_script(post_write_script, mapped);
    free(mapped);
}

void command_dele(char *arg)
{
    static const removal dele = {unlink, "delete file", "Deleted file", "200 OK"};
    velmar_remove_mapped(arg, &dele);
}

static const char RENAME_OUTSIDE[] =
    "451 Error:\tOnly support to rename file(or directory) in USB storage .";

void command_rnfr(char *arg)
{
    char *mapped = velmar_cwd_mappath(arg);
    if (!mapped) {
        control_printf("451 Error: %s.", strerror(ENOMEM));
        return;
    }
    if (!velmar_write_allowed(mapped, 0)) {
        control_printf("%s", RENAME_OUTSIDE);
        free(mapped);
        return;
    }
    if (!velmar_is_readable(mapped)) {
        control_printf("451 Error: %s.", strerror(errno));
        free(mapped);
        return;
    }
    // A repeated RNFR replaces the pending source, so the old string is freed before the new one
    // takes its place. From here mapped belongs to rename_source and must not be freed by this
    // function.
    drop_rename_source();
    rename_source = mapped;
    state = 3;
    control_printf("350 File exists, ready for destination name");
}

void command_rnto(char *arg)
{
    char *mapped = velmar_cwd_mappath(arg);
    // Set before any check, so a refused or failed rename also ends the sequence and the client
    // has to send RNFR again.
    state = 2;
    if (!mapped || !rename_source) {
        control_printf("451 Error: %s.", strerror(ENOMEM));
        free(mapped);
        drop_rename_source();
        return;
    }
    if (!velmar_write_allowed(mapped, 0)) {
        control_printf("%s", RENAME_OUTSIDE);
    } else if (velmar_is_readable(mapped)) {
        control_printf("550 Error: file exists.");
    } else {
        run_write_script(pre_write_script, mapped);
        if (rename(rename_source, mapped) < 0) {
            int e = errno;
            velmar_log("Error: '%s' while trying to rename '%s' to '%s'.\n", strerror(e),
                       rename_source, mapped);
            control_printf("451 Error: %s.", strerror(e));
        } else {
            velmar_log("Successfully renamed '%s' to '%s'.\n", rename_source, mapped);
            control_printf("250 OK");
        }
        run_write_script(post_write_script, mapped);
    }
    free(mapped);
    drop_rename_source();
}

void command_size(char *arg)
{
    char *mapped = velmar_cwd_mappath(arg);
    struct stat st;
    if (!mapped || stat(mapped, &st) < 0)
        control_printf("550 Error: %s.", strerror(mapped ? errno : ENOMEM));
    else
        control_printf("213 %llu", (unsigned long long)st.st_size);
    free(mapped);
}

void command_mdtm(char *arg)
{
    char *mapped = velmar_cwd_mappath(arg);
    struct stat st;
    if (!mapped || stat(mapped, &st) < 0) {
        control_printf("550 Error while determining the modification time: %s",
                       strerror(mapped ? errno : ENOMEM));
    } else {
        struct tm tm;
        gmtime_r(&st.st_mtime, &tm);
        // tm_year counts from 1900 and tm_mon from 0: 5 March 2024, 07:08:09 UTC, has 124 and 2
        // and is sent as 20240305070809.
        control_printf("213 %04i%02i%02i%02i%02i%02i", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    free(mapped);
}
