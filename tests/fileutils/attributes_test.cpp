// chmod, chown, mkdir, mknod and ln against coreutils: same operation, same
// resulting tree and exit status.
#include "rig.h"

#include <gtest/gtest.h>

namespace {

// Builds the tree below $1. The link d/planted leads out of the tree, so a recursive operation
// that wrongly follows it shows up on /tmp/outside. A failed mkdir or cd exits the whole script,
// and the last cd leaves the tree so that the next round can delete it.
const char fixture[] = R"sh(
mkfixture() {
    mkdir -p "$1" && cd "$1" || exit 1
    mkdir -p d/sub dir
    printf 'one\n' > f
    printf 'two\n' > d/g
    printf 'x' > d/sub/h
    printf 'o\n' > /tmp/outside
    ln -s f lnk
    ln -s d lnkdir
    ln -s /tmp/outside d/planted
    ln -s nowhere dangling
    chmod 0644 f d/g d/sub/h /tmp/outside
    chmod 0755 d d/sub
    cd /tmp
}
)sh";

// Users and groups of the fixture /etc, dotted names included.
const char passwd[] = "root:x:0:0:root:/root:/bin/sh\n"
                      "alice:x:1000:1001:Alice:/home/alice:/bin/sh\n"
                      "bob.smith:x:1002:1003::/home/bob:/bin/sh\n"
                      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
// The group numbers match the login groups in passwd: "chown alice: f" takes 1001 from alice's
// entry and must give 1000:1001, the same as alice:staff.
const char group[] = "root:x:0:\nstaff:x:1001:\nbobs:x:1003:\nwheel:x:10:alice\nnogroup:x:65534:\n";

// One operation, run once with each tool set in a fresh fixture. The name becomes the header of
// its output block.
struct differential_case {
    const char *name;
    const char *operation; // $T is the tool directory
};

// Failing operations belong here too, because status and partial effects are compared: "chmod 700
// nothing f" must report failure and still change f. For mknod, 4095 and 1048575 are the largest
// 12-bit major and 20-bit minor numbers, and 4096 is the first major out of range.
const differential_case cases[] = {
    {"chmod octal", "$T/chmod 750 f"},
    {"chmod symbolic list", "$T/chmod u+s,g-r,o=rx f"},
    {"chmod a minus mode", "$T/chmod -w f"},
    {"chmod a minus mode after an option", "$T/chmod -R -x d"},
    {"chmod -R leaves links inside alone", "$T/chmod -R go-rwx d"},
    {"chmod -R with X", "$T/chmod -R a=rX,u+w d"},
    {"chmod sticky and set-group-id", "$T/chmod =t,g+s dir"},
    {"chmod through a link", "$T/chmod 600 lnk"},
    {"chmod zero", "$T/chmod 0 f dir"},
    {"chmod plus without who uses the umask", "umask 027; $T/chmod +rwx f"},
    {"chmod missing file", "$T/chmod 700 nothing f"},
    {"chmod dangling link", "$T/chmod 700 dangling"},
    {"chmod bad mode", "$T/chmod 8 f"},
    {"chown user", "$T/chown alice f"},
    {"chown user and group", "$T/chown alice:staff f"},
    {"chown numbers", "$T/chown 42:43 f d"},
    {"chown group only", "$T/chown :bobs f"},
    {"chown login group", "$T/chown alice: f"},
    {"chown dotted user", "$T/chown bob.smith:wheel f"},
    {"chown old dot form", "$T/chown alice.staff f"},
    {"chown -R changes links inside, not their targets", "$T/chown -R 7:8 d"},
    {"chown through a link", "$T/chown 9 lnk"},
    {"chown -h the link itself", "$T/chown -h 9:9 lnk"},
    {"chown unknown user", "$T/chown nosuch f"},
    {"chown missing file", "$T/chown 5 nothing f"},
    {"mkdir one", "$T/mkdir a"},
    {"mkdir several", "$T/mkdir a b 'c d'"},
    {"mkdir -p", "$T/mkdir -p a/b/c"},
    {"mkdir -p existing", "$T/mkdir -p d/sub"},
    {"mkdir existing", "$T/mkdir d"},
    {"mkdir -m", "$T/mkdir -m 700 a"},
    {"mkdir -m symbolic", "$T/mkdir -m a=rwx,g-w a"},
    {"mkdir -p -m", "$T/mkdir -p -m 1777 x/y"},
    {"mkdir -m under a strict umask", "umask 077; $T/mkdir -m 755 -p x/y"},
    {"mkdir missing parent", "$T/mkdir x/y"},
    {"mkdir bad mode", "$T/mkdir -m 9 a"},
    {"mknod fifo", "$T/mknod p1 p"},
    {"mknod character device", "$T/mknod c1 c 1 3"},
    {"mknod u is a character device", "$T/mknod u1 u 4 64"},
    {"mknod block device with large numbers", "$T/mknod b1 b 4095 1048575"},
    {"mknod existing", "$T/mknod f p"},
    {"mknod fifo with numbers", "$T/mknod p2 p 1 2"},
    {"mknod block with one number", "$T/mknod b2 b 7"},
    {"mknod major out of range", "$T/mknod b3 b 4096 1"},
    {"mknod unknown type", "$T/mknod q x 1 1"},
    {"ln -s", "$T/ln -s f newlink"},
    {"ln hard", "$T/ln f hard"},
    {"ln -sf replaces", "$T/ln -sf d lnk"},
    {"ln into a directory", "$T/ln -s /tmp/f dir"},
    {"ln several into a directory", "$T/ln f d/g dir"},
    {"ln -n does not follow the link name", "$T/ln -snf f lnkdir"},
    {"ln follows a link to a directory", "$T/ln -s f lnkdir"},
    {"ln onto an existing name", "$T/ln f d/g"},
    {"ln missing target", "$T/ln nothing x"},
    {"ln -s dangling is fine", "$T/ln -s nothing x"},
    {"ln hard link of a dangling link", "$T/ln dangling x"},
    {"ln -b backup", "$T/ln -sb d lnk"},
    {"ln -b -S suffix", "$T/ln -s -b -S .old d lnk"},
    {"ln one operand", "cd dir && $T/ln -s /tmp/w/d/g"},
};

