/*
 * Gives the system tests a closed place to run in and the means to start, watch and end the modem
 * server there. A test first passes through tarnell_sandboxed, which runs the same test again
 * inside a sandbox, and only that inner run goes on to the test body. There tarnell_run launches
 * the server, learns the daemon's pid from its pid file and reads process figures through a
 * separate procfs, while output is collected in files under /tmp. Waits for files, signals and
 * process ends share wait_until, which polls a condition up to a time limit.
 */
#include "world.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "sandbox.h"
#include "stick_sim.h"

const char blank_sim_info[] = "CardKind=\nSimPinPukStatus=\nPinPukTimes=\nBoardNum=\n";
const char zero_datastatics[] =
    "CurrentUpstreamRate=0Bps\nCurrentDownstreamRate=0Bps\nUpLoadData=0B\nDownLoadData=0B\n";

static const char procfs_dir[] = "/.procfs";

// Decides by an environment variable which side it is on. The outer run starts its own binary
// again with a filter for just this test, checks the result and returns false, so the caller skips
// the body.
bool tarnell_sandboxed(int timeout_seconds)
{
    if (getenv("TARNELL_SANDBOXED")) {
        // The server's /proc is the driver's plain directory; the test looks
        // at processes through a procfs of its own.
        mkdir(procfs_dir, 0555);
        mount("proc", procfs_dir, "proc", 0, nullptr);
        return true;
    }
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        ADD_FAILURE() << "cannot find the test binary";
        return false;
    }
    // readlink does not write a closing zero; the size given above leaves one byte for it.
    exe[n] = '\0';
    sandbox_options o;
    o.pid = true;
    o.ipc = true;
    o.fresh_root = true;
    o.timeout_seconds = timeout_seconds;
    // Marks the inner run. Without it the inner process would take the outer path again and nest
    // one sandbox in another.
    o.env = {"TARNELL_SANDBOXED=1"};
    // Bound under the same path, so that names built from TARNELL_TEST_DIR, such as
    // perl_client_path(), hold inside as well.
    o.ro_binds = {{TARNELL_TEST_DIR, TARNELL_TEST_DIR}};
    sandbox_result r = run_in_sandbox(o, {exe, "--gtest_filter=" + name, "--gtest_color=no"});
    EXPECT_EQ(r.status, 0) << r;
    // A filter that matches no test also exits with 0, so the summary must name one passed test.
    // Colour is switched off above because escape codes would split this text.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r;
    return false;
}

// An unreadable file gives "(missing)", which keeps it apart from an empty one and lets callers
// poll for a file that does not exist yet.
std::string read_file(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "(missing)";
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, (size_t)n);
    close(fd);
    return text;
}

void write_file(const std::string &path, const std::string &text, mode_t mode)
{
    // Creates the parent directories one by one: /var/at/x makes /var, then /var/at. Existing ones
    // make mkdir fail harmlessly, and a real problem shows up in the open below.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    // The mode given to open is reduced by the umask and has no effect on an existing file, so it
    // is set again here.
    fchmod(fd, mode);
    close(fd);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link counts even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
}

// Tests the condition before looking at the clock, so it runs at least once even with a time limit
// of 0. The limit cannot interrupt a condition that itself takes long.
bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool wait_file(const std::string &path, const std::string &content, int timeout_ms)
{
    return wait_until([&] { return read_file(path) == content; }, timeout_ms);
}

// Captures standard output only; callers add 2>&1 when they want the rest. A command ended by a
// signal gives 128 + signal, and status stays untouched if popen fails.
std::string shell_output(const std::string &command, int *status)
{
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    int st = pclose(f);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

std::string atclient_path()
{
    return build_dir() + "/tarnell/atclient/atclient";
}

std::string sigrecorder_path()
{
    return build_dir() + "/tests/tarnell/tarnell_sigrecorder";
}

std::string perl_client_path()
{
    return std::string(TARNELL_TEST_DIR) + "/perl_client.pl";
}

void recorder::start(const std::string &name, const std::vector<std::string> &pid_files)
{
    log = "/tmp/" + name + ".signals";
    std::vector<std::string> args{sigrecorder_path(), log};
    args.insert(args.end(), pid_files.begin(), pid_files.end());
    // argv points into the strings of args, so it is built only after args is complete; growing
    // args later could move them.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        // _exit leaves without running the exit handlers or flushing the stdio buffers copied from
        // the test process.
        _exit(127);
    }
    // The log file is the sign that the recorder has come up.
    ASSERT_TRUE(wait_until([&] { return file_exists(log); }, 5000)) << name << " did not start";
}

