// Reading input into variables (read) and parsing options of scripts (getopts).
#include "shell.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Implements read, which splits one input line into variables, and getopts, which hands out one
// option per call. The place getopts has reached lives in the global positional, as an argument
// index and an offset within a group of letters. OPTIND mirrors the index; the functions here that
// change both set the fields directly and store the variable with VAR_NOHOOK, while optind_changed
// carries a value in the other direction.
void optind_reset()
{
    positional.optind_pos = 1;
    positional.optoff = 0;
    set_var_text("OPTIND=1", VAR_NOHOOK);
}

// Moves the getopts position to a new OPTIND value. Null leaves it alone, and zero or a negative
// number counts as 1. The offset is cleared, so a half-read group such as "-ab" starts over.
void optind_changed(const char *value)
{
    if (!value)
        return;
    int n = number(value);
    positional.optind_pos = n > 0 ? n : 1;
    positional.optoff = 0;
}

// Returns 0 when a newline ended the line and 1 on end of file or a read error; the variables are
// set in both cases.
int read_builtin(int, char **)
{
    bool raw = false;
    const char *prompt = nullptr;
    int c;
    while ((c = nextopt("p:r")) != 0) {
        if (c == 'p')
            prompt = optionarg;
        else
            raw = true;
    }
    char **names = argptr;
    if (!*names)
        sh_error("arg count");
    // The prompt appears only when input is a terminal. Pending output is flushed first so that it
    // comes out before the prompt.
    if (prompt && isatty(0)) {
        flush_stdout();
        full_write(2, prompt, strlen(prompt));
    }
    const char *ifs = lookup_variable("IFS");
    if (!ifs)
        ifs = " \t\n";
    // Separators before a field are skipped only if IFS starts with a space. With IFS=":" the line
    // "a::b" read into x, y and z gives "a", "" and "b".
    bool skip_leading = ifs[0] == ' ';
    byte_buffer field = {nullptr, 0, 0};
    size_t protected_len = 0;
    bool at_start = true;
    int status = 1;
    for (;;) {
        char ch;
        // One byte at a time, so that nothing after the newline is taken from a descriptor that
        // later commands also read.
        ssize_t n = read(0, &ch, 1);
        if (n < 0 && errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (n <= 0)
            break;
        // A zero byte cannot be kept in a C string, and strchr below would match it against the
        // terminator of IFS.
        if (ch == 0)
            continue;
        if (!raw && ch == '\\') {
            do
                n = read(0, &ch, 1);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                break;
            // Backslash and newline join two lines, so both are dropped.
            if (ch == '\n')
                continue;
            bb_put(&field, ch);
            // Everything up to here is kept by the trimming at the end, which preserves an escaped
            // trailing space.
            protected_len = field.len;
            at_start = false;
            continue;
        }
        if (ch == '\n') {
            status = 0;
            break;
        }
        bool is_sep = strchr(ifs, ch) != nullptr;
        if (at_start && is_sep && skip_leading)
            continue;
        // A separator ends the field only while another name is waiting. For the last name it is
        // kept: "x y z" read into a and b gives "x" and "y z".
        if (is_sep && names[1]) {
            bb_put(&field, '\0');
            set_var(*names++, field.data, 0);
            field.len = 0;
            protected_len = 0;
            at_start = true;
            continue;
        }
        bb_put(&field, ch);
        at_start = false;
    }
    // Drops trailing separators but stops at the last escaped byte. With an empty field the loop
    // ends before data, which may still be null, is touched.
    while (field.len > protected_len && strchr(ifs, field.data[field.len - 1]))
        field.len--;
    bb_put(&field, '\0');
    // The value moves to the stack allocator and the heap buffer is freed with interrupts held
    // off, so nothing is lost if set_var does not return.
    int_off();
    char *value = stsavestr(field.data);
    free(field.data);
    int_on();
    set_var(*names++, value, 0);
    // Names left without a field become empty.
    for (; *names; names++)
        set_var(*names, "", 0);
    return status;
}

// For a read-only variable the position goes back to the first argument before the store is
// attempted.
static void set_getopts_var(const char *name, const char *value)
{
    var *v = find_var(name, strlen(name));
    if (v && (v->flags & VAR_READONLY)) {
        positional.optind_pos = 1;
        positional.optoff = 0;
    }
    set_var(name, value, 0);
}

// Returns 0 with an option letter, "?" or ":" in the variable, and 1 when the options are
// finished. For "-ab x" with "ab:", the first call gives a and saves index 1, offset 2; the second
// gives b with OPTARG "x" and saves index 3, offset 0.
int getopts_builtin(int argc, char **argv)
{
    if (argc < 3)
        sh_error("usage: getopts optstring var [arg]");
    const char *optstring = argv[1];
    const char *name = argv[2];
    char **args;
    int n;
    if (argc > 3) {
        args = argv + 3;
        n = argc - 3;
    } else {
        args = positional.items;
        n = positional.count;
    }
    int ind = positional.optind_pos;
    int off = positional.optoff;
    // The index counts from 1, and n + 1 means all arguments are used. Beyond that the list must
    // have changed, so the scan restarts.
    if (ind < 1 || ind > n + 1) {
        ind = 1;
        off = 0;
    }
    const char *arg = ind <= n ? args[ind - 1] : nullptr;
    int status = 0;
    char letter[2] = {0, 0};
    if (off == 0) {
        // Options end at a missing argument, one without "-", or a lone "-", none of which is
        // consumed. "--" also ends them but is stepped over.
        if (!arg || arg[0] != '-' || !arg[1]) {
            status = 1;
        } else if (arg[1] == '-' && !arg[2]) {
            ind++;
            status = 1;
        } else {
            off = 1;
        }
    }
    if (status) {
        set_getopts_var(name, "?");
        positional.optind_pos = ind;
        positional.optoff = 0;
        char buf[32];
        snprintf(buf, sizeof buf, "OPTIND=%d", ind);
        set_var_text(buf, VAR_NOHOOK);
        return 1;
    }
    bool silent = optstring[0] == ':';
    int c = (unsigned char)arg[off++];
    letter[0] = (char)c;
    // ":" is syntax in optstring and so cannot be an option letter itself.
    const char *q = c == ':' ? nullptr : strchr(optstring, c);
    const char *result = letter;
    if (!q) {
        // With a leading ":" in optstring no message is printed; OPTARG tells the script which
        // letter was wrong.
        if (silent) {
            set_var("OPTARG", letter, 0);
        } else {
            flush_stdout();
            fprintf(stderr, "Illegal option -%c\n", c);
            unset_var("OPTARG");
        }
        result = "?";
    } else if (q[1] == ':') {
        if (arg[off]) {
            set_var("OPTARG", arg + off, 0);
            ind++;
            off = 0;
        } else if (ind < n) {
            // The index counts from 1, so args[ind] is the argument after the current one. Adding
            // 2 steps over both.
            set_var("OPTARG", args[ind], 0);
            ind += 2;
            off = 0;
        } else {
            if (silent) {
                set_var("OPTARG", letter, 0);
                result = ":";
            } else {
                flush_stdout();
                fprintf(stderr, "No arg for -%c option\n", c);
                unset_var("OPTARG");
                result = "?";
            }
            ind++;
            off = 0;
        }
    } else {
        set_var("OPTARG", "", 0);
    }
    // At the end of a group the position moves to the next argument, so a saved offset does not
    // point at the terminator.
    if (off && !arg[off]) {
        ind++;
        off = 0;
    }
    positional.optind_pos = ind;
    positional.optoff = off;
    set_getopts_var(name, result);
    char buf[32];
    snprintf(buf, sizeof buf, "OPTIND=%d", ind);
    set_var_text(buf, VAR_NOHOOK);
    return 0;
}
