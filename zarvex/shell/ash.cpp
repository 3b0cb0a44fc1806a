// The shell applet (ash, sh): start-up, the read-eval loop, prompts and
// the mail check.
#include "applets.h"
#include "lineedit.h"
#include "shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Starts the shell and keeps it running. ash_main sets up variables, settles the options and picks
// the input, then works through the stages in order: profiles, the ENV file, the -c text and the
// main loop. Each stage records itself in stage first, so that the setjmp block, which errors jump
// back to, can resume with the stage after the one that failed. read_eval_loop parses and runs one
// command per round, and at the interactive top level checks for mail before each one.
line_input_t *line_state;
const char *current_prompt;

namespace {

// Ends of input forgiven under OPT_IGNOREEOF since a command was last run.
int eof_count;

// ---- mail ----------------------------------------------------------------------

enum { MAX_MAIL_FILES = 10 };
// Indexed by position in the mail list, not by path; 0 stands for a file that stat failed on at
// the last check.
time_t mail_times[MAX_MAIL_FILES];
bool mail_list_changed = true;

} // namespace

// Makes the next check record times without reporting, since a slot may now belong to another
// file.
void mail_changed(const char *)
{
    mail_list_changed = true;
}

void check_mail()
{
    const char *list = lookup_variable("MAILPATH");
    if (!list)
        list = lookup_variable("MAIL");
    if (!list) {
        mail_list_changed = false;
        return;
    }
    bool first = mail_list_changed;
    mail_list_changed = false;
    const char *p = list;
    for (int i = 0; i < MAX_MAIL_FILES && p && *p; i++) {
        const char *end = strchr(p, ':');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // A copy, because the '%' is overwritten below: "/var/mail/me%New post" becomes the path
        // "/var/mail/me" and the message "New post".
        char *entry = stsavemem(p, len);
        p = end ? end + 1 : nullptr;
        char *msg = strchr(entry, '%');
        if (msg)
            *msg++ = '\0';
        struct stat st;
        if (stat(entry, &st) != 0) {
            mail_times[i] = 0;
            continue;
        }
        // Any change of time counts, not only a later one. A file that was missing at the last
        // check has 0 in its slot, so its first appearance is recorded silently.
        if (!first && mail_times[i] && st.st_mtime != mail_times[i]) {
            flush_stdout();
            fprintf(stderr, "%s\n", msg ? msg : "you have mail");
        }
        mail_times[i] = st.st_mtime;
    }
}

void set_prompt_for(int which)
{
    if (!optset(OPT_INTERACTIVE)) {
        current_prompt = nullptr;
        return;
    }
    const char *p = lookup_variable(which == 1 ? "PS1" : "PS2");
    // An unset prompt becomes "" because null is kept for a shell that is not interactive.
    current_prompt = p ? p : "";
}

// Reads and runs commands until the input ends or a command asks to stop.
int read_eval_loop(bool top)
{
    for (;;) {
        // Read again each round, as the command just run may have changed the option.
        bool interactive = optset(OPT_INTERACTIVE) && top;
        if (job_control_on)
            report_jobs(2, true);
        if (interactive)
            check_mail();
        stack_mark m = set_stack_mark();
        node *n = parse_command_line(interactive);
        if (n == NODE_EOF) {
            pop_stack_mark(m);
            if (top) {
                if (optset(OPT_INTERACTIVE) && have_unreported_stopped_jobs()) {
                    out_str(2, "You have stopped jobs.\n");
                    continue;
                }
                // Fifty ends of input are forgiven and the next one ends the loop; without a
                // limit, a terminal that has gone away would keep it spinning.
                if (optset(OPT_INTERACTIVE) && optset(OPT_IGNOREEOF) && eof_count++ < 50) {
                    out_str(2, "\nUse \"exit\" to leave shell.\n");
                    continue;
                }
            }
            break;
        }
        if (n && !optset(OPT_NOEXEC)) {
            input_discard_readahead();
            eof_count = 0;
            stopped_warning_given = false;
            evaluate_node(n, 0);
        }
        pop_stack_mark(m);
        if (skip_state)
            break;
    }
    return exit_status;
}

namespace {

enum { STAGE_INIT, STAGE_PROFILE, STAGE_HOME_PROFILE, STAGE_ENV, STAGE_COMMAND, STAGE_LOOP };
// Not a local of ash_main: a local changed after setjmp has no reliable value once longjmp has
// returned there.
int stage;
char *command_text;

void read_profile(const char *path)
{
    if (push_input_path(path, false) < 0)
        return;
    read_eval_loop(false);
    pop_input();
    // A return in the profile ends only that file; left set, it would make the next stage stop
    // after its first command.
    skip_state = 0;
}

// After an error: back to a clean state for the next stage or command.
void recover_from_error()
{
    pop_all_input();
    reset_parser();
    reset_redirections();
    reset_temporary_vars();
    skip_state = 0;
    // eval_loop has no handler of its own, so an error inside a loop skips its decrement and
    // leaves the depth raised.
    loop_depth = 0;
    function_depth = 0;
    critical_depth = 0;
    interrupt_pending = 0;
    command_name = nullptr;
    error_lineno = 0;
    in_trap = false;
}

} // namespace

