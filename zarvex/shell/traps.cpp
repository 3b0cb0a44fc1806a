// Signals and traps: the action each signal gets, handlers that only
// record, running trap texts between commands, signal names, the trap
// builtin and the way the shell ends.
#include "shell.h"
#include "fileprocs.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

// Keeps for each signal an optional trap text and the action installed for it.
// update_signal_action works out the action from the trap, the options and what was inherited; the
// handler only sets flags, and run_pending_traps later evaluates the texts outside signal context.
// A null text means no trap, an empty one means ignore, and slot 0, which is not a signal, holds
// the text that leave_shell runs once at the end.
char *trap_text[NSIG];
volatile sig_atomic_t pending_signal[NSIG];
volatile sig_atomic_t any_signal_pending;
bool in_trap;

namespace {

// S_UNKNOWN must stay 0: it is the start value of signal_mode and means the inherited action has
// not been looked up yet. S_HARD_IGNORE marks a signal that was already ignored at that lookup.
enum { S_UNKNOWN, S_DEFAULT, S_CATCH, S_IGNORE, S_HARD_IGNORE };
char signal_mode[NSIG];

void on_signal(int sig)
{
    pending_signal[sig] = 1;
    any_signal_pending = 1;
    if (sig == SIGINT && !trap_text[SIGINT])
        interrupt_pending = 1;
}

void install(int sig, int mode)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    // A full mask keeps other signals out while the handler runs; without SA_RESTART a blocked
    // read fails with EINTR instead of resuming.
    sigfillset(&sa.sa_mask);
    sa.sa_handler = mode == S_CATCH ? on_signal : mode == S_IGNORE ? SIG_IGN : SIG_DFL;
    sigaction(sig, &sa, nullptr);
    signal_mode[sig] = (char)mode;
}

bool job_control_signal(int sig)
{
    return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

} // namespace

// A signal given by name or number; numbers the signal table cannot hold
// are refused.
int shell_signum(const char *text)
{
    if (is_number(text) && strlen(text) > 3)
        return -1;
    int sig = get_signum(text);
    return sig < NSIG ? sig : -1;
}

const char *shell_signame(int sig, char *)
{
    return get_signame(sig);
}

void update_signal_action(int sig)
{
    if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP)
        return;
    int want = S_DEFAULT;
    if (trap_text[sig]) {
        want = *trap_text[sig] ? S_CATCH : S_IGNORE;
    } else if (!is_subshell) {
        bool interactive = optset(OPT_INTERACTIVE);
        if (sig == SIGINT && (interactive || minus_c_given || !optset(OPT_STDIN)))
            want = S_CATCH;
        else if ((sig == SIGQUIT || sig == SIGTERM) && interactive)
            want = S_IGNORE;
        else if (job_control_signal(sig) && job_control_on)
            want = S_IGNORE;
    }
    if (signal_mode[sig] == S_UNKNOWN) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN &&
            !(job_control_signal(sig) && job_control_on)) {
            signal_mode[sig] = S_HARD_IGNORE;
        } else {
            signal_mode[sig] = S_DEFAULT;
        }
    }
    // A signal ignored on entry stays ignored even when a trap is set, except for the terminal
    // stop signals under job control.
    if (signal_mode[sig] == S_HARD_IGNORE && !(job_control_signal(sig) && job_control_on))
        return;
    if (signal_mode[sig] == want)
        return;
    install(sig, want);
}

void setup_initial_signals()
{
    // An inherited SIG_IGN for SIGCHLD would make the kernel discard the children's exit statuses
    // before they can be waited for.
    signal(SIGCHLD, SIG_DFL);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTOU, SIGTTIN})
        update_signal_action(sig);
}

void clear_traps_in_child()
{
    for (int sig = 0; sig < NSIG; sig++) {
        if (trap_text[sig] && *trap_text[sig]) {
            free(trap_text[sig]);
            trap_text[sig] = nullptr;
            if (sig)
                update_signal_action(sig);
        }
        // A signal can be caught for the shell's own use without a trap, as SIGINT is; in the
        // child it goes back to the default.
        if (sig && signal_mode[sig] == S_CATCH)
            install(sig, S_DEFAULT);
        pending_signal[sig] = 0;
    }
    any_signal_pending = 0;
}

void ignore_signal_in_child(int sig)
{
    if (!trap_text[sig])
        install(sig, S_IGNORE);
}

void run_pending_traps()
{
    if (in_trap)
        return;
    // Cleared before the scan, so a signal that arrives during it sets the flag again and is not
    // lost.
    any_signal_pending = 0;
    int saved_status = exit_status;
    for (int sig = 1; sig < NSIG; sig++) {
        if (!pending_signal[sig])
            continue;
        pending_signal[sig] = 0;
        if (!trap_text[sig] || !*trap_text[sig])
            continue;
        in_trap = true;
        // The trap may itself call trap and free the stored text, so a copy is evaluated.
        char *text = sh_xstrdup(trap_text[sig]);
        jmploc *saved = handler;
        jmploc here;
        if (setjmp(here.buf)) {
            handler = saved;
            in_trap = false;
            free(text);
            raise_exception(exception_code);
        }
        handler = &here;
        evaluate_text(text, 0);
        handler = saved;
        free(text);
        in_trap = false;
        exit_status = saved_status;
        if (skip_state & UNWIND_EXIT)
            raise_exception(EXC_EXIT);
    }
}

void leave_shell()
{
    static bool leaving;
    if (!leaving && trap_text[0]) {
        leaving = true;
        char *text = trap_text[0];
        // Taking the text out of the slot first keeps it valid while it runs, even if it changes
        // its own trap.
        trap_text[0] = nullptr;
        jmploc here;
        handler = &here;
        if (!setjmp(here.buf)) {
            int saved = exit_status;
            evaluate_text(text, 0);
            exit_status = saved;
        }
        free(text);
    }
    flush_stdout();
    fflush(stderr);
    if (job_control_on && !is_subshell)
        switch_job_control(false);
    // Nothing is left to clean up: skip the libraries' exit handlers.
    _exit(exit_status);
}

int trap_builtin(int, char **)
{
    nextopt("");
    char **ap = argptr;
    if (!*ap) {
        char buf[12];
        for (int sig = 0; sig < NSIG; sig++) {
            if (!trap_text[sig])
                continue;
            printf("trap -- ");
            print_quoted(trap_text[sig]);
            printf(" %s\n", shell_signame(sig, buf));
        }
        return 0;
    }
    const char *action = nullptr;
    // A single operand is a condition to reset, so trap INT acts like trap - INT.
    bool reset = !ap[1];
    if (!reset) {
        action = *ap++;
        if (strcmp(action, "-") == 0)
            reset = true;
    }
    int status = 0;
    for (; *ap; ap++) {
        int sig = shell_signum(*ap);
        if (sig < 0)
            sh_error("%s: bad trap", *ap);
        // An interrupt between free and the new value would leave a dangling pointer in the table.
        int_off();
        free(trap_text[sig]);
        trap_text[sig] = reset ? nullptr : sh_xstrdup(action);
        if (sig)
            update_signal_action(sig);
        int_on();
    }
    return status;
}
