// echo: prints its arguments; -n drops the newline, -e/-E switch escapes.
#include "applets.h"
#include "libzv.h"

#include <string.h>
#include <unistd.h>

// Writes its arguments to standard output, separated by single spaces. echo_main first consumes
// leading option groups, where the last of e and E wins, then passes each remaining argument to
// print_argument, whose false result ends the output without a newline.
static bool is_option_group(const char *arg)
{
    return arg[0] == '-' && arg[1] && strspn(arg + 1, "neE") == strlen(arg + 1);
}

// Prints one argument; returns false when "\c" asked to stop all output.
static bool print_argument(const char *arg, bool escapes)
{
    while (*arg) {
        char c = *arg++;
        if (escapes && c == '\\' && *arg) {
            if (*arg == 'c')
                return false;
            // Skips the 0 of a form such as \0101, so that the octal digits start at arg.
            if (*arg == '0' && arg[1] >= '0' && arg[1] <= '7')
                arg++;
            c = zv_process_escape_sequence(&arg);
        }
        putchar(c);
    }
    return true;
}

int echo_main(int, char **argv)
{
    // Duplicating a descriptor onto itself fails when it is closed.
    if (dup2(1, 1) != 1)
        return 1;
    bool newline = true, escapes = false;
    argv++;
    for (; *argv && is_option_group(*argv); argv++) {
        for (const char *p = *argv + 1; *p; p++) {
            if (*p == 'n')
                newline = false;
            else
                escapes = (*p == 'e');
        }
    }
    for (bool first = true; *argv; argv++, first = false) {
        if (!first)
            putchar(' ');
        if (!print_argument(*argv, escapes)) {
            newline = false;
            break;
        }
    }
    if (newline)
        putchar('\n');
    return fflush(stdout) != 0;
}
