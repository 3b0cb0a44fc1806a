// Finding commands: the command table (functions, builtins and programs
// found on PATH, with the PATH element they came from), the search itself,
// and running a program in place of the shell.
#include "shell.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { CMD_BUCKETS = 31 };

// Entries hang in per-bucket chains. A new one starts as CMD_UNKNOWN, and the caller of add_entry
// must give it its real kind.
struct table_entry {
    table_entry *next;
    int kind;
    // Position in PATH counted from 0, with marked elements counted too. It has meaning only for
    // CMD_PROGRAM.
    int index;
    // Set by rehash_after_cd. The entry stays, but search_command walks PATH again instead of
    // trusting the index.
    bool recheck;
    const builtin_entry *builtin;
    funcbody func;
    // The text lies in the same block as the entry, so one free releases both.
    char name[];
};

table_entry *cmd_table[CMD_BUCKETS];

unsigned hash_cmd(const char *p)
{
    unsigned h = 0;
    while (*p)
        h = h * 31 + (unsigned char)*p++;
    return h % CMD_BUCKETS;
}

// Returns the link, not the entry, so the caller can append through it or unlink from it. A link
// holding null means the name is absent and marks the end of the chain.
table_entry **find_slot(const char *name)
{
    table_entry **pp = &cmd_table[hash_cmd(name)];
    for (; *pp; pp = &(*pp)->next)
        if (strcmp((*pp)->name, name) == 0)
            break;
    return pp;
}

// An existing entry comes back unchanged, whatever its kind, so callers must look at the kind
// before they overwrite it.
table_entry *add_entry(const char *name)
{
    table_entry **pp = find_slot(name);
    if (*pp)
        return *pp;
    size_t len = strlen(name) + 1;
    table_entry *e = (table_entry *)sh_malloc(sizeof(table_entry) + len);
    memcpy(e->name, name, len);
    e->next = nullptr;
    e->kind = CMD_UNKNOWN;
    e->func.refcount = nullptr;
    e->func.body = nullptr;
    e->builtin = nullptr;
    e->recheck = false;
    e->index = 0;
    *pp = e;
    return e;
}

// The link must hold an entry. Afterwards it holds the following one, so a loop that deletes must
// not step forward as well.
void delete_entry(table_entry **pp)
{
    table_entry *e = *pp;
    *pp = e->next;
    // A function body is shared by count, so the table gives up its hold instead of freeing the
    // body itself.
    if (e->kind == CMD_FUNCTION)
        release_function_body(e->func.refcount);
    free(e);
}

// The PATH element that carries a %builtin or %func mark, if any; its
// text after '%' is in *mark.
bool element_mark(const char *start, const char *end, const char **mark)
{
    // The search stops at the end of this element, so a mark in a later element is not taken for
    // this one.
    const char *pct = (const char *)memchr(start, '%', end - start);
    if (!pct)
        return false;
    *mark = pct + 1;
    return true;
}

bool path_has_builtin_mark(const char *path)
{
    for (const char *p = path; (p = strchr(p, '%')) != nullptr; p++)
        if (strncmp(p + 1, "builtin", 7) == 0)
            return true;
    return false;
}

// For example, ENOENT gives 127, EACCES gives 126 and E2BIG gives 2.
int exec_status(int err)
{
    return err == ENOENT || err == ENOTDIR ? 127 : err == EACCES ? 126 : 2;
}

// Everything an exec needs, made before the process splits, so that the
// child only makes system calls (it may share the parent's memory).
struct exec_plan {
    char **files;   // candidate paths, in PATH order
    char **argv;
    char **envp;
    char **sh_argv; // "/bin/sh", file, arguments: for files without an interpreter line
};

