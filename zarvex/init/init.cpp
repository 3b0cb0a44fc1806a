// init: process 1. Prepares the console, runs the entries of /etc/inittab (or
// of the built-in table), respawns the long-running ones, re-reads the table
// on request, and brings the system down for halt, reboot and power-off.
//
// Signal handlers only record what arrived. The handled signals stay blocked
// except while init waits (for a child, for the respawn pause), so the list
// of entries is only ever changed by the main flow.
#include "applets.h"
#include "fileprocs.h"
#include "inittab.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

enum { LOG_TO_LOG = 1, LOG_TO_CONSOLE = 2, LOG_TO_BOTH = 3 };
enum { LOG_TEXT_MAX = 125 };

const char inittab_path[] = "/etc/inittab";
const char *log_console = "/dev/tty5";  // null when there is none (serial console)
int log_fd = -1;

// Signals that init handles: each handler sets the signal's bit in
// pending_signals; the stop and continue pair also sets the continue flag.
const int handled_signals[] = {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM,
                               SIGINT, SIGTSTP, SIGCONT, SIGCHLD};
sigset_t startup_mask;  // what the children get back
sigset_t wait_mask;     // the handled signals open: used only while waiting
volatile sig_atomic_t pending_signals;  // one bit per signal number
volatile sig_atomic_t continue_flag = 1;

bool in_main_loop;       // SIGHUP re-reads the table from then on
bool going_down;         // requests that come later are not acted on
bool running_ctrlaltdel; // a further SIGINT waits until these are done
bool signal_seen;        // something other than a child's end was handled

constexpr int signal_bit(int sig)
{
    return 1 << sig;
}
static_assert(SIGTSTP < 31 && SIGCONT < 31 && SIGCHLD < 31 && SIGUSR2 < 31 && SIGTERM < 31,
              "handled signals fit the pending bits");

ZV_PRINTF(2, 3) void init_log(int targets, const char *fmt, ...)
{
    char line[1 + LOG_TEXT_MAX + 2];
    line[0] = '\r';
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(line + 1, LOG_TEXT_MAX + 1, fmt, args);
    va_end(args);
    if (n < 0)
        return;
    if (n > LOG_TEXT_MAX)
        n = LOG_TEXT_MAX;
    line[n + 1] = '\n';
    size_t len = n + 2;

    if (log_fd < 0) {
        log_fd = STDERR_FILENO;
        if (log_console) {
            int fd = open(log_console, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0)
                log_fd = fd;
            else
                zv_error_msg("can't log to %s", log_console);
        }
    }
    if (targets & LOG_TO_LOG) {
        full_write(log_fd, line, len);
        if (log_fd == STDERR_FILENO)
            return;
    }
    if (targets & LOG_TO_CONSOLE)
        full_write(STDERR_FILENO, line, len);
}

void record_signal(int sig)
{
    if (sig == SIGCONT)
        continue_flag = 1;
    else if (sig == SIGTSTP)
        continue_flag = 0;
    pending_signals = pending_signals | signal_bit(sig);
}

void install_signal_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = record_signal;
    sa.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    for (int sig : handled_signals)
        sigaddset(&sa.sa_mask, sig);
    sigprocmask(SIG_BLOCK, &sa.sa_mask, &startup_mask);
    wait_mask = startup_mask;
    for (int sig : handled_signals) {
        sigdelset(&wait_mask, sig);
        sigaction(sig, &sa, nullptr);
    }
}

// Sleeps until a handled signal arrives or timeout_ms passed (-1: no limit).
void wait_for_signals(int timeout_ms)
{
    struct timespec ts, *limit = nullptr;
    if (timeout_ms >= 0) {
        ts.tv_sec = timeout_ms / 1000;
        ts.tv_nsec = (timeout_ms % 1000) * 1000000L;
        limit = &ts;
    }
    ppoll(nullptr, 0, limit, &wait_mask);
}

[[noreturn]] void sleep_forever()
{
    for (;;)
        pause();
}

// The kernel's reboot call, from a child: the kernel's answer to process 1
// calling it for itself is not wanted.
void kernel_reboot(int command)
{
    pid_t pid = vfork();
    if (pid == 0) {
        reboot(command);
        _exit(0);
    }
    if (pid > 0)
        waitpid(pid, nullptr, 0);
}

