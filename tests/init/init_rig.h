// A running init as process 1 of a sandbox, and the helpers its tests share
// with those of the power and platform applets.
#pragma once

#include "sandbox.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Polls cond every 20 ms until it holds or timeout_ms passed.
bool wait_until(const std::function<bool()> &cond, int timeout_ms = 10000);
std::string read_file(const std::string &path);  // empty when missing
std::vector<std::string> lines_of(const std::string &text);
size_t count_of(const std::string &text, const std::string &what);
// True when the texts appear in text in this order.
bool in_order(const std::string &text, const std::vector<std::string> &texts);

// Host directory shared with the sandbox: inside at /var/rig, it holds the
// links init and linuxrc to the program and the file bound as the log
// console /dev/tty5. Removed with the rig.
class init_rig {
public:
    explicit init_rig(const std::string &inittab);
    ~init_rig();

    sandbox_options options;  // change before start()
    // Path (inside and out) of a link to the program under the given name.
    std::string program(const std::string &name = "init") const;
    // Starts argv (default: init) as process 1.
    void start(const std::vector<std::string> &argv = {});
    sandbox &box() { return *box_; }
    int pid() { return box_->host_pid(); }
    void signal(int sig);

    std::string file(const std::string &name) const;  // content of /var/rig/name
    size_t lines(const std::string &name) const { return lines_of(file(name)).size(); }
    bool wait_for_lines(const std::string &name, size_t count, int timeout_ms = 10000);
    std::string log() const { return file("tty5"); }
    bool wait_for_log(const std::string &text, int timeout_ms = 10000);
    // Host pid of the sandbox's process with this pid inside, or -1.
    int host_pid_of(int inside_pid);

private:
    std::string dir_;
    std::unique_ptr<sandbox> box_;
};
