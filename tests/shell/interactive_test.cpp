// The interactive shell on a real terminal: tmux inside a sandbox types
// the keys and reads the screen. Each scenario is a small driver script;
// it waits for texts on the screen (never for fixed times) and prints the
// screen at the end, or TIMEOUT and the screen when a text did not appear.
#include "shell_rig.h"

#include <gtest/gtest.h>

namespace {

// Put in front of each scenario's steps. The waits look up to 200 times with 0.03 seconds between,
// so a missing text costs about six seconds or more and ends the driver with status 1. Screen
// captures include the scrollback, so a text that has appeared once keeps matching, and a later
// wait for it returns at once. The waits share the global i with the steps. T is used unquoted so
// that it splits into words, and finish ends with true so that a failing kill-server does not
// change the status.
const char driver[] = R"sh(
set -u
SOCK=$(mktemp -u /tmp/zv-tmux-XXXXXX)
T="tmux -S $SOCK"
start() {
	$T new-session -d -x ${WIDTH:-80} -y 24 "$1"
	wait_for "${2:-# }"
}
screen() { $T capture-pane -p -J -S -; }
wait_for() {
	i=0
	while [ $i -lt 200 ]; do
		if screen | grep -qF -- "$1"; then return 0; fi
		sleep 0.03
		i=$((i + 1))
	done
	echo "TIMEOUT waiting for: $1"
	screen
	$T kill-server
	exit 1
}
# a whole line of the screen
wait_line() {
	i=0
	while [ $i -lt 200 ]; do
		if screen | grep -qxF -- "$1"; then return 0; fi
		sleep 0.03
		i=$((i + 1))
	done
	echo "TIMEOUT waiting for the line: $1"
	screen
	$T kill-server
	exit 1
}
keys() { $T send-keys "$@"; }
finish() { screen; $T kill-server 2>/dev/null; true; }
SH="env -i PATH=$LINKS:/usr/bin:/bin HOME=/root TERM=screen $LINKS/sh"
)sh";

// Joins the driver and the steps into one script and runs it in a sandbox. The steps should end
// with finish, which prints the screen that the tests then search.
sandbox_result scenario(const std::string &steps, const std::vector<std::pair<std::string, std::string>> &files = {})
{
    if (!have_program("tmux"))
        return sandbox_result();
    sandbox_options o;
    o.timeout_seconds = 40;
    o.files = files;
    // The driver builds SH from LINKS and runs under set -u, so it would stop at once without this
    // variable.
    o.env = {"LINKS=" + applet_dir()};
    return run_script_in_sandbox(o, std::string(driver) + steps);
}

// A macro and not a function because GTEST_SKIP returns from the function it stands in. It has to
// expand in the test body itself, before scenario() is called.
#define NEED_TMUX()                                                                            \
    if (!have_program("tmux"))                                                                 \
    GTEST_SKIP() << "tmux is not installed"

// After Home, five steps right pass "echo " and place the cursor before "one", so the line becomes
// "echo X one two three". C-w removes the word abc, which leaves "echo def". Two presses of Up
// then skip that entry and bring back the earlier, edited one.
TEST(InteractiveShell, BannerPromptAndEditing)
{
    NEED_TMUX();
    sandbox_result r = scenario(R"sh(
start "$SH" "Enter 'help'"
wait_for "# "
keys 'echo one two' Home Right Right Right Right Right 'X ' End ' three' Enter
wait_line 'X one two three'
keys 'echo abc' C-w 'def' Enter
wait_line 'def'
keys Up Up Enter
wait_for '# echo X one two three'
finish
)sh");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out.rfind("\n\nZarvex", 0) == 0 || r.out.find("built-in shell (ash)") != std::string::npos, true) << r;
    EXPECT_NE(r.out.find("Enter 'help' for a list of built-in commands."), std::string::npos) << r;
    EXPECT_NE(r.out.find("# echo X one two three\nX one two three\n"), std::string::npos) << r;
    EXPECT_NE(r.out.find("# echo def\ndef\n"), std::string::npos) << r;
}