// argv needs at least the command name and a closing null. Elements before index are left out
// because the search has already passed them over; an index of -1 leaves out none.
void plan_exec(exec_plan *pl, char **argv, const char *path, int index, char **envp)
{
    int argc = 0;
    while (argv[argc])
        argc++;
    pl->argv = argv;
    pl->envp = envp;
    // With 3 arguments this makes 5 slots: the interpreter, the file, the two arguments after the
    // name, and the null.
    pl->sh_argv = (char **)stalloc(sizeof(char *) * (argc + 2));
    pl->sh_argv[0] = (char *)"/bin/sh";
    pl->sh_argv[1] = nullptr;
    // Running up to argc itself copies the closing null too. argv[0] is dropped, and run_plan
    // fills slot 1 with the file it is trying.
    for (int i = 1; i <= argc; i++)
        pl->sh_argv[i + 1] = argv[i];
    const char *name = argv[0];
    // A name with a slash is used as it stands, so it is the only candidate and path is not read.
    if (strchr(name, '/')) {
        pl->files = (char **)stalloc(sizeof(char *) * 2);
        pl->files[0] = (char *)name;
        pl->files[1] = nullptr;
        return;
    }
    // One element more than there are colons: "/bin:/usr/bin" counts 2 and gets 3 pointers, the
    // last for the null.
    int n = 1;
    for (const char *p = path; *p; p++)
        n += *p == ':';
    pl->files = (char **)stalloc(sizeof(char *) * (n + 1));
    int k = 0;
    byte_buffer full = {nullptr, 0, 0};
    const char *p = path;
    for (int i = 0;; i++) {
        const char *elem = p;
        const char *file = path_next(&p, name, &full);
        if (!file)
            break;
        const char *end = strchr(elem, ':');
        const char *mark;
        // Marked elements are no place to run programs from, but i still counts them, which keeps
        // it in step with the index from search_command.
        if (element_mark(elem, end ? end : elem + strlen(elem), &mark) || i < index)
            continue;
        // file points into the buffer that the next path_next call overwrites, so each candidate
        // needs its own copy.
        pl->files[k++] = stsavestr(file);
    }
    free(full.data);
    pl->files[k] = nullptr;
}

// Returns only when no candidate could be run: the error to report.
int run_plan(exec_plan *pl)
{
    // This is also the answer when the list of candidates is empty.
    int err = ENOENT;
    for (char **f = pl->files; *f; f++) {
        execve(*f, pl->argv, pl->envp);
        int e = errno;
        // The kernel did not recognise the file's format, so it is handed to /bin/sh as a script,
        // with the original arguments after it.
        if (e == ENOEXEC) {
            pl->sh_argv[1] = *f;
            execve("/bin/sh", pl->sh_argv, pl->envp);
            e = errno;
        }
        // A plain "not there" must not hide a more telling error: EACCES from one element followed
        // by ENOENT from the next still reports EACCES, and so status 126.
        if (e != ENOENT && e != ENOTDIR)
            err = e;
    }
    return err;
}

// command_name is null while the message prints, since the message already names the command, and
// is put back afterwards.
void report_exec_failure(const char *name, int err)
{
    const char *saved = command_name;
    command_name = nullptr;
    print_shell_error("%s: %s", name, err == ENOENT || err == ENOTDIR ? "not found" : strerror(err));
    command_name = saved;
}

} // namespace

// The next element of a colon-separated path joined with name (into out);
// null when the path is used up.
const char *path_next(const char **path, const char *name, byte_buffer *out)
{
    const char *p = *path;
    // The previous call handed out the last element. An empty string is different: it still gives
    // one element, the bare name.
    if (!p)
        return nullptr;
    const char *colon = strchr(p, ':');
    const char *end = colon ? colon : p + strlen(p);
    out->len = 0;
    const char *mark;
    size_t dirlen = end - p;
    // The directory ends before the '%', so "/f%func" joined with "ls" gives "/f/ls".
    if (element_mark(p, end, &mark))
        dirlen = mark - 1 - p;
    // An empty element means the current directory, so the name is written without a slash in
    // front.
    if (dirlen) {
        bb_append(out, p, dirlen);
        bb_put(out, '/');
    }
    bb_puts(out, name);
    // The terminator is counted in out->len. The result lies in the buffer and lasts until the
    // next call with the same buffer.
    bb_put(out, '\0');
    *path = colon ? colon + 1 : nullptr;
    return out->data;
}

