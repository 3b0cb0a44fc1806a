// ls [-1AaCdilnLsxk] [filenames...]: a compact lister. Nothing is sorted
// (operands and entries come out in the reverse of the order met), owners are
// numeric and there is no time column.
#include "applets.h"
#include "fileprocs.h"

#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Lists files and directories according to the state in ls, which ls_main fills before any listing
// starts. Operands that are not directories, or all of them with -d, go through one printer first;
// then list_directory runs for each directory with a printer of its own. put_entry prints at once
// in the long and one-per-line layouts, and otherwise gathers entries until finish lays them out
// in columns. A failed operand or entry sets ls.status and the listing goes on.
enum {
    OPT_C = 1 << 0, OPT_a = 1 << 1, OPT_d = 1 << 2, OPT_i = 1 << 3, OPT_l = 1 << 4, OPT_1 = 1 << 5,
    OPT_g = 1 << 6, OPT_n = 1 << 7, OPT_s = 1 << 8, OPT_x = 1 << 9, OPT_A = 1 << 10, OPT_k = 1 << 11,
    OPT_L = 1 << 12,
};

enum layout_kind { LAYOUT_COLUMNS, LAYOUT_ACROSS, LAYOUT_LONG, LAYOUT_ONE_PER_LINE };

enum { SCREEN_WIDTH = 80 };

struct ls_state {
    uint32_t opts;
    layout_kind layout;
    bool follow_entries;
    int status;
    bool printed_something;
};

ls_state ls;

// Names one after another, NUL-terminated, with their offsets: cheap to grow
// and to walk backwards.
struct name_list {
    char *pool;
    size_t pool_len, pool_size;
    // Offsets rather than pointers, because xrealloc may move the pool.
    uint32_t *offsets;
    size_t count, size;
};

void add_name(name_list *list, const char *name)
{
    size_t len = strlen(name) + 1;
    if (list->pool_len + len > list->pool_size) {
        // Adding len before doubling guarantees room even from zero: a first name "abc" needs 4
        // bytes and gets 8.
        list->pool_size = (list->pool_size + len) * 2;
        list->pool = (char *)xrealloc(list->pool, list->pool_size);
    }
    if (list->count == list->size) {
        list->size = list->size ? list->size * 2 : 64;
        list->offsets = (uint32_t *)xrealloc(list->offsets, list->size * sizeof(uint32_t));
    }
    memcpy(list->pool + list->pool_len, name, len);
    list->offsets[list->count++] = (uint32_t)list->pool_len;
    list->pool_len += len;
}

void free_names(name_list *list)
{
    free(list->pool);
    free(list->offsets);
    memset(list, 0, sizeof(*list));
}

// An entry ready to print.
struct entry {
    // Borrowed from argv or a name_list pool, which must outlive the printing.
    const char *name;
    struct stat st;
};

void print_fields(const entry *e, int dir_fd)
{
    const struct stat *st = &e->st;
    if (ls.opts & OPT_i)
        printf("%7" PRIu64 " ", (uint64_t)st->st_ino);
    // st_blocks counts 512-byte units, so halving gives KiB: 8 blocks print as 4.
    if (ls.opts & OPT_s)
        printf("%4" PRId64 " ", (int64_t)st->st_blocks / 2);
    if (ls.layout == LAYOUT_LONG) {
        printf("%-10s %4lu %-8u %-8u", zv_mode_string(st->st_mode), (unsigned long)st->st_nlink,
               (unsigned)st->st_uid, (unsigned)st->st_gid);
        if (S_ISBLK(st->st_mode) || S_ISCHR(st->st_mode))
            printf("%4u, %3u ", major(st->st_rdev), minor(st->st_rdev));
        else
            printf("%9" PRId64 " ", (int64_t)st->st_size);
    }
    fputs(e->name, stdout);
    if (ls.layout == LAYOUT_LONG && S_ISLNK(st->st_mode)) {
        char target[4096];
        // Entry names are bare, so they are resolved against dir_fd. readlinkat adds no
        // terminator, hence the byte held back; on failure the arrow is left out.
        ssize_t n = readlinkat(dir_fd, e->name, target, sizeof(target) - 1);
        if (n >= 0) {
            target[n] = '\0';
            printf(" -> %s", target);
        }
    }
}

