// Jobs: forking children, waiting for them, the job table with its
// display, job specifications, and job control (process groups and the
// terminal) for interactive shells.
#include "shell.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Runs the shell's child processes as jobs. new_job takes a table slot, fork_child starts a
// process and add_job_process records it; later reap_one files the wait status there and lets
// set_job_state derive the state of the job. Foreground work ends in await_job, while the wait,
// jobs, fg and bg code reads the same table and calls free_job once a finished job has been shown
// or waited for. A second list through the same records, headed by recent, gives the current and
// the previous job. Children get process groups and the terminal of their own after
// switch_job_control has succeeded in turning job control on.
pid_t last_background_pid;
bool job_control_on;
int tty_fd = -1;
bool stopped_warning_given;

enum { JOB_RUNNING, JOB_STOPPED, JOB_DONE };

struct procstat {
    pid_t pid;
    int status; // as from wait, -1 while running
    char *cmd;
};

// Records are allocated singly and recycled, so a job pointer stays usable when the table grows,
// but after free_job it may come to describe another job.
struct job {
    procstat *procs;
    int nprocs;   // slots
    int nfilled;  // forked so far
    int state;
    bool changed;
    // Copy of job_control_on from when the job was made. fg, bg and kill go by it, because
    // switching job control later does not change the group the processes were started in.
    bool jobctl;
    bool sigint;
    bool used;
    bool reported_stopped;
    bool nojob;   // a command substitution or here-document writer
    int stopstatus;
    job *next_recent;
};

