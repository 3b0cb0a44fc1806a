// The sandbox rig must keep every effect inside and clean up after itself;
// these tests look at the host from outside to check that.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An unreadable file gives "", not an error. still_alive depends on this when a process disappears
// between the kill probe and the reading of its comm.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// lstat looks at the name itself, so even a dangling link left on the host counts as existing.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The pid keeps test processes that run side by side from taking each other's names for leftovers
// on the host.
std::string unique_name(const char *what)
{
    return std::string("zv-rig-") + what + "-" + std::to_string(getpid());
}

// A host directory for a test, removed at the end.
struct host_temp_dir {
    std::string path;
    host_temp_dir()
    {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/zv-rig-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~host_temp_dir() { system(("rm -rf '" + path + "'").c_str()); }
};

// Identity of a namespace of a live process ("mnt", "pid", ...), or "".
std::string namespace_of(int pid, const char *kind)
{
    struct stat st;
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    // stat follows the /proc link to the namespace object, so two processes share a namespace
    // exactly when both device and inode agree. A process that has gone gives "".
    if (stat(path.c_str(), &st) != 0)
        return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Scans the host's /proc, so the pids are host pids. ns must not be "": namespace_of returns that
// for processes it cannot look at, and they would all match.
std::vector<int> pids_in_namespace(const std::string &ns, const char *kind)
{
    std::vector<int> pids;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = readdir(proc)) {
        // atoi turns names such as "self" or "meminfo" into 0, which the pid > 0 test then drops.
        int pid = atoi(e->d_name);
        if (pid > 0 && namespace_of(pid, kind) == ns)
            pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

// Those of pids that still exist, one "pid name" line each. (Namespace
// identities are reused as soon as a namespace is gone, so a sandbox is
// checked by its processes, not by its namespace.)
std::string still_alive(const std::vector<int> &pids)
{
    std::string alive;
    // Signal 0 only probes. ESRCH alone means gone: EPERM still proves a process exists, and a
    // zombie nobody has reaped counts as alive too.
    for (int pid : pids)
        if (kill(pid, 0) == 0 || errno != ESRCH)
            alive += std::to_string(pid) + " " +
                     read_file("/proc/" + std::to_string(pid) + "/comm");
    return alive;
}

// Capability sets of a process inside, from its /proc/self/status lines.
unsigned long long cap_set(const std::string &status, const char *name)
{
    size_t at = status.find(std::string(name) + ":\t");
    // A missing line reads as all bits set, so the checks for dropped capabilities fail instead of
    // passing on no data.
    if (at == std::string::npos)
        return ~0ULL;
    // Skips the name, the colon and the tab, then reads hexadecimal: "CapEff:\t0000000000200000"
    // gives 1 << 21.
    return strtoull(status.c_str() + at + strlen(name) + 2, nullptr, 16);
}

}  // namespace

TEST(Sandbox, ReportsStatusOutputAndFeedsInput)
{
    // Each row runs in a sandbox of its own. A null err means that standard error is not compared,
    // because the wording of the shell's exec error differs between shells.
    struct {
        const char *script;
        std::string stdin_data;
        int status;
        const char *out, *err;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", "", 3, "out\n", "err\n"},
        {"cat; echo done", "line 1\nline 2\n", 0, "line 1\nline 2\ndone\n", ""},
        {"kill -KILL $$", "", 128 + SIGKILL, "", ""},
        {"exec /nonexistent/program", "", 127, "", nullptr},
        {"exit 0", std::string(1 << 20, 'x'), 0, "", ""},  // unread input must not hang or kill the test
    };
    for (auto &c : cases) {
        sandbox_options o;
        // The 1 MiB of the last row is more than a Linux pipe holds by default, so a feeder that
        // insisted on writing it all before waiting for the command would block for good.
        o.stdin_data = c.stdin_data;
        sandbox_result r = run_script_in_sandbox(o, c.script);
        EXPECT_EQ(r.status, c.status) << c.script << "\n" << r;
        EXPECT_FALSE(r.timed_out) << c.script;
        EXPECT_EQ(r.out, c.out) << c.script;
        if (c.err)
            EXPECT_EQ(r.err, c.err) << c.script;
    }
}

TEST(Sandbox, CommandNotFoundIs127AndSetupFailureIs125)
{
    // Without a shell in between, the launcher's own execvp fails with ENOENT. run_command turns
    // that into 127 and names the command on standard error.
    sandbox_result r = run_in_sandbox({}, {"zv-rig-no-such-command"});
    EXPECT_EQ(r.status, 127) << r;
    EXPECT_NE(r.err.find("zv-rig-no-such-command"), std::string::npos) << r;

    sandbox_options o;
    // The launcher opens bind sources before it forks, so a missing one ends the run with 125 and
    // the script never starts.
    o.binds = {{"/nonexistent/zv-rig-source", "/var/x"}};
    r = run_script_in_sandbox(o, "echo ran");
    EXPECT_EQ(r.status, 125) << r;
    EXPECT_EQ(r.out, "");
}

TEST(Sandbox, CommandGetsOnlyTheStandardDescriptors)
{
    // ls lists its own directory descriptor too: the lowest free one, 3.
    for (bool dev_log : {false, true}) {
        sandbox_options o;
        o.dev_log = dev_log;
        // With dev_log the launcher holds a socket and a log descriptor as well. One of them
        // without close-on-exec would show up here as an additional number.
        sandbox_result r = run_in_sandbox(o, {"ls", "/proc/self/fd"});
        EXPECT_EQ(r.out, "0\n1\n2\n3\n") << r;
    }
}

TEST(Sandbox, EnvironmentAndWorkingDirectory)
{
    sandbox_options o;
    // One new name and one that the environment commonly has already, to see that an entry is
    // added and that it overrides.
    o.env = {"ZV_RIG_A=one", "HOME=/var"};
    o.cwd = "/var";
    sandbox_result r = run_script_in_sandbox(o, "echo \"$ZV_RIG_A $HOME $(pwd)\"");
    EXPECT_EQ(r.out, "one /var /var\n") << r;
}

TEST(Sandbox, WritesToEtcAndVarStayInside)
{
    std::string name = unique_name("probe");
    sandbox_options o;
    o.files = {{"/etc/" + name + "/given", "placed\n"}, {"/var/run/" + name, "#!/bin/sh\necho hi\n"}};
    sandbox_result r = run_script_in_sandbox(
        o, "set -e; grep -q '^root:' /etc/passwd; cat /etc/" + name + "/given; /var/run/" + name +
               "; echo x > /etc/" + name + "/made; echo y > /var/" + name +
               "; echo z >> /etc/passwd; ls /var");
    EXPECT_EQ(r.status, 0) << r;
    // "placed" comes from the file in /etc and "hi" from the placed script, which runs because
    // "#!" content is made executable. The rest is ls /var: it starts empty, so only the parent
    // made for the script and the probe file appear.
    EXPECT_EQ(r.out, "placed\nhi\nrun\n" + name + "\n") << r;
    EXPECT_FALSE(exists("/etc/" + name));
    EXPECT_FALSE(exists("/var/" + name));
    EXPECT_FALSE(exists("/var/run/" + name));
    // The script appended a line holding just "z" to its passwd; the host's file must not have it.
    EXPECT_EQ(read_file("/etc/passwd").find("\nz\n"), std::string::npos);
}

TEST(Sandbox, FilesReplaceLinksInsteadOfWritingThroughThem)
{
    // Links inside (the copy of /etc keeps the host's) may point anywhere on
    // the host: a placed file replaces a link and never passes through one.
    host_temp_dir shared, elsewhere;
    // The target does not exist, so a write that went through the link would create it, and
    // exists(target) would show that.
    std::string target = elsewhere.path + "/target";
    ASSERT_EQ(symlink(target.c_str(), (shared.path + "/link").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.path.c_str(), (shared.path + "/dirlink").c_str()), 0);
    sandbox_options o;
    o.binds = {{shared.path, "/var/shared"}};
    o.files = {{"/var/shared/link", "fixture\n"}, {"/etc/mtab", "mtab\n"}};
    sandbox_result r = run_script_in_sandbox(o, "cat /var/shared/link /etc/mtab; test ! -L /etc/mtab");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "fixture\nmtab\n");
    EXPECT_FALSE(exists(target));

    // Here the link is a parent directory, not the last component. prepare_target refuses that
    // instead of replacing it, and nothing may appear behind the link.
    o.files = {{"/var/shared/dirlink/x", "x"}};
    r = run_script_in_sandbox(o, "echo ran");
    EXPECT_EQ(r.status, 125) << r;
    EXPECT_FALSE(exists(elsewhere.path + "/x"));
}

TEST(Sandbox, RefusesFilesOnTheHostsOwnFileSystem)
{
    std::string path = "/usr/local/" + unique_name("refused");
    sandbox_options o;
    o.files = {{path, "x"}};
    sandbox_result r = run_script_in_sandbox(o, "echo ran");
    EXPECT_EQ(r.status, 125) << r;
    EXPECT_FALSE(exists(path));

    // By its first characters this path lies under /var. It is refused for the ".." before any
    // comparison of prefixes could be misled.
    o.files = {{"/var/../usr/local/x", "x"}};
    EXPECT_EQ(run_script_in_sandbox(o, "echo ran").status, 125);
}

TEST(Sandbox, BindsShareHostDirectoriesReadOnlyWhenAsked)
{
    host_temp_dir rw, ro;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the sandbox starts.
    std::ofstream(ro.path + "/given") << "given\n";
    sandbox_options o;
    o.binds = {{rw.path, "/var/rw"}};
    o.ro_binds = {{ro.path, "/var/ro"}};
    sandbox_result r = run_script_in_sandbox(
        o, "echo out > /var/rw/made; cat /var/ro/given; echo no > /var/ro/new 2>/dev/null || echo refused");
    EXPECT_EQ(r.out, "given\nrefused\n") << r;
    EXPECT_EQ(read_file(rw.path + "/made"), "out\n");
    EXPECT_FALSE(exists(ro.path + "/new"));
}

TEST(Sandbox, MountsInsideDoNotReachTheHost)
{
    // The tag serves as the source name of the tmpfs, so it shows in mountinfo wherever the mount
    // is visible: once inside, not at all on the host.
    std::string tag = unique_name("mount");
    sandbox_options o;
    sandbox box(o, {"/bin/sh", "-c",
                    "mount -t tmpfs " + tag + " /mnt && grep -c " + tag +
                        " /proc/self/mountinfo && sleep 30"});
    // Waiting for the count proves that the mount exists before the host is examined; otherwise
    // the next check could pass merely by being early.
    ASSERT_TRUE(box.wait_for_output("1\n")) << box.wait();
    EXPECT_EQ(read_file("/proc/self/mountinfo").find(tag), std::string::npos);
    box.stop();
    const sandbox_result &r = box.wait();
    EXPECT_EQ(r.status, 128 + SIGKILL) << r;
    EXPECT_EQ(read_file("/proc/self/mountinfo").find(tag), std::string::npos);
}

TEST(Sandbox, TimeOutKillsEveryProcessOfTheSandbox)
{
    // Background processes, one of them in a session of its own, must all go.
    const char *script = "sleep 1000 & setsid sleep 1000 & (sleep 1000 &); echo ready; wait";
    for (bool pid_ns : {false, true}) {
        sandbox_options o;
        o.pid = pid_ns;
        o.timeout_seconds = 1;
        sandbox box(o, {"/bin/sh", "-c", script});
        ASSERT_TRUE(box.wait_for_output("ready\n")) << box.wait();
        // With a pid namespace the launcher stays outside it, so that namespace holds the
        // command's processes alone. Without one the mount namespace marks them, and the launcher
        // shares it.
        const char *kind = pid_ns ? "pid" : "mnt";
        std::string ns = namespace_of(box.host_pid(), kind);
        ASSERT_NE(ns, "");
        // Lets the intermediate subshell exit and the background jobs settle before they are
        // counted. It must stay well below the one-second time-out.
        usleep(100000);
        // sh and three sleeps, and without a pid namespace the launcher too
        std::vector<int> pids = pids_in_namespace(ns, kind);
        EXPECT_EQ(pids.size(), pid_ns ? 4u : 5u) << "pid namespace " << pid_ns;
        const sandbox_result &r = box.wait();
        EXPECT_TRUE(r.timed_out) << r;
        EXPECT_EQ(r.status, 124);
        EXPECT_EQ(still_alive(pids), "") << "pid namespace " << pid_ns;
    }
}

TEST(Sandbox, LeftoversAreKilledWhenTheCommandEnds)
{
    // Daemons outlive the command's process group; one leaves the mount
    // namespace, one unmounts /proc (which must not be kept busy by the launcher).
    const std::string report = "echo $!";
    // Each script prints the pid of its daemon and ends at once. The loop in the second waits
    // until the daemon has really left the mount namespace, so that it can only be found by its
    // parent.
    const std::string scripts[] = {
        "setsid sleep 1000 & " + report,
        "setsid unshare -m sleep 1000 & " + report +
            "; while [ \"$(readlink /proc/$!/ns/mnt)\" = \"$(readlink /proc/$$/ns/mnt)\" ]; do sleep 0.01; done",
        "setsid sleep 1000 & " + report + "; umount -R /proc",
    };
    for (const std::string &script : scripts) {
        // The default options have no pid namespace, so the printed pid is a host pid that
        // still_alive can probe.
        sandbox_result r = run_script_in_sandbox({}, script);
        EXPECT_EQ(r.status, 0) << script << "\n" << r;
        int daemon = atoi(r.out.c_str());
        // Empty output gives 0, and kill(0, 0) would probe the test's own process group instead of
        // a daemon.
        ASSERT_GT(daemon, 1) << script;
        EXPECT_EQ(still_alive({daemon}), "") << script;
    }
}

TEST(Sandbox, HostNameAndRunArePrivate)
{
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname
    // truncates it.
    char host_name[256] = {};
    gethostname(host_name, sizeof host_name - 1);
    std::string name = unique_name("uts");
    sandbox_result r = run_script_in_sandbox({}, "hostname " + name + " && hostname && mkdir /run/" + name);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, name + "\n");
    char after[256] = {};
    gethostname(after, sizeof after - 1);
    EXPECT_STREQ(after, host_name);
    EXPECT_FALSE(exists("/run/" + name));
}