TEST(InteractiveShell, CompletionThroughTheShell)
{
    NEED_TMUX();
    sandbox_result r = scenario(R"sh(
mkdir -p /tmp/c/dir1 /tmp/c/dir2 && : > "/tmp/c/a file" && : > /tmp/c/uniqfile
start "$SH"
keys 'cd /tmp/c' Enter
keys 'ec' Tab 'done' Enter
wait_line 'done'
keys 'cat a' Tab Enter
wait_for '# cat a\ file'
keys 'ls di' Tab
wait_for 'ls dir'
keys Tab
wait_for 'dir1/'
keys C-c
keys 'cd di' Tab '1' Tab Enter 'pwd' Enter
wait_line '/tmp/c/dir1'
finish
)sh");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("# echo done\ndone\n"), std::string::npos) << r;
    EXPECT_NE(r.out.find("# cat a\\ file \n"), std::string::npos) << r;
    EXPECT_NE(r.out.find("dir1/  dir2/\n"), std::string::npos) << r;
    EXPECT_NE(r.out.find("# cd dir1/\n"), std::string::npos) << r;
}

// Takes one job through stopping, listing, background, foreground and killing, then checks a
// finished job, an interrupted pipeline and leaving with a stopped job. The status 130 is 128 plus
// 2, the number of INT.
TEST(InteractiveShell, JobControl)
{
    NEED_TMUX();
    sandbox_result r = scenario(R"sh(
start "$SH"
keys 'sleep 100' Enter
sleep 0.2
keys C-z
wait_for 'Stopped'
keys 'jobs' Enter
wait_for '# jobs'
keys 'bg' Enter
wait_for '[1] sleep 100'
keys 'jobs -l' Enter
wait_for 'Running'
keys 'fg %1' Enter
wait_for '# fg %1'
sleep 0.2
keys C-z
wait_for '# fg %1'
keys 'kill -9 %1' Enter
sleep 0.2
keys Enter
wait_for 'Killed'
keys 'true &' Enter
sleep 0.3
keys Enter
wait_for 'Done'
keys 'sleep 100 | cat' Enter
sleep 0.2
keys C-c
keys 'echo status $?' Enter
wait_for 'status 130'
keys 'sleep 100' Enter
sleep 0.2
keys C-z
wait_for 'Stopped'
keys 'exit' Enter
wait_for 'You have stopped jobs.'
finish
)sh");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("[1] + Stopped                    sleep 100"), std::string::npos) << r;
    EXPECT_NE(r.out.find("# jobs\n[1] + Stopped                    sleep 100\n"), std::string::npos) << r;
    EXPECT_NE(r.out.find("# bg\n[1] sleep 100\n"), std::string::npos) << r;
    // the long form: pid after the mark, the command still at column 33
    size_t running = r.out.find(" Running ");
    // ASSERT, because the position is used in the searches below and means nothing if the text was
    // not found.
    ASSERT_NE(running, std::string::npos) << r;
    // If no newline comes before it, rfind gives npos, and adding 1 wraps to 0, the start of the
    // output.
    size_t line_start = r.out.rfind('\n', running) + 1;
    std::string line = r.out.substr(line_start, r.out.find('\n', running) - line_start);
    EXPECT_EQ(line.rfind("[1] + ", 0), 0u) << line;
    // The length test keeps substr from throwing on a short line, which then fails as an ordinary
    // mismatch.
    EXPECT_EQ(line.size() > 33 ? line.substr(33) : "", "sleep 100") << line;
    EXPECT_NE(r.out.find("# fg %1\nsleep 100\n"), std::string::npos) << r;
    EXPECT_NE(r.out.find("[1] + Killed                     sleep 100"), std::string::npos) << r;
    EXPECT_NE(r.out.find("[1] + Done                       true"), std::string::npos) << r;
    EXPECT_NE(r.out.find("status 130"), std::string::npos) << r;
    EXPECT_NE(r.out.find("You have stopped jobs."), std::string::npos) << r;
}