// Puts all cases into one script and runs it in a single sandbox. Each case prints a header and
// then two reports of the same form, ours first, which must be equal once the side names are cut
// off.
TEST(Attributes, SameResultAsCoreutils)
{
    std::string script = std::string(fixture) + describe_function;
    for (const differential_case &c : cases) {
        script += "echo " + shell_quote("== " + std::string(c.name)) + "\n";
        for (const char *side : {"ours", "coreutils"}) {
            std::string tools = std::string(side) == "ours" ? "/tmp/bin" : "/bin";
            // The tree is rebuilt for each side, so the second tool never starts from what the
            // first one changed.
            script += std::string("SIDE=") + side + "; rm -rf /tmp/w; mkfixture /tmp/w\n";
            // The subshell keeps the case's cd, umask and T away from the next run. Messages are
            // dropped, as only status and tree are compared here, and the empty input keeps a
            // prompt from waiting.
            script += "(cd /tmp/w && T=" + tools + "; " + c.operation + ") >/dev/null 2>&1 </dev/null; echo \"" +
                      side + " status $?\"\n";
            // /tmp/outside lies beyond the described tree and is listed separately. The first four
            // fields are mode, link count, user and group; size and time are left out.
            script += "describe /tmp/w; ls -ln /tmp/outside | cut -d' ' -f1-4\n";
        }
    }
    sandbox_options o = fileutils_sandbox();
    o.files = {{"/etc/passwd", passwd}, {"/etc/group", group}};
    sandbox_result r = run_fileutils_script(script, o);
    ASSERT_EQ(r.status, 0) << r;
    auto blocks = split_blocks(r.out);
    // Without this count, a script that stopped early would pass with the cases it had reached.
    ASSERT_EQ(blocks.size(), sizeof(cases) / sizeof(cases[0])) << r;
    for (const auto &[name, body] : blocks) {
        size_t split = body.find("coreutils status");
        ASSERT_NE(split, std::string::npos) << name;
        // Skips the 4 letters of "ours" and the 9 of "coreutils", so both halves begin with "
        // status" and can be compared directly.
        EXPECT_EQ(body.substr(4, split - 4), body.substr(split + 9)) << name;
    }
}

// Results of this system that coreutils gives otherwise, on purpose.
TEST(Attributes, OwnResults)
{
    // Uses the same passwd and group files, in which 4242 has no entry, so no login group can be
    // looked up for it.
    sandbox_options o = fileutils_sandbox();
    o.files = {{"/etc/passwd", passwd}, {"/etc/group", group}};
    sandbox_result r = run_fileutils_script(
        "cd /tmp && touch f && $Z/chown 4242: f && stat -c %u:%g f\n" // an unknown number is its own group
        "$Z/mknod -m 600 c1 c 1 3 && stat -c '%A %t,%T' c1\n",        // made with the mode, no chmod after
        o);
    // stat prints %t and %T in hexadecimal, where 1 and 3 look the same as in decimal.
    EXPECT_EQ(r.out, "4242:4242\ncrw------- 1,3\n") << r;
}

