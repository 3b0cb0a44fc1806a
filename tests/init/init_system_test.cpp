// init as process 1 of a pid namespace, with tables of the tests' making.
// Going down ends in the kernel's reboot call, which inside a pid namespace
// ends the namespace: the sandbox then reports SIGHUP for a restart and
// SIGINT for halt and power-off, where the board would reboot or stop.
#include "init_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char prompt[] = "Please press Enter to activate this console. ";

// Called through the program with init as an argument, with and without a further one, it must end
// with status 1 and its usage on standard error.
TEST(InitByHand, PrintsItsUsageAndEndsAtOnce)
{
    sandbox_options o;
    o.timeout_seconds = 5;  // a fatal-error sleep would show as a time-out
    for (std::vector<std::string> argv : {std::vector<std::string>{zarvex_path(), "init"},
                                          std::vector<std::string>{zarvex_path(), "init", "5"}}) {
        sandbox_result r = run_in_sandbox(o, argv);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_NE(r.err.find("Usage: init"), std::string::npos) << r;
    }
}

TEST(Init, RunsStartEntriesInOrderWithItsEnvironment)
{
    // The sleeps make the order telling: had init not waited for the first sysinit entry,
    // sysinit-2 would be written 0.3 s before sysinit-1, and the same goes for the wait entry and
    // those after it.
    init_rig rig("::sysinit:/bin/sh -c 'sleep 0.3; echo sysinit-1 >> /var/rig/order'\n"
                 "::sysinit:/bin/sh -c 'echo sysinit-2 >> /var/rig/order'\n"
                 "::wait:/bin/sh -c 'sleep 0.2; echo wait >> /var/rig/order'\n"
                 "::once:/bin/sh -c 'sleep 0.5; echo once-slow >> /var/rig/order'\n"
                 "::once:/bin/sh -c 'echo once-fast >> /var/rig/order'\n"
                 "::respawn:/bin/sh -c 'echo respawn >> /var/rig/order; exec sleep 100'\n"
                 "::once:/bin/sh -c '/usr/bin/env > /var/rig/env'\n"
                 "::askfirst:/bin/echo asked\n");
    // Without TERM init chooses one; the argument becomes RUNLEVEL.
    rig.start({"/usr/bin/env", "-u", "TERM", rig.program(), "5"});
    // Six lines are two sysinit, one wait, two once and one respawn. Places 3 and 4 are not
    // checked, as once-fast and respawn may come in either order.
    ASSERT_TRUE(rig.wait_for_lines("order", 6)) << rig.file("order");
    EXPECT_EQ(lines_of(rig.file("order"))[0], "sysinit-1");
    EXPECT_EQ(lines_of(rig.file("order"))[1], "sysinit-2");
    EXPECT_EQ(lines_of(rig.file("order"))[2], "wait");
    // once entries are not waited for: the slow one ends last.
    EXPECT_EQ(lines_of(rig.file("order"))[5], "once-slow");
    // An askfirst console entry with its input at the end starts at once.
    ASSERT_TRUE(rig.box().wait_for_output(std::string("\n") + prompt + "asked\n"));

    // init was started with a long path and the argument 5. It writes "init" over the start of its
    // arguments and zeroes the rest, so only NUL bytes may follow the first four characters.
    std::string cmdline = read_file("/proc/" + std::to_string(rig.pid()) + "/cmdline");
    ASSERT_GE(cmdline.size(), 5u);
    EXPECT_EQ(cmdline.substr(0, 4), "init");
    EXPECT_EQ(cmdline.find_first_not_of('\0', 4), std::string::npos) << "arguments zeroed";

    ASSERT_TRUE(rig.wait_for_lines("env", 5));
    rig.box().stop();
    const sandbox_result &r = rig.box().wait();
    std::vector<std::string> env = lines_of(rig.file("env"));
    for (const char *var : {"HOME=/", "PATH=/sbin:/usr/sbin:/bin:/usr/bin", "SHELL=/bin/sh", "USER=root",
                            "RUNLEVEL=5", "TERM=linux"})
        EXPECT_NE(std::find(env.begin(), env.end(), var), env.end()) << var << rig.file("env");
    // The log console gets every log line, the console only those meant for it.
    EXPECT_NE(rig.log().find("\rinit started: Zarvex "), std::string::npos) << rig.log();
    EXPECT_NE(rig.log().find("\rstarting pid "), std::string::npos) << rig.log();
    EXPECT_NE(r.err.find("\rinit started: Zarvex "), std::string::npos) << r;
    EXPECT_EQ(r.err.find("starting pid"), std::string::npos) << r;
}