int cell_extra()
{
    // Must match the widths in print_fields: 7 digits and a space for the inode, 4 and a space for
    // the blocks.
    return ((ls.opts & OPT_i) ? 8 : 0) + ((ls.opts & OPT_s) ? 5 : 0);
}

void print_columns(const entry *entries, size_t count, int dir_fd)
{
    size_t longest = 0;
    for (size_t i = 0; i < count; i++) {
        size_t len = strlen(entries[i].name);
        if (len > longest)
            longest = len;
    }
    // Two blanks separate the columns. With a longest name of 10 and no extra fields, width is 12
    // and 80 / 12 gives 6 columns; 14 entries then need (14 + 5) / 6 = 3 rows.
    size_t width = longest + 2 + cell_extra();
    size_t columns = SCREEN_WIDTH / width;
    // A width above 80 makes the quotient 0, which would divide by zero below.
    if (columns < 2)
        columns = 1;
    size_t rows = (count + columns - 1) / columns;
    for (size_t row = 0; row < rows; row++) {
        for (size_t col = 0; col < columns; col++) {
            // Across counts along the row; otherwise each column is filled downwards, so with 3
            // rows the first row shows entries 0, 3, 6 and so on.
            size_t i = ls.layout == LAYOUT_ACROSS ? row * columns + col : col * rows + row;
            if (i >= count)
                break;
            print_fields(&entries[i], dir_fd);
            size_t next = ls.layout == LAYOUT_ACROSS ? i + 1 : i + rows;
            // Stopping before the padding keeps trailing blanks off the row's last cell.
            if (col + 1 == columns || next >= count)
                break;
            printf("%*s", (int)(width - strlen(entries[i].name) - cell_extra()), "");
        }
        putchar('\n');
    }
}

// Prints entries one by one, or gathers them for the columns.
struct printer {
    entry *entries;
    size_t count, size;
    // Must stay open until finish has run.
    int dir_fd;
};

void put_entry(printer *p, const char *name, const struct stat *st)
{
    // Set for gathered entries too, as finish prints them before ls_main tests the flag.
    ls.printed_something = true;
    if (ls.layout == LAYOUT_LONG || ls.layout == LAYOUT_ONE_PER_LINE) {
        entry e = {name, *st};
        print_fields(&e, p->dir_fd);
        putchar('\n');
        return;
    }
    if (p->count == p->size) {
        p->size = p->size ? p->size * 2 : 64;
        p->entries = (entry *)xrealloc(p->entries, p->size * sizeof(entry));
    }
    // Only the pointer is kept, while the stat data is copied.
    p->entries[p->count].name = name;
    p->entries[p->count].st = *st;
    p->count++;
}

void finish(printer *p)
{
    if (p->count)
        print_columns(p->entries, p->count, p->dir_fd);
    free(p->entries);
    p->entries = nullptr;
    p->count = p->size = 0;
}

bool wanted(const char *name)
{
    if (name[0] != '.' || (ls.opts & OPT_a))
        return true;
    // True for "." and ".." alone; "..." and ".x" are ordinary hidden names that -A shows.
    bool dots = !name[1] || (name[1] == '.' && !name[2]);
    return (ls.opts & OPT_A) && !dots;
}

void list_directory(const char *path)
{
    DIR *dir = opendir(path);
    if (!dir) {
        zv_simple_perror_msg(path);
        ls.status = 1;
        return;
    }
    name_list names = {};
    for (struct dirent *d; (d = readdir(dir));) {
        if (wanted(d->d_name))
            add_name(&names, d->d_name);
    }
    printer p = {nullptr, 0, 0, dirfd(dir)};
    int stat_flags = ls.follow_entries ? 0 : AT_SYMLINK_NOFOLLOW;
    // Walks backwards, and the test before the decrement lets an empty list end at once although i
    // is unsigned.
    for (size_t i = names.count; i-- > 0;) {
        const char *name = names.pool + names.offsets[i];
        struct stat st;
        if (fstatat(p.dir_fd, name, &st, stat_flags) != 0) {
            // The full path is built only for the message; fstatat needs just the bare name.
            char *full = concat_path_file(path, name);
            zv_simple_perror_msg(full);
            free(full);
            ls.status = 1;
            continue;
        }
        put_entry(&p, name, &st);
    }
    // Has to come before free_names, since gathered entries point into the pool, and before
    // closedir, which also closes p.dir_fd.
    finish(&p);
    closedir(dir);
    free_names(&names);
}