namespace {

job **job_table;
int njobs;
job *recent; // most recent first: current job, then previous
pid_t initial_pgrp;

void unlink_recent(job *jp)
{
    for (job **pp = &recent; *pp; pp = &(*pp)->next_recent)
        if (*pp == jp) {
            *pp = jp->next_recent;
            return;
        }
}

void make_current(job *jp)
{
    unlink_recent(jp);
    jp->next_recent = recent;
    recent = jp;
}

int job_number(job *jp)
{
    for (int i = 0; i < njobs; i++)
        if (job_table[i] == jp)
            return i + 1;
    return 0;
}

// Derives one state from all process statuses: a -1 keeps the job running, otherwise a stopped
// process makes it stopped, and it is done when each has exited or been killed. In a two-process
// pipeline, one exited and one at -1 is running; one exited and one stopped is stopped.
void set_job_state(job *jp)
{
    bool all_done = true, any_running = false;
    int stopsig = 0;
    for (int i = 0; i < jp->nfilled; i++) {
        int st = jp->procs[i].status;
        if (st == -1) {
            all_done = false;
            any_running = true;
        } else if (WIFSTOPPED(st)) {
            all_done = false;
            stopsig = st;
        }
    }
    int old = jp->state;
    // While a pipeline is still being forked the state is left alone. Otherwise a first process
    // that exits early would mark the job done before its later processes exist.
    if (jp->nfilled < jp->nprocs)
        return;
    if (all_done)
        jp->state = JOB_DONE;
    else if (!any_running) {
        jp->state = JOB_STOPPED;
        jp->stopstatus = stopsig;
        if (old != JOB_STOPPED) {
            make_current(jp);
            jp->reported_stopped = false;
        }
    } else
        jp->state = JOB_RUNNING;
    if (jp->state != old)
        jp->changed = true;
}

// Collects one child's status; returns its pid, 0 when none (non-blocking) or -1.
pid_t reap_one(bool block)
{
    int status;
    // WUNTRACED makes waitpid report stopped children as well. Without job control a stopped child
    // goes unreported and its job counts as running.
    int flags = (block ? 0 : WNOHANG) | (job_control_on ? WUNTRACED : 0);
    pid_t pid = waitpid(-1, &status, flags);
    if (pid <= 0)
        return pid;
    // Any child may turn up here, not just one of the job being waited for, so the whole table is
    // searched. Callers therefore loop on the state of their own job and not on the returned pid.
    for (int i = 0; i < njobs; i++) {
        job *jp = job_table[i];
        if (!jp || !jp->used)
            continue;
        for (int k = 0; k < jp->nfilled; k++)
            if (jp->procs[k].pid == pid) {
                jp->procs[k].status = status;
                if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
                    jp->sigint = true;
                set_job_state(jp);
                return pid;
            }
    }
    return pid;
}

// A pipeline reports the status of its last process. Exit 3 gives 3, death by SIGKILL (9) gives
// 128 + 9 = 137, and a stopped job gives 128 plus the stop signal. A last process with no status
// yet gives 0.
int job_status(job *jp)
{
    int st = jp->procs[jp->nfilled - 1].status;
    if (jp->state == JOB_STOPPED)
        return 128 + WSTOPSIG(jp->stopstatus);
    if (st == -1)
        return 0;
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return 0;
}

void state_text(job *jp, char *buf, size_t size)
{
    int st = jp->procs[jp->nfilled - 1].status;
    if (jp->state == JOB_RUNNING) {
        snprintf(buf, size, "Running");
    } else if (jp->state == JOB_STOPPED) {
        snprintf(buf, size, "%s", strsignal(WSTOPSIG(jp->stopstatus)));
    } else if (WIFEXITED(st)) {
        if (WEXITSTATUS(st))
            snprintf(buf, size, "Done(%d)", WEXITSTATUS(st));
        else
            snprintf(buf, size, "Done");
    } else {
        snprintf(buf, size, "%s%s", strsignal(WTERMSIG(st)), WCOREDUMP(st) ? " (core dumped)" : "");
    }
}

enum { SHOW_SHORT, SHOW_LONG, SHOW_PIDS };

void show_job(FILE *f, job *jp, int mode)
{
    if (mode == SHOW_PIDS) {
        fprintf(f, "%d\n", (int)jp->procs[0].pid);
        return;
    }
    char head[64];
    int len = snprintf(head, sizeof head, "[%d]   ", job_number(jp));
    // The head ends in three spaces and the mark replaces the middle one: for job 1 the length is
    // 6, so index 4 changes and the head reads "[1] + ". Counting from the end also suits longer
    // job numbers.
    if (jp == recent)
        head[len - 2] = '+';
    else if (recent && jp == recent->next_recent)
        head[len - 2] = '-';
    char line[128];
    char state[64];
    state_text(jp, state, sizeof state);
    int n = snprintf(line, sizeof line, "%s", head);
    if (mode == SHOW_LONG)
        n += snprintf(line + n, sizeof line - n, "%d ", (int)jp->procs[0].pid);
    n += snprintf(line + n, sizeof line - n, "%s", state);
    // The command starts after 33 characters: "[1] + Running" is 13 long and gets 20 spaces. A
    // longer state still gets one.
    int pad = 33 - n;
    if (pad < 1)
        pad = 1;
    fprintf(f, "%s%*c%s", line, pad, ' ', jp->procs[0].cmd ? jp->procs[0].cmd : "");
    for (int i = 1; i < jp->nfilled; i++) {
        if (mode == SHOW_LONG)
            fprintf(f, " |\n%*c%d %s", len, ' ', (int)jp->procs[i].pid, jp->procs[i].cmd ? jp->procs[i].cmd : "");
        else
            fprintf(f, " | %s", jp->procs[i].cmd ? jp->procs[i].cmd : "");
    }
    fputc('\n', f);
}

// Resolves %, %% and %+ to the current job, %- to the previous one, %3 to job number 3, %?text to
// a command containing text and %text to one starting with it. Jobs marked nojob are passed over
// in every form.
job *find_job(const char *spec, bool quiet)
{
    if (spec[0] != '%') {
        if (quiet)
            return nullptr;
        sh_error("No such job: %s", spec);
    }
    const char *p = spec + 1;
    job *found = nullptr;
    if (!*p || ((*p == '+' || *p == '%') && !p[1])) {
        for (job *j = recent; j; j = j->next_recent)
            if (!j->nojob) {
                found = j;
                break;
            }
        if (!found)
            sh_error("No current job");
        return found;
    }
    if (*p == '-' && !p[1]) {
        int n = 0;
        for (job *j = recent; j; j = j->next_recent)
            if (!j->nojob && ++n == 2) {
                found = j;
                break;
            }
        if (!found)
            sh_error("No previous job");
        return found;
    }
    if (is_number(p)) {
        int num = atoi(p);
        if (num >= 1 && num <= njobs && job_table[num - 1] && job_table[num - 1]->used &&
            !job_table[num - 1]->nojob)
            return job_table[num - 1];
        sh_error("No such job: %s", spec);
    }
    bool contains = *p == '?';
    if (contains)
        p++;
    size_t plen = strlen(p);
    for (int i = 0; i < njobs; i++) {
        job *j = job_table[i];
        if (!j || !j->used || j->nojob || !j->procs[0].cmd)
            continue;
        const char *cmd = j->procs[0].cmd;
        bool match = contains ? strstr(cmd, p) != nullptr : strncmp(cmd, p, plen) == 0;
        if (match) {
            // A second match is an error, not a choice: with "sleep 1" and "sleep 2" in the table,
            // %sleep is ambiguous.
            if (found)
                sh_error("%s: ambiguous", spec);
            found = j;
        }
    }
    if (!found)
        sh_error("No such job: %s", spec);
    return found;
}

void restore_tty_to_shell()
{
    if (job_control_on && tty_fd >= 0)
        tcsetpgrp(tty_fd, getpgrp());
}

} // namespace

