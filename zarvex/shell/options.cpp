// Options and positional parameters: the option table, option clusters
// of the command line and of set, $-, and the set and shift builtins.
#include "shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Keeps the shell's option flags and its positional parameters. Letters and names from an option
// cluster are looked up in parallel tables and stored as flags here; apply_options must then run
// for signals and job control to follow. The set builtin runs both steps and then replaces the
// parameters if operands or an explicit end of options were given. A parameter list is either
// owned, with heap copies to free, or borrowed, and the functions that drop or shift parameters
// check which it is.
char option_value[NUM_OPTIONS];
// Entry i here, in option_names and in option_value is the same option, so all must be changed
// together. The last name, vi, has no letter and can only be set with -o.
const char option_letters[] = "efIimnsxvCabu";
const char *const option_names[] = {"errexit", "noglob", "ignoreeof", "interactive", "monitor",
                                    "noexec", "stdin", "xtrace", "verbose", "noclobber",
                                    "allexport", "notify", "nounset", "vi"};
shell_params positional;
char *arg0;
bool is_login_shell;
bool minus_c_given;

void optind_reset();

namespace {

void print_option_settings()
{
    printf("Current option settings\n");
    for (int i = 0; i < NUM_OPTIONS; i++)
        printf("%-16s%s\n", option_names[i], optset(i) ? "on" : "off");
}

void set_option_by_name(const char *name, int value)
{
    for (int i = 0; i < NUM_OPTIONS; i++)
        if (strcmp(option_names[i], name) == 0) {
            option_value[i] = (char)value;
            return;
        }
    sh_error("illegal option -o %s", name);
}

void set_option_letter(int c, int value)
{
    const char *p = strchr(option_letters, c);
    // strchr also finds the terminating null byte, so a zero character has to be refused
    // separately.
    if (!p || !c)
        sh_error("illegal option -%c", c);
    option_value[p - option_letters] = (char)value;
}

} // namespace

// Goes from the last option to the first, so errexit and xtrace together give "xe". buf needs room
// for every letter and the null byte.
char *option_letters_text(char *buf)
{
    char *p = buf;
    for (int i = NUM_OPTIONS - 1; i >= 0; i--)
        if (i < (int)sizeof option_letters - 1 && optset(i))
            *p++ = option_letters[i];
    *p = '\0';
    return buf;
}

// Reads option clusters from argptr. Returns 1 when "--" or a lone "-" ended
// them (so that an empty parameter list is meant), else 0.
int process_options(char **, bool command_line, bool *minus_c)
{
    char *p;
    while ((p = *argptr) != nullptr) {
        int c = *p;
        if (c != '-' && c != '+')
            break;
        argptr++;
        int value = c == '-';
        // A lone "+" also returns 1, but only a lone "-" given to set turns tracing and verbose
        // off.
        if (!p[1]) {
            if (!command_line && value) {
                option_value[OPT_XTRACE] = 0;
                option_value[OPT_VERBOSE] = 0;
            }
            return 1;
        }
        if (p[1] == '-' && !p[2])
            return 1;
        if (command_line && strcmp(p, "--login") == 0) {
            is_login_shell = true;
            continue;
        }
        for (p++; *p; p++) {
            // The name comes from the next argument, not from the rest of the cluster: "-oe
            // noglob" sets noglob and then errexit. With no argument left, the settings are
            // printed instead.
            if (*p == 'o') {
                if (!*argptr) {
                    print_option_settings();
                    return 0;
                }
                set_option_by_name(*argptr++, value);
                continue;
            }
            if (command_line && *p == 'c' && minus_c) {
                *minus_c = true;
                continue;
            }
            if (command_line && *p == 'l') {
                is_login_shell = true;
                continue;
            }
            set_option_letter(*p, value);
        }
    }
    return 0;
}

// Brings signal handling and job control in line with the flags. A subshell leaves job control as
// it is.
void apply_options()
{
    option_value[OPT_VI] = 0;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM})
        update_signal_action(sig);
    if (!is_subshell)
        switch_job_control(optset(OPT_MONITOR));
}

// Frees only an owned list; a borrowed one is just forgotten. The result is an empty list, so a
// second call does nothing.
void free_positional(shell_params *p)
{
    if (p->owned) {
        for (int i = 0; i < p->count; i++)
            free(p->items[i]);
        free(p->items);
    }
    p->items = nullptr;
    p->count = 0;
    p->owned = false;
}

void set_positional(char **args, int count)
{
    char **items = (char **)sh_malloc(sizeof(char *) * (count + 1));
    // The copies are made before the old list is freed, so args may point into the current
    // parameters.
    for (int i = 0; i < count; i++)
        items[i] = sh_xstrdup(args[i]);
    items[count] = nullptr;
    free_positional(&positional);
    positional.items = items;
    positional.count = count;
    positional.owned = true;
    positional.optind_pos = 1;
    positional.optoff = 0;
}

int set_builtin(int, char **argv)
{
    if (!argv[1]) {
        list_variables(0, nullptr);
        return 0;
    }
    argptr = argv + 1;
    int ended = process_options(argv + 1, false, nullptr);
    apply_options();
    // "set -e" keeps the parameters, while "set --" clears them, because ended is then 1 and n is
    // 0.
    if (*argptr || ended) {
        int n = 0;
        while (argptr[n])
            n++;
        set_positional(argptr, n);
        optind_reset();
    }
    return 0;
}

int shift_builtin(int, char **argv)
{
    int n = 1;
    if (argv[1])
        n = number(argv[1]);
    if (n > positional.count)
        sh_error("can't shift that many");
    if (!positional.owned) {
        // a function's borrowed parameters: shift by moving the view
        positional.items += n;
        positional.count -= n;
    } else {
        for (int i = 0; i < n; i++)
            free(positional.items[i]);
        // The extra element moves the closing null pointer too: shifting 3 parameters by 1 moves 2
        // strings and the null.
        memmove(positional.items, positional.items + n, sizeof(char *) * (positional.count - n + 1));
        positional.count -= n;
    }
    positional.optind_pos = 1;
    positional.optoff = 0;
    return 0;
}