TEST(Init, SkipsAndLogsBadTableLines)
{
    std::string overlong = "::sysinit:/bin/echo long ";
    // The padding brings the first part to exactly 255 characters. A reader that cut the line
    // there and took the rest as a new line would find a valid entry and print TAIL.
    overlong += std::string(255 - overlong.size(), 'x') + "::sysinit:/bin/echo TAIL";
    init_rig rig("# a comment\n"
                 "   \n"
                 "::bogus:/bin/echo bad-keyword\n"
                 "::sysinit:\n"
                 "::Sysinit:/bin/echo bad-case\n" +
                 overlong +
                 "\n"
                 "abcdefghijklmnopqrstuvwxyz0::sysinit:/bin/echo long-id\n"
                 "::respawn:/bin/echo dup\n"
                 "::sysinit:/bin/echo dup\n"
                 "null::askfirst:/bin/echo null-askfirst\n"
                 "::sysinit:/bin/echo pid $$\n"
                 "::wait:/bin/echo end-of-start\n"
                 "::respawn:/bin/sh -c 'echo pass >> /var/rig/passes'\n");
    rig.start();
    ASSERT_TRUE(rig.box().wait_for_output("end-of-start\n"));
    // Three passes of the main loop: a respawning "dup" would have come again.
    ASSERT_TRUE(rig.wait_for_lines("passes", 3));
    rig.box().stop();
    const sandbox_result &r = rig.box().wait();

    // One "dup" means that the sysinit entry took the place of the earlier respawn entry with the
    // same terminal and command; with both kept, the text would come more than once.
    EXPECT_EQ(count_of(r.out, "dup\n"), 1u) << r;
    for (const char *never : {"bad-keyword", "bad-case", "TAIL", "long-id", "null-askfirst", "$$"})
        EXPECT_EQ(r.out.find(never), std::string::npos) << never << r;
    // A command with shell characters ran through the shell.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\npid [0-9]+\n"))) << r;
    std::string log = rig.log();
    // The five are the unknown keyword, the missing command, the wrong case, the overlong line and
    // the 27-character id. The comment, the blank line and the askfirst entry on null add none.
    EXPECT_EQ(count_of(log, "\rBad inittab entry: "), 5u) << log;
    // The prefix "Bad inittab entry: " takes 19 of the 125 characters, which leaves 106 for the
    // overlong line.
    for (const std::string &bad : std::vector<std::string>{"::bogus:/bin/echo bad-keyword\n", "::sysinit:\n", "::Sysinit:/bin/echo bad-case\n",
                            "abcdefghijklmnopqrstuvwxyz0::sysinit:/bin/echo long-id\n",
                            // the log line holds at most 125 characters
                            std::string("Bad inittab entry: ") + overlong.substr(0, 125 - 19) + "\n"})
        EXPECT_NE(log.find(bad), std::string::npos) << bad << log;
    EXPECT_NE(r.err.find("\rBad inittab entry: ::bogus:"), std::string::npos) << r;
    // The log names the program that was run, without its arguments.
    EXPECT_NE(log.find("tty '': '/bin/sh'"), std::string::npos) << log;
}

