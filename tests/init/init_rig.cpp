/*
 * Runs an init as process 1 of a sandbox and lets a test watch it through files in a temporary
 * host directory. The constructor makes that directory and fills in the options, which a test may
 * still change until start() builds the sandbox from them. After that the table's commands and
 * init's log write into the shared directory, and the wait helpers poll its files by way of
 * wait_until(). Signals come from the host, so they need host pids. The destructor drops the
 * sandbox before it deletes the directory.
 */
#include "init_rig.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        // The clock is read after cond has failed, so even a timeout of 0 tries cond once.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    // A last line without its newline counts too: "a\nb" gives two lines, an empty text none.
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search goes on behind each match, so "aa" is found once in "aaa". what must not be
    // empty, or the position would not advance.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

bool in_order(const std::string &text, const std::vector<std::string> &texts)
{
    size_t at = 0;
    for (const std::string &t : texts) {
        at = text.find(t, at);
        if (at == std::string::npos)
            return false;
        // The next text has to begin after the end of this one; the same text listed twice needs
        // two occurrences.
        at += t.size();
    }
    return true;
}

init_rig::init_rig(const std::string &inittab)
{
    char dir[] = "/tmp/zv-init-XXXXXX";
    if (mkdtemp(dir))
        dir_ = dir;
    for (const char *name : {"init", "linuxrc"})
        symlink(zarvex_path().c_str(), (dir_ + "/" + name).c_str());
    // The file must exist before it can be bound as /dev/tty5.
    std::ofstream(dir_ + "/tty5").flush();
    options.pid = true;
    options.keep_caps = {"sys_boot"};  // the reboot call ends the sandbox's pid namespace only
    options.binds = {{dir_, "/var/rig"}, {dir_ + "/tty5", "/dev/tty5"}};
    options.files = {{"/etc/inittab", inittab}};
    options.timeout_seconds = 30;
}

init_rig::~init_rig()
{
    box_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    // dir_ is empty when mkdtemp failed, and then there is nothing to remove.
    if (!dir_.empty() && system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

std::string init_rig::program(const std::string &name) const
{
    return dir_ + "/" + name;
}

void init_rig::start(const std::vector<std::string> &argv)
{
    // Shutting down signals every process of the pid namespace: init must
    // never run without one.
    if (!options.pid)
        abort();
    box_ = std::make_unique<sandbox>(options, argv.empty() ? std::vector<std::string>{program()} : argv);
}

void init_rig::signal(int sig)
{
    // To kill(), 0 and -1 mean whole groups of processes, and 1 is the host's own init.
    int p = pid();
    if (p > 1)
        kill(p, sig);
}

std::string init_rig::file(const std::string &name) const
{
    return read_file(dir_ + "/" + name);
}

bool init_rig::wait_for_lines(const std::string &name, size_t count, int timeout_ms)
{
    return wait_until([&] { return lines(name) >= count; }, timeout_ms);
}

bool init_rig::wait_for_log(const std::string &text, int timeout_ms)
{
    return wait_until([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

int init_rig::host_pid_of(int inside_pid)
{
    std::string root = std::to_string(pid());
    char ns[64] = "", other[64] = "";
    if (readlink(("/proc/" + root + "/ns/pid").c_str(), ns, sizeof(ns) - 1) < 0)
        return -1;
    DIR *d = opendir("/proc");
    int found = -1;
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string p = std::string("/proc/") + e->d_name;
        // readlink adds no terminating NUL, so the buffer is cleared before each use.
        memset(other, 0, sizeof(other));
        if (readlink((p + "/ns/pid").c_str(), other, sizeof(other) - 1) < 0 || strcmp(ns, other) != 0)
            continue;
        // "NSpid:" lists the pid in each namespace, the innermost last.
        for (const std::string &line : lines_of(read_file(p + "/status"))) {
            if (line.rfind("NSpid:", 0) != 0)
                continue;
            // With "NSpid: 4711 12" the last number, 12, is compared with inside_pid, and the
            // directory's name, 4711, is the result.
            size_t last = line.find_last_of(" \t");
            if (atoi(line.c_str() + last + 1) == inside_pid)
                found = atoi(e->d_name);
        }
    }
    if (d)
        closedir(d);
    return found;
}
