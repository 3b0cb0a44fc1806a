// cp, mv and rm against coreutils: the same operation on two copies of one
// fixture tree must leave the same tree and exit status. Where this system
// deliberately differs (the prompts of cp and mv without -f; cp -R into
// itself), the exact output is checked instead.
#include "rig.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The fixture: files, a tree with every file type, links inside and out,
// names with blanks and a newline, all with one fixed time.
const char fixture[] = R"sh(
mkfixture() {
    mkdir -p "$1" && cd "$1" || exit 1
    mkdir -p d/sub d/empty dest_dir
    printf 'one\n' > file
    printf 'two\n' > d/f2
    printf 'x' > d/sub/deep
    printf 'blank\n' > 'name with blank'
    printf 'nl\n' > "d/new
line"
    printf 'old content that is longer\n' > existing
    ln -s file lnk
    ln -s d lnkdir
    ln -s ../file d/inlink
    mkfifo d/fifo
    mknod d/null c 1 3
    mknod d/blk b 7 9
    chmod 0640 file
    chmod 0750 d/sub
    chmod 4755 d/f2
    chown 12:34 d/sub/deep
    find . -exec touch -h -d @1000000000 {} +
    cd /tmp
}
)sh";

// The flag times is set where the operation must carry over the fixture's fixed time, as cp -a, cp
// -p and a move across devices do. A plain copy gets the current time, which may differ between
// the two runs.
struct differential_case {
    const char *name;
    const char *operation; // $T is the tool directory (ours or coreutils), $V a private dir on /var
    bool times;            // compare modification times too
};

// Commands without $T, such as the ln before "cp onto its hard link", are setup and run the same
// program on both sides. Moves to $V cross to another device, where a rename is impossible and the
// tool has to copy and then remove.
const differential_case cases[] = {
    {"cp new file", "$T/cp file new", false},
    {"cp -f over a file", "$T/cp -f file existing", false},
    {"cp -R tree", "$T/cp -R d newd", false},
    {"cp -R into a directory", "$T/cp -R d dest_dir", false},
    {"cp -a tree", "$T/cp -a d newd", true},
    {"cp -p file", "$T/cp -p file newp", true},
    {"cp several into a directory", "$T/cp -f file 'name with blank' lnk dest_dir", false},
    {"cp follows a link", "$T/cp lnk fromlink", false},
    {"cp -d copies a link", "$T/cp -d lnk copylink", false},
    {"cp -P copies a link", "$T/cp -P lnkdir copylink", false},
    {"cp -RH follows the operand only", "$T/cp -RH lnkdir newd", false},
    {"cp -RL follows every link", "$T/cp -RL d newd", false},
    {"cp -l hard link", "$T/cp -l file hard", false},
    {"cp -s symbolic link", "$T/cp -s file soft", false},
    {"cp onto itself", "$T/cp -f file file", false},
    {"cp onto its hard link", "ln file hl && $T/cp -f file hl", false},
    {"cp directory without -R", "$T/cp d newd", false},
    {"cp directory onto a file", "$T/cp -Rf d existing", false},
    {"cp missing source", "$T/cp nothing newd", false},
    {"cp loop of links", "ln -s la lb && ln -s lb la && $T/cp la x", false},
    {"cp fifo and device with -R", "$T/cp -R d/fifo d/null d/blk dest_dir", false},
    {"mv rename", "$T/mv -f file moved", false},
    {"mv into a directory", "$T/mv -f file d", false},
    {"mv a directory", "$T/mv -f d newd", false},
    {"mv several", "$T/mv -f file 'name with blank' lnk dest_dir", false},
    {"mv tree across devices", "$T/mv -f d $V/moved", true},
    {"mv file across devices", "$T/mv -f file lnk $V", true},
    {"mv dir onto a file across devices", "printf x > $V/e && $T/mv -f d $V/e", false},
    {"mv file onto a dir across devices", "mkdir $V/e && $T/mv -f file $V/e/ 2>/dev/null; mkdir -p $V/f/file && $T/mv -f file $V/f", false},
    {"mv missing source", "$T/mv -f nothing x", false},
    {"rm file", "$T/rm -f file", false},
    {"rm -rf tree", "$T/rm -rf d", false},
    {"rm -r tree and link to a tree", "$T/rm -r d lnkdir", false},
    {"rm directory without -r", "$T/rm d", false},
    {"rm missing", "$T/rm nothing", false},
    {"rm -f missing", "$T/rm -f nothing file", false},
    {"rm dot", "$T/rm -r .", false},
    {"rm dot-dot inside", "$T/rm -rf d/..", false},
    {"rm link only", "$T/rm lnk lnkdir", false},
    {"rm write-protected without a terminal", "chmod 0 file && $T/rm file", false},
};