job *new_job(node *n, int nprocs)
{
    (void)n;
    int_off();
    int i;
    for (i = 0; i < njobs; i++)
        if (!job_table[i] || !job_table[i]->used)
            break;
    if (i == njobs) {
        job_table = (job **)sh_realloc(job_table, sizeof(job *) * (njobs + 4));
        for (int k = njobs; k < njobs + 4; k++)
            job_table[k] = nullptr;
        njobs += 4;
    }
    job *jp = job_table[i];
    if (!jp) {
        jp = (job *)sh_malloc(sizeof(job));
        memset(jp, 0, sizeof *jp);
        job_table[i] = jp;
    }
    // The process array of the slot's former job is carried across the memset and resized; for a
    // fresh record it is null.
    procstat *keep = jp->procs;
    memset(jp, 0, sizeof *jp);
    jp->used = true;
    jp->nprocs = nprocs;
    jp->procs = (procstat *)sh_realloc(keep, sizeof(procstat) * nprocs);
    jp->jobctl = job_control_on;
    jp->state = JOB_RUNNING;
    int_on();
    return jp;
}

// Gives the slot back but keeps the record and its process array for new_job. Whatever is still
// needed, such as the result of job_status, has to be read first, because nfilled drops to 0 and
// the command texts are freed.
void free_job(job *jp)
{
    int_off();
    for (int i = 0; i < jp->nfilled; i++)
        free(jp->procs[i].cmd);
    jp->nfilled = 0;
    jp->used = false;
    unlink_recent(jp);
    int_on();
}

// Used in a forked child. The parent's other children are its siblings, which waitpid cannot
// collect for it, so their entries would stay running for good.
static void forget_all_jobs()
{
    for (int i = 0; i < njobs; i++)
        if (job_table[i] && job_table[i]->used)
            free_job(job_table[i]);
    recent = nullptr;
}

pid_t fork_child(job *jp, node *n, int mode)
{
    if (mode == FORK_NOJOB)
        reap_nojob_children();
    // Output still in the buffer would be copied by fork and could be written by both processes.
    flush_stdout();
    int_off();
    // The first process of a job leads its group and later ones join it by that pid; 0 means this
    // is the first. Parent and child both call setpgid, since either may run first after the fork.
    pid_t pgrp = jp && jp->nfilled ? jp->procs[0].pid : 0;
    pid_t pid = fork();
    if (pid < 0) {
        int_on();
        sh_error("cannot fork");
    }
    if (pid == 0) {
        bool was_jobctl = job_control_on && mode != FORK_NOJOB;
        bool interactive = optset(OPT_INTERACTIVE);
        is_subshell = true;
        clear_traps_in_child();
        forget_all_jobs();
        if (was_jobctl) {
            pid_t pg = pgrp ? pgrp : getpid();
            setpgid(0, pg);
            // The terminal is claimed before SIGTTOU goes back to its default action, which would
            // stop a process that calls tcsetpgrp from outside the foreground group.
            if (mode == FORK_FG && tty_fd >= 0)
                tcsetpgrp(tty_fd, pg);
            signal(SIGTSTP, SIG_DFL);
            signal(SIGTTOU, SIG_DFL);
            signal(SIGTTIN, SIG_DFL);
        } else if (mode == FORK_BG) {
            ignore_signal_in_child(SIGINT);
            ignore_signal_in_child(SIGQUIT);
            // Without job control the first process of a background job must not compete with the
            // shell for input. open returns the lowest free descriptor, which is 0 right after
            // close(0). Later processes of a pipeline keep their input.
            if (!pgrp) {
                close(0);
                if (open(zv_dev_null, O_RDONLY) != 0)
                    sh_error("can't open %s", zv_dev_null);
            }
        }
        if (interactive && !(mode == FORK_BG && !was_jobctl)) {
            signal(SIGINT, SIG_DFL);
            signal(SIGQUIT, SIG_DFL);
        }
        if (interactive)
            signal(SIGTERM, SIG_DFL);
        if (tty_fd >= 0) {
            close(tty_fd);
            tty_fd = -1;
        }
        // From here the child is a shell without job control, so processes it forks stay in its
        // group. critical_depth is zeroed because the int_off above has no matching int_on on this
        // path.
        job_control_on = false;
        option_value[OPT_MONITOR] = 0;
        critical_depth = 0;
        return 0;
    }
    if (jp) {
        if (job_control_on && mode != FORK_NOJOB)
            setpgid(pid, pgrp ? pgrp : pid);
        add_job_process(jp, pid, n, mode);
    }
    int_on();
    return pid;
}

