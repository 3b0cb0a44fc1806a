/*
 * Plays the stick with one worker thread. It polls the pseudo-terminal masters, cuts the input
 * into commands at each CR, logs them, picks an answer from the reply table and queues its bytes
 * with a due time, then writes out what has fallen due. Test threads change the ports, table and
 * queue under the same mutex and read the log through copies or by waiting on a condition
 * variable. A byte in the wake pipe ends the poll early, so that a new port or queued write is
 * noticed at once. Plugging and unplugging also rewrite the simulated driver files.
 */
#include "stick_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

// Monotonic microseconds, so that latencies and logged times don't jump when the wall clock is
// set.
int64_t now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// A file that can't be opened reads as empty, which watch_port_map() takes to mean that no map has
// been written yet.
std::string read_text(const char *path)
{
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, (size_t)n);
    close(fd);
    return text;
}

// The driver's files change in one step, as a reader of /proc would see them.
void write_atomic(const std::string &path, const std::string &text)
{
    // The temporary file sits in the same directory, so rename() swaps it in as a whole: a reader
    // gets the old text or the new, not a part.
    std::string temp = path + ".new";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size())
        perror("stick_sim: write");
    close(fd);
    rename(temp.c_str(), path.c_str());
}

std::string node_path(int index)
{
    return "/dev/ttyUSB" + std::to_string(index);
}

const char *const role_names[] = {"modem:", "voice:", "pcui:"};

} // namespace

// at_answer({"+CSQ: 20,99"}) gives "\r\n+CSQ: 20,99\r\n\r\nOK\r\n". An empty final_result leaves
// the answer without a final line.
std::string at_answer(const std::vector<std::string> &lines, const std::string &final_result)
{
    std::string out;
    for (const std::string &line : lines)
        out += "\r\n" + line + "\r\n";
    if (!final_result.empty())
        out += "\r\n" + final_result + "\r\n";
    return out;
}

stick_sim::stick_sim()
{
    // Non-blocking at both ends: run() reads until the pipe is empty, and wake() must not hang
    // when it is full.
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) < 0)
        abort();
    const std::string ok = at_answer({});
    // Keys are prefixes, so "AT+CPIN=" answers whatever PIN follows. A command without a row gets
    // ERROR.
    table_ = {
        {"ATE0", {ok}},
        {"ATE1", {ok}},
        {"AT+CMEE=1", {ok}},
        {"AT^HS=0,0", {at_answer({"^HS:0,0,0,0,0"})}},
        {"AT^CPIN?", {at_answer({"^CPIN: READY,,10,3,10,3"})}},
        {"AT+CGSN", {at_answer({"353142030000000"})}},
        {"AT+GSN", {at_answer({"+GSN:A1000012345678"})}},
        {"AT+CPIN=", {ok}},
        {"AT^SYSCFG=", {ok}},
        {"AT^PREFMODE=", {ok}},
        {"AT^SYSINFO", {at_answer({"^SYSINFO:2,3,0,5,1,,4"})}},
        {"AT+COPS=3,2,,", {ok}},
        {"AT+COPS?", {at_answer({"+COPS: 0,2,\"26201\",2"})}},
        {"AT+CSQ", {at_answer({"+CSQ: 20,99"})}},
        {"ATA", {ok}},
        {"AT^GETPORTMODE", {at_answer({"^GETPORTMODE: TYPE: WCDMA: Tolvan,MDM:0,NDIS:1,DIAG:2,PCUI:3"})}},
    };
    // Started last, because run() uses the pipe and the table straight away.
    thread_ = std::thread([this] { run(); });
}

stick_sim::~stick_sim()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Without this the join could wait for up to a second, the longest poll timeout. The
    // descriptors are closed only after the join, since the thread polls them.
    wake();
    thread_.join();
    close_ports();
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
}

void stick_sim::wake()
{
    // The value of the byte is ignored. EAGAIN means the pipe is full, so a wake-up is pending
    // anyway.
    char c = 1;
    if (write(wake_pipe_[1], &c, 1) < 0 && errno != EAGAIN)
        perror("stick_sim: wake");
}

void stick_sim::write_usb_modem(const std::string &text)
{
    write_atomic("/proc/UsbModem", text);
}

