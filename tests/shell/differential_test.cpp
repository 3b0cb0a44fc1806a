// Scripts run by our sh and by a peer shell: standard output and exit
// status must agree, and so must whether anything was written to standard
// error (the message texts themselves differ between shells and are checked
// in expected_test.cpp). Where our shell deliberately differs from the peers,
// the case is in expected_test.cpp instead.
#include "shell_rig.h"

#include <gtest/gtest.h>

namespace {

// An aggregate, so the tables below fill it by position: a member added anywhere but at the end
// would shift every entry. The pointers refer to string literals, so nothing here is owned or
// freed.
struct script_case {
    // Used only in the failure trace and never passed to a shell, so it affects no result.
    const char *name;
    // C++ removes its own layer of escapes before a shell sees the text. "echo a\\\nb" reaches it
    // as a backslash followed by a real newline, which is a line continuation, while "\\n" inside
    // a printf argument stays two characters for printf to interpret.
    const char *script;
    // A null pointer means empty input, the same as "". Only cases that read the script's own
    // standard input need to set it.
    const char *stdin_data;
};

// The expectations are non-fatal, so one differing case does not hide those after it. GTEST_SKIP
// returns from this function only, not from the calling test. That is enough because each test
// makes this call its sole statement, but code added after such a call would still run.
void compare_with(const char *peer, const std::vector<script_case> &cases)
{
    // The peer may carry options, but the lookup needs the bare program name. For "bash --posix",
    // find returns 4 and substr gives "bash"; for "dash", find returns npos and substr keeps the
    // whole string.
    if (!have_program(std::string(peer).substr(0, std::string(peer).find(' ')).c_str()))
        GTEST_SKIP() << peer << " is not installed";
    for (const script_case &c : cases) {
        // All cases share the three expectation lines below, so without this trace a failure would
        // not tell which script caused it. It is scoped to one iteration and so never labels the
        // next case.
        SCOPED_TRACE(std::string(c.name) + ":\n" + c.script);
        // Constructing a std::string from a null pointer is undefined, so null has to be replaced
        // first.
        std::string in = c.stdin_data ? c.stdin_data : "";
        // An empty second argument selects our shell; the peer run passes the full peer string,
        // options included. Both get the same script and the same input.
        sandbox_result ours = run_shell(c.script, "", in);
        sandbox_result theirs = run_shell(c.script, peer, in);
        // The comparison is exact, so a script must not print anything that varies from run to
        // run. Cases about process numbers therefore print ok or bad instead of the number.
        EXPECT_EQ(ours.out, theirs.out) << "ours: " << ours << "\npeer: " << theirs;
        EXPECT_EQ(ours.status, theirs.status) << "ours: " << ours << "\npeer: " << theirs;
        // Only presence is compared: two differently worded messages agree, but a message from one
        // shell and silence from the other is a failure.
        EXPECT_EQ(ours.err.empty(), theirs.err.empty()) << "ours: " << ours << "\npeer: " << theirs;
    }
}

// A colon in IFS is not whitespace, so a::b splits into a, an empty field and b, while the last
// colon of a:b: only ends the field b and gives two fields, not three. Quoting decides whether
// empty arguments survive: with two empty positionals, f "$@" prints 2 and f $@ prints 0.
TEST(ShellVsDash, QuotingAndFieldSplitting)
{
    compare_with("dash", {
        {"continuation", "echo a\\\nb", nullptr},
        {"split default IFS", "x='a b  c'; for w in $x; do echo \"[$w]\"; done", nullptr},
        {"split colon", "IFS=:; x=a::b; for w in $x; do echo \"[$w]\"; done", nullptr},
        {"trailing separator", "IFS=:; x=a:b:; set -- $x; echo $#", nullptr},
        {"positional in quotes", "set -- a 'b c' d; for w in \"$@\"; do echo \"[$w]\"; done; for w in $*; do echo \"<$w>\"; done; echo \"$*\"", nullptr},
        {"no positional", "set --; for w in \"$@\"; do echo \"[$w]\"; done; echo n=$#; for w in \"$*\"; do echo \"{$w}\"; done", nullptr},
        {"star with IFS", "set -- a b; IFS=-; echo \"$*\"; IFS=; echo \"$*\"", nullptr},
        {"empty args kept", "f() { echo $#; }; set -- '' ''; f \"$@\"; f $@", nullptr},
        {"quote kinds", "echo 'single $x' \"double $HOME\" \\$esc \"a'b\" 'c\"d'", nullptr},
        {"backslashes", "echo \"\\$ \\` \\\\ x\" \\\" \\\\ \\'", nullptr},
        {"quoted glob", "x='*'; echo \"$x\"; echo '*'", nullptr},
        {"value with blanks", "x='a   b'; echo $x \"$x\"; y=$x; echo \"$y\"", nullptr},
        {"quoted default", "echo \"${x:-\"quoted default\"}\" ${u-\"a  b\"}", nullptr},
        {"unquoted default splits", "set -- ${u-a b c}; echo $#", nullptr},
        {"tilde", "HOME=/h; echo ~ ~/x \"~\" a~; x=~/y; echo $x", nullptr},
        {"tilde user", "echo ~root", nullptr},
        {"empty quoted word", "set -- \"\" ''; echo $#; set -- $u \"$u\"; echo $#", nullptr},
        {"dollar at end", "echo $ a$ \"$\"", nullptr},
        {"ten positionals", "set -- 1 2 3 4 5 6 7 8 9 10 11; echo $10 ${10} ${11}", nullptr},
    });
}

// The colon forms treat an empty value like an unset one: with x empty, ${x:-d} gives d but ${x-d}
// gives nothing. For cuts, a single sign removes the shortest match and a doubled one the longest,
// so a/b/c gives b/c, c, a/b and a. In the ${x:?}, ${nope?...} and set -u cases the error ends the
// shell, so "after" is there to show up if it wrongly continues.
TEST(ShellVsDash, ParameterOperators)
{
    compare_with("dash", {
        {"defaults", "x=; echo \"${x:-d}\" \"${x-d}\" \"${y-unset}\" \"${x:+alt}\" \"${y+alt}\" \"${x+set}\"", nullptr},
        {"cuts", "x=a/b/c; echo ${x#*/} ${x##*/} ${x%/*} ${x%%/*} ${#x}", nullptr},
        {"cut quoted pattern", "x=abc; echo ${x%\"c\"} ${x#\"a\"} ${x#\"*\"}", nullptr},
        {"cut no match", "x=abc; echo ${x#z} ${x%%z*}", nullptr},
        {"assign default", "echo ${x=assigned} $x; echo ${y:=d2}; echo $y", nullptr},
        {"length unset", "echo ${#unset}", nullptr},
        {"error operator", "x=; echo ${x:?}; echo after", nullptr},
        {"error with word", "echo ${nope?custom message}; echo after", nullptr},
        {"special parameters", "set -- a b c; echo $# ${#} $1$2 \"$@\"; (exit 3); echo $?", nullptr},
        {"pid is number", "case $$ in *[!0-9]*) echo bad;; *) echo ok;; esac", nullptr},
        {"bang unset then set", "echo \"[${!-none}]\"; sleep 0 & case $! in *[!0-9]*) echo bad;; *) echo ok;; esac; wait", nullptr},
        {"nounset", "set -u; echo ${u-ok}; echo $undefined; echo after", nullptr},
    });
}

// Expansions in one command are evaluated left to right and their assignments last, so the chain
// starting at a=3 prints 5, 4, 12, 6, 2, 8, 9 and finally 9. Reordering the operators changes
// every later number. In the short-circuit case x must stay 0 throughout, because neither
// parenthesized assignment may be evaluated.
TEST(ShellVsDash, ArithmeticCommonSubset)
{
    compare_with("dash", {
        {"bases", "echo $((010)) $((0x10)) $((1<<4)) $((5%3)) $((-5/2)) $((-7%3))", nullptr},
        {"logic", "echo $((3>2&&1)) $((0||0)) $((1?2:3)) $((0?2:3)) $((!5)) $((~0)) $((2==2)) $((1!=1))", nullptr},
        {"assignment ops", "a=3; echo $((a+=2)) $((a-=1)) $((a*=3)) $((a/=2)) $((a%=4)) $((a<<=2)) $((a|=1)) $a", nullptr},
        {"variables", "x=5; echo $((x*2)) $(($x+1))", nullptr},
        {"precedence", "echo $((2+3*4)) $(((2+3)*4)) $((1+2<<1)) $((6&3|8)) $((1<2==1))", nullptr},
        {"divide by zero", "echo $((7/0)); echo after", nullptr},
        {"syntax error", "echo $((1+)); echo after", nullptr},
        {"command substitution inside", "echo $(( 1 + $(echo 2) ))", nullptr},
        {"short circuit", "x=0; echo $((0 && (x=1))) $x $((1 || (x=2))) $x", nullptr},
    });
}

// The loop cases count levels outward: continue 2 leaves the inner loop and resumes the outer one,
// printing 1a, 2a, 3a, while break 2 prints only 1a before end. A loop over an empty list returns
// 0 even though its body is false. A redirection written after a function body is applied when the
// function is called, not when it is defined.
TEST(ShellVsDash, CompoundCommands)
{
    compare_with("dash", {
        {"if elif else", "x=2\nif [ $x = 1 ]\nthen echo one\nelif [ $x = 2 ]; then echo two\nelse echo other\nfi", nullptr},
        {"while break", "i=0; while :; do i=$((i+1)); [ $i -gt 3 ] && break; echo $i; done", nullptr},
        {"until", "i=0; until [ $i = 3 ]; do i=$((i+1)); done; echo $i", nullptr},
        {"continue 2", "for i in 1 2 3; do for j in a b; do [ $j = b ] && continue 2; echo $i$j; done; done", nullptr},
        {"break 2", "for i in 1 2; do for j in a b; do echo $i$j; break 2; done; done; echo end", nullptr},
        {"for without in", "set -- x y; for i do echo $i; done", nullptr},
        {"for status", "for i in; do false; done; echo $?; false; for i in a; do true; done; echo $?", nullptr},
        {"case", "case hello in h*o) echo yes;; esac; case x in (x) echo paren;; esac; case b in a|b) echo alt;; esac", nullptr},
        {"case fallthrough none", "case z in a) echo a;; esac; echo $?", nullptr},
        {"case quoted", "case 'a b' in 'a b') echo q;; esac; case '*' in \\*) echo star;; esac", nullptr},
        {"case last without ;;", "case a in a) echo last\nesac", nullptr},
        {"group and subshell", "{ echo in group; } > /dev/null; echo out; (x=1; echo sub $x); echo \"[$x]\"", nullptr},
        {"subshell status", "( echo sub; exit 3 ); echo $?; (exit 4) && echo no || echo yes $?", nullptr},
        {"not", "! true; echo $?; ! false; echo $?", nullptr},
        {"and or chains", "true && echo a || echo b; false && echo c || echo d; false || false || echo e", nullptr},
        {"nested functions", "f() { g() { echo inner; }; g; }; f; g", nullptr},
        {"function status and return", "f() { return 7; }; f; echo $?; f || echo failed", nullptr},
        {"function args", "f() { echo $# \"$1\" \"$2\"; shift; echo \"$@\"; }; f a 'b c' d; echo \"[$1]\"", nullptr},
        {"function redirection", "f() { echo to file; } > out.txt; f; cat out.txt", nullptr},
        {"keywords as args", "echo if then fi do done { }", nullptr},
        {"comment", "echo a # comment\n# whole line\necho b#not", nullptr},
    });
}

TEST(ShellVsDash, SubstitutionAndPipelines)
{
    compare_with("dash", {
        {"trailing newlines", "x=$(printf 'a\\n\\n\\n'); echo \"[$x]\"", nullptr},
        {"inner newlines", "echo \"$(echo a; echo b)\"; echo $(echo a; echo b)", nullptr},
        {"nested quotes", "echo \"$(echo \"inner quotes\")\"", nullptr},
        {"back-quotes", "echo `echo bq` \"`echo \\\"dq\\\"`\"", nullptr},
        {"nested", "echo $(echo $(echo deep))", nullptr},
        {"case inside", "echo $(case x in x) echo c;; esac)", nullptr},
        {"status of assignment", "x=$(false); echo $?; x=$(exit 3); echo $?", nullptr},
        {"pipeline status", "false | true; echo $?; true | false; echo $?", nullptr},
        {"long pipeline", "echo abc | cat | cat | tr a b", nullptr},
        {"pipeline subshell", "x=1; echo x | read x; echo $x", nullptr},
        {"while read", "{ echo a; echo b; } | while read l; do echo \"got $l\"; done", nullptr},
        {"big output", "x=$(i=0; while :; do case $i in 2000) break;; esac; echo line $i; i=$((i+1)); done); echo \"${#x}\"", nullptr},
        {"background and wait", "sleep 0 & wait; echo waited $?", nullptr},
        {"wait for pid", "(exit 5) & p=$!; wait $p; echo $?", nullptr},
    });
}

TEST(ShellVsDash, Redirections)
{
    compare_with("dash", {
        {"write append", "echo a > f1; cat f1; echo b >> f1; cat f1", nullptr},
        {"exec keeps descriptor", "exec 3>f2; echo x >&3; exec 3>&-; cat f2", nullptr},
        {"descriptor only for command", "echo x 3>f3 >&3; echo y >&3; echo status $?", nullptr},
        {"dup and close", "echo err 2>&1 >/dev/null | cat; (echo gone >&-) 2>/dev/null; echo $?", nullptr},
        {"read write", "echo data > f4; cat <> f4", nullptr},
        {"from missing", "cat < /nonexistent; echo $?", nullptr},
        {"create in missing dir", "echo x > /nonexistent/dir/f; echo $?", nullptr},
        {"noclobber", "echo a > f5; set -C; echo b > f5; echo $?; echo c >| f5; cat f5; echo d > /dev/null; echo $?", nullptr},
        {"here-document", "cat <<EOF\nhello $HOME\n`echo bq` $((1+1)) \\$x\nEOF", nullptr},
        {"quoted here-document", "cat <<'EOF'\nhello $HOME `x`\nEOF", nullptr},
        {"here-document tabs", "cat <<-EOF\n\tstripped\n  kept\n\tEOF", nullptr},
        {"two here-documents", "cat <<A; cat <<B\none\nA\ntwo\nB", nullptr},
        {"here-document in function", "f() { cat <<EOF\nin $1\nEOF\n}; f arg; f again", nullptr},
        {"big here-document", "{ echo 'cat <<EOF'; seq 3000 | sed 's/.*/line & $((&*7)) text/'; echo EOF; } > gen.sh; . ./gen.sh | tail -1; sed 's/EOF/\\EOF/' gen.sh > lit.sh; . ./lit.sh | wc -c", nullptr},
        {"here-document to loop", "while read a; do echo \"<$a>\"; done <<EOF\nx\ny\nEOF", nullptr},
        {"bad fd", "x=abc; echo hi >&$x; echo $?", nullptr},
        {"redirect compound", "if true; then echo in if; fi > f6; cat f6; for i in 1 2; do echo $i; done | cat", nullptr},
    });
}

// An assignment before a special builtin such as eval or : stays in effect afterwards, whereas one
// before true or an external program does not. In the getopts case, -a, -b and x are consumed,
// OPTIND ends at 4 and shifting by 3 leaves rest as $1. An alias value ending in a blank makes the
// next word eligible too, so "e x" prints X, and an alias is not expanded again inside its own
// expansion, which stops the lp and lp2 cycle.
TEST(ShellVsDash, BuiltinsAndVariables)
{
    // Output that differs between runs is reduced to something stable, as in times, where only the
    // number of lines is compared.
    compare_with("dash", {
        {"eval", "a=b; eval \"$a=c\"; echo $b; eval 'echo one; echo two'", nullptr},
        {"special builtin assignment", "x=1; x=2 eval 'echo $x'; echo $x", nullptr},
        {"regular builtin assignment", "v=1 true; echo \"[$v]\"; v=2 :; echo \"[$v]\"", nullptr},
        {"program assignment", "X=exported sh -c 'echo $X'; echo \"[$X]\"", nullptr},
        {"export", "export E1=v; sh -c 'echo $E1'; E2=w; export E2; sh -c 'echo $E2'", nullptr},
        {"readonly", "readonly r=1; r=2; echo after", nullptr},
        {"unset", "x=5; unset x; echo \"[${x-unset}]\"; f() { :; }; unset -f f; f; echo $?", nullptr},
        {"set options", "set -f; echo *; set +f; set -- a b; echo $#", nullptr},
        {"set -e", "set -e; false; echo not here", nullptr},
        {"set -e tested", "set -e; if false; then :; fi; echo here; false || echo or; ! true; echo notok", nullptr},
        {"set -e pipeline", "set -e; true | false; echo not", nullptr},
        {"set -x", "set -x; echo traced; x=1", nullptr},
        {"shift", "set -- 1 2 3; shift; echo $@; shift 2; echo $#", nullptr},
        {"getopts", "set -- -a -b x rest; while getopts ab: o; do echo \"$o ${OPTARG-}\"; done; echo $OPTIND; shift $((OPTIND-1)); echo $1", nullptr},
        {"getopts unknown", "getopts a o -z; echo $o $?", nullptr},
        {"getopts silent", "getopts :a: o -z; echo $o $OPTARG; OPTIND=1; getopts :a: o -a; echo $o $OPTARG", nullptr},
        {"read words", "printf 'one two three\\n' | { read a b; echo \"$a|$b\"; }", nullptr},
        {"read backslash", "printf 'a\\\\ b c\\\\\\nd\\n' | { read x y; echo \"$x|$y\"; }; printf 'a\\\\b\\n' | { read -r x; printf '%s\\n' \"$x\"; }", nullptr},
        {"read eof", "printf 'no newline' | { read x; echo $? \"$x\"; }", nullptr},
        {"read rest empty", "echo one | { read a b c; echo \"$a|$b|$c\"; }", nullptr},
        {"read from stdin of script", "read x; echo \"got $x\"", "hello\n"},
        {"cd and pwd", "cd /tmp; pwd; cd /; pwd; cd /tmp/../tmp; pwd; cd -", nullptr},
        {"cd failure", "cd /nonexistent; echo after $?", nullptr},
        {"umask", "umask 022; umask; umask -S; umask 0077; umask", nullptr},
        {"type", "type cd; type :; type if; type nosuch; echo $?; f() { :; }; type f", nullptr},
        {"command", "f() { echo func; }; command f; echo $?; command -v cd; command -v if", nullptr},
        {"alias", "alias ll='echo aliased'\nll\nalias ll\nunalias ll\nll 2>/dev/null; echo $?", nullptr},
        {"alias chains", "alias ls='ls -d ' d=/tmp s=s e='echo ' x=X lp=lp2 lp2=lp\nls d\ns 2>/dev/null; echo $?\ne x\nlp 2>/dev/null; echo $?", nullptr},
        {"alias with compound", "alias begin='{' end='}' \nbegin echo in; end", nullptr},
        {"trap exit", "trap 'echo exiting' EXIT; echo main", nullptr},
        {"trap signal", "trap 'echo trapped' USR1; kill -USR1 $$; echo after", nullptr},
        {"trap listing", "trap 'echo a' INT; trap '' TERM; trap; trap - INT; trap", nullptr},
        {"trap exit in subshell", "(trap 'echo sub exit' EXIT; echo in); echo out", nullptr},
        {"exit status", "exit 3", nullptr},
        {"exit in function", "f() { exit 4; }; f; echo no", nullptr},
        {"return outside", "return 5; echo no", nullptr},
        {"dot file", "echo 'echo sourced $x' > s.sh; x=1; . ./s.sh; echo 'return 3; echo no' > r.sh; . ./r.sh; echo $?", nullptr},
        {"local", "x=g; f() { local x=l; echo $x; g; }; g() { echo g sees $x; }; f; echo $x", nullptr},
        {"times format", "times | wc -l", nullptr},
        {"ulimit", "ulimit -n 100; ulimit -n; ulimit -c 0; ulimit -c", nullptr},
        {"PPID", "case $PPID in *[!0-9]*|'') echo bad;; *) echo ok;; esac", nullptr},
        {"PATH prefix", "PATH=/nonexistent ls 2>/dev/null; echo $?", nullptr},
        {"command not found", "nosuchcmd; echo $?", nullptr},
        {"not executable", "echo 'echo hi' > ne.sh; ./ne.sh; echo $?", nullptr},
        {"script without interpreter line", "echo 'echo from script' > nl.sh; chmod +x nl.sh; ./nl.sh", nullptr},
        {"glob", "touch b a c .h; echo *; echo ?; echo [ab]; echo z*; echo .*", nullptr},
        {"glob directories", "mkdir -p d1/x d2/x; touch d1/x/f; echo d*/x; echo */x/f; echo d*/", nullptr},
    });
}

// Commands are read and run one at a time, so line1 and line2 are printed before the stray fi is
// reported, and line4 never is. A failed redirection on the special builtin : ends the shell, but
// on the regular builtin true it only sets the status and "after" is printed.
TEST(ShellVsDash, ScriptErrorsEndTheShell)
{
    // In the binary case, the space after \xfe is needed by C++ as well as by the script: a hex
    // escape takes every hex digit that follows, so it would otherwise swallow the e of echo.
    compare_with("dash", {
        {"syntax error after commands", "echo line1\necho line2\nfi\necho line4", nullptr},
        {"unterminated quote", "echo 'open", nullptr},
        {"missing fi", "if true; then echo x", nullptr},
        {"wrong closer", "if true; then echo x; done", nullptr},
        {"bad function name", "exit() { :; }; echo no", nullptr},
        {"bad for variable", "for 1 in a; do :; done", nullptr},
        {"bad substitution", "echo ${x!}", nullptr},
        {"unclosed brace", "echo ${x", nullptr},
        {"shift too many", "shift 5; echo after", nullptr},
        {"special builtin redirection", ": > /nonexistent/x; echo after", nullptr},
        {"regular builtin redirection", "true > /nonexistent/x; echo after $?", nullptr},
        {"binary garbage", "\x01\x02\xff\xfe echo x\n)(", nullptr},
    });
}

TEST(ShellVsMksh, PatternsFromValues)
{
    // mksh agrees that backslashes coming from a value are literal in patterns.
    compare_with("mksh", {
        {"case pattern from a value", "x='\\*'; case '*' in $x) echo m;; *) echo n;; esac; y='*'; case abc in $y) echo any;; esac", nullptr},
        {"quoted part of a pattern", "x='a*'; case 'a*' in \"$x\") echo literal;; esac; case ab in $x) echo glob;; esac", nullptr},
        {"cut with value pattern", "p='\\*'; x='a\\*b'; echo \"${x#*$p}\"", nullptr},
    });
}

// Unary minus binds tighter than **, so -2**2 is 4, and ** groups from the right, so 2**3**2 is
// 2**9 = 512. let returns 1 when its last value is 0. Arguments given to a sourced file replace
// the positionals only while it runs, so $1 is outer again afterwards. The parentheses around the
// assignments in the conditional are required, since = binds more loosely than ?:.
TEST(ShellVsBash, FeaturesDashLacks)
{
    // bash --posix behaves as our shell does on these; dash does not have them.
    compare_with("bash --posix", {
        {"power", "echo $((3**2)) $((2**10)) $((-2**2)) $((2**3**2))", nullptr},
        {"comma and increments", "a=1; echo $((a++, a)) $((++a)) $((a--)) $a", nullptr},
        {"let", "let x=3+4 y=x*2; echo $x $y; let 0; echo $?", nullptr},
        {"source with arguments", "echo 'echo \"$# $1\"' > a.sh; set -- outer; . ./a.sh inner; echo $1; source ./a.sh", nullptr},
        {"conditional assignment", "x=0; echo $((x ? (y=1) : (y=2))) $y", nullptr},
    });
}

} // namespace
