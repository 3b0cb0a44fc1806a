// The entry list of init and the reading of its table lines.
#include "inittab.h"
#include "fileprocs.h"

#include <stdlib.h>
#include <string.h>

// Turns table text into a linked list of entries, and an entry's command into the arguments of a
// process. A line goes through read_inittab_line and parse_inittab_line, and a good one through
// add_inittab_entry into the global list; the built-in table enters by that same last step. Later,
// build_entry_argv prepares a command for exec without changing the entry. The list owns its
// entries, and a pointer to one holds until remove_inittab_entry frees it.
inittab_entry *inittab_list;

bool read_inittab_line(FILE *file, char *buf, bool *overlong)
{
    *overlong = false;
    // fgets stores at most 255 characters here, so a line of exactly 255 leaves its newline
    // unread; the getc below consumes it and the line does not count as overlong.
    if (!fgets(buf, INIT_LINE_SIZE, file))
        return false;
    size_t len = strlen(buf);
    if (len && buf[len - 1] == '\n') {
        buf[len - 1] = '\0';
        return true;
    }
    // Either the last line of the file or one too long for the buffer: in the
    // second case its tail must not be read as a line of its own.
    int c = getc(file);
    if (c == EOF || c == '\n')
        return true;
    *overlong = true;
    while (c != EOF && c != '\n')
        c = getc(file);
    return true;
}

static const struct {
    char name[12];
    uint8_t kind;
} kind_names[] = {
    {"sysinit", INIT_SYSINIT},       {"respawn", INIT_RESPAWN}, {"askfirst", INIT_ASKFIRST},
    {"wait", INIT_WAIT},             {"once", INIT_ONCE},       {"ctrlaltdel", INIT_CTRLALTDEL},
    {"shutdown", INIT_SHUTDOWN},     {"restart", INIT_RESTART},
};

// The word lies inside the line with no terminating zero, hence the length. The match is exact and
// case-sensitive, and 0 can mean "unknown" because each kind has a bit set.
static uint8_t kind_of(const char *word, size_t len)
{
    for (const auto &k : kind_names)
        if (strlen(k.name) == len && memcmp(k.name, word, len) == 0)
            return k.kind;
    return 0;
}

static const char dev_prefix[] = "/dev/";

// Fields of out are filled before the later checks, so it may be used only after
// INITTAB_LINE_ENTRY.
int parse_inittab_line(const char *line, inittab_line *out)
{
    line += strspn(line, " \t");
    if (!*line || *line == '#')
        return INITTAB_LINE_SKIP;

    const char *id = line;
    const char *runlevels = strchr(id, ':');
    const char *kind = runlevels ? strchr(runlevels + 1, ':') : nullptr;
    // Only the first three colons separate fields; later ones stay in the command, as in
    // "/bin/echo a:b".
    const char *command = kind ? strchr(kind + 1, ':') : nullptr;
    if (!command)
        return INITTAB_LINE_BAD;
    kind++;
    command++;
    // A command of blanks only would leave nothing to run.
    if (!command[strspn(command, " \t")])
        return INITTAB_LINE_BAD;
    // In "::once:x" kind starts at 2 and command at 7, so the length is 7 - 1 - 2 = 4.
    out->kind = kind_of(kind, command - 1 - kind);
    if (!out->kind)
        return INITTAB_LINE_BAD;
    out->command = command;

    out->terminal[0] = '\0';
    size_t id_len = runlevels - id;
    if (id_len) {
        size_t prefix_len = sizeof(dev_prefix) - 1;
        if (id_len > prefix_len && memcmp(id, dev_prefix, prefix_len) == 0) {
            id += prefix_len;
            id_len -= prefix_len;
        }
        // A cut-off name would open another terminal.
        if (prefix_len + id_len >= sizeof(out->terminal))
            return INITTAB_LINE_BAD;
        memcpy(out->terminal, dev_prefix, prefix_len);
        memcpy(out->terminal + prefix_len, id, id_len);
        out->terminal[prefix_len + id_len] = '\0';
    }
    return INITTAB_LINE_ENTRY;
}

inittab_entry *add_inittab_entry(uint8_t kind, const char *command, const char *terminal)
{
    if (kind == INIT_ASKFIRST && strcmp(terminal, zv_dev_null) == 0)
        return nullptr;
    // After the search, link is the last next pointer, or the list head when empty, so appending
    // needs no special case.
    inittab_entry **link = &inittab_list;
    for (; *link; link = &(*link)->next) {
        inittab_entry *e = *link;
        if (strcmp(e->command, command) == 0 && strcmp(e->terminal, terminal) == 0) {
            // Position and pid stay, so a re-read of the table does not lose track of a running
            // process.
            e->kind = kind;
            return e;
        }
    }
    inittab_entry *e = (inittab_entry *)xzalloc(sizeof(*e));
    e->kind = kind;
    safe_strncpy(e->command, command, sizeof(e->command));
    safe_strncpy(e->terminal, terminal, sizeof(e->terminal));
    *link = e;
    return e;
}

void remove_inittab_entry(inittab_entry *entry)
{
    for (inittab_entry **link = &inittab_list; *link; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            // A caller walking the list must fetch next before this call.
            free(entry);
            return;
        }
    }
}

void add_builtin_inittab()
{
    static const struct {
        uint8_t kind;
        char command[16];
        char terminal[10];
    } builtin[] = {
        {INIT_CTRLALTDEL, "reboot", ""},
        {INIT_SHUTDOWN, "umount -a -r", ""},
        {INIT_RESTART, "init", ""},
        {INIT_ASKFIRST, "-/bin/sh", ""},
        {INIT_ASKFIRST, "-/bin/sh", "/dev/tty2"},
        {INIT_ASKFIRST, "-/bin/sh", "/dev/tty3"},
        {INIT_ASKFIRST, "-/bin/sh", "/dev/tty4"},
        {INIT_SYSINIT, "/etc/init.d/rcS", ""},
    };
    for (const auto &b : builtin)
        add_inittab_entry(b.kind, b.command, b.terminal);
}

bool command_has_shell_characters(const char *command)
{
    return strpbrk(command, "~`!$^&*()=|\\{}[];\"'<>?") != nullptr;
}

bool build_entry_argv(const char *command, entry_argv *out)
{
    int argc = 0;
    if (command_has_shell_characters(command)) {
        // With exec the command replaces the shell and keeps the pid that init recorded.
        snprintf(out->text, sizeof(out->text), "exec %s", command);
        out->argv[argc++] = (char *)"/bin/sh";
        out->argv[argc++] = (char *)"-c";
        out->argv[argc++] = out->text;
    } else {
        safe_strncpy(out->text, command, sizeof(out->text));
        // A command of 255 characters has at most 128 words; the limit of 129 leaves a slot for
        // the closing null.
        for (char *word = strtok(out->text, " \t"); word && argc < INIT_MAX_ARGS - 1;
             word = strtok(nullptr, " \t"))
            out->argv[argc++] = word;
    }
    out->argv[argc] = nullptr;
    if (!argc)
        return false;
    out->program = out->argv[0] + (out->argv[0][0] == '-');
    return true;
}
