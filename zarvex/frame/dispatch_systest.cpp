// Dispatch through links and the own name, the help listing, usage display,
// and the two small applets that come with the frame (echo, sleep).
#include "applets.h"
#include "libzv.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// Reads to the end of the file; a read error also ends the loop and gives the text so far.
std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, n);
    return text;
}

// Executes path with the given argv (argv[0] included), capturing both outputs.
Outcome exec_capture(const std::string &path, std::vector<std::string> args)
{
    // Temporary files rather than pipes: the child can write any amount while we wait for it, with
    // no pipe to fill up and block it.
    char outname[] = "/tmp/zvoutXXXXXX", errname[] = "/tmp/zverrXXXXXX";
    int out = mkstemp(outname), err = mkstemp(errname);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::vector<char *> argv;
    // The pointers refer to the strings in args, which must not change until the spawn is done.
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = -1;
    // If the spawn fails, status stays -1. That does not read as a normal exit, so the outcome is
    // 128 + 127 = 255, which no test here expects.
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    // The child's descriptors share their file offset with ours, so after its output we stand at
    // the end and must go back before reading.
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    // An exit gives its code; death by a signal gives 128 plus the signal, as a shell reports it.
    Outcome r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_all(out), read_all(err)};
    close(out);
    close(err);
    unlink(outname);
    unlink(errname);
    return r;
}

const std::string zarvex = ZV_BUILD_DIR "/zarvex/zarvex";

// Gives each test a fresh directory for links to the executable and removes it afterwards.
struct DispatchTest : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/zvdispXXXXXX";
        // mkdtemp fills in the X's in tmpl itself; dir takes a copy, so it outlives the array.
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    // The link's name only gives a path to execute. The tests pass argv[0] separately, so the two
    // can differ.
    std::string link_named(const std::string &name)
    {
        std::string path = dir + "/" + name;
        EXPECT_EQ(symlink(zarvex.c_str(), path.c_str()), 0);
        return path;
    }
};

TEST_F(DispatchTest, PicksTheAppletByNameOrFirstArgument)
{
    std::string echo = link_named("echo");
    struct Case {
        std::string path;
        std::vector<std::string> argv;
    } cases[] = {
        {echo, {"echo", "hi"}},
        {echo, {"/bin/echo", "hi"}},
        {echo, {"-echo", "hi"}},              // a login-shell style name loses its '-'
        {zarvex, {"zarvex", "echo", "hi"}},
        {zarvex, {"zarvex", "/bin/echo", "hi"}}, // the argument is reduced to its last component
        {zarvex, {"zarvex-old", "echo", "hi"}},  // any name starting with the own name counts
        {zarvex, {"zarvex", "zarvex", "echo", "hi"}},
    };
    // The same output is expected of each case, so a name picked wrongly shows as a different
    // text, an error message or a status other than 0.
    for (auto &c : cases) {
        Outcome r = exec_capture(c.path, c.argv);
        EXPECT_EQ(r.status, 0) << c.argv[0];
        EXPECT_EQ(r.out, "hi\n") << c.argv[0];
        EXPECT_EQ(r.err, "") << c.argv[0];
    }
}