// The parent's record of a child it started.
void add_job_process(job *jp, pid_t pid, node *n, int mode)
{
    // Each process of a background pipeline overwrites this, so it ends as the pid of the last
    // one, the same pid that wait_builtin_impl compares.
    if (mode == FORK_BG)
        last_background_pid = pid;
    procstat *ps = &jp->procs[jp->nfilled++];
    ps->pid = pid;
    ps->status = -1;
    ps->cmd = nullptr;
    jp->nojob = mode == FORK_NOJOB;
    if (n && mode != FORK_NOJOB && (job_control_on || mode == FORK_BG)) {
        stack_mark m = set_stack_mark();
        ps->cmd = sh_xstrdup(node_to_text(n));
        pop_stack_mark(m);
    }
    if (mode != FORK_NOJOB && jp->nfilled == 1)
        make_current(jp);
}

// Blocks until the job leaves the running state, finished or stopped, and returns its status. A
// finished job is freed here, so the caller must not use jp afterwards; a stopped one stays in the
// table for fg or bg.
int await_job(job *jp)
{
    int_off();
    while (jp->state == JOB_RUNNING) {
        pid_t r = reap_one(true);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break; // no children left
        }
    }
    int status = job_status(jp);
    bool foreground_interrupted = jp->sigint;
    if (jp->jobctl)
        restore_tty_to_shell();
    int last = jp->procs[jp->nfilled - 1].status;
    if (jp->state == JOB_DONE && !jp->nojob && last != -1 && WIFSIGNALED(last) &&
        WTERMSIG(last) != SIGINT && WTERMSIG(last) != SIGPIPE) {
        char buf[128];
        snprintf(buf, sizeof buf, "%s%s\n", strsignal(WTERMSIG(last)), WCOREDUMP(last) ? " (core dumped)" : "");
        flush_stdout();
        full_write(2, buf, strlen(buf));
    }
    if (jp->state == JOB_DONE)
        free_job(jp);
    else if (jp->state == JOB_STOPPED && jp->jobctl) {
        // The shell's prompt shows the stopped job.
        jp->changed = true;
    }
    // A job with its own process group receives the terminal's SIGINT in place of the shell, so
    // the shell marks the interrupt for itself when a process of the job died of it.
    if (foreground_interrupted && jp->jobctl && !is_subshell)
        interrupt_pending = 1;
    int_on();
    return status;
}

void reap_nojob_children()
{
    while (reap_one(false) > 0) {
    }
    for (int i = 0; i < njobs; i++) {
        job *jp = job_table[i];
        if (jp && jp->used && jp->nojob && jp->state == JOB_DONE)
            free_job(jp);
    }
}

// Reaping without blocking first brings the states up to date. A finished job is freed once shown,
// so it is listed a single time.
void report_jobs(int fd, bool changed_only)
{
    (void)fd;
    while (reap_one(false) > 0) {
    }
    for (int i = 0; i < njobs; i++) {
        job *jp = job_table[i];
        if (!jp || !jp->used || jp->nojob)
            continue;
        if (changed_only && !jp->changed)
            continue;
        if (changed_only && !jp->jobctl)
            continue;
        flush_stdout();
        show_job(stderr, jp, SHOW_SHORT);
        fflush(stderr);
        jp->changed = false;
        if (jp->state == JOB_STOPPED)
            jp->reported_stopped = true;
        if (jp->state == JOB_DONE)
            free_job(jp);
    }
}

