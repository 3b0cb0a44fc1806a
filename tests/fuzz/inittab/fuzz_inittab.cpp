// An inittab file read the way init reads it at start and on a reload:
// lines of at most 255 characters (longer ones are bad, their tails never a
// line of their own), entries added or updated, then each entry's argument
// vector built as for a start. Every terminal must be a /dev path that fits,
// every argument vector must end within its record.
#include "fuzz_support.h"
#include "inittab.h"
#include "libzv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void load(const uint8_t *data, size_t size)
{
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!file)
        return;
    char line[INIT_LINE_SIZE];
    bool overlong;
    while (read_inittab_line(file, line, &overlong)) {
        if (strlen(line) >= INIT_LINE_SIZE)
            abort();
        inittab_line parsed;
        if (parse_inittab_line(line, &parsed) == INITTAB_LINE_ENTRY && !overlong) {
            if (parsed.terminal[0] && strncmp(parsed.terminal, "/dev/", 5) != 0)
                abort();
            add_inittab_entry(parsed.kind, parsed.command, parsed.terminal);
        }
    }
    fclose(file);
}

void start_all()
{
    for (inittab_entry *e = inittab_list; e; e = e->next) {
        entry_argv argv;
        if (!build_entry_argv(e->command, &argv))
            continue;
        int n = 0;
        while (argv.argv[n])
            n++;
        if (n >= INIT_MAX_ARGS || !argv.program)
            abort();
        for (int i = 0; i < n; i++) {
            const char *w = argv.argv[i];
            bool inside = w >= argv.text && w < argv.text + sizeof argv.text;
            if (!inside && strcmp(w, "/bin/sh") != 0 && strcmp(w, "-c") != 0)
                abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    load(data, size);
    if (!inittab_list)
        add_builtin_inittab();
    start_all();
    // A reload of the same file keeps what is listed again.
    for (inittab_entry *e = inittab_list; e; e = e->next)
        e->kind = INIT_ONCE;
    load(data, size);
    start_all();
    while (inittab_list)
        remove_inittab_entry(inittab_list);
    return 0;
}
