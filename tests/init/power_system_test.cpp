// halt/reboot/poweroff, smuxctl and insmod in sandboxes. The board driver,
// the service-multiplexing driver and module loading do not exist here:
// a plain file stands at /dev/kelp, the kernel refuses the overlay request,
// and strace gives the system calls the driver's or loader's answers
// (-e inject) while showing what was asked of them.
#include "init_rig.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Runs the applets through the sandbox rig and checks exit status, output and, where the system
// calls matter, the strace text that lands on stderr. Each box function prepares the options for
// one group of tests, and the tests pass them to run_in_sandbox or, when strace or shell quoting
// is needed, to run_script_in_sandbox. For the power applets, power_steps reduces a trace to a
// short ordered list of steps, so one vector comparison checks both what was done and in what
// order.
const char stub[] = "#!/bin/sh\necho \"called: ${0##*/} $*\"\n";
// The exact stdout of both stubs over a full run, in order; the tests compare all of stdout with
// it, so an extra, missing or reordered command fails.
const char calls[] = "called: ifconfig wl0 down\n"
                     "called: ifconfig wl0.1 down\n"
                     "called: ifconfig wl0.2 down\n"
                     "called: ifconfig wl0.3 down\n"
                     "called: killall dialerd\n";
// raw=ioctl keeps the request number in hex instead of a decoded name, which the expected steps
// rely on. The trailing space lets callers append further options or the program path.
const char traced[] = "strace -qq -e signal=none -e raw=ioctl -e trace=sync,execve,openat,ioctl,clock_nanosleep ";

// Stand-ins for ifconfig and killall that say how they were called; own
// pid and network namespaces, so nothing reaches the host's interfaces.
sandbox_options power_box(bool with_device)
{
    sandbox_options o;
    o.pid = true;
    o.net = true;
    // The rig gives content starting with "#!" an executable mode, so these can be run as
    // commands.
    o.files = {{"/var/stub/ifconfig", stub}, {"/var/stub/killall", stub}};
    if (with_device)
        o.files.push_back({"/dev/kelp", ""});
    // /var/stub must come first, or the system's own ifconfig and killall would be found instead.
    o.env = {"PATH=/var/stub:/usr/sbin:/usr/bin:/sbin:/bin"};
    o.timeout_seconds = 20;
    return o;
}

// Returns the text between key and the next delimiter, or "" when key is absent. For "{tv_sec=2,
// tv_nsec=0}" and key "tv_sec=" it gives "2". Without a delimiter the rest of the line is
// returned, and a value that itself holds a comma is cut there.
std::string field_after(const std::string &line, const std::string &key)
{
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return line.substr(at, line.find_first_of(",)}\"", at) - at);
}

// The power applet's own calls (lines strace marks with no other pid) and
// the commands its shells were given, in order.
std::vector<std::string> power_steps(const std::string &trace)
{
    std::vector<std::string> steps;
    for (const std::string &line : lines_of(trace)) {
        if (line.rfind("[pid", 0) == 0) {
            // Matches the shell being started, not the programs that shell then runs, so each
            // command line appears once.
            if (line.find("execve(\"/bin/sh\", [\"sh\", \"-c\", \"") != std::string::npos)
                steps.push_back("sh " + field_after(line, "\"-c\", \""));
        } else if (line.rfind("sync()", 0) == 0) {
            steps.push_back("sync");
        } else if (line.rfind("clock_nanosleep(", 0) == 0) {
            steps.push_back("sleep " + field_after(line, "tv_sec="));
        } else if (line.rfind("openat(AT_FDCWD, \"/dev/kelp\", O_RDWR", 0) == 0) {
            // The match stops after O_RDWR, so further open flags do not matter.
            steps.push_back("open /dev/kelp");
        } else if (line.rfind("ioctl(", 0) == 0) {
            std::smatch result;
            std::regex_search(line, result, std::regex("\\) +(= .*)$"));
            // The first ", " ends the descriptor argument, so the field is the request number. The
            // regex adds everything from the "=" after the closing parenthesis, for example "= 0
            // (INJECTED)".
            steps.push_back("ioctl " + field_after(line, ", ") + " " + result[1].str());
        }
    }
    return steps;
}