void sane_console_modes()
{
    struct termios tty;
    if (tcgetattr(STDIN_FILENO, &tty) != 0)
        return;
    tty.c_cc[VINTR] = 3;
    tty.c_cc[VQUIT] = 28;
    tty.c_cc[VERASE] = 127;
    tty.c_cc[VKILL] = 21;
    tty.c_cc[VEOF] = 4;
    tty.c_cc[VSTART] = 17;
    tty.c_cc[VSTOP] = 19;
    tty.c_cc[VSUSP] = 26;
    tty.c_line = 0;
    tty.c_cflag &= CBAUD | CBAUDEX | CIBAUD | CSIZE | CSTOPB | PARENB | PARODD;
    tty.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty.c_iflag = ICRNL | IXON | IXOFF;
    tty.c_oflag = OPOST | ONLCR;
    tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    tcsetattr(STDIN_FILENO, TCSANOW, &tty);
}

[[noreturn]] void shut_down_for(int sig);

// Makes path descriptors 0-2; an empty path keeps the present ones. A child
// that cannot open its terminal exits; init itself halts.
void attach_tty(const char *path, bool exit_on_failure)
{
    if (path[0]) {
        int fd = device_open(path, O_RDWR);
        if (fd < 0) {
            init_log(LOG_TO_BOTH, "Can't open %s: %s", path, strerror(errno));
            if (exit_on_failure)
                _exit(1);
            shut_down_for(SIGUSR1);
        }
        for (int i = 0; i <= 2; i++)
            dup2(fd, i);
        if (fd > 2)
            close(fd);
    }
    sane_console_modes();
}

void wait_for_enter()
{
    static const char prompt[] = "\nPlease press Enter to activate this console. ";
    full_write(STDOUT_FILENO, prompt, sizeof(prompt) - 1);
    char c;
    while (safe_read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
}

[[noreturn]] void run_entry_in_child(const inittab_entry *e)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : handled_signals)
        sigaction(sig, &dfl, nullptr);
    sigprocmask(SIG_SETMASK, &startup_mask, nullptr);
    setsid();
    attach_tty(e->terminal, true);

    entry_argv av;
    if (!build_entry_argv(e->command, &av))
        _exit(255);
    if (e->kind == INIT_ASKFIRST)
        wait_for_enter();
    init_log(LOG_TO_LOG, "starting pid %d, tty '%s': '%s'", (int)getpid(), e->terminal, av.program);
    execvp(av.program, av.argv);
    init_log(LOG_TO_BOTH, "Cannot run '%s': %s", av.program, strerror(errno));
    _exit(255);
}

// The pid of the started process, or 0 when it could not be started (a
// respawning entry is then tried again on the next pass).
pid_t spawn_entry(const inittab_entry *e)
{
    pid_t pid = fork();
    if (pid == 0)
        run_entry_in_child(e);
    if (pid < 0) {
        init_log(LOG_TO_BOTH, "Can't fork");
        return 0;
    }
    return pid;
}

void handle_signals();

void wait_for_pid(pid_t pid)
{
    for (;;) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        if (r == 0) {
            wait_for_signals(-1);
            handle_signals();
        }
    }
}

inittab_entry *first_entry_of_kind(uint8_t kind)
{
    for (inittab_entry *e = inittab_list; e; e = e->next)
        if (e->kind == kind)
            return e;
    return nullptr;
}

void run_entries_of_kind(uint8_t kind)
{
    if (kind & (INIT_RESPAWN | INIT_ASKFIRST)) {
        for (inittab_entry *e = inittab_list; e; e = e->next)
            if (e->kind == kind && e->pid == 0)
                e->pid = spawn_entry(e);
        return;
    }
    // The others leave the list once started. Signals handled during a wait
    // may change the list, so it is searched afresh after each entry; the
    // running entry keeps its pid, which keeps a re-read from dropping it.
    for (;;) {
        inittab_entry *e = first_entry_of_kind(kind);
        if (!e)
            return;
        pid_t pid = spawn_entry(e);
        if (kind != INIT_ONCE && pid > 0) {
            e->pid = pid;
            wait_for_pid(pid);
        }
        remove_inittab_entry(e);
    }
}