std::vector<std::string> recorder::lines() const
{
    std::vector<std::string> out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool recorder::wait_signal(int sig, int timeout_ms) const
{
    // The blank belongs to the prefix: without it signal 1 would also match a line for signal 10
    // or 12.
    std::string prefix = std::to_string(sig) + " ";
    return wait_until(
        [&] {
            for (const std::string &line : lines())
                if (line.compare(0, prefix.size(), prefix) == 0)
                    return true;
            return false;
        },
        timeout_ms);
}

// A missing file reads as "(missing)", which atoi turns into 0, so start() simply goes on polling.
static pid_t read_pid(const std::string &path)
{
    return (pid_t)atoi(read_file(path).c_str());
}

// Expects the launched process to end with 0 and leave a daemon behind, whose pid then comes from
// the pid file. Any other end of the launcher is a failed start.
bool tarnell_run::start(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    std::vector<std::string> all{tarnell_path()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy;
    for (char **e = environ; *e; e++)
        env_copy.push_back(*e);
    env_copy.insert(env_copy.end(), env.begin(), env.end());
    for (std::string &e : env_copy)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t first = fork();
    if (first == 0) {
        // Appending keeps the output of earlier starts in the same sandbox, so out() and err()
        // return all of it.
        int out = open("/tmp/tarnell.out", O_WRONLY | O_CREAT | O_APPEND, 0644);
        int err = open("/tmp/tarnell.err", O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int st;
    if (waitpid(first, &st, 0) != first || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return false;
    return wait_until(
        [&] {
            pid_t p = read_pid("/var/at/tarnell.pid");
            // The launcher's own pid is not accepted, as that process has already ended.
            if (p > 0 && p != first)
                daemon = p;
            return daemon > 0;
        },
        5000);
}

int tarnell_run::wait_exit(int timeout_ms)
{
    if (daemon <= 0)
        return -1;
    bool done = wait_until(
        [&] {
            int st;
            // waitpid works only on children. The daemon becomes one when its launcher ends,
            // provided the test process is the one that adopts orphans, such as the first process
            // of the pid namespace.
            if (waitpid(daemon, &st, WNOHANG) != daemon)
                return false;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        },
        timeout_ms);
    if (!done)
        return -1;
    // The pid may be reused once reaped, so it is forgotten; a later stop() then sends no signal
    // and returns -1.
    daemon = -1;
    return status;
}

int tarnell_run::stop(int timeout_ms)
{
    if (daemon > 0)
        kill(daemon, SIGTERM);
    return wait_exit(timeout_ms);
}

std::string tarnell_run::out() const
{
    return read_file("/tmp/tarnell.out");
}

std::string tarnell_run::err() const
{
    return read_file("/tmp/tarnell.err");
}

bool tarnell_run::alive() const
{
    // Signal 0 also succeeds for a zombie, so the state behind the command name is checked for Z.
    return daemon > 0 && kill(daemon, 0) == 0 && read_file(std::string(procfs_dir) + "/" + std::to_string(daemon) + "/stat").find(") Z") == std::string::npos;
}

long tarnell_run::cpu_ticks() const
{
    std::string stat = read_file(std::string(procfs_dir) + "/" + std::to_string(daemon) + "/stat");
    // The command name may itself hold blanks and brackets, so counting starts behind the last
    // bracket. The text from there begins with field 3, and fields 14 and 15 are the user and
    // system time.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime + stime;
}

long tarnell_run::rss_kib() const
{
    std::string status = read_file(std::string(procfs_dir) + "/" + std::to_string(daemon) + "/status");
    size_t pos = status.find("VmRSS:");
    return pos == std::string::npos ? -1 : atol(status.c_str() + pos + 6);
}

// The added line feeds tie the name to the start of a line, the first included: "rps" does not
// match "x_rps=5". Without a closing line feed the rest of the text is the value.
std::string client_answer::field(const std::string &name) const
{
    std::string key = "\n" + name + "=";
    std::string all = "\n" + text;
    size_t pos = all.find(key);
    if (pos == std::string::npos)
        return "(none)";
    pos += key.size();
    return all.substr(pos, all.find('\n', pos) - pos);
}

client_answer run_atclient(const std::vector<std::string> &args)
{
    std::string command = atclient_path();
    for (const std::string &a : args) {
        std::string quoted = "'";
        // Each argument goes in single quotes, which the shell takes literally. A quote inside
        // closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
        for (char c : a)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " " + quoted + "'";
    }
    client_answer answer;
    answer.text = shell_output(command + " 2>&1", &answer.status);
    return answer;
}

bool wait_idle_after_bring_up(stick_sim &stick)
{
    if (!wait_file("/var/at/tarnell_status", "1\n", bring_up_ms))
        return false;
    int query = stick.wait_command("AT^SYSINFO", 20000);
    // The search for ATE0 is given the position of the status query, so that one sent earlier
    // during bring-up does not count.
    if (query < 0 || stick.wait_command("ATE0", 20000, (size_t)query) < 0)
        return false;
    // The handshake drains the port before the server goes idle.
    usleep(4500 * 1000);
    return true;
}