// C-d depends on the line: in "abc" with the cursor on c it deletes that letter, leaving "ab",
// while on an empty line it ends the shell. The shell then returns 127, the status of the unknown
// command ab. The outer sh saves the terminal settings before and after. The loop waits for the
// second file to fill, because "shell ended" is printed before it is written.
TEST(InteractiveShell, EndOfInputAndInterrupts)
{
    NEED_TMUX();
    sandbox_result r = scenario(R"sh(
start "sh -c 'stty -g > /tmp/before; $SH; echo shell ended \$?; stty -g > /tmp/after; sleep 100'"
keys 'partial' C-c
keys 'set -o ignoreeof' Enter
keys C-d
wait_for 'Use "exit" to leave shell.'
keys 'set +o ignoreeof' Enter
keys 'abc' Left C-d Enter
wait_for 'ab: not found'
keys C-d
wait_for 'shell ended 127'
i=0
while [ ! -s /tmp/after ] && [ $i -lt 100 ]; do sleep 0.03; i=$((i + 1)); done
cmp /tmp/before /tmp/after && echo TERMINAL RESTORED
finish
)sh");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("# partial\n# "), std::string::npos) << r;
    EXPECT_NE(r.out.find("Use \"exit\" to leave shell."), std::string::npos) << r;
    EXPECT_NE(r.out.find("sh: ab: not found\n# shell ended 127"), std::string::npos) << r;
    EXPECT_NE(r.out.find("TERMINAL RESTORED"), std::string::npos) << r;
}

// An error that would end a script only drops the rest of the line here: "not" is never printed,
// the prompt returns and $? is 2. An unfinished for loop is continued at the "> " prompt.
TEST(InteractiveShell, ErrorsReturnToThePrompt)
{
    NEED_TMUX();
    sandbox_result r = scenario(R"sh(
start "$SH"
keys 'if then' Enter
wait_for 'syntax error'
keys 'echo ${x?gone}; echo not' Enter
wait_for 'x: gone'
keys 'echo still here $?' Enter
wait_for 'still here 2'
keys 'for i in 1 2; do' Enter
wait_for '> '
keys 'echo loop $i; done' Enter
wait_for 'loop 2'
finish
)sh");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("sh: syntax error: \"then\" unexpected\n# "), std::string::npos) << r;
    EXPECT_EQ(r.out.find("\nnot\n"), std::string::npos) << r;
    EXPECT_NE(r.out.find("> echo loop $i; done\nloop 1\nloop 2"), std::string::npos) << r;
}

// The order matters: ENV is set only by the profile in HOME, so its file can be read only after
// that profile has run. The shell starts in another directory with a .profile of its own, which
// must not be read.
TEST(InteractiveShell, LoginProfilesAndEnv)
{
    NEED_TMUX();
    sandbox_result r = scenario(R"sh(
mkdir -p /tmp/home /tmp/cwd
echo 'echo system profile' > /etc/profile
echo 'echo home profile; ENV=/tmp/envfile; export ENV' > /tmp/home/.profile
echo 'echo cwd profile' > /tmp/cwd/.profile
echo 'echo env file' > /tmp/envfile
start "cd /tmp/cwd && env -i PATH=$LINKS:/usr/bin:/bin HOME=/tmp/home TERM=screen $LINKS/sh -l" 'env file'
finish
)sh");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("system profile\nhome profile\nenv file\n"), std::string::npos) << r;
    EXPECT_EQ(r.out.find("cwd profile"), std::string::npos) << r;
}

// In MAILPATH the text after % is the message to show. The touch sets the file's time back, not
// forward, so a change of the time is enough for the notice, which appears before the next prompt.
TEST(InteractiveShell, MailCheck)
{
    NEED_TMUX();
    sandbox_result r = scenario(R"sh(
: > /tmp/mbox
start "$SH"
keys 'MAILPATH="/tmp/mbox%new letter"' Enter
keys 'echo first' Enter
wait_line first
sleep 0.1
touch -d '2001-01-01' /tmp/mbox
keys 'echo second' Enter
wait_line 'new letter'
finish
)sh");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("second\nnew letter\n# "), std::string::npos) << r;
}

// With the prompt the typed line is 47 characters long, so at 30 columns it takes two rows and
// must still run whole. wait_line can match the 40 digits because the capture joins wrapped rows.
// The shell writes its own process number to a file so that the driver can send it HUP, which ends
// it with 128 + 1 = 129.
TEST(InteractiveShell, WindowChangeAndHangup)
{
    NEED_TMUX();
    sandbox_result r = scenario(R"sh(
start "sh -c '$SH; echo ended \$?; sleep 100'"
keys 'echo 0123456789012345678901234567890123456789'
wait_for 'echo 0123456789'
$T resize-window -x 30 -y 24
sleep 0.3
keys Enter
wait_line '0123456789012345678901234567890123456789'
keys 'echo $$ > /tmp/pid' Enter
sleep 0.2
kill -HUP $(cat /tmp/pid)
wait_for 'ended 129'
finish
)sh");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("ended 129"), std::string::npos) << r;
}

} // namespace