TEST(Sandbox, PidNamespaceMakesTheCommandPid1)
{
    sandbox_options o;
    o.pid = true;
    // Only the shell and its sleep exist, counted without starting another process.
    sandbox_result r = run_script_in_sandbox(
        o, "echo $$; cat /proc/1/comm; sleep 100 & set -- /proc/[0-9]*;"
           " [ \"$*\" = \"/proc/1 /proc/$!\" ] && echo only-these; kill $!");
    EXPECT_EQ(r.status, 0) << r;
    // The glob is expanded by the shell itself. If cat was pid 2 and sleep is pid 3, it gives
    // "/proc/1 /proc/3", and any other process would break the match.
    EXPECT_EQ(r.out, "1\nsh\nonly-these\n") << r;
}

TEST(Sandbox, NetNamespaceHasOnlyLoopbackAndItIsUp)
{
    sandbox_options o;
    o.net = true;
    sandbox_result r = run_script_in_sandbox(
        o, "ls /sys/class/net; cat /sys/class/net/lo/flags; tail -n +3 /proc/net/dev | cut -d: -f1");
    EXPECT_EQ(r.status, 0) << r;
    std::istringstream lines(r.out);
    std::string names, flags, dev;
    std::getline(lines, names);
    std::getline(lines, flags);
    std::getline(lines, dev);
    EXPECT_EQ(names, "lo") << r;
    // The file holds hexadecimal text: 0x9, for example, is up (1) plus loopback (8), and the mask
    // leaves 1.
    EXPECT_EQ(strtoul(flags.c_str(), nullptr, 16) & 1, 1u) << r;  // IFF_UP
    // /proc/net/dev pads interface names with blanks on the left.
    EXPECT_EQ(dev.substr(dev.find_first_not_of(' ')), "lo") << r;
    // A second interface would add lines to both listings, so the output must end after these
    // three.
    EXPECT_TRUE(lines.peek() == EOF) << r;
}