void stick_sim::plug(const stick_config &config)
{
    std::lock_guard<std::mutex> lock(mutex_);
    close_ports();
    config_ = config;
    // Fresh port state: echo is on again and half-received input is gone. The log and the reply
    // table are kept, so log indexes taken before a replug stay valid.
    ports_.assign(config.ports.size(), port{});
    for (size_t i = 0; i < config.ports.size(); i++) {
        std::string node = node_path((int)i);
        // symlink() fails on an existing name, so a node left from an earlier plug has to go
        // first.
        unlink(node.c_str());
        if (config.ports[i] == port_kind::absent)
            continue;
        port &p = ports_[i];
        // Non-blocking, because the worker writes with mutex_ held and would otherwise stall every
        // caller when the buffer fills up.
        p.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (p.master < 0 || grantpt(p.master) < 0 || unlockpt(p.master) < 0)
            abort();
        const char *slave = ptsname(p.master);
        // The stick keeps its own end open: the port survives the server
        // closing and reopening it, as a USB serial port does.
        p.slave = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios tio;
        tcgetattr(p.slave, &tio);
        // In the default mode the terminal would echo the stick's answers back as input and
        // translate CR and LF.
        cfmakeraw(&tio);
        tcsetattr(p.slave, TCSANOW, &tio);
        if (symlink(slave, node.c_str()) < 0)
            abort();
        // With the master closed the node still exists, but opens onto a dead line. The -1 makes
        // run() leave the port out.
        if (config.ports[i] == port_kind::hung_up) {
            close(p.master);
            p.master = -1;
        }
    }
    std::string text = "Usb-Serial Port Num:" + std::to_string(config.ports.size()) + "\nVendor:" + config.vendor +
                       "\nProduct:E1750" + (config.td_scdma ? " TD-SCDMA" : "") + "\n";
    if (config.known)
        text += "pcui:ttyUSB" + std::to_string(config.pcui) + "\nmodem:ttyUSB0\nvoice:ttyUSB2\n";
    // Written after the nodes are made, so whoever reacts to the port count finds them in place.
    write_usb_modem(text);
    plugged_ = true;
    waiting_for_map_ = !config.known;
    // The old map is emptied before the signal goes out, so that it can't be taken for the
    // server's reply.
    if (!config.known) {
        // The driver cannot tell the ports' roles: it asks the server.
        write_atomic("/proc/proc_user_umts", "");
        int pid = atoi(read_text("/proc/proc_user_tarnell.pid").c_str());
        // A missing or empty pid file gives 0, and kill(0, ...) would signal the whole process
        // group of the test.
        if (pid > 1)
            kill(pid, SIGUSR2);
    }
    wake();
}

// Call with mutex_ held, or once the worker has ended. Queued writes name their port by index, so
// they are dropped here lest an old answer come out of a newly plugged port.
void stick_sim::close_ports()
{
    for (port &p : ports_) {
        if (p.master >= 0)
            close(p.master);
        if (p.slave >= 0)
            close(p.slave);
        p.master = p.slave = -1;
    }
    writes_.clear();
}

void stick_sim::unplug(bool proc_first)
{
    if (proc_first)
        write_usb_modem("Usb-Serial Port Num:0\n");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < ports_.size(); i++)
            unlink(node_path((int)i).c_str());
        close_ports();
        plugged_ = false;
        waiting_for_map_ = false;
    }
    if (!proc_first) {
        // The driver notices a moment after the ports hung up.
        usleep(300 * 1000);
        write_usb_modem("Usb-Serial Port Num:0\n");
    }
    wake();
}

bool stick_sim::plugged()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return plugged_;
}

void stick_sim::reply(const std::string &prefix, const sim_reply &r)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts for commands that arrive from now on; answers already queued go out unchanged.
    table_[prefix] = r;
}

void stick_sim::reply(const std::string &prefix, const std::string &bytes)
{
    reply(prefix, sim_reply{bytes});
}

void stick_sim::silent(const std::string &prefix)
{
    sim_reply r;
    r.silent = true;
    reply(prefix, r);
}

void stick_sim::latency(int ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    latency_ms_ = ms;
}

void stick_sim::inject(const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued behind writes already due, and dropped if no stick has been plugged.
    schedule(config_.pcui, now_us(), bytes);
    wake();
}

void stick_sim::inject_after(const std::string &prefix, const std::string &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Each entry fires once. When several match, one command uses up only the oldest.
    inject_after_.push_back({prefix, bytes});
}

