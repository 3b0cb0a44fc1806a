// The builtin table, and the builtins of control flow, evaluation and
// variables: . : break continue eval exec exit return true false command
// type hash help let local export readonly unset kill.
#include "lexer.h"
#include "applets.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Implements the builtins of control flow, evaluation and variables, and the table through which
// all builtins are found. The evaluator looks a name up with find_builtin and calls its function
// with the option scanner already reset to the first argument; the function returns the command's
// status. break, continue and return do not jump: they set skip_state, which the loops, functions
// and file readers above them act on. exit and errors leave by an exception instead. run_dot_file
// reads a file in the current shell and puts the caller's input, lexer and parameters back on both
// ways out.
int alias_builtin(int, char **);
int unalias_builtin(int, char **);
int cd_builtin(int, char **);
int pwd_builtin(int, char **);
int read_builtin(int, char **);
int getopts_builtin(int, char **);
int set_builtin(int, char **);
int shift_builtin(int, char **);
int trap_builtin(int, char **);
int times_builtin(int, char **);
int ulimit_builtin(int, char **);
int umask_builtin(int, char **);

namespace {

int dot_builtin(int, char **argv)
{
    // With no letters allowed, this only steps over a "--" and makes any option an error.
    nextopt("");
    if (!*argptr)
        return 0;
    const char *name = *argptr;
    const char *path = name;
    // A name without a slash is looked for along PATH alone; the current directory counts only if
    // PATH leads there.
    if (!strchr(name, '/')) {
        byte_buffer full = {nullptr, 0, 0};
        const char *p = path_value;
        path = nullptr;
        const char *file;
        while ((file = path_next(&p, name, &full)) != nullptr) {
            struct stat st;
            // A directory or device of that name is passed over and the search goes on. The path
            // is copied because it may lie in full, which is freed below.
            if (stat(file, &st) == 0 && S_ISREG(st.st_mode)) {
                path = stsavestr(file);
                break;
            }
        }
        free(full.data);
        if (!path)
            sh_error("%s: not found", name);
    }
    int count = 0;
    while (argptr[1 + count])
        count++;
    (void)argv;
    // Without extra arguments null is passed, so the file sees the caller's own positional
    // parameters.
    return run_dot_file(path, count ? argptr + 1 : nullptr, count);
}

int true_builtin(int, char **) { return 0; }
int false_builtin(int, char **) { return 1; }

int loop_count(char **argv)
{
    int n = 1;
    if (argv[1]) {
        n = number(argv[1]);
        // number already refuses signs and letters, so this catches 0.
        if (n <= 0)
            sh_error("Illegal number: %s", argv[1]);
    }
    return n;
}

// Also serves continue; argv[0] tells which. The count is cut to the loops that exist: "break 5"
// inside two loops leaves both, and outside any loop it does nothing.
int break_builtin(int, char **argv)
{
    int n = loop_count(argv);
    if (n > loop_depth)
        n = loop_depth;
    if (n > 0) {
        unwind_count = n;
        skip_state = strcmp(argv[0], "continue") == 0 ? UNWIND_CONTINUE : UNWIND_BREAK;
    }
    return 0;
}

// The status has to be returned, not stored, because eval_simple overwrites exit_status with the
// builtin's result.
int return_builtin(int, char **argv)
{
    int status = argv[1] ? number(argv[1]) : exit_status;
    skip_state = UNWIND_RETURN;
    return status;
}

int exit_builtin(int, char **argv)
{
    // The shell stays for now and the user is told why; the given status is not looked at in this
    // case.
    if (optset(OPT_INTERACTIVE) && have_unreported_stopped_jobs()) {
        out_str(2, "You have stopped jobs.\n");
        return 0;
    }
    if (argv[1])
        exit_status = number(argv[1]);
    raise_exception(EXC_EXIT);
}

int eval_builtin(int, char **argv)
{
    if (!argv[1])
        return exit_status;
    byte_buffer b = {nullptr, 0, 0};
    for (int i = 1; argv[i]; i++) {
        if (i > 1)
            bb_put(&b, ' ');
        bb_puts(&b, argv[i]);
    }
    bb_put(&b, '\0');
    // The joined text moves to stack memory so that the heap buffer is freed before evaluate_text,
    // which an error may leave by longjmp.
    char *text = stsavestr(b.data);
    free(b.data);
    int status = evaluate_text(text, 0);
    // Inside a function a pending return is kept, so that it ends the function and not just the
    // eval.
    if (!function_depth)
        skip_state &= ~UNWIND_RETURN;
    return status;
}

int exec_builtin(int, char **argv)
{
    nextopt("");
    // Without a program exec succeeds at once, and eval_simple then leaves its redirections in
    // force, as in "exec 3>log".
    if (!*argptr)
        return 0;
    // Job control has to be switched off while the shell still exists, since exec_program replaces
    // the process.
    option_value[OPT_INTERACTIVE] = 0;
    if (job_control_on)
        switch_job_control(false);
    option_value[OPT_MONITOR] = 0;
    (void)argv;
    exec_program(argptr, path_value, 0, build_environment());
}

// Describes names for -v and -V. Running a command through the prefix is done in eval_simple,
// which strips it and does not come here. The status is that of the last name.
int command_builtin(int, char **)
{
    int c, mode = 0;
    const char *path = path_value;
    while ((c = nextopt("pvV")) != 0) {
        if (c == 'p')
            path = "/bin:/usr/bin";
        else
            mode = c;
    }
    int status = 0;
    for (; *argptr; argptr++)
        status = describe_command(*argptr, mode == 'v', path);
    return status;
}

int type_builtin(int, char **argv)
{
    char **ap = argv + 1;
    bool short_form = false;
    // Any first argument with a '-' selects the short form; its letters are not checked.
    if (*ap && (*ap)[0] == '-') {
        short_form = true;
        ap++;
    }
    int status = 0;
    for (; *ap; ap++)
        if (describe_command(*ap, short_form, path_value))
            status = 127;
    return status;
}

int hash_builtin(int, char **)
{
    int c;
    while ((c = nextopt("r")) != 0)
        clear_command_table();
    if (!*argptr) {
        hash_all_print();
        return 0;
    }
    int status = 0;
    for (; *argptr; argptr++)
        status |= hash_one(*argptr);
    return status;
}

int help_builtin(int, char **)
{
    printf("\nBuilt-in commands:\n-------------------\n");
    int col = 0;
    for (int i = 0; i < builtin_count; i++) {
        // The + 1 steps over the class digit in front of the name. printf's return value keeps the
        // column, and a line is closed once it passes 60.
        col += printf("%s%s", col ? " " : "\t", builtin_table[i].name + 1);
        if (col > 60) {
            printf("\n");
            col = 0;
        }
    }
    printf("\n\n");
    return 0;
}

int let_builtin(int, char **argv)
{
    if (!argv[1])
        sh_error("expression expected");
    long v = 0;
    for (int i = 1; argv[i]; i++)
        v = eval_arith(argv[i]);
    // The status is the reverse of the value, and only the last expression counts: let "x=5" "0"
    // sets x but returns 1.
    return v ? 0 : 1;
}

int local_builtin(int, char **argv)
{
    for (int i = 1; argv[i]; i++)
        make_local(argv[i]);
    return 0;
}

// Also serves readonly; argv[0] selects the flag.
int export_builtin(int, char **argv)
{
    int flag = strcmp(argv[0], "readonly") == 0 ? VAR_READONLY : VAR_EXPORT;
    bool list = false;
    int c;
    while ((c = nextopt("p")) != 0)
        list = true;
    if (list || !*argptr) {
        list_variables(flag, argv[0]);
        return 0;
    }
    for (; *argptr; argptr++) {
        const char *a = *argptr;
        const char *eq = strchr(a, '=');
        size_t len = eq ? (size_t)(eq - a) : strlen(a);
        // The name alone, for the check and the lookup: "FOO=bar" gives len 3 and "FOO".
        char *name = stsavemem(a, len);
        if (!is_valid_name(name))
            sh_error("%.*s: bad variable name", (int)len, a);
        if (eq) {
            set_var_text(a, flag);
            continue;
        }
        // Without a value an existing variable only gains the flag and keeps its contents; an
        // unknown name is entered with the flag.
        var *v = find_var(name, len);
        if (v)
            v->flags |= flag;
        else
            set_var_text(name, flag);
    }
    return 0;
}

// With no option a variable of that name is removed if there is one, otherwise the function. With
// -v a missing variable is ignored and functions are left alone; with -f variables are not looked
// at.
int unset_builtin(int, char **)
{
    int c, which = 0;
    while ((c = nextopt("fv")) != 0)
        which = c;
    int status = 0;
    for (; *argptr; argptr++) {
        const char *name = *argptr;
        if (which != 'f') {
            var *v = find_var(name, strlen(name));
            if (v || which == 'v') {
                if (v && unset_var_checked(name))
                    status = 1;
                continue;
            }
        }
        unset_function(name);
    }
    return status;
}

// kill runs the kill applet in a child, so that nothing in it can end the
// shell; %job arguments become the job's targets.
int kill_builtin(int argc, char **argv)
{
    arglist args = {nullptr, 0, 0};
    arglist_add(&args, (char *)"kill");
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '%') {
            arglist_add(&args, argv[i]);
            continue;
        }
        char **targets;
        // One %job may turn into several targets, so the list can grow longer than argv.
        int n = job_kill_targets(argv[i], &targets);
        for (int k = 0; k < n; k++)
            arglist_add(&args, targets[k]);
    }
    // Flushed before the fork; otherwise the child would inherit the buffered text and print it a
    // second time.
    flush_stdout();
    job *jp = new_job(nullptr, 1);
    pid_t pid = fork_child(jp, nullptr, FORK_NOJOB);
    if (pid == 0) {
        applet_name = "kill";
        int status = kill_main(args.count, args.items);
        // _exit does not flush stdio, so the applet's output has to be written out here.
        fflush(stdout);
        _exit(status);
    }
    return await_job(jp);
}