TEST(Sandbox, IpcNamespaceHidesTheHostsQueues)
{
    sandbox_options o;
    o.ipc = true;
    // A new IPC namespace starts without queues. One is made, and a count above 1 would mean that
    // the host's queues are visible.
    sandbox_result r = run_script_in_sandbox(o, "ipcmk -Q >/dev/null; ipcs -q | grep -c '^0x'");
    EXPECT_EQ(r.out, "1\n") << r;
}

TEST(Sandbox, DropsBootTimeAndModuleCapabilitiesUnlessKept)
{
    // The shifts are the kernel's capability numbers, matching the bit positions in the Cap lines
    // of /proc/self/status.
    constexpr unsigned long long boot = 1ULL << 22, time = 1ULL << 25, module = 1ULL << 16;
    // present lists bits that must survive and absent those that must be gone. The third row also
    // covers the upper-case spelling with the CAP_ prefix.
    struct {
        std::vector<std::string> keep;
        bool pid;
        unsigned long long present, absent;
    } cases[] = {
        {{}, false, 0, boot | time | module},
        {{"sys_time"}, false, time, boot | module},
        {{"sys_module", "CAP_SYS_TIME"}, false, time | module, boot},
        {{"sys_boot"}, true, boot, time | module},
    };
    for (auto &c : cases) {
        sandbox_options o;
        o.keep_caps = c.keep;
        o.pid = c.pid;
        sandbox_result r = run_in_sandbox(o, {"cat", "/proc/self/status"});
        ASSERT_EQ(r.status, 0) << r;
        for (const char *set : {"CapBnd", "CapEff", "CapPrm"}) {
            EXPECT_EQ(cap_set(r.out, set) & c.absent, 0u) << set << " keep " << c.keep.size();
            EXPECT_EQ(cap_set(r.out, set) & c.present, c.present) << set << " keep " << c.keep.size();
        }
        // Only absence is checked here, since keeping a capability does not put it into the
        // inheritable set.
        EXPECT_EQ(cap_set(r.out, "CapInh") & c.absent, 0u);
        EXPECT_NE(cap_set(r.out, "CapEff") & (1ULL << 21), 0u) << "CAP_SYS_ADMIN must stay";
    }
}