std::vector<sim_command> stick_sim::commands()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::vector<std::string> stick_sim::command_texts(int port)
{
    std::vector<std::string> out;
    // commands() takes the lock itself and returns a copy; holding mutex_ here would deadlock.
    for (const sim_command &c : commands())
        if (port < 0 || c.port == port)
            out.push_back(c.text);
    return out;
}

size_t stick_sim::count(const std::string &prefix)
{
    size_t n = 0;
    for (const sim_command &c : commands())
        n += c.text.compare(0, prefix.size(), prefix) == 0;
    return n;
}

size_t stick_sim::log_size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.size();
}

int stick_sim::wait_command(const std::string &prefix, int timeout_ms, size_t from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // One deadline for the whole wait, so that unrelated commands waking the loop don't prolong
    // it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (size_t i = from; i < log_.size(); i++)
            if (log_[i].text.compare(0, prefix.size(), prefix) == 0)
                return (int)i;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A command may have been logged between the timeout and getting the lock back, so
            // look once more.
            for (size_t i = from; i < log_.size(); i++)
                if (log_[i].text.compare(0, prefix.size(), prefix) == 0)
                    return (int)i;
            return -1;
        }
    }
}

void stick_sim::schedule(int index, int64_t at_us, const std::string &bytes)
{
    // A port that exists but is closed passes this check; flush_due_writes() discards its bytes.
    if (index < 0 || index >= (int)ports_.size() || bytes.empty())
        return;
    // Keep the order of writes that fall due at the same time.
    auto pos = std::upper_bound(writes_.begin(), writes_.end(), at_us,
                                [](int64_t t, const pending_write &w) { return t < w.at_us; });
    writes_.insert(pos, pending_write{at_us, index, bytes});
}

void stick_sim::handle_command(int index, const std::string &text)
{
    int64_t now = now_us();
    // Logged before the answer is queued: wait_command() returning means that the command has
    // arrived, not that it has been answered.
    log_.push_back({index, text, now});
    changed_.notify_all();
    port &p = ports_[(size_t)index];
    if (text == "ATE0")
        p.echo = false;
    else if (text == "ATE1")
        p.echo = true;
    sim_reply r{at_answer({}, "ERROR")};
    if (text == "AT") {
        r = sim_reply{at_answer({})};
    } else {
        // The longest matching row wins: with rows "AT+C" and "AT+CSQ", the command "AT+CSQ" takes
        // the second, 6 characters against 4.
        size_t best = 0;
        for (const auto &row : table_)
            if (row.first.size() > best && text.compare(0, row.first.size(), row.first) == 0) {
                best = row.first.size();
                r = row.second;
            }
    }
    // Message text follows the prompt, up to Ctrl-Z.
    bool text_entry = (text.compare(0, 8, "AT+CMGS=") == 0 || text.compare(0, 8, "AT+CMGW=") == 0) && !r.silent;
    // Input counts as message text from here on, even before the prompt is out. The prompt
    // replaces the table's answer and uses the default latency.
    if (text_entry) {
        p.text_mode = true;
        r = sim_reply{"\r\n> "};
    }
    // A silent command doesn't use up an inject_after() entry either.
    if (r.silent)
        return;
    int64_t at = now + (int64_t)(r.latency_ms >= 0 ? r.latency_ms : latency_ms_) * 1000;
    size_t start = 0;
    // "ABCDEF" with splits {2, 4} and a gap of 50 ms goes out as "AB" at once, "CD" after 50 ms
    // and "EF" after 100 ms. Offsets that would make an empty piece are skipped.
    for (size_t cut : r.splits) {
        if (cut <= start || cut >= r.bytes.size())
            continue;
        schedule(index, at, r.bytes.substr(start, cut - start));
        start = cut;
        at += (int64_t)r.gap_ms * 1000;
    }
    schedule(index, at, r.bytes.substr(start));
    for (auto it = inject_after_.begin(); it != inject_after_.end(); ++it) {
        if (text.compare(0, it->first.size(), it->first) == 0) {
            // Same due time as the last piece of the answer, and queued after it, so it follows
            // directly.
            schedule(index, at, it->second);
            inject_after_.erase(it);
            break;
        }
    }
}

