// test EXPRESSION, [ EXPRESSION ], [[ EXPRESSION ]]: 0 true, 1 false, 2 error.
#include "applets.h"
#include "fileprocs.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Tells the parser how many operands a token takes and on which side; OP_NONE marks a plain word.
enum op_kind { OP_NONE, OP_UNARY, OP_BINARY };

struct test_op {
    const char *text;
    op_kind kind;
};

// Searched in this order.
const test_op operators[] = {
    {"-r", OP_UNARY},   {"-w", OP_UNARY},   {"-x", OP_UNARY},   {"-e", OP_UNARY},   {"-f", OP_UNARY},
    {"-d", OP_UNARY},   {"-c", OP_UNARY},   {"-b", OP_UNARY},   {"-p", OP_UNARY},   {"-S", OP_UNARY},
    {"-u", OP_UNARY},   {"-g", OP_UNARY},   {"-k", OP_UNARY},   {"-s", OP_UNARY},   {"-t", OP_UNARY},
    {"-z", OP_UNARY},   {"-n", OP_UNARY},   {"-h", OP_UNARY},   {"-L", OP_UNARY},   {"-O", OP_UNARY},
    {"-G", OP_UNARY},   {"=", OP_BINARY},   {"==", OP_BINARY},  {"!=", OP_BINARY},  {"<", OP_BINARY},
    {">", OP_BINARY},   {"-eq", OP_BINARY}, {"-ne", OP_BINARY}, {"-ge", OP_BINARY}, {"-gt", OP_BINARY},
    {"-le", OP_BINARY}, {"-lt", OP_BINARY}, {"-nt", OP_BINARY}, {"-ot", OP_BINARY}, {"-ef", OP_BINARY},
};

// Accepts null, so callers can pass the result of peek even at the end of the arguments.
op_kind kind_of(const char *token)
{
    if (!token)
        return OP_NONE;
    for (const test_op &op : operators) {
        if (strcmp(token, op.text) == 0)
            return op.kind;
    }
    return OP_NONE;
}

// Sets the exit status to 2 first, because 1 already means that the expression is false.
ZV_NORETURN void syntax_error(const char *token, const char *message)
{
    xfunc_error_retval = 2;
    if (token)
        zv_error_msg_and_die("%s: %s", token, message);
    zv_error_msg_and_die("%s", message);
}

// errno is cleared beforehand since strtoll sets it only on failure. Trailing blanks are skipped
// before the end is checked: "12 " gives 12, while "12x" is a bad number.
long long number(const char *text)
{
    errno = 0;
    char *end;
    long long value = strtoll(text, &end, 10);
    if (errno == ERANGE)
        syntax_error(text, "out of range");
    while (isspace((unsigned char)*end))
        end++;
    if (end == text || *end)
        syntax_error(text, "bad number");
    return value;
}

