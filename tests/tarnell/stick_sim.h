// A simulated USB 3G stick on pseudo-terminals, and the part of the kernel's
// USB modem driver the server talks to (/proc/UsbModem, SIGUSR2 for an
// unknown stick, /proc/proc_user_umts). Runs inside the test sandbox: the
// ports appear as /dev/ttyUSB0..3.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class port_kind {
    answering, // answers AT commands from the reply table
    hung_up,   // node present, master closed: reads end of file, writes fail
    absent,    // no node
};

struct stick_config {
    std::string vendor = "Tolvan"; // the maker's own sticks say "Tolvan"
    bool td_scdma = false;  // "TD-SCDMA" in /proc/UsbModem
    bool known = true;      // the driver lists the port roles
    int pcui = 3;           // command port index
    std::vector<port_kind> ports{port_kind::answering, port_kind::answering, port_kind::answering,
                                 port_kind::answering};
};

// How one command is answered.
struct sim_reply {
    std::string bytes;           // written as they are
    bool silent = false;         // no answer at all
    int latency_ms = -1;         // -1: the stick's default latency
    std::vector<size_t> splits;  // write in pieces cut at these offsets...
    int gap_ms = 0;              // ...with this pause between them
};

// Verbose AT framing: each line as "\r\n<line>\r\n", then the final result.
std::string at_answer(const std::vector<std::string> &lines, const std::string &final_result = "OK");

struct sim_command {
    int port;
    std::string text;   // without the final CR
    int64_t at_us;      // monotonic time of arrival
};

class stick_sim {
public:
    stick_sim();
    ~stick_sim();

    // Driver side.
    void plug(const stick_config &config);
    // Unplug: with proc_first the driver file says so before the ports go.
    void unplug(bool proc_first = true);
    bool plugged();

    // Reply table: the longest prefix of a command that has a row decides.
    void reply(const std::string &prefix, const sim_reply &r);
    void reply(const std::string &prefix, const std::string &bytes);
    void silent(const std::string &prefix);
    void latency(int ms);
    // Writes bytes on the command port now, or right after the answer to the
    // next command with the given prefix.
    void inject(const std::string &bytes);
    void inject_after(const std::string &prefix, const std::string &bytes);

    std::vector<sim_command> commands();
    std::vector<std::string> command_texts(int port = -1);
    size_t count(const std::string &prefix);
    // Waits for a command with the prefix at log index >= from; its index, or -1.
    int wait_command(const std::string &prefix, int timeout_ms, size_t from = 0);
    size_t log_size();

private:
    struct port {
        int master = -1;
        int slave = -1;
        bool echo = true;
        bool text_mode = false;
        std::string in;
    };
    struct pending_write {
        int64_t at_us;
        int port;
        std::string bytes;
    };

    void run();
    void handle_input(int index);
    void handle_command(int index, const std::string &text);
    void schedule(int index, int64_t at_us, const std::string &bytes);
    void flush_due_writes(int64_t now);
    void watch_port_map();
    void write_usb_modem(const std::string &text);
    void close_ports();
    void wake();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, sim_reply> table_;
    std::vector<std::pair<std::string, std::string>> inject_after_;
    std::vector<sim_command> log_;
    std::vector<port> ports_;
    std::vector<pending_write> writes_;
    stick_config config_;
    bool plugged_ = false;
    bool waiting_for_map_ = false;
    int latency_ms_ = 0;
    bool stop_ = false;
    int wake_pipe_[2] = {-1, -1};
    std::thread thread_;
};