TEST(Sandbox, RefusesToKeepBootWithoutPidNamespaceOrUnknownCapabilities)
{
    for (const char *cap : {"sys_boot", "sys_nonsense"}) {
        sandbox_options o;
        o.keep_caps = {cap};
        sandbox_result r = run_script_in_sandbox(o, "echo ran");
        EXPECT_EQ(r.status, 125) << cap << "\n" << r;
        EXPECT_EQ(r.out, "");
        // The prefix shows that the launcher itself refused and that the message does not come
        // from the shell.
        EXPECT_NE(r.err.find("zv-sandbox: "), std::string::npos) << r;
    }
}

TEST(Sandbox, MinimalDevWithPrivatePtys)
{
    sandbox_options o;
    o.nodes = {{"/dev/sda", "b:7:0"}};
    sandbox_result r = run_script_in_sandbox(
        o, "ls /dev | tr '\\n' ' '; echo; ls /dev/pts; stat -c '%t:%T %F' /dev/sda;"
           " echo x > /dev/null; head -c 4 /dev/zero | od -An -tx1;"
           " exec 3<>/dev/ptmx && ls /dev/pts | tr '\\n' ' '");
    EXPECT_EQ(r.status, 0) << r;
    // The first listing of /dev/pts has ptmx alone, so no terminal of the host is visible.
    // Descriptor 3 then holds a new pty open, which gets number 0 as the first of its own devpts
    // instance.
    EXPECT_EQ(r.out,
              "fd full null ptmx pts random sda shm stderr stdin stdout tty urandom zero \n"
              "ptmx\n"
              "7:0 block special file\n"
              " 00 00 00 00\n"
              "0 ptmx ")
        << r;
}

