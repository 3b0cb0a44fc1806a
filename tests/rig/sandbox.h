// Test-only sandbox: runs a command in fresh namespaces so that tests never
// touch the host. Always a private mount namespace (made private first), a
// tmpfs over /var, a copy of /etc bound over /etc, a minimal /dev; optionally
// pid, net and ipc namespaces and a fresh tmpfs root. CAP_SYS_BOOT,
// CAP_SYS_TIME and CAP_SYS_MODULE are dropped unless asked for. On time-out
// the whole namespace is killed.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct sandbox_options {
    bool pid = false;        // own pid namespace: the command is pid 1 (with a fresh /proc)
    bool net = false;        // own network namespace (loopback brought up)
    bool ipc = false;        // own System V IPC namespace
    bool fresh_root = false; // chroot into an empty tmpfs root (bin, dev, proc dirs, /var, /etc copy)
    bool dev_log = false;    // a datagram listener on /dev/log; what it receives is returned in syslog
    // Files to create inside before the command runs: absolute path -> content.
    std::vector<std::pair<std::string, std::string>> files;
    // Host paths bound inside: {host path, path inside}.
    std::vector<std::pair<std::string, std::string>> binds;
    // Capabilities to keep ("sys_boot", "sys_time", "sys_module").
    std::vector<std::string> keep_caps;
    std::vector<std::string> env;  // extra NAME=VALUE entries
    std::string stdin_data;        // fed to the command's standard input
    std::string cwd;               // working directory inside (default "/")
    int timeout_seconds = 30;
};

struct sandbox_result {
    int status = -1;      // exit status, or 128 + signal number when killed by a signal
    bool timed_out = false;
    std::string out;      // standard output
    std::string err;      // standard error
    std::string syslog;   // datagrams received on /dev/log (dev_log), one per line
};

sandbox_result run_in_sandbox(const sandbox_options &options, const std::vector<std::string> &argv);

// Shorthand: run a /bin/sh script in a sandbox.
sandbox_result run_script_in_sandbox(const sandbox_options &options, const std::string &script);

// Paths of the built programs, for tests.
std::string zarvex_path();
std::string velmar_path();
std::string tarnell_path();