TEST(Init, UsesItsBuiltInTableWithoutInittab)
{
    init_rig rig("");
    rig.options.files.push_back({"/etc/init.d/rcS", "#!/bin/sh\necho rcS-ran\n"});
    // Enter for the console's prompt, then a line for its shell.
    rig.options.stdin_data = "\necho console-shell-ran\n";
    // The rig puts an inittab in place whatever its text, so a shell has to delete it first. With
    // exec, init then takes over the shell's place as process 1.
    rig.start({"/bin/sh", "-c", "rm /etc/inittab && exec " + rig.program()});
    ASSERT_TRUE(rig.box().wait_for_output("console-shell-ran\n")) << rig.log();
    // The built-in table has entries on terminals the sandbox lacks. Failing to open them is
    // logged and must not hold up the console's shell.
    EXPECT_TRUE(rig.wait_for_log("Can't open /dev/tty2: No such file or directory")) << rig.log();
    EXPECT_TRUE(rig.wait_for_log("Can't open /dev/tty4: No such file or directory")) << rig.log();
    rig.box().stop();
    const sandbox_result &r = rig.box().wait();
    EXPECT_TRUE(in_order(r.out, {"rcS-ran\n", prompt, "console-shell-ran\n"})) << r;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(int pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The process name in field 2 may hold spaces and parentheses itself, so the split starts
    // behind the last ')'. In "1 (init) S 0" the two characters skipped are ") ", and the list
    // begins with S.
    size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos)
        return -1;
    std::vector<std::string> fields;
    std::stringstream s(stat.substr(after_name + 2));
    for (std::string f; s >> f;)
        fields.push_back(f);
    // Fields 14 and 15 of the line; the list starts at field 3.
    return fields.size() > 12 ? atol(fields[11].c_str()) + atol(fields[12].c_str()) : -1;
}

TEST(Init, CommandsThatCannotRunAreLoggedAndRetriedCalmly)
{
    init_rig rig("::respawn:/nonexistent/daemon -x\n");
    rig.start();
    ASSERT_TRUE(rig.wait_for_log("\rCannot run '/nonexistent/daemon': No such file or directory\n")) << rig.log();
    // Measuring starts after the first failure is in the log, so the ticks counted belong to
    // waiting and retrying, not to init's start.
    long before = cpu_ticks(rig.pid());
    sleep(2);
    long after = cpu_ticks(rig.pid());
    // A busy loop would take about 2 s of processor time (200 ticks).
    EXPECT_LT(after - before, 50) << before << " " << after;
    // A second message shows that init goes on trying: low processor use alone would also fit an
    // entry it had given up.
    EXPECT_GE(count_of(rig.log(), "Cannot run"), 2u) << rig.log();
    rig.box().stop();
    EXPECT_NE(rig.box().wait().err.find("\rCannot run '/nonexistent/daemon'"), std::string::npos)
        << rig.box().wait();
}

TEST(Init, KeepsRunningWithAnEmptyTable)
{
    // The file is there but empty, unlike the missing one of the built-in table's test. With
    // nothing to start, init still has to stay alive and answer signals.
    init_rig rig("");
    rig.start();
    ASSERT_TRUE(rig.wait_for_log("init started"));
    sleep(1);
    EXPECT_FALSE(rig.box().finished());
    rig.signal(SIGUSR2);
    const sandbox_result &r = rig.box().wait();
    // SIGINT is 2, so a power-off shows as status 130.
    EXPECT_EQ(r.status, 128 + SIGINT) << r;
    EXPECT_NE(r.err.find("Requesting system poweroff"), std::string::npos) << r;
    EXPECT_EQ(r.err.find("Bad inittab"), std::string::npos) << r;
}