// All cases run in one script. Each prints a header and two reports, each made of a status line
// and listings of both working trees.
TEST(CopyMoveRemove, SameResultAsCoreutils)
{
    std::string script = std::string(fixture) + describe_function;
    for (const differential_case &c : cases) {
        script += "echo " + shell_quote("== " + std::string(c.name)) + "\n";
        // Set outside the subshell and before both runs, so the two listings of a case are made
        // under the same setting.
        script += std::string("TIMES=") + (c.times ? "1" : "0") + "\n";
        for (const char *side : {"ours", "coreutils"}) {
            std::string tools = std::string(side) == "ours" ? "/tmp/bin" : "/bin";
            // /var/w is cleared as well, because moves across devices leave their results there.
            // mkfixture ends in /tmp, so the shell is not inside the tree being deleted.
            script += "rm -rf /tmp/w /var/w; mkdir -p /var/w; mkfixture /tmp/w\n";
            // T and V are assigned in a command of their own, because a prefix as in "T=x $T/cp"
            // would expand $T before the assignment took effect. Prompts meet an empty input, and
            // messages are dropped since their wording may differ.
            script += "(cd /tmp/w && T=" + tools + " V=/var/w; " + c.operation +
                      ") >/dev/null 2>&1 </dev/null; echo \"" + side + " status $?\"\n";
            // Listing both places shows whether a move also removed its source, not only whether
            // the target arrived.
            script += "echo tree; describe /tmp/w; echo var; describe /var/w\n";
        }
    }
    sandbox_result r = run_fileutils_script(script);
    ASSERT_EQ(r.status, 0) << r;
    auto blocks = split_blocks(r.out);
    // Catches a script that ended early, which would otherwise pass on fewer cases.
    ASSERT_EQ(blocks.size(), sizeof(cases) / sizeof(cases[0])) << r;
    for (const auto &[name, body] : blocks) {
        size_t split = body.find("coreutils status");
        // Must stop here when the second report is missing, as substr would throw on that
        // position.
        ASSERT_NE(split, std::string::npos) << name;
        std::string ours = body.substr(0, split), theirs = body.substr(split);
        // Removes "ours" and below it "coreutils", 4 and 9 letters, so that both texts start with
        // " status".
        ours.replace(0, 4, "");
        theirs.replace(0, 9, "");
        EXPECT_EQ(ours, theirs) << name;
    }
}