int ash_main(int argc, char **argv)
{
    // Its address is the base from which check_depth measures stack use, so it has to sit in this
    // outermost frame.
    char stack_top;
    init_stack_limit(&stack_top);
    (void)argc;
    // The third value lets the code below tell an option that was switched off from one that was
    // never mentioned.
    for (char &o : option_value)
        o = 2; // not given
    root_pid = getpid();
    init_variables();
    extern char **environ;
    import_environment(environ);
    char buf[24];
    snprintf(buf, sizeof buf, "%u", (unsigned)getppid());
    set_var("PPID", buf, 0);
    init_current_directory();
    arg0 = argv[0];
    if (argv[0][0] == '-')
        is_login_shell = true;
    setvbuf(stdout, nullptr, _IOFBF, 4096);

    jmploc here;
    handler = &here;
    if (setjmp(here.buf)) {
        int code = exception_code;
        if (code == EXC_ERROR && exit_status == 0)
            exit_status = 2;
        else if (code == EXC_ERROR)
            exit_status = 2;
        bool interactive = optset(OPT_INTERACTIVE) && !is_subshell;
        // During STAGE_INIT even an interactive shell ends, as its options and input may be only
        // half set up.
        if (code == EXC_EXIT || code == EXC_EXEC || !interactive || stage == STAGE_INIT) {
            if (code == EXC_INT && !interactive)
                exit_status = 130;
            leave_shell();
        }
        recover_from_error();
        if (code == EXC_INT) {
            exit_status = 130;
            out_str(2, "\n");
        } else {
            exit_status = 2;
        }
        handler = &here;
        // An error in /etc/profile still lets the user's profile run, and one in the ENV file
        // still lets the -c text run; a failed command goes on to the loop.
        switch (stage) {
        case STAGE_PROFILE: goto home_profile;
        case STAGE_HOME_PROFILE: goto env_file;
        case STAGE_ENV: goto command;
        default: goto loop;
        }
    }

    {
        argptr = argv + 1;
        bool minus_c = false;
        process_options(argv + 1, true, &minus_c);
        minus_c_given = minus_c;
        if (!*argptr) {
            if (minus_c)
                sh_error("%s requires an argument", "-c");
            if (option_value[OPT_STDIN] == 2)
                option_value[OPT_STDIN] = 1;
        }
        if (minus_c && option_value[OPT_STDIN] == 2)
            option_value[OPT_STDIN] = 0;
        if (!minus_c && *argptr && option_value[OPT_STDIN] == 2)
            option_value[OPT_STDIN] = 0;
        // Depends on OPT_STDIN being settled above: "ash script" has it at 0, so the shell is not
        // interactive even on a terminal. OPT_MONITOR in turn copies this result.
        if (option_value[OPT_INTERACTIVE] == 2)
            option_value[OPT_INTERACTIVE] = optset(OPT_STDIN) && isatty(0) && isatty(1);
        if (option_value[OPT_MONITOR] == 2)
            option_value[OPT_MONITOR] = option_value[OPT_INTERACTIVE];
        for (char &o : option_value)
            if (o == 2)
                o = 0;
        if (minus_c) {
            // With -c 'echo $1' name x, the text is taken first, arg0 becomes "name" and x is left
            // as $1.
            command_text = *argptr++;
            if (*argptr)
                arg0 = *argptr++;
        } else if (!optset(OPT_STDIN)) {
            push_input_path(*argptr, true);
            arg0 = *argptr++;
        }
        int n = 0;
        while (argptr[n])
            n++;
        set_positional(argptr, n);
        if (optset(OPT_STDIN) || !minus_c) {
            if (optset(OPT_STDIN)) {
                input_from_stdin_interactive = optset(OPT_INTERACTIVE);
                push_input_file(0);
            }
        }
        if (optset(OPT_INTERACTIVE)) {
            line_state = new_line_input_t(LI_HISTORY | LI_TAB_COMPLETION | LI_OWN_PATH);
            printf("\n\n%s built-in shell (ash)\nEnter 'help' for a list of built-in commands.\n\n", zv_banner);
            flush_stdout();
        }
        setup_initial_signals();
        apply_options();
    }

    stage = STAGE_PROFILE;
    if (is_login_shell) {
        read_profile("/etc/profile");
    home_profile:
        stage = STAGE_HOME_PROFILE;
        // Only the user's own profile: one in the current directory could
        // have been put there by anyone who can write it.
        const char *home = lookup_variable("HOME");
        if (home && *home) {
            char *path = stsavestr(home);
            byte_buffer b = {nullptr, 0, 0};
            bb_puts(&b, path);
            if (b.len && b.data[b.len - 1] != '/')
                bb_put(&b, '/');
            bb_puts(&b, ".profile");
            bb_put(&b, '\0');
            // Moved to stack memory so that the heap buffer can be freed before read_profile,
            // which an error may leave by longjmp.
            char *profile = stsavestr(b.data);
            free(b.data);
            read_profile(profile);
        }
    }
env_file:
    stage = STAGE_ENV;
    if (optset(OPT_INTERACTIVE)) {
        const char *env = lookup_variable("ENV");
        if (env && *env)
            read_profile(stsavestr(env));
    }
command:
    stage = STAGE_COMMAND;
    if (command_text) {
        char *text = command_text;
        command_text = nullptr;
        // Unless -s was given nothing follows the text, so its last command may take over this
        // process.
        bool last = !optset(OPT_STDIN);
        evaluate_text(text, last ? EVAL_LAST : 0);
    }
loop:
    stage = STAGE_LOOP;
    if (optset(OPT_STDIN) || !minus_c_given)
        read_eval_loop(true);
    leave_shell();
}