bool have_unreported_stopped_jobs()
{
    if (stopped_warning_given)
        return false;
    for (int i = 0; i < njobs; i++) {
        job *jp = job_table[i];
        if (jp && jp->used && jp->state == JOB_STOPPED) {
            stopped_warning_given = true;
            return true;
        }
    }
    return false;
}

int jobs_builtin_impl(int, char **)
{
    int mode = SHOW_SHORT;
    int c;
    while ((c = nextopt("lp")) != 0)
        mode = c == 'l' ? SHOW_LONG : SHOW_PIDS;
    while (reap_one(false) > 0) {
    }
    if (*argptr) {
        for (; *argptr; argptr++) {
            job *jp = find_job(*argptr, false);
            show_job(stdout, jp, mode);
            jp->changed = false;
            if (jp->state == JOB_DONE)
                free_job(jp);
        }
        return 0;
    }
    for (int i = 0; i < njobs; i++) {
        job *jp = job_table[i];
        if (!jp || !jp->used || jp->nojob)
            continue;
        show_job(stdout, jp, mode);
        jp->changed = false;
        if (jp->state == JOB_STOPPED)
            jp->reported_stopped = true;
        if (jp->state == JOB_DONE)
            free_job(jp);
    }
    return 0;
}

// Stopped statuses go back to -1 and the state to running, since await_job loops on the state and
// set_job_state would otherwise still see a stopped process. The terminal is handed over before
// SIGCONT, so a resumed reader is not stopped again by SIGTTIN.
static void continue_job(job *jp, bool foreground)
{
    if (foreground && tty_fd >= 0)
        tcsetpgrp(tty_fd, jp->procs[0].pid);
    for (int i = 0; i < jp->nfilled; i++)
        if (jp->procs[i].status != -1 && WIFSTOPPED(jp->procs[i].status))
            jp->procs[i].status = -1;
    jp->state = JOB_RUNNING;
    killpg(jp->procs[0].pid, SIGCONT);
}

int fg_bg_builtin_impl(int, char **argv, bool foreground)
{
    reset_nextopt(argv + 1);
    nextopt("");
    char *deflt[] = {(char *)"%", nullptr};
    char **specs = *argptr ? argptr : deflt;
    int status = 0;
    for (; *specs; specs++) {
        job *jp = find_job(*specs, false);
        if (!jp->jobctl)
            sh_error("job %s not created under job control", *specs);
        // fg returns with the status of the first job named; bg goes through them all.
        if (foreground) {
            printf("%s\n", jp->procs[0].cmd ? jp->procs[0].cmd : "");
            flush_stdout();
            make_current(jp);
            continue_job(jp, true);
            return await_job(jp);
        }
        make_current(jp);
        printf("[%d] %s\n", job_number(jp), jp->procs[0].cmd ? jp->procs[0].cmd : "");
        continue_job(jp, false);
    }
    return status;
}

// The kill targets of a job: its process group under job control, else its
// processes one by one (they share the shell's group).
int job_kill_targets(const char *spec, char ***targets)
{
    job *jp = find_job(spec, false);
    int n = jp->jobctl ? 1 : jp->nfilled;
    char **t = (char **)stalloc(sizeof(char *) * n);
    for (int i = 0; i < n; i++) {
        t[i] = (char *)stalloc(24);
        // A group is written as a negative pid, for instance " -1234", and the leading space keeps
        // the text from starting with a dash as an option would.
        if (jp->jobctl)
            snprintf(t[i], 24, " -%u", (unsigned)jp->procs[0].pid);
        else
            snprintf(t[i], 24, "%u", (unsigned)jp->procs[i].pid);
    }
    *targets = t;
    return n;
}

// A trapped signal while waiting ends the wait with 128 plus its number.
static int trapped_signal_pending()
{
    if (!any_signal_pending)
        return 0;
    for (int s = 1; s < NSIG; s++)
        if (pending_signal[s] && trap_text[s])
            return s;
    return 0;
}

