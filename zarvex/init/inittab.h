// The entry list of init: reading /etc/inittab lines, the built-in table, and
// turning an entry's command into the argument vector of its process.
#pragma once

#include <stdint.h>
#include <stdio.h>

// Entry kinds, one bit each.
enum : uint8_t {
    INIT_SYSINIT = 0x01,
    INIT_RESPAWN = 0x02,
    INIT_ASKFIRST = 0x04,
    INIT_WAIT = 0x08,
    INIT_ONCE = 0x10,
    INIT_CTRLALTDEL = 0x20,
    INIT_SHUTDOWN = 0x40,
    INIT_RESTART = 0x80,
};

enum {
    INIT_TERMINAL_SIZE = 32,
    INIT_COMMAND_SIZE = 256,
    INIT_LINE_SIZE = 256,  // 255 characters and the terminating zero
};

struct inittab_entry {
    inittab_entry *next;
    int32_t pid;  // running process, 0 when none
    uint8_t kind;
    char terminal[INIT_TERMINAL_SIZE];  // full device path; empty: init's own console
    char command[INIT_COMMAND_SIZE];
};

// In file order.
extern inittab_entry *inittab_list;

// Reads the next line without its newline into buf (INIT_LINE_SIZE bytes).
// A longer line is read to its end and marked overlong; buf holds its start.
// False at the end of the file.
bool read_inittab_line(FILE *file, char *buf, bool *overlong);

struct inittab_line {
    uint8_t kind;
    char terminal[INIT_TERMINAL_SIZE];
    const char *command;  // points into the parsed line
};
enum { INITTAB_LINE_SKIP = 0, INITTAB_LINE_ENTRY = 1, INITTAB_LINE_BAD = -1 };
// Parses one line "id:runlevels:kind:command".
int parse_inittab_line(const char *line, inittab_line *out);

// Appends an entry, or only changes the kind of the one with the same command
// and terminal; askfirst entries on /dev/null are dropped. Null when nothing
// was added or changed.
inittab_entry *add_inittab_entry(uint8_t kind, const char *command, const char *terminal);
void remove_inittab_entry(inittab_entry *entry);
// The table used when /etc/inittab cannot be opened.
void add_builtin_inittab();

// True when the command needs the shell to run.
bool command_has_shell_characters(const char *command);

enum { INIT_MAX_ARGS = INIT_COMMAND_SIZE / 2 + 2 };
struct entry_argv {
    char text[INIT_COMMAND_SIZE + 8];  // "exec " and the command, or the split words
    char *argv[INIT_MAX_ARGS];
    const char *program;  // argv[0] without a leading '-'
};
// Builds the argument vector of an entry's command: "/bin/sh" "-c" "exec ..."
// when it has shell characters, else its words split at blanks and tabs.
// False when the command has no word at all.
bool build_entry_argv(const char *command, entry_argv *out);
