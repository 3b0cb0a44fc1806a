// The shell's state for harnesses that call its lexer, parser or arithmetic
// directly: set up once, and a handler that catches shell errors.
#pragma once

#include "lexer.h"

#include <string.h>

inline void fuzz_shell_setup()
{
    static char name[] = "sh";
    arg0 = name;
    memset(option_value, 0, sizeof option_value);
    init_variables();
}

// Runs fn with the stack depth measured from here and shell errors caught;
// true when it ended without an error. Input and parser are reset after.
template <typename F> bool fuzz_shell_run(const char *text, F fn)
{
    char base;
    init_stack_limit(&base);
    stack_mark mark = set_stack_mark();
    push_input_string(text);
    reset_parser();
    jmploc here;
    jmploc *saved = handler;
    handler = &here;
    bool ok = false;
    if (setjmp(here.buf) == 0) {
        fn();
        ok = true;
    }
    handler = saved;
    pop_all_input();
    reset_parser();
    pop_stack_mark(mark);
    return ok;
}
