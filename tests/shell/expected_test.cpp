// Our sh against exact expected output: the message texts, listing formats,
// and the places where this shell behaves differently from the usual peers
// on purpose (each such case names the peers' behaviour).
#include "shell_rig.h"

#include <gtest/gtest.h>

namespace {

// One row of a table: a script and everything it must produce. Rows are filled by position, and
// name, script, out and err share one type, so two swapped strings still compile and only show up
// as a failing comparison.
struct expected_case {
    const char *name;
    const char *script;
    // Compared on each row, so it must not be null. A script that prints nothing needs an empty
    // string here.
    const char *out;
    // Null means that standard error is not compared at all, while an empty string demands that
    // nothing was written there. The row "function file without the function" uses null and pins
    // only the output and status 2.
    const char *err;
    // The exit status of the shell as a whole, not of a command inside the script. In "not found
    // silenced" the missing command gives 127, which the script prints, but the final echo
    // succeeds and the row expects 0.
    int status;
    // Null stands for empty input, which check() puts in its place.
    const char *stdin_data;
};

// Runs each row through run_shell and compares the results. The comparisons are EXPECT, not
// ASSERT, so one failing row does not hide the results of the rows after it.
void check(const std::vector<expected_case> &cases)
{
    for (const expected_case &c : cases) {
        // All rows fail at the same source lines below. The trace adds the row's name and script
        // to a failure, which is what tells them apart.
        SCOPED_TRACE(std::string(c.name) + ":\n" + c.script);
        // The null test comes first because a string cannot be built from a null pointer.
        sandbox_result r = run_shell(c.script, "", c.stdin_data ? c.stdin_data : "");
        EXPECT_EQ(r.out, c.out) << r;
        // Only standard error is optional; output and status are checked for each row.
        if (c.err)
            EXPECT_EQ(r.err, c.err) << r;
        EXPECT_EQ(r.status, c.status) << r;
    }
}

TEST(ShellExpected, Messages)
{
    check({
        {"not found", "nosuchcmd", "", "sh: line 1: nosuchcmd: not found\n", 127, nullptr},
        {"not found silenced", "nosuchcmd 2>/dev/null; echo $?", "127\n", "", 0, nullptr},
        {"line number", "echo a\n\nnosuch", "a\n", "sh: line 3: nosuch: not found\n", 127, nullptr},
        {"syntax error expecting", "if true; then echo x; done", "", "sh: line 1: syntax error: \"done\" unexpected (expecting \"fi\")\n", 2, nullptr},
        {"syntax error plain", "echo a\n)", "a\n", "sh: line 2: syntax error: \")\" unexpected\n", 2, nullptr},
        {"end of file unexpected", "if true; then", "", "sh: line 1: syntax error: end of file unexpected (expecting \"fi\")\n", 2, nullptr},
        {"unterminated", "echo 'x", "", "sh: line 1: syntax error: Unterminated quoted string\n", 2, nullptr},
        {"missing brace", "echo ${x", "", "sh: line 1: syntax error: Missing '}'\n", 2, nullptr},
        {"bad substitution", "echo ${x!}", "", "sh: line 1: syntax error: Bad substitution\n", 2, nullptr},
        {"missing arith end", "echo $((1+2", "", "sh: line 1: syntax error: Missing '))'\n", 2, nullptr},
        {"backquote eof", "echo `echo a", "", "sh: line 1: syntax error: EOF in backquote substitution\n", 2, nullptr},
        {"bad function name", "exit() { :; }", "", "sh: line 1: syntax error: Bad function name\n", 2, nullptr},
        {"bad for variable", "for 1 in a; do :; done", "", "sh: line 1: syntax error: Bad for loop variable\n", 2, nullptr},
        {"bad eof marker", "cat <<$x\nfoo\n", "", "sh: line 1: syntax error: Illegal eof marker for << redirection\n", 2, nullptr},
        {"cd", "cd /nonexistent; echo $?", "2\n", "sh: cd: line 1: can't cd to /nonexistent\n", 0, nullptr},
        {"shift", "shift 3", "", "sh: shift: line 1: can't shift that many\n", 2, nullptr},
        {"illegal number", "exit 99999999999", "", "sh: exit: line 1: Illegal number: 99999999999\n", 2, nullptr},
        {"break number", "for i in 1; do break 0; done", "", "sh: break: line 1: Illegal number: 0\n", 2, nullptr},
        {"read without name", "read </dev/null; echo $?", "2\n", "sh: read: line 1: arg count\n", 0, nullptr},
        {"readonly assignment", "readonly r=1; r=2; echo no", "", "sh: line 1: r: is read only\n", 2, nullptr},
        {"bad variable name", "export 1x=2", "", "sh: export: line 1: 1x: bad variable name\n", 2, nullptr},
        {"parameter not set", "set -u; echo $nope", "", "sh: line 1: nope: parameter not set\n", 2, nullptr},
        {"parameter null", "x=; echo ${x:?}", "", "sh: line 1: x: parameter not set or null\n", 2, nullptr},
        {"parameter message", "echo ${x?custom}", "", "sh: line 1: x: custom\n", 2, nullptr},
        {"cannot open", "cat < /nonexistent", "", "sh: line 1: cannot open /nonexistent: no such file\n", 2, nullptr},
        {"cannot create", "echo x > /nonexistent/f", "", "sh: line 1: cannot create /nonexistent/f: nonexistent directory\n", 2, nullptr},
        {"noclobber", "echo a > f; set -C; echo b > f; cat f", "a\n", "sh: line 1: cannot create f: File exists\n", 0, nullptr},
        {"bad fd number", "x=ab; echo >&$x", "", "sh: line 1: Bad fd number\n", 2, nullptr},
        {"bad trap", "trap 'echo x' NOSIG", "", "sh: trap: line 1: NOSIG: bad trap\n", 2, nullptr},
        {"trap number out of range", "trap 'echo x' 99", "", "sh: trap: line 1: 99: bad trap\n", 2, nullptr},
        {"illegal option", "set -q", "", "sh: set: line 1: illegal option -q\n", 2, nullptr},
        {"illegal option name", "set -o nosuch", "", "sh: set: line 1: illegal option -o nosuch\n", 2, nullptr},
        {"getopts usage", "getopts a", "", "sh: getopts: line 1: usage: getopts optstring var [arg]\n", 2, nullptr},
        {"let empty", "let", "", "sh: let: line 1: expression expected\n", 2, nullptr},
        {"alias missing", "alias nope; echo $?", "1\n", "alias: nope not found\n", 0, nullptr},
        {"unalias missing", "unalias nope; echo $?", "1\n", "unalias: nope not found\n", 0, nullptr},
        {"dot not found", ". nosuchfile.sh", "", "sh: .: line 1: nosuchfile.sh: not found\n", 2, nullptr},
        {"getopts messages", "getopts a: o -z; OPTIND=1; getopts a: o -a; echo $o", "?\n", "Illegal option -z\nNo arg for -a option\n", 0, nullptr},
        {"killed job", "sh -c 'kill -9 $$'; echo $?", "137\n", "Killed\n", 0, nullptr},
    });
}

// Covers evaluation in $((...)) and let on 64-bit signed values. A failing expression prints only
// its message and ends the shell with status 2. Overflow in an addition is no error and wraps
// round.
TEST(ShellExpected, Arithmetic)
{
    // A variable's value is evaluated as an expression of its own, not pasted in as text: with
    // x='1+2', x*2 is 3*2 = 6, where pasting would give 5. That is also why a=a+1 needs a
    // recursion check, since a refers to itself. The smallest number is built as
    // -9223372036854775807 - 1; dividing it by -1 would give one more than the largest value, but
    // its remainder is simply 0. let turns the value into a status the other way round: 0 gives 1,
    // and 1 gives 0.
    check({
        {"divide by zero", "echo $((7/0))", "", "sh: line 1: divide by zero\n", 2, nullptr},
        {"remainder by zero", "echo $((7%0))", "", "sh: line 1: divide by zero\n", 2, nullptr},
        {"negative exponent", "echo $((2**-1))", "", "sh: line 1: exponent less than 0\n", 2, nullptr},
        {"recursion", "a=a+1; echo $((a))", "", "sh: line 1: expression recursion loop detected\n", 2, nullptr},
        {"syntax", "echo $((1+))", "", "sh: line 1: syntax error: 1+\n", 2, nullptr},
        {"octal digit", "echo $((08))", "", "sh: line 1: syntax error: 08\n", 2, nullptr},
        // Mended: these trap or are undefined in C; here they are errors or wrap.
        {"min divided by minus one", "m=$(( -9223372036854775807 - 1 )); echo $((m / -1))", "", "sh: line 1: integer overflow\n", 2, nullptr},
        {"remainder by minus one", "m=$(( -9223372036854775807 - 1 )); echo $((m % -1))", "0\n", "", 0, nullptr},
        {"shift too far", "echo $((1 << 64))", "", "sh: line 1: shift count out of range\n", 2, nullptr},
        {"negative shift", "echo $((1 >> -1))", "", "sh: line 1: shift count out of range\n", 2, nullptr},
        {"overflow wraps", "echo $((9223372036854775807 + 1))", "-9223372036854775808\n", "", 0, nullptr},
        {"variables as expressions", "x='1+2'; y=x; echo $((y*2)) $((x*2))", "6 6\n", "", 0, nullptr},
        {"unset is zero", "echo $((nope + 1))", "1\n", "", 0, nullptr},
        {"unary tighter than power", "echo $((-2**2))", "4\n", "", 0, nullptr},
        {"assignments", "echo $((a = 5, b = a * 2)) $a $b; let c=b-1; echo $c", "10 5 10\n9\n", "", 0, nullptr},
        {"let status", "let 0; echo $?; let 1; echo $?", "1\n0\n", "", 0, nullptr},
    });
}

// Changing an expectation here changes intended behaviour, not just a text. Where the output
// depends on the machine, such as the path of ls or the figures from times, the script filters it
// through grep, cut or head so that only the fixed part is compared.
TEST(ShellExpected, DeliberateDifferences)
{
    // Some values need working out. With umask 022, g=w allows the group only writing, so its
    // digit becomes 5 and the mask 0052. The 15 lines of set -o are one heading and 14 options,
    // and vi stays off in these shells even after set -o vi. In "status after substitution" $? is
    // still the 0 of true, not the 5 from inside the substitution. In "only one-digit descriptors"
    // 12 is an ordinary word, so it lands in the file. 3000 nested parentheses must run, while a
    // function that calls itself forever must end in an error.
    check({
        // dash and bash print "ue" / "ehuB": the letters run from the last option to the first.
        {"option letters reversed", "set -eu; echo $-", "ue\n", "", 0, nullptr},
        {"local keeps the value", "x=1; f() { local x; echo $x; }; f", "1\n", "", 0, nullptr},
        {"assignment before function persists", "f() { :; }; v=1 f; echo $v", "1\n", "", 0, nullptr},
        {"empty HOME keeps tilde", "HOME=; echo ~/x", "~/x\n", "", 0, nullptr},
        {"errexit off in substitution", "set -e; x=$(false; echo hi); echo $x", "hi\n", "", 0, nullptr},
        {"errexit ignores subshell", "set -e; (false); echo after", "after\n", "", 0, nullptr},
        {"only one-digit descriptors", "echo 12>f; cat f", "12\n", "", 0, nullptr},
        {"background reads /dev/null", "echo d | { cat & wait; }", "", "", 0, nullptr},
        {"backslash from value is literal", "x='\\*'; case '*' in $x) echo m;; *) echo n;; esac", "n\n", "", 0, nullptr},
        {"length of unset under -u", "set -u; echo ${#unset}", "0\n", "", 0, nullptr},
        {"unset of read-only", "readonly r=1; unset r; echo $? $r", "1 1\n", "", 0, nullptr},
        {"read strips trailing separators", "echo 'a,b,,' | { IFS=, read x y; echo \"[$y]\"; }", "[b]\n", "", 0, nullptr},
        {"read skips leading separators", "echo 'a,,b' | { IFS=' ,' read x y; echo \"[$y]\"; }", "[b]\n", "", 0, nullptr},
        {"trap with one operand resets", "trap 'echo a' INT; trap INT; trap", "", "", 0, nullptr},
        {"children have no traps", "trap 'echo a' INT; trap | cat; echo \"[$(trap)]\"", "[]\n", "", 0, nullptr},
        {"display quoting", "x=\"it's\"; set | grep '^x='", "x='it'\"'\"'s'\n", "", 0, nullptr},
        {"set quotes every value", "y=plain; set | grep '^y='", "y='plain'\n", "", 0, nullptr},
        {"export listing", "export Y=v; export N; export -p | grep -e ' Y=' -e ' N$'", "export N\nexport Y='v'\n", "", 0, nullptr},
        {"readonly listing", "readonly R=v; readonly -p | grep ' R='", "readonly R='v'\n", "", 0, nullptr},
        {"alias listing", "alias x='v w'; alias x; alias", "x='v w'\nx='v w'\n", "", 0, nullptr},
        {"xtrace", "set -x; echo \"a b\"", "a b\n", "+ echo a b\n", 0, nullptr},
        {"xtrace assignment", "set -x; x=1 y=2", "", "+ x=1 y=2\n", 0, nullptr},
        {"status after substitution", "true; echo \"$(exit 5)\" $?", " 0\n", "", 0, nullptr},
        {"type function", "f() { :; }; type f", "f is a shell function\n", "", 0, nullptr},
        {"type program", "type ls | grep -c ' is /'", "1\n", "", 0, nullptr},
        {"type tracked", "ls >/dev/null; type ls | grep -c 'tracked alias'", "1\n", "", 0, nullptr},
        {"type short", "f() { :; }; type -p f cd if", "f\ncd\nif\n", "", 0, nullptr},
        {"for list literal not split", "IFS=:; for w in a:b; do echo \"$w\"; done", "a:b\n", "", 0, nullptr},
        {"dot file with arguments", "echo 'echo $# $1' > a.sh; set -- x y; . ./a.sh 1; echo $#", "1 1\n2\n", "", 0, nullptr},
        {"glob dot files", "touch .h a; echo .*", ". .. .h\n", "", 0, nullptr},
        {"exit trap status", "trap 'echo bye $?' EXIT; (exit 3); exit", "bye 3\n", "", 3, nullptr},
        {"exit in exit trap", "trap 'exit 7' EXIT; echo x", "x\n", "", 7, nullptr},
        {"getopts sequence", "set -- -a -b x; getopts ab: o; echo $o; getopts ab: o; echo $o $OPTARG; getopts ab: o; echo $? $o", "a\nb x\n1 ?\n", "", 0, nullptr},
        {"read rest of line", "echo one two three | { read a b; echo \"$a|$b\"; }", "one|two three\n", "", 0, nullptr},
        {"umask symbolic", "umask 022; umask -S; umask g=w; umask", "u=rwx,g=rx,o=rx\n0052\n", "", 0, nullptr},
        {"umask octal", "umask 0; umask; umask 8", "0000\n", "sh: umask: line 1: Illegal number: 8\n", 2, nullptr},
        {"set -o listing", "set -o | head -1; set -o | wc -l; set -o vi; set -o | grep vi", "Current option settings\n15\nvi              off\n", "", 0, nullptr},
        {"set -o names", "set -o errexit -o noglob; echo $-", "fe\n", "", 0, nullptr},
        {"lone dash clears xtrace", "set -xv; set -; echo $-", "\n", "+ set -\n", 0, nullptr},
        {"help", "help | head -4", "\nBuilt-in commands:\n-------------------\n\t. : alias bg break cd chdir command continue eval exec exit export\n", "", 0, nullptr},
        {"hash", "hash ls; hash | grep -c '/ls$'; hash -r; hash | wc -l", "1\n0\n", "", 0, nullptr},
        {"cd prints with dash", "cd /tmp; cd /; cd -", "/tmp\n", "", 0, nullptr},
        {"cdpath prints", "mkdir -p sub/inner; CDPATH=$PWD/sub; cd inner | sed 's,.*/,,'", "inner\n", "", 0, nullptr},
        {"pwd logical", "mkdir real; ln -s real link; cd link; pwd | sed 's,.*/,,'; pwd -P | sed 's,.*/,,'", "link\nreal\n", "", 0, nullptr},
        {"ulimit all", "ulimit -a | head -1 | cut -c1-21", "time(seconds)        \n", "", 0, nullptr},
        {"times", "times | grep -c '^[0-9]*m[0-9]*\\.[0-9][0-9][0-9]s [0-9]*m[0-9]*\\.[0-9][0-9][0-9]s$'", "2\n", "", 0, nullptr},
        {"special builtin in PATH order", "command -v :", ":\n", "", 0, nullptr},
        {"function file from PATH", "mkdir fd; echo 'greet() { echo hello $1; }' > fd/greet; PATH=$PWD/fd%func:$PATH; greet you; type greet", "hello you\ngreet is a shell function\n", "", 0, nullptr},
        {"function file without the function", "mkdir fd; echo ': nothing' > fd/nog; PATH=$PWD/fd%func:$PATH; nog", "", nullptr, 2, nullptr},
        {"builtins at their PATH place", "PATH=%builtin:/usr/bin:/bin; type cd pwd", "cd is a shell builtin\npwd is a shell builtin\n", "", 0, nullptr},
        {"hash marks after cd", "ls > /dev/null; cd /; hash | grep -c '/ls\\*$'", "1\n", "", 0, nullptr},
        {"allexport", "set -a; v=1; sh -c 'echo v=$v'", "v=1\n", "", 0, nullptr},
        {"exec failure ends the shell", "exec nosuchprog; echo no", "", "sh: line 1: nosuchprog: not found\n", 127, nullptr},
        {"command -p", "PATH=/nonexistent; command -p ls /dev/null", "/dev/null\n", "", 0, nullptr},
        {"length of a positional", "set -- abcd; echo ${#1} ${#}", "4 1\n", "", 0, nullptr},
        {"deep parentheses", "x=\"$(printf '%.0s(' $(seq 3000))echo deep$(printf '%.0s)' $(seq 3000))\"; eval \"$x\"", "deep\n", "", 0, nullptr},
        {"runaway recursion", "f() { f; }; f", "", "sh: line 1: nesting too deep\n", 2, nullptr},
        {"long word", "x=$(printf '%0100000d' 0); echo ${#x}", "100000\n", "", 0, nullptr},
    });
}

// Tests the shell's own command line, so it passes argument lists to run_shell_with instead of
// using check(), which takes only a script.
TEST(ShellExpected, Invocation)
{
    // Has no field for standard error; the two messages that matter are checked after the loop.
    struct inv {
        const char *name;
        std::vector<std::string> args;
        // Goes into the options without the null test that check() makes, so each row gives a
        // string, empty if there is no input.
        const char *stdin_data;
        // Null marks the row whose output is searched for a fragment instead of being compared
        // whole. The status of that row is not checked.
        const char *out;
        int status;
    };
    // After -c and its text, the next argument becomes $0 and the rest the positional parameters,
    // so "name" and "a" give $# = 1. With -s there is no such name: a is already $1 and $# is 2.
    // In "stdin not swallowed" commands and data share one stream: the shell must run "read x"
    // before it takes the next line as a command, or hello would be run instead of stored.
    const std::vector<inv> cases = {
        {"-c with name and args", {"-c", "echo $0 $1 $#", "name", "a"}, "", "name a 1\n", 0},
        {"-c without text", {"-c"}, "", "", 2},
        {"commands from stdin", {}, "echo one\necho two\n", "one\ntwo\n", 0},
        {"-s with args", {"-s", "a", "b"}, "echo $# $1\n", "2 a\n", 0},
        {"stdin not swallowed", {}, "read x\nhello\necho got $x\n", "got hello\n", 0},
        {"noexec", {"-n", "-c", "echo no"}, "", "", 0},
        {"option clusters", {"-eu", "-c", "echo $-"}, "", "ue\n", 0},
        {"-o option", {"-o", "noglob", "-c", "echo $-"}, "", "f\n", 0},
        {"-o listing", {"-o"}, "", "Current option settings\nerrexit         off\nnoglob          off\nignoreeof       off\ninteractive     off\nmonitor         off\nnoexec          off\nstdin           off\nxtrace          off\nverbose         off\nnoclobber       off\nallexport       off\nnotify          off\nnounset         off\nvi              off\n", 0},
        {"verbose", {"-v"}, "echo a\n", "a\n", 0},
        {"interactive on a pipe prompts on stdout", {"-i"}, "echo hi\n", nullptr, 0},
        {"monitor without a terminal is off", {"-m", "-c", "echo $-"}, "", "\n", 0},
    };
    for (const inv &c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each row, so no input or setting carries over from the one before.
        sandbox_options o;
        o.timeout_seconds = 20;
        o.stdin_data = c.stdin_data;
        sandbox_result r = run_shell_with(o, c.args);
        if (!c.out) {
            // banner, then each prompt before the command's output
            EXPECT_NE(r.out.find("built-in shell (ash)\nEnter 'help' for a list of built-in commands.\n\n# hi\n# "), std::string::npos) << r;
            // Must come before the comparisons below, because out is null here.
            continue;
        }
        EXPECT_EQ(r.out, c.out) << r;
        EXPECT_EQ(r.status, c.status) << r;
    }
    // The table already shows that -v leaves standard output at "a\n". This run shows where the
    // echoed source line goes: to standard error.
    sandbox_options o;
    o.stdin_data = "echo a\n";
    sandbox_result r = run_shell_with(o, {"-v"});
    EXPECT_EQ(r.err, "echo a\n") << r;
    // Uses default options, so the input set for the run above is not passed on.
    r = run_shell_with(sandbox_options(), {"-c"});
    EXPECT_EQ(r.err, "sh: -c requires an argument\n") << r;
}

// Runs a script by its path. The script comes from its own descriptor, which leaves standard input
// free for the read inside it.
TEST(ShellExpected, ScriptFiles)
{
    sandbox_options o;
    o.timeout_seconds = 20;
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/zv-shell-script-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    o.cwd = dir;
    std::string script = dir + "/s.sh";
    FILE *f = fopen(script.c_str(), "w");
    // Each printed line checks one thing: $0 and the arguments, the open descriptors, and that
    // read takes the line from standard input and not the script's next line.
    fputs("echo \"$0\" $# \"$1\"\nls /proc/self/fd | wc -l\nread line\necho \"read: $line\"\n", f);
    // Closing writes out the buffered text; before that the shell could find the file empty.
    fclose(f);
    o.stdin_data = "input line\n";
    // "arg one" is a single argument containing a space, so the script must report a count of 1
    // and print it whole.
    sandbox_result r = run_shell_with(o, {script, "arg one"});
    // the script's own descriptor is close-on-exec: ls sees 0, 1, 2 and its directory
    EXPECT_EQ(r.out, script + " 1 arg one\n4\nread: input line\n") << r;
    EXPECT_EQ(r.status, 0);
    // A script that cannot be opened gives status 2, and the message has no line number, since no
    // line was read.
    r = run_shell_with(o, {dir + "/missing.sh"});
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(r.err, "sh: can't open " + dir + "/missing.sh\n") << r;
    // Reached even when a comparison above fails, because EXPECT lets the test go on, so the
    // directory does not stay behind.
    std::string cleanup = "rm -rf " + dir;
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

// Death by a signal, or a wait cut short by one, shows up as 128 plus the signal's number: 130 for
// INT (2), 138 for USR1 (10) and 143 for TERM (15).
TEST(ShellExpected, SignalsAndTraps)
{
    // In the first row USR1 arrives after one second, while wait still has about two seconds of
    // sleep 3 to go, so 138 can only come from the interruption. In "kill a job without job
    // control" %sleep matches both jobs and is refused with status 2, after which %2 and %1 are
    // ended by number. In "job specifications" three bad names are reported and the script goes
    // on; the last kill ends the sleep so that wait returns early. Signal 41 is listed by number.
    check({
        {"wait interrupted by a trapped signal", "trap 'echo got' USR1; (sleep 1; kill -USR1 $$) & sleep 3 & wait $!; echo status $?", "got\nstatus 138\n", "", 0, nullptr},
        {"untrapped INT ends a script by the signal", "kill -INT $$; echo no", "", "", 130, nullptr},
        {"trapped INT", "trap 'echo caught' INT; kill -INT $$; echo yes", "caught\nyes\n", "", 0, nullptr},
        {"ignored signal", "trap '' USR1; kill -USR1 $$; echo alive", "alive\n", "", 0, nullptr},
        {"trap status restored", "trap 'false' USR1; true; kill -USR1 $$; echo $?", "0\n", "", 0, nullptr},
        {"exit inside a trap", "trap 'echo bye; exit 4' USR1; kill -USR1 $$; echo no", "bye\n", "", 4, nullptr},
        {"trap reset", "trap 'echo a' USR1; trap - USR1; trap '' USR2; trap", "trap -- '' USR2\n", "", 0, nullptr},
        // Mended: without job control a job has no group of its own; its processes are signalled.
        {"kill a job without job control", "sleep 5 & sleep 6 & kill %sleep 2>err; echo $?; kill %2; wait %2; echo $?; kill %1; wait %1; echo $?; cat err", "2\n143\n143\nsh: kill: line 1: %sleep: ambiguous\n", "", 0, nullptr},
        {"job specifications", "sleep 3 & kill %9; kill %-; kill %?zz; kill %1; wait", "", "sh: kill: line 1: No such job: %9\nsh: kill: line 1: No previous job\nsh: kill: line 1: No such job: %?zz\n", 0, nullptr},
        {"kill -l", "kill -l | head -2", "HUP\nINT\n", "", 0, nullptr},
        {"real-time signal by number", "trap 'echo rt' 41; kill -41 $$; trap", "rt\ntrap -- 'echo rt' 41\n", "", 0, nullptr},
    });
}

// The input is a regular file that the shell opens by redirection. Whatever the shell has read
// ahead, the read command must continue right after the first line, so x gets "line two" and the
// third line is run as a command.
TEST(ShellExpected, CommandsReadFromSeekableInput)
{
    sandbox_options o;
    o.timeout_seconds = 20;
    char tmpl[] = "/tmp/zv-shell-stdin-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    o.cwd = dir;
    FILE *f = fopen((dir + "/in.sh").c_str(), "w");
    fputs("read x\nline two\necho got $x\n", f);
    fclose(f);
    // The outer shell is there to do the redirection, which makes in.sh itself the standard input
    // of the inner shell.
    sandbox_result r = run_shell_with(o, {"-c", "sh < in.sh"});
    EXPECT_EQ(r.out, "got line two\n") << r;
    std::string cleanup = "rm -rf " + dir;
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

// Counts the entries that ls sees. Descriptors 0, 1 and 2 and the directory being listed make 4;
// the first row also opens 3 on purpose, which makes 5. One leaked descriptor raises the count by
// one.
TEST(ShellExpected, NoDescriptorLeaks)
{
    // Saved copies, here-document pipes and pipeline ends never reach a program.
    check({
        {"saved copies", "{ ls /proc/self/fd | wc -l; } 2>/dev/null 3>/dev/null", "5\n", "", 0, nullptr},
        {"pipeline", "ls /proc/self/fd | cat | wc -l", "4\n", "", 0, nullptr},
        {"here-document", "ls /proc/self/fd <<EOF | wc -l\nx\nEOF", "4\n", "", 0, nullptr},
    });
}

} // namespace