TEST(Init, SingleUserStartsOnlyAConsoleShell)
{
    init_rig rig("::sysinit:/bin/echo table-read\n");
    // There is no leading newline here, because this shell starts without asking for Enter; a
    // prompt could take the echo line as its answer.
    rig.options.stdin_data = "echo single-shell-ran\n";
    rig.start({rig.program(), "single"});
    ASSERT_TRUE(rig.box().wait_for_output("single-shell-ran\n"));
    EXPECT_TRUE(rig.wait_for_log("tty '': '/bin/sh'")) << rig.log();
    rig.box().stop();
    // The table holds a valid sysinit entry, so the missing text shows that "single" leaves the
    // inittab's entries out.
    EXPECT_EQ(rig.box().wait().out.find("table-read"), std::string::npos) << rig.box().wait();
}

TEST(Init, RespawnsAKilledEntryAndPacesOnesThatDieAtOnce)
{
    init_rig rig("::respawn:/bin/sh -c 'echo $$ >> /var/rig/server; exec sleep 100'\n"
                 "::respawn:/bin/sh -c 'date +%s.%N >> /var/rig/ticks'\n");
    rig.start();
    ASSERT_TRUE(rig.wait_for_lines("server", 1));
    int first = atoi(rig.file("server").c_str());
    // The shell writes $$ and then becomes sleep by exec, so the number is still that of the
    // running process. It counts inside the sandbox, while kill() below needs the host's number.
    int host = rig.host_pid_of(first);
    // host_pid_of() returns -1 when it finds nothing, and kill(-1) would signal every process the
    // test may reach.
    ASSERT_GT(host, 1);
    kill(host, SIGKILL);
    ASSERT_TRUE(rig.wait_for_lines("server", 2));
    EXPECT_NE(lines_of(rig.file("server"))[1], std::to_string(first));
    EXPECT_TRUE(rig.wait_for_log("process '/bin/sh -c 'echo $$ >> /var/rig/server; exec sleep 100'' (pid " +
                                 std::to_string(first) + ") exited. Scheduling it for restart.\n"))
        << rig.log();

    // A command that ends at once comes back about once a second, not in a
    // busy loop.
    ASSERT_TRUE(rig.wait_for_lines("ticks", 4));
    std::vector<std::string> ticks = lines_of(rig.file("ticks"));
    // Half a second rather than a full one allows for scheduling: when one stamp is written late,
    // the gap to the next gets shorter.
    for (size_t i = 1; i < ticks.size(); i++)
        EXPECT_GE(atof(ticks[i].c_str()) - atof(ticks[i - 1].c_str()), 0.5) << rig.file("ticks");
}

TEST(Init, CtrlAltDelEntriesRunOnceAndStopPausesRespawning)
{
    init_rig rig("::ctrlaltdel:/bin/sh -c 'echo cad >> /var/rig/cad'\n"
                 "::respawn:/bin/sh -c 'echo tick >> /var/rig/ticks'\n");
    rig.start();
    ASSERT_TRUE(rig.wait_for_lines("ticks", 1));
    rig.signal(SIGINT);
    ASSERT_TRUE(rig.wait_for_lines("cad", 1));
    rig.signal(SIGINT);
    size_t ticks = rig.lines("ticks");
    // Two more ticks show that the main loop went on after the second SIGINT. A count still at 1
    // then means that the entry was used up by its first run, not that it is late.
    ASSERT_TRUE(rig.wait_for_lines("ticks", ticks + 2));
    EXPECT_EQ(rig.lines("cad"), 1u);

    rig.signal(SIGTSTP);
    // A tick already started when the stop signal came gets time to write its line before the
    // lines are counted.
    usleep(200 * 1000);
    ticks = rig.lines("ticks");
    sleep(2);
    // At most one that was already on its way.
    EXPECT_LE(rig.lines("ticks"), ticks + 1);
    rig.signal(SIGCONT);
    // Up to one late tick may be in the file already, so a total of three more needs at least two
    // new ones after SIGCONT.
    EXPECT_TRUE(rig.wait_for_lines("ticks", ticks + 3));
}

