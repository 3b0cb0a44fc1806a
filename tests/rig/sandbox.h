// Test-only sandbox: runs a command in fresh namespaces so that tests never
// touch the host. Always a private mount namespace (made private first), a
// tmpfs over /var, a copy of /etc bound over /etc, a minimal /dev; optionally
// pid, net and ipc namespaces and a fresh tmpfs root. CAP_SYS_BOOT,
// CAP_SYS_TIME and CAP_SYS_MODULE are dropped unless asked for. On time-out
// the whole namespace is killed. The work is done by the launcher zv-sandbox
// (sandbox_launcher_path()); see README.md here.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct sandbox_options {
    bool pid = false;        // own pid namespace: the command is pid 1 (with a fresh /proc)
    bool net = false;        // own network namespace (loopback brought up, fresh /sys)
    bool ipc = false;        // own System V IPC namespace
    bool fresh_root = false; // chroot into an empty tmpfs root: host /bin, /lib*, /usr read-only,
                             // /dev minimal, /var tmpfs, /etc copy, /proc a plain directory,
                             // /tmp, and the build directory read-only at its own path
    bool dev_log = false;    // a datagram listener on /dev/log; what it receives is returned in syslog
    // Files to create inside before the command runs: absolute path -> content.
    // Parent directories are made; content beginning with "#!" gets mode 0755, other 0644.
    // Without fresh_root the path must lie in /etc, /var, /dev or a bound directory.
    std::vector<std::pair<std::string, std::string>> files;
    // Host paths bound inside: {host path, path inside}.
    std::vector<std::pair<std::string, std::string>> binds;
    std::vector<std::pair<std::string, std::string>> ro_binds;  // the same, read-only
    // Device nodes inside: {path inside, "c:MAJ:MIN" or "b:MAJ:MIN"}.
    std::vector<std::pair<std::string, std::string>> nodes;
    // Capabilities to keep ("sys_boot" (needs pid), "sys_time", "sys_module").
    std::vector<std::string> keep_caps;
    std::vector<std::string> env;  // extra NAME=VALUE entries
    std::string stdin_data;        // fed to the command's standard input (then end of file)
    std::string cwd;               // working directory inside (default "/")
    int timeout_seconds = 30;
};

struct sandbox_result {
    int status = -1;      // exit status, or 128 + signal number when killed by a signal;
                          // 124 on time-out, 125 when the sandbox could not be set up
    bool timed_out = false;
    std::string out;      // standard output
    std::string err;      // standard error
    std::string syslog;   // datagrams received on /dev/log (dev_log), one per line
};

// Runs argv (searched in PATH inside) and waits for it.
sandbox_result run_in_sandbox(const sandbox_options &options, const std::vector<std::string> &argv);

// Shorthand: run a /bin/sh script in a sandbox.
sandbox_result run_script_in_sandbox(const sandbox_options &options, const std::string &script);

// A sandbox running in the background, for tests that talk to the command
// while it runs (from outside: nsenter --target host_pid() --net ..., or
// files under a bound directory). Output is collected all along. Create it in
// the thread that outlives it: the sandbox stops if that thread ends.
class sandbox {
public:
    sandbox(const sandbox_options &options, const std::vector<std::string> &argv);
    ~sandbox();  // stops the sandbox if it still runs
    sandbox(const sandbox &) = delete;
    sandbox &operator=(const sandbox &) = delete;

    // Host pid of the command (pid 1 of its pid namespace); -1 if it never started.
    int host_pid();
    // The host's path to a path inside the sandbox, while the command lives
    // (through /proc/PID/root): to place device links, open its ptmx, read its /var.
    std::string inside(const std::string &path);
    bool finished();
    // Waits until the command's standard output contains text (or it ended, or
    // timeout_ms passed); true when it does.
    bool wait_for_output(const std::string &text, int timeout_ms = 10000);
    // Kills everything in the sandbox; the result then shows status 137.
    void stop();
    // Waits for the end (at most the time-out) and returns the result; may be called again.
    const sandbox_result &wait();

    struct state;

private:
    std::unique_ptr<state> state_;
};

// "status N (timed out)", then stdout, stderr and syslog: for failure messages.
std::ostream &operator<<(std::ostream &os, const sandbox_result &result);

// Paths of the built programs and of the launcher, for tests.
std::string zarvex_path();
std::string velmar_path();
std::string tarnell_path();
std::string build_dir();
std::string sandbox_launcher_path();