// Tries in order: a name with a slash, a function, a remembered program, a builtin that needs no
// PATH position, then the PATH elements from left to right. The answer goes to entry, with
// CMD_UNKNOWN when nothing fits.
void search_command(const char *name, cmd_entry *entry, int flags, const char *path)
{
    entry->builtin = nullptr;
    entry->func.body = nullptr;
    entry->func.refcount = nullptr;
    entry->index = -1;
    // Whether the file exists is not checked here; a bad name shows up when the exec fails.
    if (strchr(name, '/')) {
        entry->kind = CMD_PROGRAM;
        return;
    }
    // Pointers are compared, not text. Only a search through the shell's own PATH string may use
    // or fill the table, because the stored indexes count its elements.
    bool own_path = path == path_value;
    table_entry *e = *find_slot(name);
    if (e) {
        if (e->kind == CMD_FUNCTION) {
            if (!(flags & SEARCH_NOFUNC)) {
                entry->kind = CMD_FUNCTION;
                entry->func = e->func;
                return;
            }
        } else if (e->kind == CMD_PROGRAM && own_path && !e->recheck) {
            entry->kind = CMD_PROGRAM;
            entry->index = e->index;
            return;
        }
    }
    const builtin_entry *b = find_builtin(name);
    bool marked_path = path_has_builtin_mark(path);
    // With "%builtin" in the path, a builtin without BI_REGULAR has to wait until the walk reaches
    // that element, so programs in earlier elements win over it.
    if (b && ((builtin_class(b) & BI_REGULAR) || !marked_path)) {
        entry->kind = CMD_BUILTIN;
        entry->builtin = b;
        return;
    }
    int remembered = ENOENT;
    byte_buffer full = {nullptr, 0, 0};
    const char *p = path;
    int index = 0;
    // Interrupts stay off while the buffer is held, so each way out of the loop must free it and
    // then call int_on.
    int_off();
    for (;; index++) {
        const char *elem = p;
        const char *file = path_next(&p, name, &full);
        if (!file)
            break;
        const char *end = strchr(elem, ':');
        if (!end)
            end = elem + strlen(elem);
        const char *mark;
        if (element_mark(elem, end, &mark)) {
            if (strncmp(mark, "builtin", 7) == 0) {
                if (b) {
                    free(full.data);
                    int_on();
                    entry->kind = CMD_BUILTIN;
                    entry->builtin = b;
                    return;
                }
                continue;
            }
            if (strncmp(mark, "func", 4) == 0) {
                if (access(file, R_OK) != 0)
                    continue;
                // file points into the buffer freed on the next line, and the name is needed for
                // the run and for the error message.
                char *fname = stsavestr(file);
                free(full.data);
                int_on();
                run_dot_file(fname, nullptr, 0);
                // Looked up afresh, because running the file is what should have put the function
                // into the table.
                table_entry *f = *find_slot(name);
                if (!f || f->kind != CMD_FUNCTION)
                    sh_error("%s not defined in %s", name, fname);
                entry->kind = CMD_FUNCTION;
                entry->func = f->func;
                return;
            }
            continue;
        }
        struct stat st;
        if (stat(file, &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                remembered = errno;
            continue;
        }
        // A directory or a file without execute permission does not end the search, but it turns a
        // final "not found" into a permission error.
        if (!S_ISREG(st.st_mode) || access(file, X_OK) != 0) {
            remembered = EACCES;
            continue;
        }
        free(full.data);
        int_on();
        entry->kind = CMD_PROGRAM;
        entry->index = index;
        if (own_path) {
            table_entry *t = add_entry(name);
            // A search with SEARCH_NOFUNC can find a program whose name is also a function. The
            // function's entry must survive, so the program is not remembered.
            if (t->kind == CMD_FUNCTION)
                return;
            t->kind = CMD_PROGRAM;
            t->index = index;
            t->recheck = false;
        }
        return;
    }
    free(full.data);
    int_on();
    if (b) {
        entry->kind = CMD_BUILTIN;
        entry->builtin = b;
        return;
    }
    entry->kind = CMD_UNKNOWN;
    if (flags & SEARCH_ERROR) {
        const char *saved = command_name;
        command_name = nullptr;
        print_shell_error("%s: %s", name, remembered == ENOENT ? "not found" : strerror(remembered));
        command_name = saved;
    }
}

void exec_program(char **argv, const char *path, int index, char **envp)
{
    close_saved_descriptors();
    // Buffered output would vanish when the new program replaces the shell's memory.
    flush_stdout();
    exec_plan pl;
    plan_exec(&pl, argv, path, index, envp);
    int err = run_plan(&pl);
    exit_status = exec_status(err);
    report_exec_failure(argv[0], err);
    flush_stdout();
    // _exit runs no exit handlers and flushes no stdio buffers, which is why the output is flushed
    // just before.
    _exit(exit_status);
}

// A foreground program without job control: the child shares the shell's
// memory until it execs, which saves copying the shell for every command.
// Caught signals return to their defaults at the exec; ignored ones stay.
pid_t spawn_program(job *jp, node *n, char **argv, const char *path, int index, char **envp)
{
    exec_plan pl;
    plan_exec(&pl, argv, path, index, envp);
    // The shell's pending output has to come out before anything the program writes.
    flush_stdout();
    // The child writes this in the shared memory and the parent reads it. volatile makes the
    // parent load it again after vfork.
    static volatile int child_error;
    child_error = 0;
    // Held until the child is entered in the job, so that an interrupt cannot leave a running
    // child unrecorded.
    int_off();
    pid_t pid = vfork();
    if (pid == 0) {
        int err = run_plan(&pl);
        child_error = err;
        _exit(exec_status(err));
    }
    if (pid < 0) {
        int_on();
        sh_error("cannot fork");
    }
    add_job_process(jp, pid, n, FORK_FG);
    int_on();
    // The parent resumes only after the child has run its program or exited, so the value is
    // settled. The pid is still returned, and the child's status tells of the failure as well.
    if (child_error)
        report_exec_failure(argv[0], child_error);
    return pid;
}

void define_function(const char *name, node *body)
{
    int *ref;
    node *copy = copy_function_body(body, &ref);
    int_off();
    table_entry *e = add_entry(name);
    // Redefining a function drops the old body. An entry for a remembered program is turned into
    // the function in place.
    if (e->kind == CMD_FUNCTION)
        release_function_body(e->func.refcount);
    e->kind = CMD_FUNCTION;
    e->func.body = copy;
    e->func.refcount = ref;
    e->recheck = false;
    int_on();
}

// Remembered programs are left alone, and a name that is no function still gives 0.
int unset_function(const char *name)
{
    table_entry **pp = find_slot(name);
    if (*pp && (*pp)->kind == CMD_FUNCTION) {
        int_off();
        delete_entry(pp);
        int_on();
    }
    return 0;
}

// A new PATH: programs found at or after the first changed element are
// searched again.
void path_changed(const char *newpath)
{
    const char *old = path_value;
    int first_changed = 0;
    const char *a = old, *b = newpath;
    // Counts the colons in the common beginning. From "/bin:/usr/bin" to "/bin:/opt" it finds 1,
    // so programs from element 0 stay and later ones are dropped.
    while (*a && *a == *b) {
        if (*a == ':')
            first_changed++;
        a++;
        b++;
    }
    // Same text: the limit lies above any index, so nothing is forgotten.
    if (!*a && !*b)
        first_changed = 1 << 30;
    static char *owned;
    // Copied before the old string is freed, since newpath may point into it.
    char *copy = sh_xstrdup(newpath);
    free(owned);
    owned = copy;
    path_value = copy;
    int_off();
    for (int i = 0; i < CMD_BUCKETS; i++)
        for (table_entry **pp = &cmd_table[i]; *pp;) {
            table_entry *e = *pp;
            if (e->kind == CMD_PROGRAM && e->index >= first_changed) {
                delete_entry(pp);
                continue;
            }
            pp = &e->next;
        }
    int_on();
}

// Functions stay; they are definitions and could not be found again by a search.
void clear_command_table()
{
    int_off();
    for (int i = 0; i < CMD_BUCKETS; i++)
        for (table_entry **pp = &cmd_table[i]; *pp;) {
            if ((*pp)->kind == CMD_PROGRAM) {
                delete_entry(pp);
                continue;
            }
            pp = &(*pp)->next;
        }
    int_on();
}

// After cd, programs found through relative PATH elements may be elsewhere.
void rehash_after_cd()
{
    for (int i = 0; i < CMD_BUCKETS; i++)
        for (table_entry *e = cmd_table[i]; e; e = e->next)
            if (e->kind == CMD_PROGRAM)
                e->recheck = true;
}

// Rebuilds the file name from the stored index, since the table keeps no full paths. Gives null
// when the path has too few elements.
static const char *program_path(const char *name, int index, byte_buffer *full)
{
    const char *p = path_value;
    for (int i = 0;; i++) {
        const char *file = path_next(&p, name, full);
        if (!file || i == index)
            return file;
    }
}

void hash_all_print()
{
    byte_buffer full = {nullptr, 0, 0};
    for (int i = 0; i < CMD_BUCKETS; i++)
        for (table_entry *e = cmd_table[i]; e; e = e->next)
            if (e->kind == CMD_PROGRAM) {
                const char *f = program_path(e->name, e->index, &full);
                printf("%s%s\n", f ? f : e->name, e->recheck ? "*" : "");
            }
    free(full.data);
}

int hash_one(const char *name)
{
    // The old entry goes first, so that search_command has to walk PATH; a program it finds is
    // remembered again.
    table_entry **pp = find_slot(name);
    if (*pp && (*pp)->kind == CMD_PROGRAM)
        delete_entry(pp);
    cmd_entry entry;
    search_command(name, &entry, SEARCH_ERROR, path_value);
    return entry.kind == CMD_UNKNOWN ? 1 : 0;
}

// The lines of type and command -v/-V; returns 127 for an unknown name.
int describe_command(const char *name, bool short_form, const char *path)
{
    if (is_reserved_word(name)) {
        if (short_form)
            printf("%s\n", name);
        else
            printf("%s is a shell keyword\n", name);
        return 0;
    }
    const char *al = alias_text_for(name);
    if (al) {
        if (short_form) {
            printf("alias %s=", name);
            print_quoted(al);
            putchar('\n');
        } else {
            printf("%s is an alias for %s\n", name, al);
        }
        return 0;
    }
    table_entry *e = *find_slot(name);
    // Must be worked out before search_command, which may itself add the entry and make a fresh
    // find look tracked.
    bool tracked = e && e->kind == CMD_PROGRAM && path == path_value;
    cmd_entry entry;
    search_command(name, &entry, 0, path);
    switch (entry.kind) {
    case CMD_FUNCTION:
        if (short_form)
            printf("%s\n", name);
        else
            printf("%s is a shell function\n", name);
        return 0;
    case CMD_BUILTIN:
        if (short_form)
            printf("%s\n", name);
        else
            printf("%s is a %sshell builtin\n", name, (builtin_class(entry.builtin) & BI_SPECIAL) ? "special " : "");
        return 0;
    case CMD_PROGRAM: {
        byte_buffer full = {nullptr, 0, 0};
        const char *f = name;
        // Only a name without a slash has an index; the walk repeats path_next up to that element
        // to get the file name.
        if (!strchr(name, '/')) {
            const char *p = path;
            for (int i = 0;; i++) {
                f = path_next(&p, name, &full);
                if (!f || i == entry.index)
                    break;
            }
        }
        if (short_form)
            printf("%s\n", f ? f : name);
        else
            printf("%s is%s %s\n", name, tracked ? " a tracked alias for" : "", f ? f : name);
        free(full.data);
        return 0;
    }
    default:
        // The short form prints nothing for an unknown name, so only the 127 tells the caller.
        if (!short_form)
            printf("%s: not found\n", name);
        return 127;
    }
}
