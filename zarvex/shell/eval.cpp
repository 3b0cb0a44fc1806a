// The evaluator: runs parse trees (lists, compound commands, pipelines,
// subshells, simple commands), calls functions and builtins, and keeps the
// exit status and the break/continue/return state.
#include "lexer.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Walks parse trees and runs them. evaluate_node sends each kind of node to its routine, and these
// call back into it for their parts, leaving their result in exit_status. EVAL_TESTED marks a
// command whose failure is being checked, which errexit then ignores; EVAL_LAST says that the
// process has nothing left to do, so it may be replaced or ended. break, continue and return
// travel upwards in skip_state, while errors travel by longjmp through a chain of handlers, each
// of which undoes its own level's state and raises again.
int exit_status;
// While this is nonzero, sequences and command readers run nothing further until a loop, function
// or file takes the flag.
int skip_state;
// Number of loops that a pending break or continue still has to reach.
int unwind_count;
int loop_depth;
int function_depth;
bool is_subshell;
pid_t root_pid;
int eval_depth;

void reset_nextopt(char **argv);
bool input_string_at_end();

namespace {

// What a loop does with a pending break/continue/return.
int loop_skip()
{
    // For "continue 2" the inner loop lowers the count to 1 and is told to break, with the state
    // left set; the outer loop reaches 0, clears the state and gets the continue. A return is
    // passed through unchanged, so it breaks every loop on its way.
    int s = skip_state;
    if (s & (UNWIND_BREAK | UNWIND_CONTINUE)) {
        if (--unwind_count <= 0) {
            skip_state = 0;
            unwind_count = 0;
            return s;
        }
        return UNWIND_BREAK;
    }
    return s;
}

void eval_loop(node *n, int flags)
{
    loop_depth++;
    int status = 0;
    for (;;) {
        evaluate_node(n->binary.left, EVAL_TESTED);
        int s = loop_skip();
        if (s) {
            if (s == UNWIND_CONTINUE)
                continue;
            break;
        }
        // while stops on a failed condition, until on a successful one. With status 1, while
        // compares false with true and stops, and until compares false with false and goes on.
        if ((exit_status == 0) != (n->kind == NODE_WHILE))
            break;
        // EVAL_LAST is held back, as it would end the process after the first round.
        evaluate_node(n->binary.right, flags & EVAL_TESTED);
        status = exit_status;
        s = loop_skip();
        if (s) {
            if (s == UNWIND_CONTINUE)
                continue;
            break;
        }
    }
    loop_depth--;
    // The status is that of the last body run, or 0 if there was none; the condition's failing
    // status must not show.
    exit_status = status;
}

void eval_for(node *n, int flags)
{
    arglist words = {nullptr, 0, 0};
    // All words are expanded before the first round, so the body cannot alter the list by changing
    // a variable used in it.
    for (node *w = n->forn.words; w; w = w->word.next)
        expand_word(w, &words, XP_SPLIT_GLOB | XP_TILDE);
    loop_depth++;
    int status = 0;
    for (int i = 0; i < words.count; i++) {
        set_var(n->forn.var, words.items[i], 0);
        evaluate_node(n->forn.body, flags & EVAL_TESTED);
        status = exit_status;
        int s = loop_skip();
        if (s && s != UNWIND_CONTINUE)
            break;
    }
    loop_depth--;
    exit_status = status;
}

void eval_case(node *n, int flags)
{
    char *subject = expand_single(n->casen.subject, XP_TILDE);
    exit_status = 0;
    for (node *item = n->casen.items; item; item = item->item.next)
        for (node *p = item->item.patterns; p; p = p->word.next)
            if (case_match(p, subject)) {
                // The first matching pattern decides, and an empty body leaves the status at 0.
                // All flags go along because nothing follows the body.
                if (item->item.body)
                    evaluate_node(item->item.body, flags);
                return;
            }
}

// With such a trap the process has to survive its last command to run it, so callers must not
// replace the shell.
bool exit_trap_set()
{
    return trap_text[0] != nullptr;
}

// The body of a subshell, in the process that it ends.
[[noreturn]] void run_subshell_body(node *n, int flags)
{
    // Nothing is saved, as this process ends here and never needs the old descriptors back.
    if (apply_redirections(n->redir.redirs, 0)) {
        exit_status = 2;
        leave_shell();
    }
    evaluate_node(n->redir.cmd, flags | EVAL_LAST);
    leave_shell();
}

void eval_subshell(node *n, int flags)
{
    bool background = n->kind == NODE_BACKGROUND;
    expand_redirections(n->redir.redirs);
    // If nothing follows, this process can serve as the subshell and a fork is saved.
    if (!background && (flags & EVAL_LAST) && !exit_trap_set())
        run_subshell_body(n, flags);
    job *jp = new_job(n, 1);
    pid_t pid = fork_child(jp, background ? n->redir.cmd : n, background ? FORK_BG : FORK_FG);
    if (pid == 0)
        run_subshell_body(n, background ? 0 : flags & EVAL_TESTED);
    // A background job reports 0 at once, whatever it later ends with.
    exit_status = background ? 0 : await_job(jp);
}

void eval_redir(node *n, int flags)
{
    expand_redirections(n->redir.redirs);
    int depth = redirection_depth();
    int r = apply_redirections(n->redir.redirs, REDIR_SAVE);
    // The command is not run if a redirection fails, and those that were already made are undone.
    if (r) {
        restore_redirections_to(depth);
        exit_status = r;
        return;
    }
    jmploc *saved = handler;
    jmploc here;
    // Without this handler an error in the command would leave the shell with the redirected
    // descriptors.
    if (setjmp(here.buf)) {
        handler = saved;
        restore_redirections_to(depth);
        raise_exception(exception_code);
    }
    handler = &here;
    // EVAL_LAST is dropped because the descriptors still have to be restored afterwards.
    evaluate_node(n->redir.cmd, flags & EVAL_TESTED);
    handler = saved;
    restore_redirections_to(depth);
}

void eval_pipe(node *n, int flags)
{
    int count = 0;
    for (nodelist *l = n->pipe.cmds; l; l = l->next)
        count++;
    int mode = n->pipe.background ? FORK_BG : FORK_FG;
    job *jp = new_job(n, count);
    // The read end left over from the previous command. In "a | b | c", a writes to the first
    // pipe, b reads it through prev and writes to the second, and c, being last, gets no pipe of
    // its own.
    int prev = -1;
    for (nodelist *l = n->pipe.cmds; l; l = l->next) {
        int fds[2] = {-1, -1};
        if (l->next && pipe(fds) < 0) {
            if (prev >= 0)
                close(prev);
            sh_error("pipe call failed");
        }
        pid_t pid = fork_child(jp, l->n, mode);
        if (pid == 0) {
            if (prev >= 0) {
                dup2(prev, 0);
                close(prev);
            }
            if (fds[1] >= 0) {
                // The writer must not hold the read end, or it would get no SIGPIPE once the
                // reader is gone.
                close(fds[0]);
                // If descriptor 1 was closed, pipe may have returned it as the write end; it is
                // then already in place and must not be closed.
                if (fds[1] != 1) {
                    dup2(fds[1], 1);
                    close(fds[1]);
                }
            }
            evaluate_node(l->n, EVAL_LAST);
            leave_shell();
        }
        if (prev >= 0)
            close(prev);
        if (fds[1] >= 0) {
            // The parent lets go of the write end, since the reader sees end of input only when
            // every copy is closed.
            close(fds[1]);
            prev = fds[0];
        }
    }
    exit_status = mode == FORK_BG ? 0 : await_job(jp);
    (void)flags;
}

void write_xtrace(arglist *assigns, arglist *args)
{
    byte_buffer b = {nullptr, 0, 0};
    const char *ps4 = lookup_variable("PS4");
    bb_puts(&b, ps4 ? ps4 : "");
    bool first = true;
    for (arglist *l : {assigns, args})
        for (int i = 0; i < l->count; i++) {
            if (!first)
                bb_put(&b, ' ');
            bb_puts(&b, l->items[i]);
            first = false;
        }
    bb_put(&b, '\n');
    flush_stdout();
    // The line is built first and handed over in one call, which helps to keep it whole among
    // other processes' output.
    full_write(xtrace_fd, b.data, b.len);
    free(b.data);
}

void make_assignments(arglist *assigns, int flags)
{
    for (int i = 0; i < assigns->count; i++) {
        const char *a = assigns->items[i];
        set_var_text(a, flags);
    }
}

int call_function(funcbody f, arglist *args, int flags)
{
    ++*f.refcount; // the body outlives a redefinition while it runs
    check_depth();
    shell_params saved_params = positional;
    // Item 0 is the function's name, so "f a b" gives a count of 2. The items belong to the
    // caller's stack memory, hence not owned.
    positional.count = args->count - 1;
    positional.items = args->items + 1;
    positional.owned = false;
    // getopts starts afresh in the function; the caller's position returns with saved_params.
    positional.optind_pos = 1;
    positional.optoff = 0;
    function_depth++;
    local_frame *saved_scope = begin_local_scope();
    int depth = redirection_depth();
    jmploc *saved = handler;
    jmploc here;
    // Repeats the cleanup of the normal way out, since longjmp skips it; a new step in one has to
    // go into the other too.
    if (setjmp(here.buf)) {
        handler = saved;
        end_local_scope(saved_scope);
        // The body may have replaced the parameters with set, so the current list is released
        // before the caller's is put back.
        free_positional(&positional);
        positional = saved_params;
        function_depth--;
        release_function_body(f.refcount);
        restore_redirections_to(depth);
        raise_exception(exception_code);
    }
    handler = &here;
    evaluate_node(f.body, flags & EVAL_TESTED);
    handler = saved;
    end_local_scope(saved_scope);
    free_positional(&positional);
    positional = saved_params;
    function_depth--;
    release_function_body(f.refcount);
    // The return has reached its function. A break cannot be meant for it and is left alone.
    skip_state &= ~UNWIND_RETURN;
    return exit_status;
}

int run_builtin(const builtin_entry *b, arglist *args, bool special)
{
    int argc = args->count;
    char **argv = args->items;
    const char *saved_name = command_name;
    int depth = redirection_depth();
    jmploc *saved = handler;
    jmploc here;
    int status;
    // An error in an ordinary builtin ends just that command with status 2. For a special builtin,
    // an exit or an interrupt it is raised again, after undoing only the redirections made since
    // entry; those of the command itself are undone by eval_simple's handler.
    if (setjmp(here.buf)) {
        handler = saved;
        command_name = saved_name;
        int code = exception_code;
        flush_stdout();
        clearerr(stdout);
        if (code == EXC_EXIT || code == EXC_INT || special) {
            restore_redirections_to(depth);
            raise_exception(code);
        }
        status = code == EXC_SIGNAL ? exit_status : 2;
        return status;
    }
    handler = &here;
    command_name = argv[0];
    // The scanner's position is global, so the remains of an earlier builtin's options have to be
    // dropped.
    reset_nextopt(argv + 1);
    status = b->fn(argc, argv);
    // Flushing here makes a failed write, such as on a full disk, show up in the status of the
    // builtin that caused it.
    flush_stdout();
    if (ferror(stdout)) {
        status |= 1;
        clearerr(stdout);
    }
    handler = saved;
    command_name = saved_name;
    return status;
}

// The `command` prefix: its options, then the command it names.
int skip_command_prefix(arglist *args, int *start, const char **path)
{
    // For "command -p -- ls", i passes -p at 1, which sets the path, and "--" at 2, so start
    // becomes 3.
    int i = *start + 1;
    bool describe = false;
    for (; i < args->count; i++) {
        const char *a = args->items[i];
        if (strcmp(a, "-p") == 0) {
            *path = "/bin:/usr/bin";
        } else if (strcmp(a, "--") == 0) {
            i++;
            break;
        } else if (a[0] == '-' && a[1] && (strcmp(a, "-v") == 0 || strcmp(a, "-V") == 0)) {
            describe = true;
            break;
        } else if (a[0] == '-' && a[1]) {
            break; // let the builtin report it
        } else {
            break;
        }
    }
    // start stays as it was, so that the command builtin gets its whole argument list and reads
    // the options itself.
    if (describe)
        return -1;
    *start = i;
    return 0;
}

void eval_simple(node *n, int flags)
{
    stack_mark mark = set_stack_mark();
    error_lineno = n->simple.lineno;
    // Cleared here so that "x=$(false)" reports the substitution's status, while a plain "x=1"
    // reports 0.
    substitution_status = 0;
    arglist args = {nullptr, 0, 0};
    bool assign_builtin = false;
    for (node *w = n->simple.args; w; w = w->word.next) {
        // After a builtin such as export, a name=value word is not split: with x holding "a b",
        // "export A=$x" stays one argument.
        if (assign_builtin && strchr(w->word.text, '=') && end_of_name(w->word.text) != w->word.text &&
            *end_of_name(w->word.text) == '=') {
            expand_word(w, &args, XP_ASSIGN_TILDE);
        } else {
            expand_word(w, &args, XP_SPLIT_GLOB | XP_TILDE);
        }
        // The command name is known only once the first word has been expanded, as it may come
        // from a variable.
        if (w == n->simple.args && args.count) {
            const builtin_entry *b = find_builtin(args.items[0]);
            assign_builtin = b && (builtin_class(b) & BI_ASSIGN);
        }
    }
    // All words may expand to nothing, and the code below still needs a null-terminated list.
    if (!args.items) {
        args.items = (char **)stalloc(sizeof(char *));
        args.items[0] = nullptr;
    }
    int depth = redirection_depth();
    int redir_status = 0;
    if (n->simple.redirs) {
        expand_redirections(n->simple.redirs);
        // A failure is only noted here, since what follows from it depends on the kind of command
        // found below.
        redir_status = apply_redirections(n->simple.redirs, REDIR_SAVE);
    }
    jmploc *saved = handler;
    jmploc here;
    if (setjmp(here.buf)) {
        handler = saved;
        restore_redirections_to(depth);
        raise_exception(exception_code);
    }
    handler = &here;

    arglist assigns = {nullptr, 0, 0};
    const char *path = path_value;
    for (node *w = n->simple.assigns; w; w = w->word.next) {
        expand_word(w, &assigns, XP_ASSIGN_TILDE);
        const char *a = assigns.items[assigns.count - 1];
        // In "PATH=/opt/bin tool" the new path already governs the search for tool.
        if (strncmp(a, "PATH=", 5) == 0)
            path = a + 5;
    }
    if (optset(OPT_XTRACE))
        write_xtrace(&assigns, &args);

    bool keep_redirs = false;
    if (args.count == 0) {
        // With no command the assignments stay in the shell.
        make_assignments(&assigns, 0);
        exit_status = redir_status ? redir_status : substitution_status;
        goto done;
    }
    {
        int start = 0;
        cmd_entry entry;
        // After a failed redirection the lookup serves only to tell a special builtin apart, so a
        // missing command is not reported as well.
        search_command(args.items[0], &entry, redir_status ? 0 : SEARCH_ERROR, path);
        // Strips the prefix, repeatedly for "command command ls". The new lookup leaves out
        // functions, which lets a function named ls call the real one.
        while (entry.kind == CMD_BUILTIN && strcmp(entry.builtin->name + 1, "command") == 0 && !redir_status) {
            const char *cpath = path;
            if (skip_command_prefix(&args, &start, &cpath) < 0)
                break;
            if (start >= args.count) {
                exit_status = 0;
                goto done;
            }
            search_command(args.items[start], &entry, SEARCH_ERROR | SEARCH_NOFUNC, cpath);
            path = cpath;
            if (entry.kind != CMD_BUILTIN || strcmp(entry.builtin->name + 1, "command") != 0)
                break;
        }
        // A view past the prefix; args itself stays whole for setting "_" below.
        arglist cmd = args;
        cmd.items += start;
        cmd.count -= start;
        if (redir_status) {
            // A failed redirection on a special builtin is an error of the shell itself, not just
            // a status.
            if (entry.kind == CMD_BUILTIN && (builtin_class(entry.builtin) & BI_SPECIAL))
                raise_exception(EXC_ERROR);
            exit_status = redir_status;
            goto done;
        }
        if (entry.kind == CMD_UNKNOWN) {
            exit_status = 127;
            goto done;
        }
        if (entry.kind == CMD_FUNCTION) {
            make_assignments(&assigns, 0);
            call_function(entry.func, &cmd, flags);
            goto done;
        }
        if (entry.kind == CMD_BUILTIN) {
            bool special = builtin_class(entry.builtin) & BI_SPECIAL;
            bool is_exec = strcmp(entry.builtin->name + 1, "exec") == 0;
            // Assignments before a special builtin stay set, and are exported when exec has a
            // program to run. For other builtins they last only for the call.
            if (special)
                make_assignments(&assigns, is_exec && cmd.count > 1 ? VAR_EXPORT : 0);
            else if (assigns.count)
                push_temporary_vars(&assigns);
            int st = run_builtin(entry.builtin, &cmd, special);
            if (!special && assigns.count)
                pop_temporary_vars();
            exit_status = st;
            // This is reached after "exec 3>log" without a program, whose redirections are meant
            // to stay.
            keep_redirs = is_exec;
            goto done;
        }
        // A program.
        if ((flags & EVAL_LAST) && !exit_trap_set()) {
            // The process is about to be replaced, so the assignments need not be undone.
            make_assignments(&assigns, VAR_EXPORT);
            exec_program(cmd.items, path, entry.index, build_environment());
        }
        job *jp = new_job(n, 1);
        if (!job_control_on) {
            // The assignments go only into the program's environment, and the shell's variables
            // stay untouched. With job control they are made in the forked child instead, to the
            // same effect.
            spawn_program(jp, n, cmd.items, path, entry.index, build_environment_with(&assigns));
        } else if (fork_child(jp, n, FORK_FG) == 0) {
            handler = saved;
            make_assignments(&assigns, VAR_EXPORT);
            exec_program(cmd.items, path, entry.index, build_environment());
        }
        exit_status = await_job(jp);
    }
done:
    handler = saved;
    if (keep_redirs) {
        while (redirection_depth() > depth)
            restore_redirections(true);
    } else {
        restore_redirections_to(depth);
    }
    // Done before the mark is popped, as the argument lies in stack memory.
    if (optset(OPT_INTERACTIVE) && !function_depth && !is_subshell && args.count)
        set_var("_", args.items[args.count - 1], 0);
    pop_stack_mark(mark);
}

} // namespace