TEST(Sandbox, DevLogListenerReceivesDatagrams)
{
    for (bool fresh : {false, true}) {
        sandbox_options o;
        o.dev_log = true;
        o.fresh_root = fresh;
        sandbox_result r = run_script_in_sandbox(
            o, "logger -d -u /dev/log -t zvrig first && logger -d -u /dev/log -t zvrig second");
        EXPECT_EQ(r.status, 0) << r;
        size_t first = r.syslog.find("zvrig: first\n"), second = r.syslog.find("zvrig: second\n");
        EXPECT_NE(first, std::string::npos) << r;
        EXPECT_NE(second, std::string::npos) << r;
        EXPECT_LT(first, second);
        // The priority is facility 1 times 8 plus severity 5, which makes 13.
        EXPECT_EQ(r.syslog.rfind("<13>", 0), 0u) << r;  // user.notice
    }
}

TEST(Sandbox, FreshRootIsTmpfsWithPlainProcDirectory)
{
    std::string name = unique_name("fresh");
    sandbox_options o;
    o.fresh_root = true;
    o.pid = true;
    // Possible only because /proc is a plain directory in a fresh root; a real procfs does not let
    // files be created.
    o.files = {{"/proc/UsbModem", "Usb-Serial Port Num:0\n"}};
    sandbox_result r = run_script_in_sandbox(
        o, "stat -f -c %T / /proc /var /dev; ls /proc; cat /proc/UsbModem; stat -c %a /tmp;"
           " grep -c '^root:' /etc/passwd; echo x > /tmp/" + name + "; test -x " + sandbox_launcher_path() +
               " && echo build-ok");
    EXPECT_EQ(r.status, 0) << r;
    // The four file system types come first, with tmpfs for /proc too. 1777 shows that the sticky
    // bit and the full mode of /tmp were not cut by the umask.
    EXPECT_EQ(r.out, "tmpfs\ntmpfs\ntmpfs\ntmpfs\nUsbModem\nUsb-Serial Port Num:0\n1777\n1\nbuild-ok\n")
        << r;
    EXPECT_FALSE(exists("/tmp/" + name));
}