// Without -f, cp and mv ask before replacing; no answer or "no" keeps the file.
TEST(CopyMoveRemove, PromptsWithoutForce)
{
    // err is the complete error output, and content is what the file in question holds afterwards.
    // A refusal is not a failure: every row expects status 0. The rows with both options show that
    // -i still asks when -f is given, in either order.
    struct prompt_case {
        const char *command;
        const char *answer;
        const char *err;
        const char *content; // of b afterwards
    } cases[] = {
        {"cp a b", "", "cp: overwrite 'b'? ", "old"},
        {"cp a b", "n\n", "cp: overwrite 'b'? ", "old"},
        {"cp a b", "y\n", "cp: overwrite 'b'? ", "new"},
        {"cp -f a b", "", "", "new"},
        {"cp -i -f a b", "", "cp: overwrite 'b'? ", "old"},
        {"mv a b", "", "mv: overwrite 'b'? ", "old"},
        {"mv a b", "yes\n", "mv: overwrite 'b'? ", "new"},
        {"mv -f a b", "", "", "new"},
        {"mv -f -i a b", "n\n", "mv: overwrite 'b'? ", "old"},
        {"cp a dir", "n\n", "cp: overwrite 'dir/a'? ", "old"},
        {"cp a dangling", "", "cp: overwrite 'dangling'? ", ""},
    };
    std::string script;
    for (const prompt_case &c : cases) {
        std::string answer = c.answer;
        // The header has to stay on one line, so a final newline is shown as a dollar sign: the
        // answer "n\n" gives "== cp a b <n$".
        if (!answer.empty() && answer.back() == '\n')
            answer.back() = '$';
        script += "echo " + shell_quote("== " + std::string(c.command) + " <" + answer) + "\n";
        // The source holds "new" and the possible targets "old", so a single word tells whether
        // the replacement took place.
        script += "rm -rf /tmp/p; mkdir -p /tmp/p/dir && cd /tmp/p && printf new > a && printf old > b && "
                  "printf old > dir/a && ln -s nowhere dangling\n";
        // An empty answer gives end of file at once. $? is the status of the last command in the
        // pipeline, which is the tool.
        script += "printf %s " + shell_quote(c.answer) + " | $Z/" + c.command + " 2>err; echo \"status $?\"\n";
        // The angle brackets make the blank at the end of a prompt visible. The case statement
        // picks the file to look at: dir/a for a copy into dir, and nowhere for the dangling link,
        // since a copy through the link would create that name. It does not exist after a refusal,
        // so the content is empty.
        script += "printf 'err<%s>\\n' \"$(cat err)\"; t=b; case " + shell_quote(c.command) +
                  " in *dir) t=dir/a;; *dangling) t=nowhere;; esac; printf 'content<%s>\\n' \"$(cat $t)\"\n";
    }
    sandbox_result r = run_fileutils_script(script);
    ASSERT_EQ(r.status, 0) << r;
    auto blocks = split_blocks(r.out);
    ASSERT_EQ(blocks.size(), sizeof(cases) / sizeof(cases[0])) << r;
    for (size_t i = 0; i < blocks.size(); i++) {
        const prompt_case &c = cases[i];
        // The loop runs by index because block i belongs to case i.
        EXPECT_EQ(blocks[i].second, std::string("status 0\nerr<") + c.err + ">\ncontent<" + c.content + ">\n")
            << blocks[i].first;
    }
}

// coreutils refuses before copying anything; here the inner copy stops with
// the recursion message and the rest is copied.
TEST(CopyMoveRemove, CopyIntoItself)
{
    // The target d/sub is created inside the source while d is being copied. e and f must arrive
    // there, but no d/sub/sub may appear, and the status is 1 although the rest was copied.
    sandbox_result r = run_fileutils_script("mkdir -p d/e && echo x > d/f && $Z/cp -R d d/sub; echo status $?\n"
                                            "find d | sort\n");
    EXPECT_EQ(r.out, "status 1\nd\nd/e\nd/f\nd/sub\nd/sub/e\nd/sub/f\n");
    EXPECT_EQ(r.err, "cp: recursion detected, omitting directory 'd/sub'\n");
}

// A copy across devices that fails (no room) must keep the source.
TEST(CopyMoveRemove, FailedCrossDeviceMoveKeepsTheSource)
{
    // The 300000 bytes cannot fit into a 64k tmpfs, so the copy has to fail part way. It is tried
    // with a whole tree and then with a single file. The checksum is taken beforehand to prove
    // that big is unchanged, and exit 9 sets a failed mount apart from a failed test.
    sandbox_result r = run_fileutils_script(
        "mkdir /tmp/small && mount -t tmpfs -o size=64k none /tmp/small || exit 9\n"
        "mkdir -p /var/src/tree && head -c 300000 /dev/urandom > /var/src/tree/big && echo small > /var/src/tree/a\n"
        "sum=$(md5sum < /var/src/tree/big)\n"
        "$Z/mv -f /var/src/tree /tmp/small/; echo status $?\n"
        "[ \"$(md5sum < /var/src/tree/big)\" = \"$sum\" ] && cat /var/src/tree/a\n"
        "$Z/mv -f /var/src/tree/big /tmp/small/one; echo status $?; [ -s /var/src/tree/big ] && echo kept\n");
    EXPECT_EQ(r.out, "status 1\nsmall\nstatus 1\nkept\n") << r;
    // Only the reason is searched for; the rest of the message is left open.
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r;
}