void load_inittab()
{
    FILE *file = fopen(inittab_path, "re");
    if (!file) {
        add_builtin_inittab();
        return;
    }
    char line[INIT_LINE_SIZE];
    bool overlong;
    while (read_inittab_line(file, line, &overlong)) {
        inittab_line parsed;
        int r = parse_inittab_line(line, &parsed);
        if (r == INITTAB_LINE_ENTRY && !overlong)
            add_inittab_entry(parsed.kind, parsed.command, parsed.terminal);
        else if (r != INITTAB_LINE_SKIP)
            init_log(LOG_TO_BOTH, "Bad inittab entry: %s", line);
    }
    fclose(file);
}

void reload_inittab()
{
    init_log(LOG_TO_LOG, "reloading %s", inittab_path);
    for (inittab_entry *e = inittab_list; e; e = e->next)
        e->kind = INIT_ONCE;
    load_inittab();
    for (inittab_entry *e = inittab_list, *next; e; e = next) {
        next = e->next;
        if ((e->kind & (INIT_SYSINIT | INIT_WAIT | INIT_ONCE)) && e->pid == 0)
            remove_inittab_entry(e);
    }
    run_entries_of_kind(INIT_RESPAWN);
}

void bring_system_down()
{
    going_down = true;
    run_entries_of_kind(INIT_SHUTDOWN);
    // From here on nothing waits with the signals open: they stay blocked.
    init_log(LOG_TO_BOTH, "The system is going down NOW!");
    kernel_reboot(RB_ENABLE_CAD);
    static const struct {
        int sig;
        char name[5];
    } kills[] = {{SIGTERM, "TERM"}, {SIGKILL, "KILL"}};
    for (const auto &k : kills) {
        init_log(LOG_TO_BOTH, "Sending SIG%s to all processes", k.name);
        kill(-1, k.sig);
        sync();
        sleep(1);
    }
}

void shut_down_for(int sig)
{
    bring_system_down();
    const char *what = "halt";
    int command = RB_HALT_SYSTEM;
    if (sig == SIGTERM) {
        what = "reboot";
        command = RB_AUTOBOOT;
    } else if (sig == SIGUSR2) {
        what = "poweroff";
        command = RB_POWER_OFF;
    }
    init_log(LOG_TO_BOTH, "Requesting system %s", what);
    sleep(2);
    kernel_reboot(command);
    sleep_forever();
}

// Replaces init by the first restart entry's command; nothing without one.
void restart_init()
{
    inittab_entry *e = first_entry_of_kind(INIT_RESTART);
    if (!e)
        return;
    char command[INIT_COMMAND_SIZE], terminal[INIT_TERMINAL_SIZE];
    memcpy(command, e->command, sizeof(command));
    memcpy(terminal, e->terminal, sizeof(terminal));
    bring_system_down();
    sigprocmask(SIG_SETMASK, &startup_mask, nullptr);
    attach_tty(terminal, false);
    execlp(command, command, (char *)nullptr);
    init_log(LOG_TO_BOTH, "Cannot run '%s': %s", command, strerror(errno));
    sleep(2);
    kernel_reboot(RB_HALT_SYSTEM);
    sleep_forever();
}

void pause_until_continued()
{
    while (!continue_flag) {
        wait_for_signals(-1);
        handle_signals();
    }
}

// Carries out what the handlers recorded. Called only with the handled
// signals blocked.
void handle_signals()
{
    if (going_down)
        return;
    int held = running_ctrlaltdel ? signal_bit(SIGINT) : 0;
    int taken = pending_signals & ~held;
    pending_signals = pending_signals & ~taken;
    taken &= ~signal_bit(SIGCHLD);  // only there to wake a wait
    if (!taken)
        return;
    signal_seen = true;

    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM})
        if (taken & signal_bit(sig))
            shut_down_for(sig);
    if ((taken & signal_bit(SIGQUIT)) || ((taken & signal_bit(SIGHUP)) && !in_main_loop))
        restart_init();
    if (taken & signal_bit(SIGINT)) {
        running_ctrlaltdel = true;
        run_entries_of_kind(INIT_CTRLALTDEL);
        running_ctrlaltdel = false;
    }
    if ((taken & signal_bit(SIGHUP)) && in_main_loop)
        reload_inittab();
    if (taken & signal_bit(SIGTSTP))
        pause_until_continued();
}