TEST(Sandbox, BackgroundSandboxShowsOutputWhileRunning)
{
    // Declared before the sandbox and so destroyed after it: the directory is not removed while
    // the command may still use it.
    host_temp_dir dir;
    sandbox_options o;
    o.net = true;
    o.binds = {{dir.path, "/var/shared"}};
    sandbox box(o, {"/bin/sh", "-c", "echo started; while [ ! -e /var/shared/go ]; do sleep 0.05; done; echo end"});
    ASSERT_TRUE(box.wait_for_output("started\n"));
    // Not a race: the script cannot end before the file "go" is created below.
    EXPECT_FALSE(box.finished());
    EXPECT_GT(box.host_pid(), 1);
    std::ofstream(dir.path + "/go") << "";
    const sandbox_result &r = box.wait();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "started\nend\n");
}

TEST(Sandbox, TestReachesIntoTheRunningSandbox)
{
    // As a modem simulator does: a pty of the sandbox's own devpts, named by a link in its /dev.
    sandbox_options o;
    o.fresh_root = true;
    o.pid = true;
    sandbox box(o, {"/bin/sh", "-c",
                    "echo ready; while [ ! -e /dev/ttyUSB0 ]; do sleep 0.02; done; head -n 1 /dev/ttyUSB0;"
                    " cat /var/from-test"});
    ASSERT_TRUE(box.wait_for_output("ready\n")) << box.wait();
    // Opened through the sandbox's root, this is the multiplexer of its own devpts, so the number
    // read below is valid inside. O_NOCTTY keeps the pty from becoming the test's controlling
    // terminal.
    int master = open(box.inside("/dev/ptmx").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << strerror(errno);
    // A slave cannot be opened until its master is unlocked, so this has to precede the link that
    // the script is waiting for.
    ASSERT_EQ(unlockpt(master), 0);
    int number = -1;
    ASSERT_EQ(ioctl(master, TIOCGPTN, &number), 0);
    std::ofstream(box.inside("/var/from-test")) << "placed from outside\n";
    // The target is relative, so it resolves next to the link, in the sandbox's own /dev. Its
    // appearance releases the script, which then blocks in head until a line arrives.
    ASSERT_EQ(symlink(("pts/" + std::to_string(number)).c_str(), box.inside("/dev/ttyUSB0").c_str()), 0);
    // Input written before the reader opens the slave waits for it, as on a real port.
    ASSERT_EQ(write(master, "hello\n", 6), 6);
    const sandbox_result &r = box.wait();
    // Closed only after the command has ended; an earlier close would hang up the slave under the
    // reader.
    close(master);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "ready\nhello\nplaced from outside\n") << r;
}