int jobs_builtin(int argc, char **argv) { return jobs_builtin_impl(argc, argv); }
int fg_builtin(int argc, char **argv) { return fg_bg_builtin_impl(argc, argv, true); }
int bg_builtin(int argc, char **argv) { return fg_bg_builtin_impl(argc, argv, false); }
int wait_builtin(int argc, char **argv) { return wait_builtin_impl(argc, argv); }

} // namespace

// Sorted by name; the first character holds the class bits.
const builtin_entry builtin_table[] = {
    {"3.", dot_builtin},
    {"3:", true_builtin},
    {"6alias", alias_builtin},
    {"2bg", bg_builtin},
    {"3break", break_builtin},
    {"2cd", cd_builtin},
    {"0chdir", cd_builtin},
    {"2command", command_builtin},
    {"3continue", break_builtin},
    {"3eval", eval_builtin},
    {"3exec", exec_builtin},
    {"3exit", exit_builtin},
    {"7export", export_builtin},
    {"2false", false_builtin},
    {"2fg", fg_builtin},
    {"2getopts", getopts_builtin},
    {"0hash", hash_builtin},
    {"0help", help_builtin},
    {"2jobs", jobs_builtin},
    {"2kill", kill_builtin},
    {"0let", let_builtin},
    {"4local", local_builtin},
    {"0pwd", pwd_builtin},
    {"2read", read_builtin},
    {"7readonly", export_builtin},
    {"3return", return_builtin},
    {"3set", set_builtin},
    {"3shift", shift_builtin},
    {"3source", dot_builtin},
    {"3times", times_builtin},
    {"3trap", trap_builtin},
    {"2true", true_builtin},
    {"0type", type_builtin},
    {"0ulimit", ulimit_builtin},
    {"2umask", umask_builtin},
    {"2unalias", unalias_builtin},
    {"3unset", unset_builtin},
    {"2wait", wait_builtin},
};
const int builtin_count = sizeof builtin_table / sizeof *builtin_table;

