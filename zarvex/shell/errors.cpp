// Shell errors: the message prefix, unwinding to the nearest handler,
// deferred interrupts, and small helpers shared by the builtins (number
// parsing, the builtin option scanner, output).
#include "shell.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

jmploc *handler;
int exception_code;
int critical_depth;
volatile sig_atomic_t interrupt_pending;
const char *command_name;
int error_lineno;

void raise_exception(int code)
{
    exception_code = code;
    critical_depth = 0;
    longjmp(handler->buf, 1);
}

void raise_interrupt()
{
    interrupt_pending = 0;
    // A shell that is not at an interactive prompt dies of the signal, so that
    // its parent sees the interrupt.
    if (!(optset(OPT_INTERACTIVE) && !is_subshell) && !trap_text[SIGINT]) {
        flush_stdout();
        signal(SIGINT, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        kill(getpid(), SIGINT);
    }
    exit_status = 130;
    raise_exception(EXC_INT);
}

void int_on()
{
    if (--critical_depth <= 0) {
        critical_depth = 0;
        if (interrupt_pending)
            raise_interrupt();
    }
}

void check_interrupt()
{
    if (interrupt_pending && critical_depth == 0)
        raise_interrupt();
}

static void vprint_error(const char *fmt, va_list ap)
{
    char buf[1024];
    int n = snprintf(buf, sizeof buf, "%s: ", arg0 ? arg0 : "sh");
    if (command_name && (!arg0 || strcmp(command_name, arg0) != 0))
        n += snprintf(buf + n, sizeof buf - n > 0 ? sizeof buf - n : 0, "%s: ", command_name);
    int line = error_lineno ? error_lineno : input_lineno();
    if ((!optset(OPT_INTERACTIVE) || input_is_file()) && line > 0 && n < (int)sizeof buf)
        n += snprintf(buf + n, sizeof buf - n, "line %d: ", line);
    if (n < (int)sizeof buf)
        n += vsnprintf(buf + n, sizeof buf - n, fmt, ap);
    if (n > (int)sizeof buf - 2)
        n = sizeof buf - 2;
    buf[n++] = '\n';
    flush_stdout();
    full_write(2, buf, n);
}

void print_shell_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_error(fmt, ap);
    va_end(ap);
}

void sh_warn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_error(fmt, ap);
    va_end(ap);
}

void sh_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_error(fmt, ap);
    va_end(ap);
    raise_exception(EXC_ERROR);
}

bool is_number(const char *text)
{
    if (!*text)
        return false;
    for (const char *p = text; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// A decimal number that fits an int; anything else is an error rather than
// a wrapped value.
int number(const char *text)
{
    if (!is_number(text))
        sh_error("Illegal number: %s", text);
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    if (errno || v > INT_MAX)
        sh_error("Illegal number: %s", text);
    return (int)v;
}

char **argptr;
char *optionarg;
static const char *option_cursor;

// The option scanner of the builtins: clustered letters after a '-', "--"
// ends the options. Returns the letter, or 0 at the end.
int nextopt(const char *optstring)
{
    const char *p = option_cursor;
    if (!p || !*p) {
        p = *argptr;
        if (!p || p[0] != '-' || !p[1])
            return 0;
        argptr++;
        if (p[1] == '-' && !p[2])
            return 0;
        p++;
    }
    int c = (unsigned char)*p++;
    const char *q = strchr(optstring, c);
    if (!q || c == ':')
        sh_error("illegal option -%c", c);
    if (q[1] == ':') {
        if (!*p) {
            p = *argptr;
            if (!p)
                sh_error("no arg for -%c option", c);
            argptr++;
        }
        optionarg = (char *)p;
        p = nullptr;
    }
    option_cursor = p;
    return c;
}

void reset_nextopt(char **argv)
{
    argptr = argv;
    option_cursor = nullptr;
}

void flush_stdout()
{
    fflush(stdout);
}

void out_str(int fd, const char *text)
{
    if (fd == 1) {
        fputs(text, stdout);
        return;
    }
    flush_stdout();
    full_write(fd, text, strlen(text));
}

// Deep nesting (parentheses, substitutions, recursion) is refused before the
// process stack runs out.
static char *stack_base;
static size_t stack_budget;

void init_stack_limit(void *base)
{
    stack_base = (char *)base;
    struct rlimit rl;
    size_t limit = 8u << 20;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < limit)
        limit = rl.rlim_cur;
    stack_budget = limit > (512u << 10) ? limit - (384u << 10) : limit / 2;
}

void check_depth()
{
    char here;
    if (stack_base && (size_t)(stack_base - &here) > stack_budget)
        sh_error("nesting too deep");
}

// Decimal text of v in buf (at least 24 bytes), without the cost of printf.
char *format_long(char *buf, long v)
{
    char tmp[24];
    int n = 0;
    unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
    do {
        tmp[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    int k = 0;
    if (v < 0)
        buf[k++] = '-';
    while (n)
        buf[k++] = tmp[--n];
    buf[k] = '\0';
    return buf;
}