// Permission as the effective user has it; the superuser may read and
// write anything and execute what anyone may execute.
bool may_access(const struct stat *st, mode_t owner_bit)
{
    uid_t euid = geteuid();
    if (euid == 0)
        return owner_bit != S_IXUSR || (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
    // Only the first matching class counts: an owner denied by mode 0077 gets no help from the
    // group or other bits.
    if (st->st_uid == euid)
        return st->st_mode & owner_bit;
    bool in_group = st->st_gid == getegid() || st->st_gid == getgid();
    if (!in_group) {
        gid_t groups[256];
        int n = getgroups(256, groups);
        for (int i = 0; i < n && !in_group; i++)
            in_group = groups[i] == st->st_gid;
    }
    // Shifting the owner bit by 3 gives the group's and by 6 everyone's: 0400 becomes 0040, then
    // 0004.
    if (in_group)
        return st->st_mode & (owner_bit >> 3);
    return st->st_mode & (owner_bit >> 6);
}

// op must be a unary entry of the table, so its second character is enough to identify it.
bool unary(const char *op, const char *operand)
{
    char c = op[1];
    if (c == 'z')
        return !operand[0];
    if (c == 'n')
        return operand[0];
    // The string and terminal tests come before the stat call because their operands are not file
    // names.
    if (c == 't')
        return isatty((int)number(operand));
    struct stat st;
    // Only -h and -L look at the link itself; for a dangling link -e is false and -h true. A file
    // that cannot be examined makes the test false, not an error.
    if ((c == 'h' || c == 'L' ? lstat(operand, &st) : stat(operand, &st)) != 0)
        return false;
    switch (c) {
    case 'r': return may_access(&st, S_IRUSR);
    case 'w': return may_access(&st, S_IWUSR);
    case 'x': return may_access(&st, S_IXUSR);
    case 'e': return true;
    case 'f': return S_ISREG(st.st_mode);
    case 'd': return S_ISDIR(st.st_mode);
    case 'c': return S_ISCHR(st.st_mode);
    case 'b': return S_ISBLK(st.st_mode);
    case 'p': return S_ISFIFO(st.st_mode);
    case 'S': return S_ISSOCK(st.st_mode);
    case 'u': return st.st_mode & S_ISUID;
    case 'g': return st.st_mode & S_ISGID;
    case 'k': return st.st_mode & S_ISVTX;
    case 's': return st.st_size > 0;
    case 'h':
    case 'L': return S_ISLNK(st.st_mode);
    case 'O': return st.st_uid == geteuid();
    case 'G': return st.st_gid == getegid();
    }
    return false;
}

// Nanoseconds decide only when the seconds are equal. Returns -1, 0 or 1, with 1 meaning that a is
// newer.
int compare_mtime(const struct stat *a, const struct stat *b)
{
    if (a->st_mtim.tv_sec != b->st_mtim.tv_sec)
        return a->st_mtim.tv_sec < b->st_mtim.tv_sec ? -1 : 1;
    if (a->st_mtim.tv_nsec != b->st_mtim.tv_nsec)
        return a->st_mtim.tv_nsec < b->st_mtim.tv_nsec ? -1 : 1;
    return 0;
}

bool binary(const char *left, const char *op, const char *right)
{
    // Operators without a dash compare text, so "=" and "==" both end at the first test, and "01"
    // differs from "1".
    if (op[0] != '-') {
        int cmp = strcmp(left, right);
        if (op[0] == '=')
            return cmp == 0;
        if (op[0] == '!')
            return cmp != 0;
        return op[0] == '<' ? cmp < 0 : cmp > 0;
    }
    // If either file cannot be examined, the comparison is false whichever way round it is asked.
    if (op[1] == 'n' && op[2] == 't') {
        struct stat a, b;
        return stat(left, &a) == 0 && stat(right, &b) == 0 && compare_mtime(&a, &b) > 0;
    }
    if (op[1] == 'o' && op[2] == 't') {
        struct stat a, b;
        return stat(left, &a) == 0 && stat(right, &b) == 0 && compare_mtime(&a, &b) < 0;
    }
    if (op[1] == 'e' && op[2] == 'f') {
        struct stat a, b;
        return stat(left, &a) == 0 && stat(right, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    // Both sides must be numbers here, so "01 -eq 1" is true, and a word such as "x" ends the
    // program with status 2.
    long long l = number(left), r = number(right);
    // Packs the operator's two letters into one integer for the switch. Callers pass only
    // operators from the table, so what is left after the cases is "-lt".
    switch (op[1] * 256 + op[2]) {
    case 'e' * 256 + 'q': return l == r;
    case 'n' * 256 + 'e': return l != r;
    case 'g' * 256 + 'e': return l >= r;
    case 'g' * 256 + 't': return l > r;
    case 'l' * 256 + 'e': return l <= r;
    }
    return l < r;
}

// A cursor over the words: pos is the next unread one and count the limit, since the args array
// may go on past it, for instance to a closing "]".
struct parser {
    char **args;
    int pos;
    int count;
};

const char *peek(const parser *p)
{
    return p->pos < p->count ? p->args[p->pos] : nullptr;
}

bool peek_is(const parser *p, const char *text)
{
    const char *t = peek(p);
    return t && strcmp(t, text) == 0;
}

// The next token, which must be there; before names what asked for it.
const char *need(parser *p, const char *before)
{
    const char *t = peek(p);
    if (!t)
        syntax_error(before, "argument expected");
    p->pos++;
    return t;
}

// Declared ahead because primary calls it for parentheses, while it reaches primary through
// and_term.
bool expression(parser *p);

bool primary(parser *p)
{
    // If words run out, the error names the word before the gap, or no word when nothing has been
    // read.
    const char *t = need(p, p->pos ? p->args[p->pos - 1] : nullptr);
    if (strcmp(t, "!") == 0)
        return !primary(p);
    if (strcmp(t, "(") == 0) {
        bool value = expression(p);
        if (!peek_is(p, ")"))
            syntax_error(peek(p), "closing paren expected");
        p->pos++;
        return value;
    }
    // Unary operators are tried first, so inside a longer expression "-f" takes the next word as
    // its operand even if that word is "=".
    if (kind_of(t) == OP_UNARY)
        return unary(t, need(p, t));
    if (kind_of(peek(p)) == OP_BINARY) {
        const char *op = need(p, t);
        return binary(t, op, need(p, op));
    }
    // A word with no operator around it is true when it is not empty.
    return t[0];
}

bool and_term(parser *p)
{
    bool value = primary(p);
    while (peek_is(p, "-a")) {
        p->pos++;
        // primary must stand on the left of &&: it has to consume its words even when value is
        // already false, or the parser would lose its place.
        value = primary(p) && value;
    }
    return value;
}

bool expression(parser *p)
{
    bool value = and_term(p);
    while (peek_is(p, "-o")) {
        p->pos++;
        // "-a" binds tighter than "-o" because each side here is a whole and_term. As there, the
        // right side is always parsed.
        value = and_term(p) || value;
    }
    return value;
}

bool evaluate(char **args, int count)
{
    if (count == 0)
        return false;
    // A lone word is only checked for being non-empty, so even "!" or "-f" by itself is true.
    if (count == 1)
        return args[0][0];
    // A comparison of three words is taken as such, even when the first is
    // "!" ("! = x" compares the text "!").
    if (count == 3 && kind_of(args[1]) == OP_BINARY)
        return binary(args[0], args[1], args[2]);
    // A leading "!" here negates the result of all the remaining words, which go through these
    // same count rules again.
    if (strcmp(args[0], "!") == 0)
        return !evaluate(args + 1, count - 1);
    parser p = {args, 0, count};
    bool value = expression(&p);
    // Words left over after a complete expression are an error, as in "a b", where parsing stops
    // at "b".
    if (p.pos < count)
        syntax_error(nullptr, xasprintf("%s: unknown operand", args[p.pos]));
    return value;
}

} // namespace

int test_main(int argc, char **argv)
{
    const char *closing = nullptr;
    if (strcmp(applet_name, "[") == 0)
        closing = "]";
    else if (strcmp(applet_name, "[[") == 0)
        closing = "]]";
    // Called by a bracket name, the last argument must be the matching closer. It is then dropped
    // from the count, so "[ ]" evaluates no words and returns 1.
    if (closing) {
        if (argc < 2 || strcmp(argv[argc - 1], closing) != 0) {
            xfunc_error_retval = 2;
            zv_error_msg_and_die("missing %s", closing);
        }
        argc--;
    }
    return evaluate(argv + 1, argc - 1) ? 0 : 1;
}