void stick_sim::handle_input(int index)
{
    port &p = ports_[(size_t)index];
    char buf[1024];
    ssize_t n = read(p.master, buf, sizeof buf);
    if (n <= 0)
        return;
    for (ssize_t i = 0; i < n; i++) {
        char c = buf[i];
        // Echo is queued before the character is acted on, so the echoed CR precedes an undelayed
        // answer.
        if (p.echo && !p.text_mode)
            schedule(index, now_us(), std::string(1, c));
        if (p.text_mode) {
            // Ctrl-Z sends the message, Esc drops it without an answer. Both are logged, and a CR
            // within the text is kept as part of it.
            if (c == 0x1a || c == 0x1b) {
                p.text_mode = false;
                log_.push_back({index, (c == 0x1a ? "TEXT:" : "CANCEL:") + p.in, now_us()});
                changed_.notify_all();
                if (c == 0x1a)
                    schedule(index, now_us(), at_answer({"+CMGS: 7"}));
                p.in.clear();
            } else {
                p.in += c;
            }
            continue;
        }
        if (c == '\r') {
            std::string text;
            // Empties p.in before the command is handled, so message text after a prompt starts
            // clean. A command split over several reads gathers in p.in until its CR.
            text.swap(p.in);
            if (!text.empty()) // an empty line is no command
                handle_command(index, text);
        } else if (c != '\n') {
            p.in += c;
        }
    }
}

void stick_sim::flush_due_writes(int64_t now)
{
    while (!writes_.empty() && writes_.front().at_us <= now) {
        pending_write &w = writes_.front();
        port &p = ports_[(size_t)w.port];
        if (p.master < 0) {
            writes_.erase(writes_.begin());
            continue;
        }
        ssize_t n = write(p.master, w.bytes.data(), w.bytes.size());
        if (n < 0 && errno == EAGAIN)
            return; // the port's buffer is full: try again later
        if (n > 0 && (size_t)n < w.bytes.size()) {
            // The rest stays at the front with its old due time, so no later write gets ahead of
            // it.
            w.bytes.erase(0, (size_t)n);
            return;
        }
        writes_.erase(writes_.begin());
    }
}

// The driver learns the roles of an unknown stick's ports from the map the
// server writes after its probe.
void stick_sim::watch_port_map()
{
    std::string map = read_text("/proc/proc_user_umts");
    if (map.empty())
        return;
    std::string text = read_text("/proc/UsbModem");
    size_t pos = 0;
    while (pos < map.size()) {
        size_t end = map.find('\n', pos);
        std::string line = map.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Only role lines are copied to the driver file; other lines of the map are left out.
        for (const char *role : role_names)
            if (line.compare(0, strlen(role), role) == 0)
                text += line + "\n";
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    write_usb_modem(text);
    waiting_for_map_ = false;
}

void stick_sim::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        std::vector<struct pollfd> fds;
        std::vector<int> index;
        fds.push_back({wake_pipe_[0], POLLIN, 0});
        // Keeps index parallel to fds; the wake pipe belongs to no port.
        index.push_back(-1);
        for (size_t i = 0; i < ports_.size(); i++) {
            if (ports_[i].master < 0)
                continue;
            fds.push_back({ports_[i].master, POLLIN, 0});
            index.push_back((int)i);
        }
        // A changed file doesn't end a poll, so the map is looked for every 50 ms while it is
        // awaited.
        int timeout = waiting_for_map_ ? 50 : 1000;
        if (!writes_.empty()) {
            // Rounded up: a write due in 1500 us waits 2 ms, as 1 ms would wake too early. The
            // minimum of 1 ms keeps an overdue write on a full port from spinning the loop.
            int64_t wait = (writes_.front().at_us - now_us() + 999) / 1000;
            timeout = std::min<int64_t>(timeout, std::max<int64_t>(wait, 1));
        }
        // The lock is released only for the poll, which is when other threads get to change ports
        // and replies.
        lock.unlock();
        poll(fds.data(), fds.size(), timeout);
        lock.lock();
        if (fds[0].revents & POLLIN) {
            char buf[64];
            while (read(wake_pipe_[0], buf, sizeof buf) > 0) {
            }
        }
        for (size_t k = 1; k < fds.size(); k++) {
            // Ports may have been replaced while the lock was released.
            int i = index[k];
            if (i < (int)ports_.size() && ports_[(size_t)i].master == fds[k].fd && (fds[k].revents & POLLIN))
                handle_input(i);
        }
        // Comes after the input, so answers without latency leave in the same round.
        flush_due_writes(now_us());
        if (waiting_for_map_)
            watch_port_map();
    }
}
