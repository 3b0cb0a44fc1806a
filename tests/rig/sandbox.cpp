// Test side of the sandbox rig: starts the zv-sandbox launcher, feeds the
// command's input and collects its output, syslog and outcome.
#include "sandbox.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ftw.h>
#include <mutex>
#include <ostream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a launcher process for each sandbox object and gathers what the command inside it
// produces. The constructor has prepare build the command line and spawn fork the launcher with
// its pipes, then collect runs on a thread of its own, moving input and output until the pipes
// close, reaping the launcher and calling finish. The test's thread and that thread share the
// state under its lock, and the condition variable wakes callers waiting for a pid, for some
// output or for the end. The result is complete only after wait has joined the thread; the run_
// helpers do all of this in one call.
extern char **environ;

namespace {

// Descriptors the launcher gets, besides 0, 1 and 2.
constexpr int report_child_fd = 3;
// This has to stay the highest descriptor handed over, since spawn closes everything above it in
// the child.
constexpr int log_child_fd = 4;

// The launcher enforces the time-out itself; this is only a guard against a
// launcher that hangs, so it is generous.
constexpr int guard_extra_seconds = 20;
// How long output may stay open after the launcher has ended.
constexpr int output_grace_ms = 2000;

struct pipe_ends {
    int read = -1, write = -1;
};

// O_CLOEXEC keeps the pipe ends out of programs that other threads start meanwhile; the copies
// dup2 makes in the child do not carry the flag. On failure both ends stay -1, so checking one is
// enough.
pipe_ends make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    return {fds[0], fds[1]};
}

// Resetting the caller's variable to -1 makes a second call harmless and marks the stream as
// closed for the loop in collect.
void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The monotonic clock keeps the deadlines right when the system time is changed.
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool write_file(const std::string &path, const std::string &content, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    // The mode is set with fchmod because the one given to open is reduced by the umask. The calls
    // stand before "&& ok" so that they are made even after a failed write.
    ok = fchmod(fd, mode) == 0 && ok;
    return close(fd) == 0 && ok;
}

// Returning 0 keeps the walk going when one entry cannot be removed.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

