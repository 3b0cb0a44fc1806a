// Arithmetic expansion and let: C long integers with the C operators,
// variables as operands (their values evaluated as expressions) and
// assignments. Overflowing +, -, * and ** wrap; division faults and shift
// counts outside the width are errors, never a trap.
#include "shell.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

enum {
    T_END, T_NUM, T_NAME, T_LPAREN, T_RPAREN, T_COMMA, T_QUESTION, T_COLON,
    T_OROR, T_ANDAND, T_OR, T_XOR, T_AND, T_EQ, T_NE, T_LT, T_GT, T_LE, T_GE,
    T_SHL, T_SHR, T_PLUS, T_MINUS, T_MUL, T_DIV, T_MOD, T_POW, T_NOT, T_BITNOT,
    T_INC, T_DEC, T_ASSIGN, // plain '='; compound ones carry their operator in `assign_op`
    T_OPASSIGN,
};

// The position in one text being parsed, plus its current token. The parser works one token ahead:
// each parse function starts with its first token in tok and leaves the token after its operand
// there.
struct arith_state {
    const char *expr; // whole text, for messages
    const char *p;
    int tok;
    long num;
    // Points into the expression and is not terminated, so it is usable only together with
    // namelen.
    const char *name;
    size_t namelen;
    int assign_op;  // operator token of a compound assignment
    // A counter rather than a flag, since untaken sides can nest. Such text is still parsed for
    // syntax, but variables are neither read nor assigned.
    int noeval;     // inside the side not taken of ||, && or ?:
};

// The innermost evaluation; eval_text puts the outer one back when it finishes.
arith_state *st;

// Names being evaluated further up, to catch loops.
const char *active_names[64];
// Raised and lowered around each nested value. An error jumps past the lowering, which is why
// eval_arith resets it.
int nactive;
int arith_nesting;

[[noreturn]] void arith_syntax_error()
{
    sh_error("syntax error: %s", st->expr);
}

void next_tok()
{
    const char *p = st->p;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        p++;
    st->p = p;
    // The position stays on the terminator, so further calls keep giving T_END.
    if (!*p) {
        st->tok = T_END;
        return;
    }
    if (*p >= '0' && *p <= '9') {
        char *end;
        errno = 0;
        // Base 0 follows C prefixes: 0x10 is 16 and 010 is 8.
        st->num = (long)strtoul(p, &end, 0);
        // Catches digits that do not fit the base: 08 stops after the 0 with the 8 left over. It
        // also rejects names glued to a number, as in 12ab.
        if (is_name_char((unsigned char)*end))
            arith_syntax_error();
        st->p = end;
        st->tok = T_NUM;
        return;
    }
    if (is_name_start((unsigned char)*p)) {
        const char *q = p;
        while (is_name_char((unsigned char)*q))
            q++;
        st->name = p;
        st->namelen = q - p;
        st->p = q;
        st->tok = T_NAME;
        return;
    }
    // Operators: the longest one that matches.
    int c = *p, d = p[1], tok = -1, len = 1, assign = 0;
    // For operators with a compound form: "+=" gives T_OPASSIGN with T_PLUS kept aside, a lone "+"
    // gives T_PLUS.
    auto with_equals = [&](int op) {
        if (d == '=') {
            tok = T_OPASSIGN;
            assign = op;
            len = 2;
        } else {
            tok = op;
        }
    };
    switch (c) {
    case '(': tok = T_LPAREN; break;
    case ')': tok = T_RPAREN; break;
    case ',': tok = T_COMMA; break;
    case '?': tok = T_QUESTION; break;
    case ':': tok = T_COLON; break;
    case '~': tok = T_BITNOT; break;
    case '^': with_equals(T_XOR); break;
    case '%': with_equals(T_MOD); break;
    case '/': with_equals(T_DIV); break;
    case '!':
        if (d == '=') {
            tok = T_NE;
            len = 2;
        } else {
            tok = T_NOT;
        }
        break;
    case '=':
        if (d == '=') {
            tok = T_EQ;
            len = 2;
        } else {
            tok = T_ASSIGN;
        }
        break;
    case '*':
        if (d == '*') {
            tok = T_POW;
            len = 2;
        } else {
            with_equals(T_MUL);
        }
        break;
    case '+':
    case '-':
        // A doubled sign is always one token, so a+++b reads as a++ + b, and --5 is a syntax error
        // while - -5 is 5.
        if (d == c) {
            tok = c == '+' ? T_INC : T_DEC;
            len = 2;
        } else {
            with_equals(c == '+' ? T_PLUS : T_MINUS);
        }
        break;
    case '|':
    case '&':
        if (d == c) {
            tok = c == '|' ? T_OROR : T_ANDAND;
            len = 2;
        } else {
            with_equals(c == '|' ? T_OR : T_AND);
        }
        break;
    case '<':
    case '>':
        if (d == c) {
            int op = c == '<' ? T_SHL : T_SHR;
            // Reading the third character is within the text, because the second one was just
            // found equal to the first and so is not the terminator.
            if (p[2] == '=') {
                tok = T_OPASSIGN;
                assign = op;
                len = 3;
            } else {
                tok = op;
                len = 2;
            }
        } else if (d == '=') {
            tok = c == '<' ? T_LE : T_GE;
            len = 2;
        } else {
            tok = c == '<' ? T_LT : T_GT;
        }
        break;
    default:
        break;
    }
    if (tok >= 0) {
        st->p = p + len;
        st->tok = tok;
        st->assign_op = assign;
        return;
    }
    arith_syntax_error();
}