// The stub lines come before the error text, so the interfaces go down even when the device then
// cannot be opened. The message is expected on stdout.
TEST(Power, WithoutTheBoardDriverSaysSoAndFails)
{
    sandbox_result r = run_in_sandbox(power_box(false), {zarvex_path(), "reboot"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, std::string(calls) + "Unable to open device /dev/kelp.\n") << r;
}

TEST(Power, TakesTheInterfacesDownThenAsksTheBoardDriver)
{
    // Without -f the shells' execve calls would not be traced and the "sh" steps would be missing.
    // The trace goes to stderr, leaving stdout to the stubs.
    sandbox_result r = run_script_in_sandbox(power_box(true), std::string(traced) + "-f " + zarvex_path() + " halt");
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, calls) << r;
    EXPECT_EQ(power_steps(r.err),
              (std::vector<std::string>{"sync", "sh ifconfig wl0 down", "sh ifconfig wl0.1 down",
                                        "sh ifconfig wl0.2 down", "sh ifconfig wl0.3 down", "sh killall dialerd",
                                        "sleep 2", "open /dev/kelp",
                                        "ioctl 0xc0184213 = -1 ENOTTY (Inappropriate ioctl for device)"}))
        << r;
    // A plain file is not a driver: it refuses the request.
    EXPECT_NE(r.err.find("halt: request to /dev/kelp failed: Inappropriate ioctl for device\n"), std::string::npos)
        << r;
}

TEST(Power, DelayWithoutSyncAndAnAcceptedRequest)
{
    // The driver's acceptance: the ioctl answers 0 (only the applet's own
    // calls are traced, so its shells are left alone).
    sandbox_result r = run_script_in_sandbox(
        power_box(true), std::string(traced) + "-e inject=ioctl:retval=0 " + zarvex_path() + " poweroff -d 1 -n -f");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, calls) << r;
    // No "sync" appears because of -n, and "sleep 1" from -d 1 precedes the fixed two-second
    // pause. The shells are missing from the steps, so the stdout check above is what shows they
    // ran.
    EXPECT_EQ(power_steps(r.err), (std::vector<std::string>{"sleep 1", "sleep 2", "open /dev/kelp",
                                                            "ioctl 0xc0184213 = 0 (INJECTED)"}))
        << r;
}

// The device is present here, so the failure can only come from the delay; the empty stdout shows
// that no stub was called.
TEST(Power, BadDelayEndsBeforeAnything)
{
    sandbox_result r = run_in_sandbox(power_box(true), {zarvex_path(), "reboot", "-d", "2x"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, "reboot: invalid number '2x'\n") << r;
    EXPECT_EQ(r.out, "") << r;
}

sandbox_options net_box()
{
    sandbox_options o;
    o.net = true;
    o.timeout_seconds = 10;
    return o;
}

// Each argument is put in single quotes so the shell passes it on as one word; an argument must
// therefore not contain a single quote. The prefix is left unquoted and has to end in a space.
sandbox_result smuxctl(const std::vector<std::string> &args, const std::string &prefix = "")
{
    std::string cmd = prefix + zarvex_path() + " smuxctl";
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    return run_script_in_sandbox(net_box(), cmd);
}

TEST(Smuxctl, WrongCommandLinesGetTheUsage)
{
    // Covers too few and too many arguments for both commands, an unknown command and, in the last
    // case, an unknown protocol with the right argument count.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"add"},
        {"rem"},
        {"add", "pppoe", "eth0"},
        {"rem", "nas0", "extra"},
        {"add", "pppoe", "eth0", "nas0", "extra"},
        {"del", "nas0"},
        {"add", "pppox", "eth0", "nas0"},
    };
    for (const auto &args : cases) {
        sandbox_result r = smuxctl(args);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_NE(r.err.find("Usage: smuxctl COMMAND"), std::string::npos) << r;
    }
}

TEST(Smuxctl, KernelWithoutTheDriverRefuses)
{
    // The mixed-case words show that commands and protocols are matched without regard to case,
    // while the message repeats them as typed: the protocol for add, the command itself for rem.
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"ADD", "PPPoE", "eth0", "nas0"}, "smuxctl: socket or ioctl error for PPPoE: Inappropriate ioctl for device\n"},
        {{"add", "bridge", "eth0", "nas0"}, "smuxctl: socket or ioctl error for bridge: Inappropriate ioctl for device\n"},
        {{"Rem", "nas0"}, "smuxctl: socket or ioctl error for Rem: Inappropriate ioctl for device\n"},
    };
    for (const auto &c : cases) {
        sandbox_result r = smuxctl(c.args);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.err, c.message) << r;
    }
}