void remove_tree(const std::string &dir)
{
    // FTW_DEPTH visits a directory after its contents, so it is empty when removed, and FTW_PHYS
    // keeps the walk from following symbolic links.
    if (!dir.empty())
        nftw(dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

std::string env_name(const std::string &entry)
{
    return entry.substr(0, entry.find('='));
}

// The caller's environment with the test's entries replacing those of the same name.
std::vector<std::string> child_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string &x : extra)
            replaced = replaced || env_name(x) == env_name(entry);
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers refer to the strings passed in, which must stay alive and unchanged while the
// result is used. The final null ends the list as execve requires.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Once the thread runs, it alone uses the descriptors and the report text. The lock covers
// command_pid, done, reaping and result, which the test's thread may look at meanwhile.
struct sandbox::state {
    sandbox_options options;
    std::vector<std::string> launcher_args, env;
    std::string file_dir;  // host temporary directory holding the files to place
    pid_t launcher = -1;
    int stdin_fd = -1, out_fd = -1, err_fd = -1, log_fd = -1, report_fd = -1;
    std::string report;
    std::thread io;

    std::mutex lock;
    std::condition_variable changed;
    // Becomes the pid the launcher reports, or -1 if the run ends or fails to start without one,
    // so that nobody waits for it forever.
    int command_pid = 0;  // 0 = not known yet
    bool done = false;
    bool reaping = false;
    sandbox_result result;

    bool prepare(const std::vector<std::string> &argv);
    bool spawn();
    void collect();
    void note_report(const char *data, size_t len);
    void finish(int launcher_status);
};

bool sandbox::state::prepare(const std::vector<std::string> &argv)
{
    const sandbox_options &o = options;
    std::vector<std::string> &a = launcher_args;
    a = {sandbox_launcher_path(), "--die-with-parent",
         "--report-fd=" + std::to_string(report_child_fd)};
    struct {
        bool on;
        const char *flag;
    } flags[] = {{o.pid, "--pid"}, {o.net, "--net"}, {o.ipc, "--ipc"}, {o.fresh_root, "--fresh-root"}};
    for (auto &f : flags)
        if (f.on)
            a.push_back(f.flag);
    // Handing both descriptors over always keeps them from the command.
    a.push_back("--dev-log-fd=" + std::to_string(log_child_fd));
    if (o.dev_log)
        a.push_back("--dev-log");
    if (!o.files.empty()) {
        char dir[] = "/tmp/zv-sandbox-files-XXXXXX";
        if (!mkdtemp(dir))
            return false;
        // Recorded before any file is written, so the constructor can remove the directory if a
        // later step fails.
        file_dir = dir;
        for (size_t i = 0; i < o.files.size(); i++) {
            const auto &[path, content] = o.files[i];
            // Host files are named by index, so the slashes in the target path play no part: the
            // second entry is simply "1" in the directory.
            std::string host = file_dir + "/" + std::to_string(i);
            mode_t mode = content.rfind("#!", 0) == 0 ? 0755 : 0644;
            if (!write_file(host, content, mode))
                return false;
            a.push_back("--file=" + path + "=" + host);
        }
    }
    for (const auto &[src, dst] : o.binds)
        a.push_back("--bind=" + src + ":" + dst);
    for (const auto &[src, dst] : o.ro_binds)
        a.push_back("--ro-bind=" + src + ":" + dst);
    // The programs under test live in the build directory, so it is bound into the fresh root at
    // the same path and the *_path() functions hold inside too.
    if (o.fresh_root)
        a.push_back("--ro-bind=" + build_dir() + ":" + build_dir());
    for (const auto &[path, spec] : o.nodes)
        a.push_back("--node=" + path + "=" + spec);
    for (const std::string &cap : o.keep_caps)
        a.push_back("--keep-cap=" + cap);
    a.push_back("--timeout=" + std::to_string(o.timeout_seconds));
    a.push_back("--cwd=" + (o.cwd.empty() ? std::string("/") : o.cwd));
    // Ends the launcher's own options, so that a command's arguments such as "-d" are not taken
    // for them.
    a.push_back("--");
    a.insert(a.end(), argv.begin(), argv.end());
    env = child_environment(o.env);
    return true;
}

bool sandbox::state::spawn()
{
    pipe_ends in = make_pipe(), out = make_pipe(), err = make_pipe(), log = make_pipe(),
              rep = make_pipe();
    for (const pipe_ends &p : {in, out, err, log, rep})
        if (p.read < 0)
            return false;
    // Built before the fork because allocating memory is not allowed in the child of a process
    // that may have threads.
    std::vector<char *> args = c_strings(launcher_args), envp = c_strings(env);
    launcher = fork();
    if (launcher == 0) {
        // Only async-signal-safe calls from here: the test may have threads.
        dup2(in.read, 0);
        dup2(out.write, 1);
        dup2(err.write, 2);
        dup2(rep.write, report_child_fd);
        dup2(log.write, log_child_fd);
        // Closes descriptor 5 and everything above it, including any the test opened without
        // O_CLOEXEC.
        close_range(log_child_fd + 1, ~0U, 0);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals stay ignored across execve, so each one is put back to its default. The
        // calls for SIGKILL and SIGSTOP fail, which does not matter.
        for (int sig = 1; sig < NSIG; sig++)
            sigaction(sig, &dfl, nullptr);
        // The signal mask is also inherited across execve; a signal blocked in the test would stay
        // blocked in the launcher.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(args[0], args.data(), envp.data());
        // With no report written, finish passes this 127 on as the status.
        _exit(127);
    }
    // The parent must drop the child's ends: with its own copy of a write end open, it would never
    // see end of file on that pipe.
    for (int fd : {in.read, out.write, err.write, log.write, rep.write})
        close(fd);
    stdin_fd = in.write;
    out_fd = out.read;
    err_fd = err.read;
    log_fd = log.read;
    report_fd = rep.read;
    if (launcher < 0) {
        for (int *fd : {&stdin_fd, &out_fd, &err_fd, &log_fd, &report_fd})
            close_fd(*fd);
        return false;
    }
    // A blocking write to a full pipe would stop the thread from draining output, while the
    // command might be waiting for exactly that.
    fcntl(stdin_fd, F_SETFL, O_NONBLOCK);
    return true;
}

void sandbox::state::note_report(const char *data, size_t len)
{
    report.append(data, len);
    size_t at = report.find("started ");
    // The pid is read only once its line is complete, as a read may end in the middle of the
    // number. "started 1234\n" gives 1234, the 8 being the length of "started ".
    if (at != std::string::npos && report.find('\n', at) != std::string::npos) {
        std::lock_guard<std::mutex> guard(lock);
        if (command_pid == 0) {
            command_pid = atoi(report.c_str() + at + 8);
            changed.notify_all();
        }
    }
}

// The launcher's report says how the command ended; without one (the
// launcher itself failed) its own exit status stands.
void sandbox::state::finish(int launcher_status)
{
    int status = WIFSIGNALED(launcher_status) ? 128 + WTERMSIG(launcher_status)
                                              : WEXITSTATUS(launcher_status);
    // Finds the start of the last line by searching from before the final newline. For "started
    // 1234\nexit 3\n" (20 characters) the search starts at 18 and stops at 12, leaving "exit 3\n".
    // A report with a single line is taken whole.
    size_t last = report.rfind('\n', report.size() >= 2 ? report.size() - 2 : 0);
    std::string outcome = report.substr(last == std::string::npos ? 0 : last + 1);
    int n = 0;
    std::lock_guard<std::mutex> guard(lock);
    if (outcome == "timeout\n") {
        result.timed_out = true;
        status = 124;
    } else if (sscanf(outcome.c_str(), "exit %d", &n) == 1) {
        status = n;
    } else if (sscanf(outcome.c_str(), "signal %d", &n) == 1) {
        // Same convention as a shell: "signal 9" gives 137.
        status = 128 + n;
    }
    result.status = status;
    // Releases callers of host_pid when the command was never reported as started.
    if (command_pid == 0)
        command_pid = -1;
    done = true;
    changed.notify_all();
}

void sandbox::state::collect()
{
    // A command that exits without reading its input must not take the test
    // down with SIGPIPE; a signal left pending here ends with this thread.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    size_t fed = 0;
    // With no input to give, the command sees end of file at once.
    if (options.stdin_data.empty())
        close_fd(stdin_fd);
    long long guard_at = now_ms() + (long long)(options.timeout_seconds + guard_extra_seconds) * 1000;
    bool terminated = false;
    long long left_open_until = -1;  // set when the launcher has gone
    // Runs parallel to sources, index by index; the null entry sends the report to note_report
    // instead of a result string.
    std::string *sinks[] = {&result.out, &result.err, &result.syslog, nullptr};
    int *sources[] = {&out_fd, &err_fd, &log_fd, &report_fd};
    for (;;) {
        pollfd fds[5];
        int n = 0;
        for (int *fd : sources)
            if (*fd >= 0)
                fds[n++] = {*fd, POLLIN, 0};
        // Standard input is not counted, so input the command never reads cannot keep the loop
        // alive.
        if (n == 0)
            break;
        if (stdin_fd >= 0)
            fds[n++] = {stdin_fd, POLLOUT, 0};
        // The one-second limit makes the deadlines below get checked even when nothing is written.
        if (poll(fds, n, 1000) < 0 && errno != EINTR)
            break;
        if (stdin_fd >= 0) {
            ssize_t w = write(stdin_fd, options.stdin_data.data() + fed,
                              options.stdin_data.size() - fed);
            if (w > 0)
                fed += (size_t)w;
            // Closes the pipe when all is written, so the command sees the end of its input, or
            // when the command has closed its side. A full pipe gives EAGAIN and is tried again on
            // the next round.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == options.stdin_data.size())
                close_fd(stdin_fd);
        }
        for (int i = 0; i < 4; i++) {
            if (*sources[i] < 0)
                continue;
            char buf[65536];
            // Every open source is read without looking at revents; the descriptors are
            // non-blocking, so one with nothing to read just gives EAGAIN.
            ssize_t r = read(*sources[i], buf, sizeof buf);
            if (r > 0 && sinks[i]) {
                std::lock_guard<std::mutex> guard(lock);
                sinks[i]->append(buf, (size_t)r);
                changed.notify_all();
            } else if (r > 0) {
                note_report(buf, (size_t)r);
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                close_fd(*sources[i]);
            }
        }
        // End of file on the report is taken as the launcher's end, and the grace period for the
        // remaining output starts here.
        if (report_fd < 0 && left_open_until < 0)
            left_open_until = now_ms() + output_grace_ms;
        if (left_open_until >= 0 && now_ms() > left_open_until) {
            // Only a process that escaped the sandbox can still hold them.
            std::lock_guard<std::mutex> guard(lock);
            result.err += "zv-sandbox: output still open after the sandbox ended\n";
            break;
        }
        if (report_fd >= 0 && now_ms() > guard_at) {
            // The first round asks with SIGTERM; if the report is still open five seconds later,
            // SIGKILL follows. With a 10-second time-out the first signal comes after 30 seconds.
            kill(launcher, terminated ? SIGKILL : SIGTERM);
            terminated = true;
            guard_at = now_ms() + 5000;
        }
    }
    for (int *fd : sources)
        close_fd(*fd);
    close_fd(stdin_fd);
    {
        std::lock_guard<std::mutex> guard(lock);
        reaping = true;  // from now on its pid may be reused
    }
    int launcher_status = 0;
    while (waitpid(launcher, &launcher_status, 0) < 0 && errno == EINTR) {
    }
    // The files go only after the launcher has been reaped, so nothing is removed while it may
    // still need them. finish comes last, so done means the status is set.
    remove_tree(file_dir);
    finish(launcher_status);
}

sandbox::sandbox(const sandbox_options &options, const std::vector<std::string> &argv)
    : state_(std::make_unique<state>())
{
    state &s = *state_;
    s.options = options;
    if (!s.prepare(argv) || !s.spawn()) {
        remove_tree(s.file_dir);
        // A failed start looks like a finished run: status 125, the reason in err and no thread,
        // so wait returns at once.
        s.result.status = 125;
        s.result.err = std::string("zv-sandbox could not be started: ") + strerror(errno) + "\n";
        s.command_pid = -1;
        s.done = true;
        return;
    }
    // Reads must not block one another: a full pipe would stall the command.
    for (int fd : {s.out_fd, s.err_fd, s.log_fd, s.report_fd})
        fcntl(fd, F_SETFL, O_NONBLOCK);
    // The thread keeps a reference to the state, so the destructor has to join it before the state
    // is freed.
    s.io = std::thread([&s] { s.collect(); });
}

sandbox::~sandbox()
{
    if (!finished())
        stop();
    wait();
}

// Blocks until the launcher has reported the command or the run is over; -1 means there was no
// command to report.
int sandbox::host_pid()
{
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->changed.wait(guard, [this] { return state_->command_pid != 0; });
    return state_->command_pid;
}

// Reaches the command's own view of the file system through /proc, so it works only while that
// process exists. For pid 1234, "/etc/x" becomes "/proc/1234/root/etc/x". May block, as host_pid
// does.
std::string sandbox::inside(const std::string &path)
{
    return "/proc/" + std::to_string(host_pid()) + "/root" + path;
}

bool sandbox::finished()
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->done;
}