// A binary search, so an entry out of strcmp order could be missed. Looking up "cd" compares with
// jobs, continue and bg, then finds cd.
const builtin_entry *find_builtin(const char *name)
{
    int lo = 0, hi = builtin_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(name, builtin_table[mid].name + 1);
        if (!c)
            return &builtin_table[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// Runs a file as shell input; args (when given) replace the positional
// parameters while it runs.
int run_dot_file(const char *path, char **args, int count)
{
    shell_params saved = positional;
    bool replaced = args != nullptr;
    if (replaced) {
        // Emptied first so that set_positional finds nothing of the caller's list, which saved
        // still holds.
        positional.items = nullptr;
        positional.count = 0;
        positional.owned = false;
        set_positional(args, count);
    }
    push_input_path(path, true);
    // The file may be read in the middle of the caller's line, so a token pushed back there is set
    // aside and must not be taken as the file's first.
    lexer_state saved_lex = lex;
    lex.pushed_back = false;
    jmploc *saved_handler = handler;
    jmploc here;
    // Reached when a command in the file raises: the same state is undone as on the normal way
    // out, then the exception goes on to the outer handler. The handler is set only after the
    // push, so pop_input always has this file to remove.
    if (setjmp(here.buf)) {
        handler = saved_handler;
        pop_input();
        lex = saved_lex;
        if (replaced) {
            free_positional(&positional);
            positional = saved;
        }
        raise_exception(exception_code);
    }
    handler = &here;
    // A file without commands gives status 0.
    exit_status = 0;
    for (;;) {
        stack_mark m = set_stack_mark();
        node *n = parse_command_line(false);
        if (n == NODE_EOF) {
            pop_stack_mark(m);
            break;
        }
        if (n && !optset(OPT_NOEXEC))
            evaluate_node(n, 0);
        pop_stack_mark(m);
        if (skip_state)
            break;
    }
    handler = saved_handler;
    pop_input();
    lex = saved_lex;
    // A return ends just this file, while a pending break or continue stays set for the caller's
    // loop.
    skip_state &= ~UNWIND_RETURN;
    if (replaced) {
        free_positional(&positional);
        positional = saved;
    }
    return exit_status;
}
