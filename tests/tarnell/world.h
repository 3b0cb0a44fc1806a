// The world of the modem server's system tests: each test runs inside its
// own sandbox (pid, IPC and mount namespaces, a fresh root where /proc is a
// plain directory for the driver's files), with the stick simulator and the
// real tarnell binary.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Inside the sandbox: true. Outside: runs the current test in a sandbox,
// reports its outcome and returns false.
bool tarnell_sandboxed(int timeout_seconds);
#define TARNELL_SANDBOXED(seconds)         \
    do {                                   \
        if (!tarnell_sandboxed(seconds))   \
            return;                        \
    } while (0)

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644);
bool file_exists(const std::string &path);
bool wait_until(const std::function<bool()> &condition, int timeout_ms);
bool wait_file(const std::string &path, const std::string &content, int timeout_ms);
// Runs a shell command line, returns its standard output (and status).
std::string shell_output(const std::string &command, int *status = nullptr);

// Paths of the test helpers.
std::string atclient_path();
std::string sigrecorder_path();
std::string perl_client_path();

// The blank and zero forms of the status files.
extern const char blank_sim_info[];
extern const char zero_datastatics[];

// A process that records the signals it gets (stand-in for pppd or the SMS
// daemon): writes its pid into the given pid files.
struct recorder {
    pid_t pid = -1;
    std::string log;
    void start(const std::string &name, const std::vector<std::string> &pid_files);
    // Lines "SIGNAL from PID".
    std::vector<std::string> lines() const;
    bool wait_signal(int sig, int timeout_ms) const;
};

struct tarnell_run {
    pid_t daemon = -1;
    int status = -1;

    // Starts the server; true once the daemon has written its pid file.
    bool start(const std::vector<std::string> &args = {}, const std::vector<std::string> &env = {});
    // Waits for the daemon to end; its status (exit code or 128 + signal), -1 on time-out.
    int wait_exit(int timeout_ms);
    int stop(int timeout_ms = 10000);
    std::string out() const;
    std::string err() const;
    bool alive() const;
    // CPU time (user + system, clock ticks) and resident set (KiB) of the daemon.
    long cpu_ticks() const;
    long rss_kib() const;
};

// A client request through our own client; fields of its answer.
struct client_answer {
    int status = -1;  // atclient's exit status: 0 answered, 2 no answer
    std::string text; // its output
    std::string field(const std::string &name) const;
};
client_answer run_atclient(const std::vector<std::string> &args);

// The full bring-up of a stick is about half a minute.
constexpr int bring_up_ms = 60000;

class stick_sim;
// Waits until the stick is up and its first status query has ended (the
// server then sits idle); false when that does not happen in time.
bool wait_idle_after_bring_up(stick_sim &stick);