long eval_text(const char *text);

// Unset and empty variables count as 0. Any other value that is not a plain decimal number is
// evaluated as an expression of its own.
long variable_value(const char *name, size_t len)
{
    char *n = stsavemem(name, len);
    const char *v = lookup_variable(n);
    if (!v || !*v)
        return 0;
    // The common case, a plain number, without a nested evaluation.
    const char *q = v;
    if (*q == '-')
        q++;
    // A leading 0 is left to the full evaluator, because 010 has to mean 8 and the decimal
    // conversion below would give 10.
    if (*q >= '1' && *q <= '9') {
        while (*q >= '0' && *q <= '9')
            q++;
        if (!*q) {
            errno = 0;
            long r = strtol(v, nullptr, 10);
            if (!errno)
                return r;
        }
    }
    // With a set to "b" and b set to "a", reading a enters a, then b, then finds a already in the
    // list. Without this check the nesting would not end.
    for (int i = 0; i < nactive; i++)
        if (strcmp(active_names[i], n) == 0)
            sh_error("expression recursion loop detected");
    // A chain of more than 64 different names is refused with the same message, which also keeps
    // the array within bounds.
    if (nactive == (int)(sizeof active_names / sizeof *active_names))
        sh_error("expression recursion loop detected");
    active_names[nactive++] = n;
    // An assignment inside may replace the value while it is being read.
    long r = eval_text(stsavestr(v));
    nactive--;
    return r;
}

void assign_variable(const char *name, size_t len, long value)
{
    // The single place where side effects are held back, so callers may pass a made-up value when
    // noeval is set.
    if (st->noeval)
        return;
    char buf[24];
    set_var(stsavemem(name, len), format_long(buf, value), 0);
}

// Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic and converted
// back.
long wrap_add(long a, long b) { return (long)((unsigned long)a + (unsigned long)b); }
long wrap_sub(long a, long b) { return (long)((unsigned long)a - (unsigned long)b); }
long wrap_mul(long a, long b) { return (long)((unsigned long)a * (unsigned long)b); }