bool sandbox::wait_for_output(const std::string &text, int timeout_ms)
{
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this, &text] {
        return state_->done || state_->result.out.find(text) != std::string::npos;
    });
    // Searched again after the wait, since a run that ended or timed out may still have printed
    // the text. The whole output so far is searched, so text split over several reads is found.
    return state_->result.out.find(text) != std::string::npos;
}

void sandbox::stop()
{
    std::lock_guard<std::mutex> guard(state_->lock);
    // Holding the lock keeps the thread from starting to reap between the test and the kill, so
    // the pid still belongs to the launcher. A pid of -1 must not get through, as kill would then
    // signal every process it may.
    if (!state_->reaping && state_->launcher > 0)
        kill(state_->launcher, SIGTERM);
}

// May be called repeatedly, as only the first call joins. After the join no lock is needed; the
// reference lasts as long as the sandbox object.
const sandbox_result &sandbox::wait()
{
    if (state_->io.joinable())
        state_->io.join();
    return state_->result;
}

sandbox_result run_in_sandbox(const sandbox_options &options, const std::vector<std::string> &argv)
{
    sandbox box(options, argv);
    // The result is copied out before the box is destroyed.
    return box.wait();
}

sandbox_result run_script_in_sandbox(const sandbox_options &options, const std::string &script)
{
    return run_in_sandbox(options, {"/bin/sh", "-c", script});
}

std::ostream &operator<<(std::ostream &os, const sandbox_result &r)
{
    os << "status " << r.status << (r.timed_out ? " (timed out)" : "") << "\n--- stdout:\n"
       << r.out << "--- stderr:\n"
       << r.err;
    if (!r.syslog.empty())
        os << "--- syslog:\n" << r.syslog;
    return os;
}

std::string build_dir()
{
    return ZV_BUILD_DIR;
}

std::string zarvex_path()
{
    return build_dir() + "/zarvex/zarvex";
}

std::string velmar_path()
{
    return build_dir() + "/velmar/velmar";
}

std::string tarnell_path()
{
    return build_dir() + "/tarnell/tarnell";
}

std::string sandbox_launcher_path()
{
    return ZV_SANDBOX_PATH;
}