TEST(Init, ReloadsItsTableOnHangUp)
{
    // The once entry waits for the file go, so "init -q" asks for the reload only when the test
    // has rewritten the table. Its exit status ends up in q.
    init_rig rig("::respawn:/bin/sh -c 'echo A >> /var/rig/a; exec sleep 100'\n"
                 "::respawn:/bin/sh -c 'echo $$ >> /var/rig/b; exec sleep 100'\n"
                 "::once:/bin/sh -c 'while [ ! -e /var/rig/go ]; do sleep 0.02; done; " +
                 zarvex_path() + " init -q; echo $? > /var/rig/q'\n");
    rig.start();
    ASSERT_TRUE(rig.wait_for_lines("a", 1));
    ASSERT_TRUE(rig.wait_for_lines("b", 1));
    // Without a restart entry, a quit signal changes nothing.
    rig.signal(SIGQUIT);

    {
        // In the new table the A entry is the same word for word, the one writing $$ is gone, and
        // C, S and D are new. C and D have to start; S, a sysinit entry, must not.
        FILE *f = fopen(rig.box().inside("/etc/inittab").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("::respawn:/bin/sh -c 'echo A >> /var/rig/a; exec sleep 100'\n"
              "::respawn:/bin/sh -c 'echo C >> /var/rig/c; exec sleep 100'\n"
              "::sysinit:/bin/sh -c 'echo S >> /var/rig/s'\n"
              "::askfirst:/bin/sh -c 'echo D >> /var/rig/d; exec sleep 100'\n",
              f);
        fclose(f);
    }
    // go may appear only after fclose() has written out the new table, or init could re-read a
    // half-written one.
    FILE *go = fopen((rig.program("go")).c_str(), "w");
    ASSERT_NE(go, nullptr);
    fclose(go);

    ASSERT_TRUE(rig.wait_for_lines("q", 1));
    EXPECT_EQ(rig.file("q"), "0\n");
    EXPECT_TRUE(rig.wait_for_log("\rreloading /etc/inittab\n")) << rig.log();
    EXPECT_TRUE(rig.wait_for_lines("c", 1)) << rig.log();
    // D is an askfirst entry but needs no Enter here, since the console's input is at its end.
    EXPECT_TRUE(rig.wait_for_lines("d", 1)) << rig.log();

    // The entry that left the table is not started again when it ends.
    int b = atoi(rig.file("b").c_str());
    kill(rig.host_pid_of(b), SIGKILL);
    ASSERT_TRUE(rig.wait_for_log("(pid " + std::to_string(b) + ") exited.")) << rig.log();
    // Respawning comes about once a second, so two seconds are enough for a wrongly kept entry to
    // show up as a second line in b.
    sleep(2);
    EXPECT_EQ(rig.lines("b"), 1u);
    EXPECT_EQ(rig.lines("a"), 1u) << "an entry kept in the table keeps its process";
    EXPECT_EQ(rig.file("s"), "") << "start entries of a re-read table do not run";
    rig.box().stop();
    // No shutdown message means that neither the earlier SIGQUIT nor the reload took init down.
    EXPECT_EQ(rig.box().wait().err.find("going down"), std::string::npos) << rig.box().wait();
}

TEST(Init, RestartsOnQuitAndOnHangUpBeforeTheMainLoop)
{
    // The restart entry needs the path of the rig's link, which is known only once the rig exists.
    // The table is therefore set afterwards, in place of the empty one.
    init_rig rig("");
    rig.options.files = {
        {"/etc/inittab", "::sysinit:/bin/sh -c 'echo x >> /var/rig/sysinit; "
                         "while [ ! -e /var/rig/go ]; do sleep 0.02; done'\n"
                         "::restart:" +
                             rig.program() +
                             "\n"
                             "::shutdown:/usr/bin/echo shutdown-entry\n"
                             "::respawn:/bin/sh -c 'echo $$ >> /var/rig/main; exec sleep 100'\n"}};
    rig.start();
    ASSERT_TRUE(rig.wait_for_lines("sysinit", 1));
    rig.signal(SIGHUP);  // still starting: restart
    // A second line can come only from a restarted init, because the first sysinit command writes
    // once and then waits for go.
    ASSERT_TRUE(rig.wait_for_lines("sysinit", 2));
    // From here on the sysinit command ends at once, so this init reaches its main loop, and so
    // does the one started after SIGQUIT.
    FILE *go = fopen(rig.program("go").c_str(), "w");
    ASSERT_NE(go, nullptr);
    fclose(go);
    ASSERT_TRUE(rig.wait_for_lines("main", 1));
    rig.signal(SIGQUIT);
    ASSERT_TRUE(rig.wait_for_lines("main", 2));
    rig.box().stop();
    const sandbox_result &r = rig.box().wait();
    // Three starts are the first one, the one after SIGHUP and the one after SIGQUIT. Each restart
    // goes down first and runs the shutdown entry, hence two of each below.
    EXPECT_EQ(count_of(r.err, "\rinit started: "), 3u) << r;
    EXPECT_EQ(count_of(r.err, "\rThe system is going down NOW!\n"), 2u) << r;
    EXPECT_EQ(count_of(r.out, "shutdown-entry\n"), 2u) << r;
    // A restart runs the program again in the same process 1 and must not get as far as the reboot
    // call, which would end the namespace.
    EXPECT_EQ(r.err.find("Requesting system"), std::string::npos) << r;
}

struct going_down_case {
    int sig;
    const char *name;      // the program's name
    const char *request;   // in "Requesting system %s"
    int status;            // how the namespace ended
    int later_sig;         // sent while going down: must change nothing
};

// googletest finds this function by the argument's type and prints the request's name for a failed
// case instead of the struct's raw bytes.
void PrintTo(const going_down_case &c, std::ostream *os)
{
    *os << c.request;
}

class InitGoingDown : public ::testing::TestWithParam<going_down_case> {};

TEST_P(InitGoingDown, KillsEverythingAndCallsTheKernel)
{
    const going_down_case &c = GetParam();
    // The shutdown entry lasts half a second to leave time for a second signal. The respawned
    // process ignores SIGTERM, and sleep inherits that through exec, so going down has to reach
    // SIGKILL to end it.
    init_rig rig("::shutdown:/usr/bin/sleep 0.5\n"
                 "::respawn:/bin/sh -c 'trap \"\" TERM; echo $$ >> /var/rig/stubborn; exec sleep 100'\n");
    rig.start({rig.program(c.name)});
    // The line is written after the trap is set, so SIGTERM is surely being ignored before the
    // test sends its signal.
    ASSERT_TRUE(rig.wait_for_lines("stubborn", 1));
    rig.signal(c.sig);
    // Another request while the shutdown entry runs is not acted on.
    ASSERT_TRUE(rig.wait_for_log("tty '': '/usr/bin/sleep'")) << rig.log();
    rig.signal(c.later_sig);
    const sandbox_result &r = rig.box().wait();
    EXPECT_EQ(r.status, c.status) << r;

    std::vector<std::string> steps = {"The system is going down NOW!\n", "Sending SIGTERM to all processes\n",
                                      "Sending SIGKILL to all processes\n",
                                      std::string("Requesting system ") + c.request + "\n"};
    EXPECT_TRUE(in_order(r.err, steps)) << r;
    // The shutdown entry runs before the first of these messages. Its starting line goes to the
    // log console and not to standard error, so it joins the list only for the log.
    steps.insert(steps.begin(), "tty '': '/usr/bin/sleep'");
    EXPECT_TRUE(in_order(rig.log(), steps)) << rig.log();
    // One message of each kind shows that the later signal started no second shutdown and no other
    // request.
    EXPECT_EQ(count_of(r.err, "going down"), 1u) << r;
    EXPECT_EQ(count_of(r.err, "Requesting system"), 1u) << r;
}

// The later signal in each row has another meaning of its own: SIGUSR1 would ask for a halt during
// the reboot, SIGTERM for a reboot during the halt. The statuses are 129 for the reboot and 130
// for the other two, so halt and power-off differ only in the request's text.
INSTANTIATE_TEST_SUITE_P(Signals, InitGoingDown,
                         ::testing::Values(going_down_case{SIGTERM, "init", "reboot", 128 + SIGHUP, SIGUSR1},
                                           going_down_case{SIGUSR1, "linuxrc", "halt", 128 + SIGINT, SIGTERM},
                                           going_down_case{SIGUSR2, "init", "poweroff", 128 + SIGINT, SIGHUP}),
                         [](const auto &info) { return std::string(info.param.request); });

// ---- terminals ---------------------------------------------------------------------

struct pty {
    int master = -1;
    int number = -1;
    // Output is added and not removed, so a text can still be found after a later read, and a
    // failed check can print everything that came.
    std::string seen;
    ~pty()
    {
        if (master >= 0)
            close(master);
    }
    bool open_in(sandbox &box)
    {
        // This opens the sandbox's own ptmx from the host, so the number found below belongs to
        // the sandbox's /dev/pts. O_NOCTTY keeps the terminal from becoming the test's controlling
        // one.
        master = open(box.inside("/dev/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Writing 0 unlocks the other side of the pair; until then init could not open it.
        int unlock = 0;
        if (master < 0 || ioctl(master, TIOCSPTLCK, &unlock) != 0 || ioctl(master, TIOCGPTN, &number) != 0)
            return false;
        // Modes init must replace.
        termios t;
        tcgetattr(master, &t);
        // Raw mode clears ICANON, ECHO, ISIG and OPOST, which expect_sane_modes() wants set, so a
        // terminal that init left alone would fail there.
        cfmakeraw(&t);
        return tcsetattr(master, TCSANOW, &t) == 0;
    }
    bool read_until(const std::string &text, int timeout_ms = 10000)
    {
        return wait_until(
            [&] {
                pollfd p{master, POLLIN, 0};
                char buf[4096];
                // With a poll time of 0 the loop takes just what has arrived and does not block in
                // read(); the waiting is left to wait_until().
                while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                    ssize_t n = read(master, buf, sizeof(buf));
                    // On Linux, reading the master fails while nobody holds the other side open.
                    // Ending this round lets a later one read on once the terminal is in use.
                    if (n <= 0)
                        break;
                    seen.append(buf, n);
                }
                return seen.find(text) != std::string::npos;
            },
            timeout_ms);
    }
};

void expect_sane_modes(int master)
{
    termios t;
    // On Linux the master reports the modes of the terminal side, so the test need not open that
    // side itself.
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_EQ(t.c_iflag, (tcflag_t)(ICRNL | IXON | IXOFF));
    EXPECT_EQ(t.c_oflag, (tcflag_t)(OPOST | ONLCR));
    EXPECT_EQ(t.c_lflag, (tcflag_t)(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN));
    // Only these three flags are compared, as the field also holds the character size, parity and
    // speed.
    EXPECT_EQ(t.c_cflag & (CREAD | HUPCL | CLOCAL), (tcflag_t)(CREAD | HUPCL | CLOCAL));
    // The values are control codes, for letters their place in the alphabet: 3 is Ctrl-C, 4
    // Ctrl-D, 21 Ctrl-U.
    const struct {
        int index;
        cc_t value;
    } cc[] = {{VINTR, 3}, {VQUIT, 28}, {VERASE, 127}, {VKILL, 21},
              {VEOF, 4},  {VSTART, 17}, {VSTOP, 19},   {VSUSP, 26}};
    for (const auto &c : cc)
        EXPECT_EQ(t.c_cc[c.index], c.value) << "control character " << c.index;
}

TEST(Init, AskfirstEntriesWaitForEnterOnTheConsoleAndOnTheirTerminal)
{
    init_rig rig("::askfirst:/bin/sh -c 'echo console-activated; exec sleep 100'\n"
                 "tty2::askfirst:/bin/sh -c 'echo activated $(tty); exec sleep 100'\n");
    rig.options.env = {"CONSOLE=/dev/ttyCON"};
    // init starts once its console exists.
    rig.start({"/bin/sh", "-c", "while [ ! -e /dev/ttyCON ]; do sleep 0.02; done; exec " + rig.program()});
    pty console, tty2;
    ASSERT_TRUE(console.open_in(rig.box()));
    ASSERT_TRUE(tty2.open_in(rig.box()));
    // The link's target is relative, so it leads to the sandbox's own pts from either side. tty2
    // has to be linked before ttyCON: init starts as soon as ttyCON appears and would otherwise
    // miss its second terminal.
    ASSERT_EQ(symlink(("pts/" + std::to_string(tty2.number)).c_str(), rig.box().inside("/dev/tty2").c_str()), 0);
    ASSERT_EQ(symlink(("pts/" + std::to_string(console.number)).c_str(), rig.box().inside("/dev/ttyCON").c_str()),
              0);

    ASSERT_TRUE(console.read_until("init started: Zarvex ")) << console.seen;
    ASSERT_TRUE(console.read_until(prompt)) << console.seen;
    ASSERT_TRUE(tty2.read_until(prompt)) << tty2.seen;
    expect_sane_modes(console.master);
    expect_sane_modes(tty2.master);
    // An entry that wrongly started without Enter gets time to print. The checks below then use a
    // timeout of 0, and the prompt cannot match, as it says "activate" without the d.
    usleep(300 * 1000);
    EXPECT_FALSE(console.read_until("activated", 0)) << console.seen;
    EXPECT_FALSE(tty2.read_until("activated", 0)) << tty2.seen;

    ASSERT_EQ(write(tty2.master, "\n", 1), 1);
    // The command prints the name of its own input, which proves that it runs on tty2's terminal
    // and not on the console.
    EXPECT_TRUE(tty2.read_until("activated /dev/pts/" + std::to_string(tty2.number))) << tty2.seen;
    EXPECT_FALSE(console.read_until("activated", 0)) << console.seen;
    ASSERT_EQ(write(console.master, "\n", 1), 1);
    EXPECT_TRUE(console.read_until("console-activated")) << console.seen;
}

TEST(Init, SerialConsoleMeansVt102AndNoLogConsole)
{
    init_rig rig("::once:/usr/bin/env\n");
    // TERM comes in as linux, so the vt102 found in the command's environment is init's doing.
    rig.options.env = {"TERM=linux"};
    // The kernel's serial-port query on the console answers as a serial port
    // would: strace gives init's first ioctl that answer (-D keeps init
    // process 1, with the tracer below it).
    rig.start({"strace", "-D", "-qq", "-e", "trace=ioctl", "-e", "inject=ioctl:retval=0:when=1", rig.program()});
    ASSERT_TRUE(rig.box().wait_for_output("TERM="));
    rig.box().stop();
    const sandbox_result &r = rig.box().wait();
    // This makes sure that the made-up answer went to the serial-port query. Had another ioctl
    // come first, the checks after this one would prove nothing about serial consoles.
    EXPECT_NE(r.err.find("ioctl(0, TIOCGSERIAL, "), std::string::npos) << r;
    EXPECT_NE(r.out.find("\nTERM=vt102\n"), std::string::npos) << r;
    // Log lines go to standard error, none to the log console.
    EXPECT_NE(r.err.find("\rstarting pid "), std::string::npos) << r;
    // /dev/tty5 is bound here as in the other tests, so an empty file means that init chose not to
    // write to it.
    EXPECT_EQ(rig.log(), "");
}

}  // namespace