long apply_binary(int op, long a, long b)
{
    const int width = (int)(sizeof(long) * CHAR_BIT);
    switch (op) {
    case T_OR: return a | b;
    case T_XOR: return a ^ b;
    case T_AND: return a & b;
    case T_EQ: return a == b;
    case T_NE: return a != b;
    case T_LT: return a < b;
    case T_GT: return a > b;
    case T_LE: return a <= b;
    case T_GE: return a >= b;
    case T_SHL:
    case T_SHR:
        // In an untaken side the operands are placeholders, often 0, so checking them would raise
        // errors for code that is not meant to run. Division and power return early for the same
        // reason.
        if (st->noeval)
            return 0;
        if (b < 0 || b >= width)
            sh_error("shift count out of range");
        // The left shift goes through unsigned, so bits shifted into or past the sign cause no
        // overflow.
        return op == T_SHL ? (long)((unsigned long)a << b) : a >> b;
    case T_PLUS: return wrap_add(a, b);
    case T_MINUS: return wrap_sub(a, b);
    case T_MUL: return wrap_mul(a, b);
    case T_DIV:
    case T_MOD:
        if (st->noeval)
            return 0;
        if (b == 0)
            sh_error("divide by zero");
        // LONG_MIN / -1 does not fit in a long and traps on some processors, as can the matching
        // remainder. Handling -1 here keeps both away from the division below.
        if (b == -1)
            return op == T_MOD ? 0 : (a == LONG_MIN ? (sh_error("integer overflow"), 0) : -a);
        return op == T_DIV ? a / b : a % b;
    case T_POW: {
        if (st->noeval)
            return 0;
        if (b < 0)
            sh_error("exponent less than 0");
        unsigned long r = 1, base = (unsigned long)a;
        // Squaring takes one round per bit of the exponent. For 3 ** 5, r becomes 3, base goes to
        // 9 and 81, and the last bit gives 3 * 81 = 243.
        while (b) {
            if (b & 1)
                r *= base;
            base *= base;
            b >>= 1;
        }
        return (long)r;
    }
    }
    return 0;
}

long parse_comma();
long parse_assign();

long parse_primary()
{
    check_depth();
    switch (st->tok) {
    case T_NUM: {
        long v = st->num;
        next_tok();
        return v;
    }
    case T_LPAREN: {
        next_tok();
        long v = parse_comma();
        if (st->tok != T_RPAREN)
            arith_syntax_error();
        next_tok();
        return v;
    }
    case T_NAME: {
        const char *name = st->name;
        size_t len = st->namelen;
        // Name and length were copied first because this call may overwrite them with the next
        // token.
        next_tok();
        if (st->tok == T_INC || st->tok == T_DEC) {
            int op = st->tok;
            next_tok();
            long v = st->noeval ? 0 : variable_value(name, len);
            assign_variable(name, len, op == T_INC ? wrap_add(v, 1) : wrap_sub(v, 1));
            // The postfix form returns the value from before the change, the prefix form below the
            // one after it.
            return v;
        }
        return st->noeval ? 0 : variable_value(name, len);
    }
    case T_INC:
    case T_DEC: {
        int op = st->tok;
        next_tok();
        // Only a variable can be stepped, so ++5 and ++(x) are errors.
        if (st->tok != T_NAME)
            arith_syntax_error();
        const char *name = st->name;
        size_t len = st->namelen;
        next_tok();
        long v = st->noeval ? 0 : variable_value(name, len);
        v = op == T_INC ? wrap_add(v, 1) : wrap_sub(v, 1);
        assign_variable(name, len, v);
        return v;
    }
    default:
        arith_syntax_error();
    }
}

long parse_unary()
{
    switch (st->tok) {
    case T_NOT:
        next_tok();
        return !parse_unary();
    case T_BITNOT:
        next_tok();
        return ~parse_unary();
    case T_MINUS:
        next_tok();
        // Subtracting from 0 with wrapping keeps the negation of LONG_MIN defined.
        return wrap_sub(0, parse_unary());
    case T_PLUS:
        next_tok();
        return parse_unary();
    default:
        return parse_primary();
    }
}

// Signs bind tighter than **, so -2 ** 2 is 4. The exponent recurses into this function, which
// groups from the right: 2 ** 3 ** 2 is 2 ** 9 = 512.
long parse_power()
{
    long a = parse_unary();
    if (st->tok == T_POW) {
        next_tok();
        long b = parse_power();
        return apply_binary(T_POW, a, b);
    }
    return a;
}

// Binary levels from ** (handled above) down to ||, by precedence.
int level_of(int tok)
{
    switch (tok) {
    case T_MUL: case T_DIV: case T_MOD: return 10;
    case T_PLUS: case T_MINUS: return 9;
    case T_SHL: case T_SHR: return 8;
    case T_LT: case T_GT: case T_LE: case T_GE: return 7;
    case T_EQ: case T_NE: return 6;
    case T_AND: return 5;
    case T_XOR: return 4;
    case T_OR: return 3;
    case T_ANDAND: return 2;
    case T_OROR: return 1;
    // Level 0 marks every token that is not a binary operator handled by parse_binary, and ends
    // its loop.
    default: return 0;
    }
}