// Runs one node and leaves its status in exit_status. With EVAL_LAST it does not return, even for
// a null node.
void evaluate_node(node *n, int flags)
{
    if (!n) {
        exit_status = 0;
        if (flags & EVAL_LAST)
            leave_shell();
        return;
    }
    check_depth();
    check_interrupt();
    stack_mark mark = set_stack_mark();
    switch (n->kind) {
    case NODE_SEQ:
        // The left side is never the last thing to do, so EVAL_LAST is kept for the right side.
        evaluate_node(n->binary.left, flags & EVAL_TESTED);
        if (!skip_state)
            evaluate_node(n->binary.right, flags);
        // Jumping to after skips the errexit check, which the parts have already made for
        // themselves.
        goto after;
    case NODE_AND:
    case NODE_OR:
        evaluate_node(n->binary.left, EVAL_TESTED);
        // For "false && x" the status is 1, so false is compared with true and x is skipped; for
        // "false || x" false is compared with false and x runs.
        if (!skip_state && (exit_status == 0) == (n->kind == NODE_AND))
            evaluate_node(n->binary.right, flags);
        goto after;
    case NODE_NOT:
        evaluate_node(n->notn.cmd, EVAL_TESTED);
        exit_status = !exit_status;
        break;
    case NODE_IF:
        evaluate_node(n->ifn.test, EVAL_TESTED);
        if (skip_state)
            break;
        if (exit_status == 0)
            evaluate_node(n->ifn.then_part, flags);
        else if (n->ifn.else_part)
            evaluate_node(n->ifn.else_part, flags);
        else
            exit_status = 0;
        goto after;
    case NODE_WHILE:
    case NODE_UNTIL:
        eval_loop(n, flags);
        break;
    case NODE_FOR:
        eval_for(n, flags);
        break;
    case NODE_CASE:
        eval_case(n, flags);
        goto after;
    case NODE_SUBSHELL:
    case NODE_BACKGROUND:
        eval_subshell(n, flags);
        break;
    case NODE_REDIR:
        eval_redir(n, flags);
        break;
    case NODE_FUNCDEF:
        define_function(n->func.name, n->func.body);
        exit_status = 0;
        break;
    case NODE_SIMPLE:
        eval_simple(n, flags);
        break;
    case NODE_PIPE:
        eval_pipe(n, flags);
        break;
    default:
        break;
    }
    // Only simple commands and pipelines end the shell under errexit. Tested ones are exempt, and
    // so is a command that has just set a break or return.
    if (optset(OPT_ERREXIT) && exit_status && !(flags & EVAL_TESTED) && !skip_state &&
        (n->kind == NODE_SIMPLE || n->kind == NODE_PIPE)) {
        pop_stack_mark(mark);
        raise_exception(EXC_EXIT);
    }
after:
    pop_stack_mark(mark);
    // Traps run here, between commands, when the node's stack memory is already released.
    if (any_signal_pending)
        run_pending_traps();
    if (flags & EVAL_LAST)
        leave_shell();
}