// Sleeps the whole time, handling the signals that come meanwhile: the
// pause between respawns holds whatever arrives.
void sleep_handling_signals(int ms)
{
    uint64_t deadline = monotonic_us() + (uint64_t)ms * 1000;
    for (;;) {
        uint64_t now = monotonic_us();
        if (now >= deadline)
            return;
        wait_for_signals((int)((deadline - now + 999) / 1000));
        handle_signals();
    }
}

void note_child_exit(pid_t pid)
{
    for (inittab_entry *e = inittab_list; e; e = e->next) {
        if (e->pid == pid) {
            e->pid = 0;
            init_log(LOG_TO_LOG, "process '%s' (pid %d) exited. Scheduling it for restart.",
                     e->command, (int)pid);
        }
    }
}

// Waits for a child to end, unless a signal was handled in this pass (a
// re-read may have added entries to start), then reaps every ended child.
void reap_children()
{
    bool reaped = false;
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) {
            reaped = true;
            note_child_exit(pid);
            continue;
        }
        if (pid < 0 || reaped || signal_seen)
            return;
        wait_for_signals(-1);
        handle_signals();
    }
}

void set_up_console()
{
    const char *console = getenv("CONSOLE");
    if (!console)
        console = getenv("console");
    if (!console) {
        zv_sanitize_stdio();
        return;
    }
    int fd = open(console, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        zv_sanitize_stdio();
        return;
    }
    for (int i = 0; i <= 2; i++)
        dup2(fd, i);
    close_range(3, ~0U, 0);
    // Opened without blocking so that the open itself cannot hang; the
    // shells and the askfirst prompt read it blocking.
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) & ~O_NONBLOCK);
}

void set_terminal_type()
{
    struct serial_struct serial;
    const char *term = getenv("TERM");
    if (ioctl(STDIN_FILENO, TIOCGSERIAL, &serial) == 0) {
        if (!term || strcmp(term, "linux") == 0)
            putenv((char *)"TERM=vt102");
        log_console = nullptr;
    } else if (!term) {
        putenv((char *)"TERM=linux");
    }
}

bool is_single_user(const char *arg)
{
    return arg && (strcmp(arg, "single") == 0 || strcmp(arg, "-s") == 0 || strcmp(arg, "1") == 0);
}

// Process listings show "init" whatever the command line was.
void overwrite_command_line(char **argv)
{
    strncpy(argv[0], "init", strlen(argv[0]));
    for (int i = 1; argv[i]; i++)
        memset(argv[i], 0, strlen(argv[i]));
}

}  // namespace

int init_main(int, char **argv)
{
    if (argv[1] && strcmp(argv[1], "-q") == 0) {
        if (kill(1, SIGHUP) != 0) {
            zv_perror_msg("can't signal process 1");
            return 1;
        }
        return 0;
    }
    if (getpid() != 1 && !strstr(applet_name, "linuxrc"))
        zv_show_usage();
    // Only process 1 must not end on a fatal error: the kernel would panic.
    if (getpid() == 1)
        die_sleep = 2592000;

    install_signal_handlers();
    kernel_reboot(RB_DISABLE_CAD);
    set_up_console();
    set_terminal_type();
    sane_console_modes();
    if (chdir("/") != 0)
        zv_perror_msg("can't change to /");
    setsid();
    putenv((char *)"HOME=/");
    putenv((char *)zv_PATH_root_path);
    putenv((char *)"SHELL=/bin/sh");
    putenv((char *)"USER=root");
    if (argv[1])
        setenv("RUNLEVEL", argv[1], 1);

    init_log(LOG_TO_BOTH, "init started: %s", zv_banner);
    if (is_single_user(argv[1]))
        add_inittab_entry(INIT_RESPAWN, zv_default_login_shell, "");
    else
        load_inittab();
    overwrite_command_line(argv);

    run_entries_of_kind(INIT_SYSINIT);
    run_entries_of_kind(INIT_WAIT);
    run_entries_of_kind(INIT_ONCE);
    in_main_loop = true;

    for (;;) {
        run_entries_of_kind(INIT_RESPAWN);
        run_entries_of_kind(INIT_ASKFIRST);
        signal_seen = false;
        sleep_handling_signals(1000);
        reap_children();
    }
}