// Unlike await_job, this wait can be cut short by a trapped signal: waitpid fails with EINTR, the
// loop comes round and the pending signal ends it, SIGTERM (15) giving 143. The job then stays in
// the table for a later wait.
static int wait_for(job *jp)
{
    while (jp->state == JOB_RUNNING) {
        int s = trapped_signal_pending();
        if (s)
            return 128 + s;
        pid_t r = reap_one(true);
        if (r < 0 && errno != EINTR)
            break;
        check_interrupt();
    }
    int status = job_status(jp);
    if (jp->state == JOB_DONE)
        free_job(jp);
    return status;
}

int wait_builtin_impl(int, char **argv)
{
    reset_nextopt(argv + 1);
    nextopt("");
    if (!*argptr) {
        for (;;) {
            int s = trapped_signal_pending();
            if (s)
                return 128 + s;
            bool running = false;
            for (int i = 0; i < njobs; i++)
                if (job_table[i] && job_table[i]->used && !job_table[i]->nojob &&
                    job_table[i]->state == JOB_RUNNING)
                    running = true;
            if (!running)
                break;
            pid_t r = reap_one(true);
            if (r < 0 && errno != EINTR)
                break;
            check_interrupt();
        }
        // Finished jobs made under job control are kept so that report_jobs can still announce
        // them.
        for (int i = 0; i < njobs; i++)
            if (job_table[i] && job_table[i]->used && job_table[i]->state == JOB_DONE &&
                (!job_table[i]->jobctl || job_table[i]->nojob))
                free_job(job_table[i]);
        return 0;
    }
    int status = 127;
    for (; *argptr; argptr++) {
        const char *a = *argptr;
        job *jp = nullptr;
        if (a[0] == '%') {
            jp = find_job(a, false);
        } else {
            pid_t pid = number(a);
            for (int i = 0; i < njobs && !jp; i++) {
                job *j = job_table[i];
                // A job is matched by the pid of its last process. An unknown pid gives 127, and
                // with several operands the last one decides the result.
                if (j && j->used && j->nfilled && j->procs[j->nfilled - 1].pid == pid)
                    jp = j;
            }
        }
        status = jp ? wait_for(jp) : 127;
    }
    return status;
}

void switch_job_control(bool on)
{
    if (on == job_control_on)
        return;
    if (on) {
        int fd = open("/dev/tty", O_RDWR);
        if (fd < 0) {
            // Without /dev/tty, the first of descriptors 2, 1 and 0 that is a terminal is
            // duplicated, so closing tty_fd later leaves the standard descriptor open. If none is,
            // fd ends as -1.
            for (fd = 2; fd >= 0; fd--)
                if (isatty(fd))
                    break;
            if (fd >= 0)
                fd = dup(fd);
        }
        if (fd < 0) {
            option_value[OPT_MONITOR] = 0;
            return;
        }
        tty_fd = move_fd_high(fd);
        if (tty_fd >= 0)
            fcntl(tty_fd, F_SETFD, FD_CLOEXEC);
        // A shell started in the background must not seize the terminal. SIGTTIN stops its whole
        // group until it is continued, and then the loop checks again whether it is in the
        // foreground.
        for (;;) {
            pid_t pg = tcgetpgrp(tty_fd);
            if (pg < 0) {
                close(tty_fd);
                tty_fd = -1;
                option_value[OPT_MONITOR] = 0;
                return;
            }
            if (pg == getpgrp())
                break;
            killpg(0, SIGTTIN);
        }
        // The starting group is remembered so that switching off can hand the terminal back to it.
        // The signal actions are refreshed before the shell enters a group of its own, because
        // tcsetpgrp from outside the foreground group raises SIGTTOU.
        initial_pgrp = getpgrp();
        job_control_on = true;
        update_signal_action(SIGTSTP);
        update_signal_action(SIGTTOU);
        update_signal_action(SIGTTIN);
        setpgid(0, 0);
        if (tcsetpgrp(tty_fd, getpid()) < 0)
            sh_warn("cannot set tty process group (%s)", strerror(errno));
        return;
    }
    if (tty_fd >= 0) {
        tcsetpgrp(tty_fd, initial_pgrp);
        setpgid(0, initial_pgrp);
        close(tty_fd);
        tty_fd = -1;
    }
    job_control_on = false;
    update_signal_action(SIGTSTP);
    update_signal_action(SIGTTOU);
    update_signal_action(SIGTTIN);
}