int evaluate_text(const char *text, int flags)
{
    push_input_string(text);
    lexer_state saved_lex = lex;
    // A token pushed back on the outer line must not be read as the start of this text.
    lex.pushed_back = false;
    jmploc *saved = handler;
    jmploc here;
    if (setjmp(here.buf)) {
        handler = saved;
        pop_input();
        lex = saved_lex;
        raise_exception(exception_code);
    }
    handler = &here;
    bool ran = false;
    for (;;) {
        stack_mark m = set_stack_mark();
        node *n = parse_command_line(false);
        if (n == NODE_EOF) {
            pop_stack_mark(m);
            break;
        }
        int f = flags;
        // EVAL_LAST may go only to the final command. With two lines of text the first runs
        // without it, or the process could be gone before the second.
        if ((flags & EVAL_LAST) && !input_string_at_end())
            f &= ~EVAL_LAST;
        if (n && !optset(OPT_NOEXEC)) {
            ran = true;
            evaluate_node(n, f);
        }
        pop_stack_mark(m);
        if (skip_state)
            break;
    }
    handler = saved;
    pop_input();
    lex = saved_lex;
    // Text without any command gives 0, not the status of whatever ran before.
    if (!ran)
        exit_status = 0;
    // Needed when the final command was empty or not run, as evaluate_node then had no chance to
    // end the process.
    if (flags & EVAL_LAST)
        leave_shell();
    return exit_status;
}