// Precedence climbing: takes operators of at least min_level and leaves weaker ones to the caller.
// In 2 + 3 * 4, the right side of + is parsed at level 10, takes in the *, and returns 12.
long parse_binary(int min_level)
{
    long a = parse_power();
    for (;;) {
        int op = st->tok;
        int level = level_of(op);
        if (!level || level < min_level)
            return a;
        next_tok();
        if (op == T_ANDAND || op == T_OROR) {
            // The left side alone decides the result when it is 0 for && or nonzero for ||; the
            // right side is then parsed without effects.
            bool skip = op == T_ANDAND ? !a : a != 0;
            if (skip)
                st->noeval++;
            long b = parse_binary(level + 1);
            if (skip)
                st->noeval--;
            a = op == T_ANDAND ? (a && b) : (a || b);
            continue;
        }
        // One level higher, so an equal operator ends the right side and groups from the left: 10
        // - 4 - 3 is 6 - 3.
        long b = parse_binary(level + 1);
        a = apply_binary(op, a, b);
    }
}

// Both branches are always parsed, since the end of the expression has to be found, but only the
// chosen one takes effect.
long parse_conditional()
{
    long c = parse_binary(1);
    if (st->tok != T_QUESTION)
        return c;
    next_tok();
    if (!c)
        st->noeval++;
    long a = parse_assign();
    if (!c)
        st->noeval--;
    if (st->tok != T_COLON)
        arith_syntax_error();
    next_tok();
    if (c)
        st->noeval++;
    // Recursing here makes a ? b : c ? d : e group from the right.
    long b = parse_assign();
    if (c)
        st->noeval--;
    return c ? a : b;
}

long parse_assign()
{
    if (st->tok == T_NAME) {
        // Look past the name for an assignment operator.
        arith_state saved = *st;
        const char *name = st->name;
        size_t len = st->namelen;
        next_tok();
        if (st->tok == T_ASSIGN || st->tok == T_OPASSIGN) {
            // 0 stands for a plain '='; it cannot clash with a compound operator because token 0
            // is T_END.
            int op = st->tok == T_OPASSIGN ? st->assign_op : 0;
            next_tok();
            // Recursion makes a = b = 3 assign b first and then a.
            long rhs = parse_assign();
            long v = rhs;
            if (op) {
                // The old value is read after the right side has run. With x at 2, x += x = 5
                // first stores 5, then adds 5 to it and leaves 10.
                long cur = st->noeval ? 0 : variable_value(name, len);
                v = apply_binary(op, cur, rhs);
            }
            assign_variable(name, len, v);
            return v;
        }
        *st = saved;
    }
    return parse_conditional();
}

long parse_comma()
{
    long v = parse_assign();
    while (st->tok == T_COMMA) {
        next_tok();
        v = parse_assign();
    }
    return v;
}

// Evaluates one complete text with a state of its own, so a variable's value can be parsed in the
// middle of another expression. Empty or blank text gives 0.
long eval_text(const char *text)
{
    arith_state s;
    memset(&s, 0, sizeof s);
    s.expr = text;
    s.p = text;
    arith_state *saved = st;
    st = &s;
    // Text nested in an untaken side must not take effect either.
    if (saved)
        s.noeval = saved->noeval;
    next_tok();
    long v = 0;
    if (st->tok != T_END)
        v = parse_comma();
    // Anything left over is an error, as in "1 2" or "5 = 3".
    if (st->tok != T_END)
        arith_syntax_error();
    st = saved;
    return v;
}

} // namespace

long eval_arith(const char *text)
{
    // An error inside leaves the evaluator's state behind: start afresh at the top.
    if (arith_nesting == 0) {
        // After an error, st would still point to a state in a stack frame that no longer exists.
        st = nullptr;
        nactive = 0;
    }
    arith_nesting++;
    jmploc *saved_handler = handler;
    jmploc here;
    // Errors jump here from any parsing depth. The outer handler and the nesting count are put
    // back before the same exception is passed on; otherwise the count would stay above 0 and the
    // reset above would not happen again.
    if (setjmp(here.buf)) {
        handler = saved_handler;
        arith_nesting--;
        raise_exception(exception_code);
    }
    handler = &here;
    long v = eval_text(text);
    handler = saved_handler;
    arith_nesting--;
    return v;
}