TEST_F(DispatchTest, UnknownNamesAreReported)
{
    // The link exists and the exec succeeds, so the message comes from the program itself, after
    // finding no applet of that name.
    Outcome r = exec_capture(link_named("frobnicate"), {"frobnicate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "frobnicate: applet not found\n");
    r = exec_capture(zarvex, {"zarvex", "nosuch", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nosuch: applet not found\n");
    r = exec_capture(zarvex, {"zarvex", "--help", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "nosuch: applet not found\n");
}

TEST_F(DispatchTest, HelpListing)
{
    // No argument and --help must give the same listing, on standard output and with status 0.
    for (auto argv : {std::vector<std::string>{"zarvex"}, std::vector<std::string>{"zarvex", "--help"}}) {
        Outcome r = exec_capture(zarvex, argv);
        EXPECT_EQ(r.status, 0);
        // The rest of the first line is left open; only its start, its end and the fixed text
        // after it are compared.
        ASSERT_EQ(r.out.rfind("Zarvex ", 0), 0u);
        EXPECT_NE(r.out.find(" multi-call binary\n"), std::string::npos);
        const std::string fixed =
            "\nUsage: zarvex [function] [arguments]...\n"
            "   or: function [arguments]...\n"
            "\n"
            "\tZarvex is a multi-call binary that combines many common Unix\n"
            "\tutilities into a single executable.  Most people will create a\n"
            "\tlink to zarvex for each function they wish to use and Zarvex\n"
            "\twill act like whatever it was invoked as!\n"
            "\n"
            "Currently defined functions:\n"
            "\t[, [[, arp, ash, cat, chmod, chown, cp, date, df, echo,\n"
            "\tfdisk, ftpget, ftpput, halt, ifconfig, init, insmod, kill,\n"
            "\tkillall, linuxrc, ln, ls, mkdir, mknod, mount, mv, netstat,\n"
            "\tping, ping6, poweroff, ps, reboot, rm, route, sh, sleep,\n"
            "\tsmuxctl, test, top, traceroute, traceroute6, umount, vconfig,\n"
            "\twget, zcip\n\n";
        // Without this a short output would make the subtraction below wrap around and substr
        // throw.
        ASSERT_GE(r.out.size(), fixed.size());
        EXPECT_EQ(r.out.substr(r.out.size() - fixed.size()), fixed);
    }
}

TEST_F(DispatchTest, UsageOfEveryApplet)
{
    Outcome listing = exec_capture(zarvex, {"zarvex"});
    // The first line with its newline, taken from the listing so that the test need not know the
    // exact text.
    std::string banner = listing.out.substr(0, listing.out.find('\n') + 1);
    for (int i = 0; i < ZV_NUM_APPLETS; i++) {
        std::string name = applet_name_at(i);
        Outcome r = exec_capture(zarvex, {"zarvex", "--help", name});
        // Usage goes to standard error with status 1, even when asked for, unlike the listing.
        EXPECT_EQ(r.status, 1) << name;
        // Must hold before the banner is cut off, or rest would start at the wrong place.
        ASSERT_EQ(r.err.rfind(banner, 0), 0u) << name << ": " << r.err;
        std::string rest = r.err.substr(banner.size());
        // These four names have no usage text. For the others the space after the name makes it
        // match whole: the usage of ping6 would not pass for that of ping.
        bool no_help = name == "[[" || name == "ash" || name == "sh" || name == "linuxrc";
        if (no_help)
            EXPECT_EQ(rest, "\nNo help available.\n\n") << name;
        else
            EXPECT_EQ(rest.rfind("\nUsage: " + name + " ", 0), 0u) << name << ": " << rest;
        EXPECT_EQ(r.out, "") << name;
    }
    Outcome ping = exec_capture(zarvex, {"zarvex", "--help", "ping"});
    EXPECT_EQ(ping.err.substr(banner.size()), "\nUsage: ping host\n\nSend ICMP ECHO_REQUEST packets to network hosts\n\n");
}

TEST_F(DispatchTest, HelpAsTheOnlyArgument)
{
    std::string echo = link_named("echo");
    Outcome r = exec_capture(echo, {"echo", "--help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nUsage: echo [-neE] [ARG...]"), std::string::npos);
    r = exec_capture(echo, {"echo", "--help", "x"}); // a further argument: ordinary text
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "--help x\n");
    // The leading '-' is dropped first, so this is sh with --help as its only argument.
    r = exec_capture(link_named("sh"), {"-sh", "--help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nNo help available.\n\n"), std::string::npos);
}

// --install only ever runs in a root of its own: a tmpfs root inside the
// sandbox holding a copy of the executable and its libraries.
std::string install_script(const std::string &steps)
{
    // With set -e a failed setup step ends the script with an error, which the callers see in the
    // sandbox status. Each library path that ldd prints is copied to the same path under the new
    // root, where the loader looks after chroot.
    return "set -e\n"
           "r=/tmp/root; mkdir -p $r/bin $r/sbin $r/usr/bin $r/usr/sbin $r/proc\n"
           "cp " + zarvex + " $r/zarvex\n"
           "for lib in $(ldd " + zarvex + " | grep -o '/[^ ]*'); do mkdir -p $r$(dirname $lib); cp $lib $r$lib; done\n"
           "mount -t proc proc $r/proc\n" + steps;
}

TEST(InstallTest, HardLinksThenSilentSecondRun)
{
    sandbox_options opts;
    opts.fresh_root = true;
    // The second run sends its errors to standard output, so a message from it would come between
    // "status 0" and "second 0". Because of set -e, a failing run would end the script before its
    // status line is printed.
    sandbox_result r = run_script_in_sandbox(opts, install_script(
        "echo keep > $r/bin/cat\n"
        "chroot $r /zarvex --install; echo status $?\n"
        "chroot $r /zarvex --install 2>&1; echo second $?\n"
        "stat -c '%h %i' $r/zarvex; stat -c '%i' $r/bin/ls $r/linuxrc $r/sbin/init $r/usr/bin/wget $r/usr/bin/[ | sort -u\n"
        "cat $r/bin/cat; ls $r/bin $r/sbin $r/usr/bin $r/usr/sbin | grep -vc ':$'\n"));
    ASSERT_EQ(r.status, 0) << r;
    {
        // "<links> <inode>" of the executable, then the one inode all links share
        size_t a = r.out.find("second 0\n");
        ASSERT_NE(a, std::string::npos) << r;
        // "second 0" and its newline are 9 characters, so rest starts at the output of stat.
        std::string rest = r.out.substr(a + 9);
        unsigned links = 0, inode = 0, shared = 0;
        ASSERT_EQ(sscanf(rest.c_str(), "%u %u\n%u\n", &links, &inode, &shared), 3) << r;
        // The help listing has 46 names; without cat that leaves 45 links, and the executable's
        // own name brings the count back to 46.
        EXPECT_EQ(links, 46u); // 45 new links (bin/cat existed) plus the file itself
        EXPECT_EQ(shared, inode);
    }
    EXPECT_EQ(r.out.rfind("status 0\nsecond 0\n", 0), 0u) << r; // the second run reports nothing
    EXPECT_NE(r.out.find("keep\n"), std::string::npos) << r;    // an existing file is not replaced
    EXPECT_EQ(r.err, "");
}

TEST(InstallTest, SymbolicLinksAndReportedFailures)
{
    sandbox_options opts;
    opts.fresh_root = true;
    // With a plain file in place of /sbin, each link below it fails with "Not a directory". The
    // run must report these, go on with the other directories and still end with status 0.
    sandbox_result r = run_script_in_sandbox(opts, install_script(
        "rmdir $r/sbin; echo x > $r/sbin\n"
        "chroot $r /zarvex --install -s; echo status $?\n"
        "readlink $r/bin/ls $r/linuxrc\n"));
    ASSERT_EQ(r.status, 0) << r;
    // The links hold the absolute path as seen inside the new root, not the path under /tmp/root.
    EXPECT_EQ(r.out, "status 0\n/zarvex\n/zarvex\n") << r;
    EXPECT_NE(r.err.find("zarvex: /sbin/init: Not a directory\n"), std::string::npos) << r;
    EXPECT_NE(r.err.find("zarvex: /sbin/halt: Not a directory\n"), std::string::npos) << r;
}

TEST(EchoTest, OptionsAndEscapes)
{
    // The backslashes are doubled for C++ only: echo receives a single one and must decode it
    // itself. \x41, \101 and \0101 are all 65, the letter A, in hexadecimal and in octal with and
    // without a leading zero.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, "\n"},
        {{"a", "b"}, "a b\n"},
        {{"-n", "a"}, "a"},
        {{"-nE", "a\\tb"}, "a\\tb"},
        {{"-e", "a\\tb\\x41\\101\\0101"}, "a\tbAAA\n"},
        {{"-eE", "a\\n"}, "a\\n\n"},       // the last of e and E wins
        {{"-Ee", "a\\n"}, "a\n\n"},
        {{"-e", "a\\cb", "c"}, "a"},        // \c stops all output, newline included
        {{"-e", "back\\\\slash \\q"}, "back\\slash \\q\n"},
        {{"-x", "a"}, "-x a\n"},            // not an option group: text
        {{"-", "a"}, "- a\n"},
        {{"a", "-n"}, "a -n\n"},            // options only before the text
    };
    for (auto &c : cases) {
        std::vector<std::string> argv{"zarvex", "echo"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Outcome r = exec_capture(zarvex, argv);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0);
    }
}

TEST(EchoTest, WriteFailureIsTheExitStatus)
{
    // Each write to /dev/full fails for lack of space. The shell is there for the redirections;
    // the second command starts echo with standard output closed.
    Outcome r = exec_capture("/bin/sh", {"sh", "-c", zarvex + " echo x >/dev/full"});
    EXPECT_EQ(r.status, 1);
    r = exec_capture("/bin/sh", {"sh", "-c", zarvex + " echo x >&-"});
    EXPECT_EQ(r.status, 1);
}

TEST(SleepTest, OperandsAndErrors)
{
    // Zero is a valid operand and keeps the test quick; the other calls must be refused before any
    // sleeping.
    EXPECT_EQ(exec_capture(zarvex, {"zarvex", "sleep", "0"}).status, 0);
    Outcome r = exec_capture(zarvex, {"zarvex", "sleep"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage: sleep N"), std::string::npos);
    EXPECT_EQ(exec_capture(zarvex, {"zarvex", "sleep", "1", "2"}).status, 1);
    r = exec_capture(zarvex, {"zarvex", "sleep", "1x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sleep: invalid number '1x'\n");
    // A leading '-' is not taken as an option here but as part of a bad number.
    r = exec_capture(zarvex, {"zarvex", "sleep", "-1"});
    EXPECT_EQ(r.err, "sleep: invalid number '-1'\n");
}

} // namespace
