// The lexer's encoded words, the parser (trees printed back as command
// text) and the arithmetic evaluator, called directly.
#include "lexer.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <string>
#include <unistd.h>

// Feeds short pieces of shell text to the lexer, the parser and the arithmetic evaluator inside
// the test process and compares the outcome as strings. tokens_of, parsed and arith turn a result
// into readable text and run their work through catching, which swaps in its own error handler and
// standard error, so an expected failure comes back as a string too. Variables live in one table
// for the whole process, so what one test sets is still there for the next.
const char *applet_name_for_tests = "sh";

namespace {

struct shell_env : ::testing::Environment {
    void SetUp() override
    {
        static char name[] = "sh";
        arg0 = name;
        for (char &o : option_value)
            o = 0;
        init_variables();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new shell_env);

// Runs fn with a handler for shell errors; returns the message printed, or
// "" when there was no error.
template <typename F> std::string catching(F fn)
{
    fflush(stderr);
    int saved = dup(2);
    FILE *tmp = tmpfile();
    dup2(fileno(tmp), 2);
    jmploc here;
    jmploc *saved_handler = handler;
    handler = &here;
    bool failed = false;
    // A shell error jumps back here with a non-zero result. The locals read afterwards got their
    // values before setjmp, so they survive the jump.
    if (setjmp(here.buf))
        failed = true;
    else
        fn();
    // Both outcomes pass here: handler points into this stack frame and must not be left set after
    // the return.
    handler = saved_handler;
    dup2(saved, 2);
    close(saved);
    std::string msg;
    if (failed) {
        // tmp shares its file offset with descriptor 2, so it stands after the message until it is
        // rewound.
        rewind(tmp);
        char buf[512];
        size_t n = fread(buf, 1, sizeof buf, tmp);
        msg.assign(buf, n);
        if (msg.empty())
            msg = "(error)";
    }
    fclose(tmp);
    return msg;
}

// Makes an encoded word printable. Bytes 0x81 to 0x88 are markers and become names, so 0x82 gives
// names[1], VAR; control characters and the subtype byte that follows VAR become numbers, so a
// newline gives <10>.
std::string visible(const std::string &s)
{
    static const char *const names[] = {"ESC", "VAR", "ENDVAR", "BACKQ", "BACKQ_DQ", "ARITH", "ENDARITH", "QM"};
    std::string out;
    bool subtype = false;
    for (unsigned char c : s) {
        if (subtype) {
            out += "<" + std::to_string(c) + ">";
            subtype = false;
        } else if (c >= 0x81 && c <= 0x88) {
            // A VAR byte right after ESC is literal text and has no subtype: the input \x82raw
            // must show as <ESC><VAR>raw.
            subtype = c == 0x82 && !(out.size() >= 5 && out.compare(out.size() - 5, 5, "<ESC>") == 0);
            out += std::string("<") + names[c - 0x81] + ">";
        } else if (c < 32)
            out += "<" + std::to_string(c) + ">";
        else
            out += (char)c;
    }
    return out;
}

// The tokens of a text, words shown in their encoded form.
std::string tokens_of(const char *text)
{
    std::string out;
    push_input_string(text);
    reset_parser();
    std::string err = catching([&] {
        for (;;) {
            int t = read_token(0);
            if (t == TOK_EOF)
                break;
            if (!out.empty())
                out += ' ';
            if (t == TOK_WORD) {
                out += "W(" + visible(lex.word) + ")";
            } else if (t == TOK_REDIR) {
                out += "R" + std::to_string(lex.redir->kind - REDIR_TO) + ":" + std::to_string(lex.redir->file.fd);
            } else {
                out += token_names[t] + 1;
            }
        }
    });
    // Placed after catching so that the pushed text is removed after an error too.
    pop_input();
    return err.empty() ? out : err;
}

// The subtype of $x is 1, and 129 inside double quotes, which is 128 more. ARITH is followed by a
// space outside quotes and by a double quote inside them. A backslash becomes ESC before * but
// disappears before a, while inside double quotes the backslash of \a stays as a literal
// character.
TEST(Lexer, EncodedWords)
{
    struct {
        const char *in, *want;
    } cases[] = {
        {"plain", "W(plain)"},
        {"a'b c'd", "W(a<QM>b c<QM>d)"},
        {"'*?'", "W(<QM><ESC>*<ESC>?<QM>)"},
        {"\"a $x\"", "W(<QM>a <VAR><129>x=<ENDVAR><QM>)"},
        {"$x ${y}", "W(<VAR><1>x=<ENDVAR>) W(<VAR><1>y=<ENDVAR>)"},
        {"${x:-d}", "W(<VAR><18>x=d<ENDVAR>)"},
        {"${x##*/}", "W(<VAR><9>x=*/<ENDVAR>)"},
        {"${#x}", "W(<VAR><10>x=<ENDVAR>)"},
        {"${#}", "W(<VAR><1>#=<ENDVAR>)"},
        {"$1$@", "W(<VAR><1>1=<ENDVAR><VAR><1>@=<ENDVAR>)"},
        {"\\*\\a", "W(<ESC>*a)"},
        {"\"\\a\\$\"", "W(<QM><ESC>\\a$<QM>)"},
        {"$((1+$x))", "W(<ARITH> 1+<VAR><1>x=<ENDVAR><ENDARITH>)"},
        {"\"$((2))\"", "W(<QM><ARITH>\"2<ENDARITH><QM>)"},
        {"$(echo)`echo`", "W(<BACKQ><BACKQ>)"},
        {"\"$(x)\"", "W(<QM><BACKQ_DQ><QM>)"},
        {"a$", "W(a$)"},
        {"\x82raw", "W(<ESC><VAR>raw)"},
        {"a\\\nb", "W(ab)"},
    };
    for (auto &c : cases)
        EXPECT_EQ(tokens_of(c.in), c.want) << c.in;
}

// One unquoted digit right before the operator names the descriptor: 12>f gives the word 12 and a
// redirection of descriptor 1, and the quoted '2' stays a word.
TEST(Lexer, OperatorsAndRedirections)
{
    EXPECT_EQ(tokens_of("a&&b||c;d&e|f;;"), "W(a) && W(b) || W(c) ; W(d) & W(e) | W(f) ;;");
    // kinds counted from > : > >| < <> >> >& <& <<
    EXPECT_EQ(tokens_of("2>&1 >>f <>f 3<&- 12>f"),
              "R5:2 W(1) R4:1 W(f) R3:0 W(f) R6:3 W(-) W(12) R0:1 W(f)");
    EXPECT_EQ(tokens_of("a>|b <c"), "W(a) R1:1 W(b) R2:0 W(c)");
    EXPECT_EQ(tokens_of("'2'>f"), "W(<QM>2<QM>) R0:1 W(f)");
    EXPECT_EQ(tokens_of("echo a # comment ; x\nb"), "W(echo) W(a) newline W(b)");
}

TEST(Lexer, Errors)
{
    EXPECT_EQ(tokens_of("'open"), "sh: line 1: syntax error: Unterminated quoted string\n");
    EXPECT_EQ(tokens_of("\"open"), "sh: line 1: syntax error: Unterminated quoted string\n");
    EXPECT_EQ(tokens_of("${x"), "sh: line 1: syntax error: Missing '}'\n");
    EXPECT_EQ(tokens_of("${x:y}"), "sh: line 1: syntax error: Bad substitution\n");
    EXPECT_EQ(tokens_of("$((1"), "sh: line 1: syntax error: Missing '))'\n");
    EXPECT_EQ(tokens_of("`a"), "sh: line 1: syntax error: EOF in backquote substitution\n");
}

std::string parsed(const char *text)
{
    push_input_string(text);
    reset_parser();
    std::string out;
    std::string err = catching([&] {
        for (;;) {
            // A blank line gives null and the end of input gives NODE_EOF, so both are told apart
            // before n is used as a tree.
            node *n = parse_command_line(false);
            if (n == NODE_EOF)
                break;
            if (!out.empty())
                out += " / ";
            out += n ? node_to_text(n) : "(empty)";
        }
    });
    pop_input();
    return err.empty() ? out : err;
}

// The printed form is normalized and can differ from the input: elif becomes an if nested in the
// else part, > gains its descriptor as 1>, braces around a redirected group vanish, and a for
// without in gets a quoted ${@}.
TEST(Parser, TreesAsText)
{
    struct {
        const char *in, *want;
    } cases[] = {
        {"a b c", "a b c"},
        {"x=1 y=2 cmd arg", "x=1 y=2 cmd arg"},
        {"a | b | c", "a | b | c"},
        {"a && b || c; d", "a && b || c; d"},
        {"! a | b", "!a | b"},
        {"a &", "a &"},
        {"(a; b) > f", "(a; b) 1>f"},
        {"{ a; b; } 2>&1", "a; b 2>&1"},
        {"if a; then b; elif c; then d; else e; fi", "if a; then b; else if c; then d; else e; fi; fi"},
        {"while a; do b; done", "while a; do b; done"},
        {"until a\ndo b\ndone", "until a; do b; done"},
        {"for i in x y; do echo $i; done", "for i in x y; do echo ${i}; done"},
        {"for i do :; done", "for i in \"${@}\"; do :; done"},
        {"case $x in a|b) one;; (c) two;; esac", "case ${x} in a|b) one;; c) two;; esac"},
        {"f() { a; }", "f() { ... }"},
        {"cat <<EOF\nbody\nEOF", "cat 0<<..."},
        {"a 3<&- 4>&2 <>f", "a 3<&- 4>&2 0<>f"},
        {"echo \"$x\" 'y' \\$z", "echo \"${x}\" \"y\" \\$z"},
        {"echo $(a | b) ${x:-d} $((1+2))", "echo $(a | b) ${x:-d} $((1+2))"},
        {"a\nb", "a / b"},
        {"\n\na", "(empty) / (empty) / a"},
    };
    for (auto &c : cases)
        EXPECT_EQ(parsed(c.in), c.want) << c.in;
}

// The reported token can come well after the mistake: in a b do echo; done, the words do and echo
// still belong to the list, so done is the first token where do is required.
TEST(Parser, SyntaxErrors)
{
    struct {
        const char *in, *want;
    } cases[] = {
        {"if a; then b; done", "\"done\" unexpected (expecting \"fi\")"},
        {"if a; then b", "end of file unexpected (expecting \"fi\")"},
        {"while a; b; done", "\"done\" unexpected (expecting \"do\")"},
        {"a |", "end of file unexpected"},
        {"a && && b", "\"&&\" unexpected"},
        {"( a", "end of file unexpected (expecting \")\")"},
        {"{ }", "\"}\" unexpected"},
        {"case x in a) b;; c", "end of file unexpected (expecting \")\")"},
        {"a > ;", "\";\" unexpected"},
        {"for i in a b do echo; done", "\"done\" unexpected (expecting \"do\")"},
        {"exit() { :; }", "Bad function name"},
        {"for 2 in a; do :; done", "Bad for loop variable"},
        {"cat <<$x\n", "Illegal eof marker for << redirection"},
    };
    for (auto &c : cases)
        EXPECT_EQ(parsed(c.in), std::string("sh: line 1: syntax error: ") + c.want + "\n") << c.in;
}

// The bodies follow the line in the order of their operators. The unquoted mark A lets $x be
// encoded as inside double quotes, with subtype 129; the quoted 'B' keeps $y literal, and <<-
// strips leading tabs from the body and the end mark.
TEST(Parser, HereDocumentBodies)
{
    push_input_string("cat <<A <<-'B'; echo\nline $x\nA\n\tliteral $y\n\tB\n");
    reset_parser();
    node *n = nullptr;
    EXPECT_EQ(catching([&] { n = parse_command_line(false); }), "");
    pop_input();
    ASSERT_TRUE(n && n->kind == NODE_SEQ);
    node *cat = n->binary.left;
    ASSERT_EQ(cat->kind, NODE_SIMPLE);
    node *r1 = cat->simple.redirs, *r2 = r1->file.next;
    EXPECT_EQ(r1->kind, REDIR_HEREDOC_EXPAND);
    EXPECT_EQ(visible(r1->file.target->word.text), "line <VAR><129>x=<ENDVAR><10>");
    EXPECT_EQ(r2->kind, REDIR_HEREDOC);
    EXPECT_EQ(std::string(r2->file.target->word.text), "literal $y\n");
}

// End of input closes the document without its end mark, and stripping the only tab leaves an
// empty body.
TEST(Parser, HereDocumentOfOnlyTabsAtEndOfInput)
{
    push_input_string("cat <<-E\n\t");
    reset_parser();
    node *n = nullptr;
    EXPECT_EQ(catching([&] { n = parse_command_line(false); }), "");
    pop_input();
    ASSERT_TRUE(n && n->kind == NODE_SIMPLE);
    EXPECT_STREQ(n->simple.redirs->file.target->word.text, "");
}

std::string arith(const char *expr)
{
    long v = 0;
    std::string err = catching([&] { v = eval_arith(expr); });
    return err.empty() ? std::to_string(v) : err;
}

// Unary minus binds tighter than **, so -2**2 is 4, and ** groups from the right, so 2**3**2 is
// 2**9 = 512. In 1|2^3&1 the steps are 3&1 = 1, 2^1 = 3 and 1|3 = 3. The rows with 1/0 need the
// side not chosen to be parsed without being computed.
TEST(Arithmetic, OperatorsAndPrecedence)
{
    struct {
        const char *in, *want;
    } cases[] = {
        {"1+2*3", "7"}, {"(1+2)*3", "9"}, {"7/2", "3"}, {"-7/2", "-3"}, {"7%3", "1"}, {"-7%3", "-1"},
        {"2**10", "1024"}, {"2**3**2", "512"}, {"-2**2", "4"}, {"1<<4", "16"}, {"256>>4", "16"},
        {"1+2<<1", "6"}, {"5&3", "1"}, {"5|3", "7"}, {"5^3", "6"}, {"6&3|8", "10"}, {"1|2^3&1", "3"},
        {"3<4", "1"}, {"3>=4", "0"}, {"2==2", "1"}, {"2!=2", "0"}, {"1<2==1", "1"},
        {"!0", "1"}, {"!7", "0"}, {"~0", "-1"}, {"-(-3)", "3"}, {"+5", "5"},
        {"0&&1/0", "0"}, {"1||1/0", "1"}, {"2&&3", "1"}, {"0||0", "0"},
        {"1?2:3", "2"}, {"0?2:3", "3"}, {"0?1/0:4", "4"}, {"1?0?5:6:7", "6"},
        {"1,2,3", "3"}, {"010", "8"}, {"0x1F", "31"}, {"0X10", "16"}, {" 1 + 1 ", "2"}, {"", "0"},
    };
    for (auto &c : cases)
        EXPECT_EQ(arith(c.in), c.want) << c.in;
    // wrapping at the width of long (32 bits on the board)
    EXPECT_EQ(arith((std::to_string(LONG_MAX) + "+1").c_str()), std::to_string(LONG_MIN));
}

// The steps on a form a chain, each starting from the value stored before it: 3, 7, 6, 12, 2, 0,
// 6, 2, 1, 8, 2. Their order matters.
TEST(Arithmetic, VariablesAndAssignments)
{
    set_var("n", "5", 0);
    set_var("e", "n*2", 0);
    EXPECT_EQ(arith("n+1"), "6");
    EXPECT_EQ(arith("e+1"), "11");
    EXPECT_EQ(arith("unset_name"), "0");
    EXPECT_EQ(arith("a=3"), "3");
    EXPECT_STREQ(lookup_variable("a"), "3");
    EXPECT_EQ(arith("a+=4"), "7");
    EXPECT_EQ(arith("a-=1"), "6");
    EXPECT_EQ(arith("a*=2"), "12");
    EXPECT_EQ(arith("a/=5"), "2");
    EXPECT_EQ(arith("a%=2"), "0");
    EXPECT_EQ(arith("a|=6"), "6");
    EXPECT_EQ(arith("a&=3"), "2");
    EXPECT_EQ(arith("a^=3"), "1");
    EXPECT_EQ(arith("a<<=3"), "8");
    EXPECT_EQ(arith("a>>=2"), "2");
    EXPECT_EQ(arith("a++"), "2");
    EXPECT_EQ(arith("a"), "3");
    EXPECT_EQ(arith("++a"), "4");
    EXPECT_EQ(arith("a--"), "4");
    EXPECT_EQ(arith("--a"), "2");
    EXPECT_EQ(arith("b=c=4"), "4");
    EXPECT_STREQ(lookup_variable("c"), "4");
    // a value that assigns to its own variable while it is evaluated
    set_var("self", "self=2", 0);
    EXPECT_EQ(arith("self+1"), "3");
    // The side that is skipped must not assign either, so d does not exist afterwards.
    EXPECT_EQ(arith("0&&(d=1)"), "0");
    EXPECT_EQ(lookup_variable("d"), nullptr);
}

TEST(Arithmetic, Errors)
{
    EXPECT_EQ(arith("1/0"), "sh: divide by zero\n");
    EXPECT_EQ(arith("1%0"), "sh: divide by zero\n");
    EXPECT_EQ(arith("2**-1"), "sh: exponent less than 0\n");
    EXPECT_EQ(arith("1+"), "sh: syntax error: 1+\n");
    EXPECT_EQ(arith("(1"), "sh: syntax error: (1\n");
    EXPECT_EQ(arith("08"), "sh: syntax error: 08\n");
    EXPECT_EQ(arith("1 2"), "sh: syntax error: 1 2\n");
    // LONG_MIN has to be computed, because its digits without the sign are one above LONG_MAX. Its
    // quotient by -1 does not fit a long, while the remainder is 0.
    std::string min = "(" + std::to_string(LONG_MIN + 1) + "-1)";
    EXPECT_EQ(arith((min + " / -1").c_str()), "sh: integer overflow\n");
    EXPECT_EQ(arith((min + " % -1").c_str()), "0");
    // Counts run from 0 to the width less one; with a 64-bit long 1<<63 sets the sign bit and
    // gives LONG_MIN.
    std::string width = std::to_string(sizeof(long) * 8);
    EXPECT_EQ(arith(("1<<" + width).c_str()), "sh: shift count out of range\n");
    EXPECT_EQ(arith(("1<<(" + width + "-1)").c_str()), std::to_string(LONG_MIN));
    EXPECT_EQ(arith("1>>-1"), "sh: shift count out of range\n");
    set_var("loop", "loop+1", 0);
    EXPECT_EQ(arith("loop"), "sh: expression recursion loop detected\n");
    // the evaluator is usable again after errors
    EXPECT_EQ(arith("2*3"), "6");
}

} // namespace