// Rescans the option words because the getopt32 bits do not tell which letter came last. No option
// takes an argument, so every letter in a word is an option: "-lC" ends with index 0, columns.
layout_kind pick_layout(char **argv, int options_end)
{
    // The last layout letter given wins.
    int layout = -1;
    for (int i = 1; i < options_end; i++) {
        if (argv[i][0] != '-' || strcmp(argv[i], "--") == 0)
            continue;
        for (const char *c = argv[i] + 1; *c; c++) {
            const char *at = strchr("Cxl1", *c);
            if (at)
                layout = at - "Cxl1";
        }
    }
    // In the same order as the letters of "Cxl1".
    static const layout_kind kinds[] = {LAYOUT_COLUMNS, LAYOUT_ACROSS, LAYOUT_LONG, LAYOUT_ONE_PER_LINE};
    if (layout >= 0)
        return kinds[layout];
    return isatty(STDOUT_FILENO) ? LAYOUT_COLUMNS : LAYOUT_ONE_PER_LINE;
}

} // namespace

int ls_main(int argc, char **argv)
{
    // The letter order fixes the OPT_ bits: C is bit 0 and L bit 12.
    ls.opts = getopt32(argv, "Cadil1gnsxAkL");
    ls.layout = pick_layout(argv, optind);
    ls.follow_entries = ls.opts & OPT_L;
    // In the column layouts a symlink operand to a directory is listed as that directory; in the
    // others it is shown as a link unless -L is given.
    bool follow_operands = (ls.opts & OPT_L) || ls.layout == LAYOUT_COLUMNS || ls.layout == LAYOUT_ACROSS;
    static char dot[] = ".";
    static char *just_dot[] = {dot, nullptr};
    char **operands = argv + optind;
    int count = argc - optind;
    if (count == 0) {
        operands = just_dot;
        count = 1;
    }
    // Static because stdout goes on using it after this function returns.
    static char output_buffer[16384];
    setvbuf(stdout, output_buffer, _IOFBF, sizeof(output_buffer));

    // The operands that are files first, then each directory.
    struct stat *stats = (struct stat *)xmalloc(count * sizeof(struct stat));
    // Zeroed, so a failed operand stays false and its unfilled stats slot is never read.
    bool *usable = (bool *)xzalloc(count);
    printer files = {nullptr, 0, 0, AT_FDCWD};
    for (int i = count; i-- > 0;) {
        if ((follow_operands ? stat(operands[i], &stats[i]) : lstat(operands[i], &stats[i])) != 0) {
            zv_simple_perror_msg(operands[i]);
            ls.status = 1;
            continue;
        }
        usable[i] = true;
        if ((ls.opts & OPT_d) || !S_ISDIR(stats[i].st_mode))
            put_entry(&files, operands[i], &stats[i]);
    }
    finish(&files);
    if (!(ls.opts & OPT_d)) {
        for (int i = count; i-- > 0;) {
            if (!usable[i] || !S_ISDIR(stats[i].st_mode))
                continue;
            // Headings depend on the operands given, including those that failed.
            if (count > 1) {
                if (ls.printed_something)
                    putchar('\n');
                printf("%s:\n", operands[i]);
                ls.printed_something = true;
            }
            list_directory(operands[i]);
        }
    }
    free(stats);
    free(usable);
    // Output is buffered, so a write error may surface only here, in time for the exit status.
    if (fflush(stdout) != 0)
        ls.status = 1;
    return ls.status;
}
