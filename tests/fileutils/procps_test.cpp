// The process scanner in a pid namespace of its own, with processes of
// crafted names, a zombie and processes that come and go, against procps ps.
#include "rig.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace {

sandbox_options pid_sandbox()
{
    sandbox_options o;
    o.pid = true;
    o.timeout_seconds = 30;
    return o;
}

// Starts: sleepers called "x y", "a) (b", a 15- and a 16-character name, one
// nice and one less nice, and a zombie whose parent never reaps it.
const char crafted[] = R"sh(
set -u
P=)sh" ZV_PROCPS_PROBE R"sh(
d=/var/names; mkdir -p $d
for n in 'x y' 'a) (b' abcdefghijklmno abcdefghijklmnop nicer; do ln -s /bin/sleep "$d/$n"; done
"$d/x y" 100 & "$d/a) (b" 100 & $d/abcdefghijklmno 100 & $d/abcdefghijklmnop 100 &
nice -n 5 $d/nicer 100 & nice -n -5 /bin/sleep 101 &
sh -c '/bin/true & exec /bin/sleep 102' &
sleep 0.3
)sh";

TEST(ProcessScan, FieldsAgreeWithPs)
{
    sandbox_result r = run_script_in_sandbox(
        pid_sandbox(), std::string(crafted) +
                           "$P scan 0x7fff > scan\n"
                           "ps -e -o pid=,ppid=,pgid=,sid=,uid=,gid=,vsz=,stat=,comm= > ps\n"
                           "cat scan; echo ==; cat ps; echo ==\n"
                           // resident pages, the field ps does not take from the stat file
                           "for p in $(cut -d' ' -f1 scan); do\n"
                           "  r=$(sed 's/.*) //' /proc/$p/stat 2>/dev/null | cut -d' ' -f22) && "
                           "echo $p $((r * $(getconf PAGESIZE) / 1024))\n"
                           "done\n");
    ASSERT_EQ(r.status, 0) << r;
    size_t first = r.out.find("==\n"), second = r.out.find("==\n", first + 3);
    ASSERT_NE(second, std::string::npos) << r;
    std::string scan = r.out.substr(0, first);
    std::string ps = r.out.substr(first + 3, second - first - 3);
    std::string rss = "\n" + r.out.substr(second + 3);

    std::map<std::string, std::string> ours; // pid -> line
    std::istringstream s(scan);
    for (std::string line; std::getline(s, line);)
        ours[line.substr(0, line.find(' '))] = line;
    std::istringstream p(ps);
    int checked = 0;
    for (std::string line; std::getline(p, line);) {
        std::istringstream f(line);
        std::string pid, ppid, pgid, sid, uid, gid, vsz, stat;
        f >> pid >> ppid >> pgid >> sid >> uid >> gid >> vsz >> stat;
        std::string comm;
        std::getline(f, comm);
        comm = comm.substr(comm.find_first_not_of(' '));
        if (comm.size() > 10 && comm.compare(comm.size() - 10, 10, " <defunct>") == 0)
            comm.resize(comm.size() - 10);
        if (comm == "ps" || comm == "sh" || !ours.count(pid))
            continue; // ps itself; the script shell is busy and may change
        const std::string &o = ours[pid];
        EXPECT_NE(o.find(" ppid=" + ppid + " pgid=" + pgid + " sid=" + sid + " uid=" + uid + " gid=" + gid + " "),
                  std::string::npos)
            << o << "\n" << line;
        EXPECT_NE(o.find(" vsz=" + vsz + " rss="), std::string::npos) << o << "\n" << line;
        size_t at = rss.find("\n" + pid + " ");
        if (at != std::string::npos) {
            std::string kib = rss.substr(at + pid.size() + 2, rss.find('\n', at + 1) - at - pid.size() - 2);
            EXPECT_NE(o.find(" rss=" + kib + " "), std::string::npos) << o << "\n" << kib;
        }
        EXPECT_NE(o.find(" comm=[" + comm + "]"), std::string::npos) << o << "\n" << line;
        EXPECT_EQ(o.substr(o.find("state=[") + 7, 1), stat.substr(0, 1)) << o << "\n" << line;
        checked++;
    }
    EXPECT_GE(checked, 8) << r;
    // State marks: nice values and the zombie (no memory, yet no 'W').
    EXPECT_NE(scan.find("state=[S N] comm=[nicer]"), std::string::npos) << scan;
    EXPECT_NE(scan.find("state=[S <] comm=[sleep] argv0=[/bin/sleep]"), std::string::npos) << scan;
    EXPECT_NE(scan.find("vsz=0 rss=0 state=[Z  ] comm=[true] argv0=[(none)]"), std::string::npos) << scan;
    EXPECT_NE(scan.find("comm=[a) (b] argv0=[/var/names/a) (b]"), std::string::npos) << scan;
    EXPECT_NE(scan.find("comm=[abcdefghijklmno] argv0=[/var/names/abcdefghijklmnop]"), std::string::npos) << scan;
}

TEST(ProcessScan, FindByName)
{
    sandbox_result r = run_script_in_sandbox(
        pid_sandbox(), std::string(crafted) +
                           "for n in 'x y' 'a) (b' abcdefghijklmno abcdefghijklmnop abcdefghijklmn nicer true "
                           "nothing sleep; do\n"
                           "  printf '%s:' \"$n\"; $P find \"$n\" | while read p; do\n"
                           "    printf ' %s' \"$(tr '\\0' ' ' < /proc/$p/cmdline | cut -c1-40)\"; done; echo\n"
                           "done\n");
    ASSERT_EQ(r.status, 0) << r;
    // The kernel cuts names to 15 characters, so a 15-character name is only
    // found through the program path.
    EXPECT_EQ(r.out, "x y: /var/names/x y 100 \n"
                     "a) (b: /var/names/a) (b 100 \n"
                     "abcdefghijklmno: /var/names/abcdefghijklmno 100 \n"
                     "abcdefghijklmnop: /var/names/abcdefghijklmnop 100 \n"
                     "abcdefghijklmn:\n"
                     "nicer: /var/names/nicer 100 \n"
                     "true: \n" // the zombie: no command line any more
                     "nothing:\n"
                     "sleep: /bin/sleep 101  /bin/sleep 102 \n");
}

// Processes that end while the scan runs are returned as far as read, or
// not at all; the scan neither fails nor loses the others.
TEST(ProcessScan, VanishingProcesses)
{
    sandbox_result r = run_script_in_sandbox(
        pid_sandbox(), std::string(crafted) +
                           "( while :; do /bin/true; done ) & churn=$!\n"
                           "ok=0; for i in $(seq 1 200); do\n"
                           "  $P scan 0x7fff > s || break\n"
                           "  grep -q '^1 ppid=0 ' s && grep -q 'comm=\\[nicer\\]' s && ok=$((ok + 1))\n"
                           "done; kill $churn; echo $ok\n");
    EXPECT_EQ(r.out, "200\n") << r;
}

} // namespace
