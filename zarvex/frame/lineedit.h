// Line input editing for terminals: in-place editing, a short history, file
// and command name completion. Degrades to a plain line read when standard
// input is not a terminal with echo on.
#pragma once

#include <stddef.h>

enum {
    LI_HISTORY = 1,       // keep a history of accepted lines
    LI_TAB_COMPLETION = 4,
    LI_OWN_PATH = 0x20,   // complete commands from the state's path, not $PATH
};
enum { LI_MAX_HISTORY = 15, LI_MAX_LINE = 1024 };

struct line_input_t {
    int flags;
    const char *path;
    char *history[LI_MAX_HISTORY + 1]; // the extra slot holds the line being edited
    int count;                          // remembered lines
    int shown;                          // index of the line being shown
};

line_input_t *new_line_input_t(int flags);
// Returns the length of the line read including its newline, 0 for Ctrl-C,
// -1 at end of input.
int read_line_input(const char *prompt, char *buf, int size, line_input_t *state);
static inline void line_input_set_path(line_input_t *state, const char *path) { state->path = path; }