// The name has 16 characters; a Linux interface name holds at most 15 plus the terminating null.
// Each position that takes an interface name is tried once.
TEST(Smuxctl, NamesLongerThanTheDriverTakesAreRefused)
{
    for (const auto &args : {std::vector<std::string>{"add", "ipoe", "eth0", "abcdefghijklmnop"},
                             std::vector<std::string>{"add", "ipoe", "abcdefghijklmnop", "nas0"},
                             std::vector<std::string>{"rem", "abcdefghijklmnop"}}) {
        sandbox_result r = smuxctl(args, "strace -qq -e trace=ioctl ");
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_NE(r.err.find("smuxctl: interface name 'abcdefghijklmnop' too long\n"), std::string::npos) << r;
        // strace would print any ioctl, so its absence shows that the check comes before the
        // request.
        EXPECT_EQ(r.err.find("ioctl("), std::string::npos) << "no request made" << r;
    }
}

TEST(Smuxctl, AcceptedRequest)
{
    // The last name has 15 characters, the longest that fits, so this is the accepting side of the
    // length limit.
    sandbox_result r =
        smuxctl({"add", "ipoe", "eth0", "abcdefghijklmno"}, "strace -qq -e raw=ioctl -e inject=ioctl:retval=0 -e trace=ioctl ");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("ioctl\\([^,]*, 0x89c2, [^)]*\\) += 0 \\(INJECTED\\)"))) << r;
}

sandbox_options module_box()
{
    sandbox_options o = net_box();
    o.pid = true;
    o.files = {{"/var/m.ko", "not a module"}};
    return o;
}

TEST(Insmod, EachFailureOfTheLoaderHasItsMessage)
{
    struct {
        const char *inject;
        // The first four reasons are the applet's own wording; "File exists" and "Operation not
        // permitted" are the plain system error texts.
        const char *reason;  // null: success
    } cases[] = {
        {"error=ENOENT", "unknown symbol in module"},
        {"error=ESRCH", "module has wrong symbol version"},
        {"error=ENOEXEC", "invalid module format"},
        {"error=EINVAL", "invalid parameters"},
        {"error=EEXIST", "File exists"},
        {"error=EPERM", "Operation not permitted"},
        {"retval=0", nullptr},
    };
    for (const auto &c : cases) {
        sandbox_result r = run_script_in_sandbox(
            module_box(), std::string("strace -qq -e trace=init_module -e inject=init_module:") + c.inject + " " +
                              zarvex_path() + " insmod /var/m.ko 'a b' c");
        // The image (12 bytes) and the parameter text reach the loader.
        EXPECT_NE(r.err.find(R"(, 12, "\"a b\" c ") = )"), std::string::npos) << r;
        if (c.reason) {
            EXPECT_EQ(r.status, 1) << r;
            EXPECT_NE(r.err.find(std::string("insmod: cannot insert '/var/m.ko': ") + c.reason + "\n"),
                      std::string::npos)
                << r;
        } else {
            EXPECT_EQ(r.status, 0) << r;
            EXPECT_EQ(r.err.find("insmod:"), std::string::npos) << r;
        }
    }
}

TEST(Insmod, UsageMissingFileAndTheRealKernel)
{
    sandbox_result r = run_in_sandbox(module_box(), {zarvex_path(), "insmod"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("Usage: insmod MODULE"), std::string::npos) << r;

    r = run_in_sandbox(module_box(), {zarvex_path(), "insmod", "/var/none.ko"});
    EXPECT_EQ(r.status, 1) << r;
    // The whole of stderr is compared, so a file that cannot be opened must give this one line and
    // no loader message.
    EXPECT_EQ(r.err, "insmod: can't open '/var/none.ko': No such file or directory\n") << r;

    // The sandbox withholds the right to load modules; a kernel built
    // without modules lacks the call altogether.
    r = run_in_sandbox(module_box(), {zarvex_path(), "insmod", "/var/m.ko"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(r.err == "insmod: cannot insert '/var/m.ko': Operation not permitted\n" ||
                r.err == "insmod: cannot insert '/var/m.ko': Function not implemented\n")
        << r;
}

}  // namespace