// As an ordinary user: files and directories that cannot be read.
TEST(CopyMoveRemove, UnreadableSources)
{
    // Root ignores permission bits, so setpriv switches to user 65534 with no extra groups. /tmp/u
    // is open to everyone, so that a failure comes from the unreadable source and not from the
    // place the copy goes to.
    sandbox_result r = run_fileutils_script(
        "mkdir -p /tmp/u/d && cd /tmp/u && echo s > secret && chmod 0 secret && mkdir locked && echo x > locked/x "
        "&& chmod 0 locked && chmod 777 /tmp/u\n"
        "run() { setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"; echo \"status $?\"; }\n"
        "run $Z/cp secret copy; [ -e copy ] || echo no-copy\n"
        "run $Z/cp -R locked lcopy; ls -A lcopy\n"
        "run $Z/rm -rf locked; [ -d locked ] && echo kept\n");
    // Nothing stands between the second and third status because lcopy is created but stays empty.
    // The unreadable directory survives rm -rf, which needs to list it first.
    EXPECT_EQ(r.out, "status 1\nno-copy\nstatus 1\nstatus 1\nkept\n") << r;
    EXPECT_EQ(r.err, "cp: can't open 'secret': Permission denied\n"
                     "cp: can't open 'locked': Permission denied\n"
                     "rm: can't open 'locked': Permission denied\n") << r;
}

// Across devices a directory and a non-directory never replace each other.
TEST(CopyMoveRemove, CrossDeviceMessages)
{
    // /var/x/f is a directory, so moving the file f into /var/x meets a directory of the same
    // name. The second move tries the reverse. Printing x and y afterwards proves that neither
    // side was lost.
    sandbox_result r = run_fileutils_script("mkdir -p /tmp/d /var/x/f && echo x > /tmp/f && echo y > /var/f\n"
                                            "$Z/mv -f /tmp/f /var/x; echo status $?\n"
                                            "$Z/mv -f /tmp/d /var/f; echo status $?\n"
                                            "cat /tmp/f /var/f; [ -d /tmp/d ] && echo kept\n");
    EXPECT_EQ(r.out, "status 1\nstatus 1\nx\ny\nkept\n") << r;
    EXPECT_EQ(r.err, "mv: cannot overwrite directory with non-directory\n"
                     "mv: cannot overwrite non-directory with directory\n");
}

// rm asks about a write-protected file only when someone is at a terminal.
TEST(CopyMoveRemove, ProtectedFilesOnATerminal)
{
    // script runs rm on a pseudo-terminal, and grep -o takes only the prompt out of what the
    // terminal shows. The user owns /tmp/r because removing a name needs write permission on the
    // directory, not on the file. The last rm reads from /dev/null instead, so q goes without a
    // question.
    sandbox_result r = run_fileutils_script(
        "mkdir /tmp/r && chown 65534 /tmp/r && cd /tmp/r\n"
        "as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"; }\n"
        "for answer in n y; do\n"
        "  as_user sh -c 'echo x > p && chmod 0444 p'\n"
        "  printf '%s\\n' $answer | as_user script -qec \"$Z/rm p\" /dev/null | grep -o \"rm: remove 'p'? \"\n"
        "  [ -e p ] && echo kept || echo removed\n"
        "done\n"
        "as_user sh -c 'echo x > q && chmod 0444 q'; as_user $Z/rm q < /dev/null; [ -e q ] || echo quiet\n");
    EXPECT_EQ(r.out, "rm: remove 'p'? \nkept\nrm: remove 'p'? \nremoved\nquiet\n") << r;
}

} // namespace