// Checks exact wording. Each command starts in a new /tmp/m that holds only the file f, which is
// why "mkdir f" and "ln f f" find the name taken.
TEST(Attributes, Messages)
{
    struct message_case {
        const char *command;
        const char *out;
    } cases[] = {
        {"chmod 8 f", "chmod: invalid mode: 8\nstatus 1\n"},
        {"chmod 700 nothing", "chmod: nothing: No such file or directory\nstatus 1\n"},
        {"chown nosuch f", "chown: unknown user/group nosuch\nstatus 1\n"},
        {"chown 1:nosuch f", "chown: unknown user/group nosuch\nstatus 1\n"},
        {"mkdir -m 9 a", "mkdir: invalid mode '9'\nstatus 1\n"},
        {"mkdir f", "mkdir: cannot create directory 'f': File exists\nstatus 1\n"},
        {"mkdir -p f/x", "mkdir: cannot create directory 'f': File exists\nstatus 1\n"},
        {"mknod f p", "mknod: f: File exists\nstatus 1\n"},
        {"mknod b b 4096 1", "mknod: number 4096 is not in 0..4095 range\nstatus 1\n"},
        {"mknod -m 9 p p", "mknod: invalid mode '9'\nstatus 1\n"},
        {"ln nothing x", "ln: nothing: No such file or directory\nstatus 1\n"},
        {"ln f f", "ln: f: File exists\nstatus 1\n"},
    };
    std::string script;
    // The command text serves as both header and command line. Its messages are merged into the
    // output, so one string covers message and status.
    for (const message_case &c : cases)
        script += "echo " + shell_quote(std::string("== ") + c.command) +
                  "; rm -rf /tmp/m; mkdir /tmp/m; cd /tmp/m; echo x > f; $Z/" + c.command +
                  " 2>&1; echo \"status $?\"\n";
    sandbox_result r = run_fileutils_script(script);
    auto blocks = split_blocks(r.out);
    ASSERT_EQ(blocks.size(), sizeof(cases) / sizeof(cases[0])) << r;
    // Blocks and cases are paired by position, which the count check above makes valid.
    for (size_t i = 0; i < blocks.size(); i++)
        EXPECT_EQ(blocks[i].second, cases[i].out) << blocks[i].first;
}

// Through the program's own name instead of a link.
TEST(Attributes, ThroughTheProgramName)
{
    // Here the tool name is the first argument. The link a/l holds "b", which is resolved inside
    // a, so -d follows it to the directory a/b while -h looks at the link itself. The last line
    // lacks the closing bracket and must give 2, the status for an error, not 1 for false.
    sandbox_result r = run_fileutils_script("cd /tmp && Y=" + zarvex_path() +
                                            "\n$Y mkdir -p a/b && $Y ln -s b a/l && $Y chmod 700 a && $Y ls -l a | cut -c1-10 | sort\n"
                                            "$Y [ -d a/l ] && $Y [[ -h a/l ]] && $Y test -d a/b && echo tests\n"
                                            "$Y [ a = b; echo $?\n");
    EXPECT_EQ(r.out, "drwxr-xr-x\nlrwxrwxrwx\ntests\n2\n") << r;
    EXPECT_EQ(r.err, "[: missing ]\n");
}

// Each faulty call must print one usage line for its own tool and exit with 1, but "rm -f" without
// operands succeeds.
TEST(Attributes, UsageErrorsShowTheUsageText)
{
    // ${c%% *} cuts the command at its first blank, so 'mknod b b 7' looks for "Usage: mknod ".
    // The status is saved in s before grep replaces it.
    sandbox_result r = run_fileutils_script(
        "for c in 'mknod b b 7' 'mknod p p 1 2' 'mknod x' 'mkdir' 'chmod 700' 'chown 1' 'rm' 'cp a' 'mv a' 'ln'; do\n"
        "  $Z/$c 2>err; s=$?; grep -c \"^Usage: ${c%% *} \" err; echo $s\n"
        "done\n"
        "$Z/rm -f; echo rm-f $?\n");
    std::string expected;
    // One pass for each command in the shell loop: the grep count, then the exit status. A command
    // added there needs this limit raised.
    for (int i = 0; i < 10; i++)
        expected += "1\n1\n";
    EXPECT_EQ(r.out, expected + "rm-f 0\n") << r;
}

} // namespace
