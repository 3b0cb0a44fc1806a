// Line input editing (see lineedit.h): raw terminal mode, the key table,
// screen updates with a few VT100 sequences, history and completion.
#include "lineedit.h"
#include "libzv.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Edits one input line in place on a raw terminal and hands it back with its newline.
// read_line_input switches the terminal mode, then loops: next_byte fetches a byte and handle_key
// changes the buffer and redraws through the screen helpers. These share one edit_state, whose
// buffer, cursor index and tracked screen position must change together, since cursor moves are
// worked out from the tracked position and not asked of the terminal. History lives in the
// caller's line_input_t and outlasts a call, while completion matches are freed before the call
// returns. Input without a terminal that echoes takes a plain read path instead.
enum { KEY_BELL = 7, ESC = 27 };

// State of one read_line_input call. While editing, 0 <= cursor <= len <= maxlen, and between
// operations row * width + col equals prompt_len + cursor, counting one column for each byte of
// prompt and text. buf belongs to the caller; matches and its strings are owned here and released
// by free_matches.
struct edit_state {
    line_input_t *st;
    const char *prompt;
    int prompt_len;
    char *buf;
    int maxlen;
    int len, cursor;
    int col, row; // screen position of the cursor, rows below the prompt's
    int width;
    char **matches;
    int nmatches;
    bool last_was_tab;
};

// Set in the signal handler and cleared in normal code, hence the type. Redrawing waits for
// next_byte because stdio must not be called from a handler.
volatile sig_atomic_t window_changed;

void on_winch(int)
{
    window_changed = 1;
}

void out_str(const char *s)
{
    fputs(s, stdout);
}

void bell()
{
    putchar(KEY_BELL);
}

// Writes one character of the line, following the terminal's wrap.
void put_char(edit_state *e, char c, char next)
{
    putchar(c);
    // After a character in the last column many terminals hold the cursor there until another one
    // arrives. Printing the following character, or a blank, forces the wrap, and the backspace
    // returns to column 0 of the new row. Using the real next character keeps the text already
    // shown there intact.
    if (++e->col >= e->width) {
        e->col = 0;
        e->row++;
        putchar(next ? next : ' ');
        putchar('\b');
    }
}

// Prints the line from index from to the end; the cursor ends there.
void draw_tail(edit_state *e, int from)
{
    for (int i = from; i < e->len; i++)
        put_char(e, e->buf[i], i + 1 < e->len ? e->buf[i + 1] : 0);
    e->cursor = e->len;
}

// Moves the cursor back from its screen place to that of index i.
void move_back_to(edit_state *e, int i)
{
    // The target follows from the index alone: with width 80 and a 2-column prompt, index 80 is
    // position 82, so row 1, column 2.
    int pos = e->prompt_len + i;
    int row = pos / e->width, col = pos % e->width;
    if (row == e->row) {
        int n = e->col - col;
        // The cursor-left sequence takes at least four bytes, so up to four plain backspaces cost
        // no more.
        if (n <= 0) {
        } else if (n <= 4) {
            while (n--)
                putchar('\b');
        } else {
            printf("\033[%uD", (unsigned)n);
        }
    } else {
        putchar('\r');
        printf("\033[%dA", e->row - row);
        // A count of 0 is commonly taken as 1 by terminals, so column 0 relies on the carriage
        // return alone.
        if (col)
            printf("\033[%dC", col);
    }
    e->row = row;
    e->col = col;
    e->cursor = i;
}

// Goes left by cursor movement but right by printing the characters again, which lets put_char
// handle wrapping at the row end.
void goto_index(edit_state *e, int i)
{
    if (i < e->cursor) {
        move_back_to(e, i);
        return;
    }
    for (int k = e->cursor; k < i; k++)
        put_char(e, e->buf[k], k + 1 < e->len ? e->buf[k + 1] : 0);
    e->cursor = i;
}

// Repaints prompt and line from the prompt's first row. It needs row to still describe where the
// cursor stands on the screen, while cursor may already hold the index wanted afterwards.
void redraw(edit_state *e)
{
    int keep = e->cursor;
    if (e->row > 0)
        printf("\033[%dA", e->row);
    putchar('\r');
    out_str(e->prompt);
    e->row = e->prompt_len / e->width;
    e->col = e->prompt_len % e->width;
    e->cursor = 0;
    draw_tail(e, 0);
    // Clears from the end of the new text to the end of the screen, which removes what a longer
    // earlier line left behind.
    out_str("\033[J");
    move_back_to(e, keep);
}

// Inserts at the cursor and leaves the cursor after the new text. Text that does not fit within
// maxlen is dropped whole, not cut.
void insert_text(edit_state *e, const char *text, int n)
{
    if (e->len + n > e->maxlen)
        return;
    memmove(e->buf + e->cursor + n, e->buf + e->cursor, e->len - e->cursor);
    memcpy(e->buf + e->cursor, text, n);
    e->len += n;
    // Worked out before drawing, because draw_tail moves cursor to the end. Inserting "b" at index
    // 1 of "ac" prints "bc" and then steps back to index 2.
    int target = e->cursor + n;
    draw_tail(e, e->cursor);
    move_back_to(e, target);
}

// Removes n characters at the cursor and redraws what follows.
void delete_at_cursor(edit_state *e, int n)
{
    if (n <= 0 || e->cursor + n > e->len)
        return;
    int at = e->cursor;
    memmove(e->buf + at, e->buf + at + n, e->len - at - n);
    e->len -= n;
    draw_tail(e, at);
    // The line is now n shorter, so its last n characters still show and need blanking. Deleting 2
    // at index 1 of "abcd" prints "d" and two blanks, then returns to index 1.
    for (int i = 0; i < n; i++)
        put_char(e, ' ', 0);
    e->cursor = e->len + n; // the blanks count as written positions
    move_back_to(e, at);
}

// Replaces the whole line, cutting text longer than maxlen, with the cursor at the end. row and
// col are left alone because redraw uses the old row to find the prompt.
void set_line(edit_state *e, const char *text)
{
    int n = (int)strlen(text);
    if (n > e->maxlen)
        n = e->maxlen;
    memcpy(e->buf, text, n);
    e->len = n;
    e->cursor = n;
    redraw(e);
}

// ---- history -------------------------------------------------------------------

void store_shown(edit_state *e)
{
    line_input_t *st = e->st;
    // A reference, so that freeing and replacing act on the array entry itself.
    char *&slot = st->history[st->shown];
    // An empty buffer does not overwrite a slot that has text.
    if (e->len == 0 && slot && *slot)
        return;
    free(slot);
    slot = (char *)xmalloc(e->len + 1);
    memcpy(slot, e->buf, e->len);
    slot[e->len] = '\0';
}

// Steps to an older (-1) or newer (1) slot. The newest position is index count, the line being
// typed, so shown ranges from 0 to count and the bell marks either end.
void history_move(edit_state *e, int step)
{
    line_input_t *st = e->st;
    if (!(st->flags & LI_HISTORY) || (step < 0 ? st->shown <= 0 : st->shown >= st->count)) {
        bell();
        return;
    }
    // Must come before shown changes, as it writes to the slot that shown names.
    store_shown(e);
    st->shown += step;
    set_line(e, st->history[st->shown] ? st->history[st->shown] : "");
}

// Appends a copy of an accepted line. The slot at index count held the line in progress and is
// released first; afterwards it is null again and shown points to it.
void remember_line(line_input_t *st, const char *line, int n)
{
    free(st->history[st->count]);
    st->history[st->count] = nullptr;
    // When full, the oldest line goes: with 15 remembered, 14 pointers move down one place and
    // count drops to 14, so the new copy goes to index 14 and count is 15 again.
    if (st->count == LI_MAX_HISTORY) {
        free(st->history[0]);
        memmove(st->history, st->history + 1, sizeof(char *) * (LI_MAX_HISTORY - 1));
        st->count--;
    }
    char *copy = (char *)xmalloc(n + 1);
    memcpy(copy, line, n);
    copy[n] = '\0';
    st->history[st->count++] = copy;
    st->history[st->count] = nullptr;
    st->shown = st->count;
}

// ---- completion ------------------------------------------------------------------

void free_matches(edit_state *e)
{
    for (int i = 0; i < e->nmatches; i++)
        free(e->matches[i]);
    free(e->matches);
    e->matches = nullptr;
    e->nmatches = 0;
}

// qsort passes pointers to the array elements, which are themselves char pointers, hence the
// double indirection.
int compare_names(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

// Names with such bytes are left out of completion, since printing them raw could move the cursor
// or change the terminal state.
bool has_control_chars(const char *s)
{
    for (; *s; s++)
        if ((unsigned char)*s < 32 || *s == 127)
            return true;
    return false;
}

enum { FIND_COMMAND, FIND_FILE, FIND_DIR };

// Where the command being typed starts in text[0..n), skipping quoted text.
int command_start(const char *text, int n)
{
    int start = 0;
    // Saved starts of the enclosing commands, one for each open bracket or backquote. A
    // backquote's entry is stored as a negative number to tell it from a bracket's.
    int stack[64];
    int depth = 0;
    bool sq = false, dq = false;
    for (int i = 0; i < n; i++) {
        char c = text[i];
        // Tested before the backslash because a backslash has no special meaning inside single
        // quotes.
        if (sq) {
            sq = c != '\'';
            continue;
        }
        if (c == '\\') {
            i++;
            continue;
        }
        if (dq) {
            dq = c != '"';
            continue;
        }
        char prev = i ? text[i - 1] : 0;
        switch (c) {
        case '\'':
            sq = true;
            break;
        case '"':
            dq = true;
            break;
        case ';':
            start = i + 1;
            break;
        case '|':
            // In ">|" the bar belongs to a redirection and does not begin a new command; the same
            // goes for "<&" and ">&" below.
            if (prev == '>')
                break;
            if (i + 1 < n && text[i + 1] == '|')
                i++;
            start = i + 1;
            break;
        case '&':
            if (prev == '<' || prev == '>')
                break;
            if (i + 1 < n && text[i + 1] == '&')
                i++;
            start = i + 1;
            break;
        case '(':
        case '{':
            // Opening a group saves the outer start. In "echo $(ls) f" the parenthesis saves 0 and
            // sets 7; the closing one brings back 0, so "f" counts as an argument of echo.
            if (depth < 64)
                stack[depth++] = start;
            start = i + 1;
            break;
        case ')':
        case '}':
            if (depth)
                start = stack[--depth];
            break;
        case '`':
            // The same character opens and closes, so a negative entry on top means this one
            // closes. A start s is kept as -s - 1, which makes even 0 negative (-1), and the same
            // formula turns it back.
            if (depth && stack[depth - 1] < 0) {
                start = -stack[--depth] - 1;
            } else if (depth < 64) {
                stack[depth++] = -start - 1;
                start = i + 1;
            }
            break;
        default:
            break;
        }
    }
    // Blanks before the command are skipped: for "ls; ca" the start is 3 after the semicolon and 4
    // here.
    while (start < n && (text[start] == ' ' || text[start] == '\t'))
        start++;
    return start;
}

// Start of the word being completed within text[start..n).
int word_start(const char *text, int start, int n)
{
    int w = start;
    bool sq = false, dq = false;
    for (int i = start; i < n; i++) {
        char c = text[i];
        if (sq) {
            sq = c != '\'';
            continue;
        }
        if (c == '\\') {
            i++;
            continue;
        }
        if (dq) {
            dq = c != '"';
            continue;
        }
        if (c == '\'')
            sq = true;
        else if (c == '"')
            dq = true;
        else if (c == ' ' || c == '&' || c == '<' || c == '>' || c == '|')
            w = i + 1;
    }
    return w;
}

// The word without its quoting.
char *unquote(const char *p, int n)
{
    char *s = (char *)xmalloc(n + 1);
    int k = 0;
    for (int i = 0; i < n; i++) {
        char c = p[i];
        if (c == '\'' || c == '"')
            continue;
        if (c == '\\' && i + 1 < n)
            c = p[++i];
        s[k++] = c;
    }
    s[k] = '\0';
    return s;
}

// Takes ownership of m; free_matches releases it later.
void add_match(edit_state *e, char *m)
{
    e->matches = (char **)xrealloc(e->matches, sizeof(char *) * (e->nmatches + 1));
    e->matches[e->nmatches++] = m;
}

// Adds the entries of dir whose names begin with prefix. Each match is shown_dir plus the name, so
// it can replace the typed word directly. An unreadable directory adds nothing.
void collect_in_dir(edit_state *e, const char *dir, const char *shown_dir, const char *prefix, int kind)
{
    DIR *d = opendir(*dir ? dir : ".");
    if (!d)
        return;
    size_t plen = strlen(prefix);
    struct dirent *ent;
    // The limit covers all directories of one search, since nmatches carries over between calls.
    while ((ent = readdir(d)) != nullptr && e->nmatches < 4096) {
        const char *name = ent->d_name;
        if (strncmp(name, prefix, plen) != 0)
            continue;
        // With nothing typed, hidden names and the entries "." and ".." stay out; typing a dot
        // brings them in.
        if (name[0] == '.' && !plen)
            continue;
        if (has_control_chars(name))
            continue;
        char *path = concat_path_file(*dir ? dir : ".", name);
        struct stat sb;
        // stat follows links, so a link to a directory counts as one, and a link that leads
        // nowhere is skipped.
        bool ok = stat(path, &sb) == 0;
        free(path);
        if (!ok)
            continue;
        bool isdir = S_ISDIR(sb.st_mode);
        if (kind == FIND_DIR && !isdir)
            continue;
        char *m = xasprintf("%s%s%s", shown_dir, name, isdir ? "/" : "");
        add_match(e, m);
    }
    closedir(d);
}

void find_matches(edit_state *e, const char *word, int kind)
{
    free_matches(e);
    const char *slash = strrchr(word, '/');
    if (slash) {
        char *dir = xstrdup(word);
        // Cuts after the slash: "src/li" is searched as directory "src/" with prefix "li". A word
        // with a slash is not looked up along the path, even in command position.
        dir[slash - word + 1] = '\0';
        collect_in_dir(e, dir, dir, slash + 1, kind);
        free(dir);
    } else if (kind != FIND_COMMAND) {
        collect_in_dir(e, ".", "", word, kind);
    } else {
        const char *path = (e->st->flags & LI_OWN_PATH) ? e->st->path : getenv("PATH");
        if (!path || !*path || strcmp(path, ":") == 0)
            path = ".";
        const char *p = path;
        while (*p) {
            const char *colon = strchr(p, ':');
            size_t n = colon ? (size_t)(colon - p) : strlen(p);
            if (!n && !colon)
                break;
            // An empty element between colons stands for the current directory.
            char *dir = n ? xasprintf("%.*s", (int)n, p) : xstrdup(".");
            collect_in_dir(e, dir, "", word, kind);
            free(dir);
            if (!colon)
                break;
            p = colon + 1;
            if (!*p)
                break; // an empty last element is dropped
        }
    }
    // The same command name may turn up in several path directories. Sorting puts equal names side
    // by side, so comparing with the last kept one is enough; the spare copies are freed here.
    if (e->nmatches > 1) {
        qsort(e->matches, e->nmatches, sizeof(char *), compare_names);
        int k = 1;
        for (int i = 1; i < e->nmatches; i++) {
            if (strcmp(e->matches[i], e->matches[k - 1]) == 0)
                free(e->matches[i]);
            else
                e->matches[k++] = e->matches[i];
        }
        e->nmatches = k;
    }
}

// The text to insert for a match: specials escaped with a backslash.
char *escape_match(const char *m, size_t n)
{
    static const char specials[] = " `\"#$%^&*()=+{}[]:;'|\\<>";
    // Room for every character to be escaped, the terminator, and one byte more for the blank that
    // complete may append.
    char *s = (char *)xmalloc(n * 2 + 2);
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (strchr(specials, m[i]))
            s[k++] = '\\';
        s[k++] = m[i];
    }
    s[k] = '\0';
    return s;
}

// Replaces the text between wstart and the cursor with n characters. If the new line would be too
// long, nothing changes.
void replace_word(edit_state *e, int wstart, const char *text, int n)
{
    int old = e->cursor - wstart;
    if (e->len - old + n >= LI_MAX_LINE || e->len - old + n > e->maxlen)
        return;
    if (n >= old && memcmp(e->buf + wstart, text, old) == 0) {
        // the usual case: the word only grows
        insert_text(e, text + old, n - old);
        return;
    }
    move_back_to(e, wstart);
    // Rewrite from the word's start: new text, then the rest of the line.
    char *rest = (char *)xmalloc(e->len - (wstart + old) + 1);
    int restlen = e->len - (wstart + old);
    memcpy(rest, e->buf + wstart + old, restlen);
    memcpy(e->buf + wstart, text, n);
    memcpy(e->buf + wstart + n, rest, restlen);
    free(rest);
    int oldlen = e->len;
    e->len = wstart + n + restlen;
    draw_tail(e, wstart);
    // If the line became shorter, blanks cover the characters left over from its old end.
    for (int i = e->len; i < oldlen; i++)
        put_char(e, ' ', 0);
    if (oldlen > e->len)
        e->cursor = oldlen;
    move_back_to(e, wstart + n);
}

void list_matches(edit_state *e)
{
    goto_index(e, e->len);
    putchar('\n');
    int longest = 0;
    for (int i = 0; i < e->nmatches; i++) {
        int l = (int)strlen(e->matches[i]);
        if (l > longest)
            longest = l;
    }
    int colw = longest + 2;
    int cols = e->width / colw;
    if (cols < 1)
        cols = 1;
    // Rounded up, and the list is filled down the columns: 7 matches in 3 columns need 3 rows, and
    // the first row shows matches 0, 3 and 6.
    int rows = (e->nmatches + cols - 1) / cols;
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++) {
            int idx = c * rows + r;
            if (idx >= e->nmatches)
                break;
            int next = (c + 1) * rows + r;
            if (c == cols - 1 || next >= e->nmatches) {
                printf("%s\n", e->matches[idx]);
                break;
            }
            printf("%s%-*s", e->matches[idx], colw - (int)strlen(e->matches[idx]), "");
        }
    }
    e->row = 0;
    e->col = 0;
    int keep = e->cursor;
    out_str(e->prompt);
    e->row = e->prompt_len / e->width;
    e->col = e->prompt_len % e->width;
    e->cursor = 0;
    draw_tail(e, 0);
    out_str("\033[J");
    move_back_to(e, keep);
}

// Completes the word before the cursor. One match is inserted whole; several insert their common
// beginning and ring the bell, and a second Tab in a row lists them from the matches kept since
// the first.
void complete(edit_state *e)
{
    if (!(e->st->flags & LI_TAB_COMPLETION))
        return;
    if (e->last_was_tab && e->nmatches > 1) {
        list_matches(e);
        return;
    }
    int cstart = command_start(e->buf, e->cursor);
    int wstart = word_start(e->buf, cstart, e->cursor);
    const char *cmd = e->buf + cstart;
    int cmdlen = e->cursor - cstart;
    int kind = FIND_COMMAND;
    // After "cd " directories alone are offered. Otherwise a blank or redirection sign after the
    // first word means an argument: "l" looks for commands, "ls fo" for files.
    if (cmdlen >= 3 && strncmp(cmd, "cd ", 3) == 0) {
        kind = FIND_DIR;
    } else {
        int first_end = 0;
        while (first_end < cmdlen && cmd[first_end] != ' ' && cmd[first_end] != '<' && cmd[first_end] != '>')
            first_end++;
        if (first_end < cmdlen)
            kind = FIND_FILE;
    }
    while (wstart < e->cursor && (e->buf[wstart] == '\'' || e->buf[wstart] == '"'))
        wstart++;
    char *word = unquote(e->buf + wstart, e->cursor - wstart);
    find_matches(e, word, kind);
    free(word);
    if (e->nmatches == 0) {
        bell();
        e->last_was_tab = false;
        return;
    }
    if (e->nmatches == 1) {
        const char *m = e->matches[0];
        size_t n = strlen(m);
        char *esc = escape_match(m, n);
        size_t k = strlen(esc);
        // A finished name is followed by a blank, but a directory is not, so that typing can go on
        // inside it. The blank takes the terminator's place, which is why the length is passed
        // along.
        if (n && m[n - 1] != '/')
            esc[k++] = ' ';
        replace_word(e, wstart, esc, (int)k);
        free(esc);
        free_matches(e);
        e->last_was_tab = false;
        return;
    }
    bell();
    size_t common = strlen(e->matches[0]);
    // Shrinks the common length match by match: "lineedit.cpp" and "lineedit.h" share 9
    // characters, "lineedit.".
    for (int i = 1; i < e->nmatches; i++) {
        size_t k = 0;
        while (k < common && e->matches[i][k] == e->matches[0][k])
            k++;
        common = k;
    }
    if (common) {
        char *esc = escape_match(e->matches[0], common);
        replace_word(e, wstart, esc, (int)strlen(esc));
        free(esc);
    }
    e->last_was_tab = true;
}

// ---- the terminal --------------------------------------------------------------

int read_byte(char *c)
{
    fflush(stdout);
    for (;;) {
        ssize_t n = read(0, c, 1);
        if (n == 1)
            return 1;
        if (n < 0 && errno == EINTR)
            return -2; // a signal; the caller looks at the window flag
        return 0;
    }
}

// Reads the next byte, redrawing after a change of the window size.
int next_byte(edit_state *e, char *c)
{
    for (;;) {
        int r = read_byte(c);
        if (r != -2)
            return r;
        if (window_changed) {
            window_changed = 0;
            get_terminal_width_height(0, &e->width, nullptr);
            redraw(e);
        }
    }
}

// Reads byte by byte so that nothing beyond the newline is taken from the descriptor. A last line
// without a newline is still returned; -1 means nothing was read.
int read_plain_line(const char *prompt, char *buf, int size)
{
    fputs(prompt, stdout);
    fflush(stdout);
    int n = 0;
    while (n < size - 1) {
        char c;
        ssize_t r = read(0, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        buf[n++] = c;
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n ? n : -1;
}

// One key (a byte or an escape sequence); returns 1 to go on, or the end result.
enum { GO_ON = 1000 };

// Handles what follows an ESC byte. Escape then Tab completes too; a leading "[" or "O" is
// skipped, since terminals send cursor keys in either form.
int handle_escape(edit_state *e)
{
    char c;
    if (next_byte(e, &c) <= 0)
        return -1;
    if (c == '\t') {
        complete(e);
        return GO_ON;
    }
    if (c == '[' || c == 'O') {
        if (next_byte(e, &c) <= 0)
            return -1;
    }
    e->last_was_tab = false;
    if (c >= '1' && c <= '9') {
        char t;
        if (next_byte(e, &t) <= 0)
            return -1;
        if (t != '~') {
            bell();
            return GO_ON;
        }
        if (c == '1' || c == '7')
            goto_index(e, 0);
        else if (c == '4' || c == '8')
            goto_index(e, e->len);
        else if (c == '3')
            delete_at_cursor(e, 1);
        else
            bell();
        return GO_ON;
    }
    switch (c) {
    case 'A': history_move(e, -1); break;
    case 'B': history_move(e, 1); break;
    case 'C':
        if (e->cursor < e->len)
            goto_index(e, e->cursor + 1);
        break;
    case 'D':
        if (e->cursor > 0)
            goto_index(e, e->cursor - 1);
        break;
    case 'H': goto_index(e, 0); break;
    case 'F': goto_index(e, e->len); break;
    default: bell(); break;
    }
    return GO_ON;
}

int handle_key(edit_state *e, unsigned char c)
{
    if (c != '\t')
        e->last_was_tab = false;
    switch (c) {
    case '\n':
    case '\r':
        goto_index(e, e->len);
        // Column 0 here means put_char has already wrapped to a fresh row, so another newline
        // would leave an empty one.
        if (e->col != 0)
            putchar('\n');
        // Fits even in a full line, because maxlen keeps two bytes back for the newline and the
        // terminator.
        e->buf[e->len++] = '\n';
        e->buf[e->len] = '\0';
        return e->len;
    // Arrives as an ordinary byte because ISIG is switched off while editing.
    case 3: // Ctrl-C
        goto_index(e, e->len);
        putchar('\n');
        e->len = 0;
        e->buf[0] = '\0';
        return 0;
    case 4: // Ctrl-D
        // Means end of input on an empty line alone; otherwise it deletes the character under the
        // cursor, and at the end of the line it does nothing.
        if (e->len == 0) {
            errno = 0;
            return -1;
        }
        delete_at_cursor(e, 1);
        return GO_ON;
    case 8:
    case 127:
        if (e->cursor > 0) {
            move_back_to(e, e->cursor - 1);
            delete_at_cursor(e, 1);
        }
        return GO_ON;
    case 23: { // Ctrl-W
        int i = e->cursor;
        // Trailing blanks go together with the word before them: "ls foo  " becomes "ls ".
        while (i > 0 && e->buf[i - 1] == ' ')
            i--;
        while (i > 0 && e->buf[i - 1] != ' ')
            i--;
        int n = e->cursor - i;
        if (n) {
            move_back_to(e, i);
            delete_at_cursor(e, n);
        }
        return GO_ON;
    }
    case 16:
        history_move(e, -1);
        return GO_ON;
    case 14:
        history_move(e, 1);
        return GO_ON;
    case '\t':
        complete(e);
        return GO_ON;
    case ESC:
        return handle_escape(e);
    default:
        // Bytes from 128 up are accepted as text except 155; control bytes without a case above
        // are ignored silently.
        if ((c >= 32 && c <= 126) || (c >= 128 && c != 155)) {
            char ch = (char)c;
            insert_text(e, &ch, 1);
        }
        return GO_ON;
    }
}

} // namespace

// Zeroed memory gives an empty history with null slots, which free accepts, so the slots need no
// further setup.
line_input_t *new_line_input_t(int flags)
{
    line_input_t *s = (line_input_t *)xzalloc(sizeof(line_input_t));
    s->flags = flags;
    return s;
}

int read_line_input(const char *prompt, char *buf, int size, line_input_t *state)
{
    struct termios saved;
    // tcgetattr fails when descriptor 0 is not a terminal, and without echo the line should not be
    // shown, so both cases skip editing.
    if (tcgetattr(0, &saved) < 0 || !(saved.c_lflag & ECHO))
        return read_plain_line(prompt, buf, size);
    struct termios raw = saved;
    raw.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VINTR] = _POSIX_VDISABLE;
    tcsetattr(0, TCSANOW, &raw);

    struct sigaction sa, old_winch;
    // Zero flags leave out SA_RESTART, so a size change interrupts the blocked read and next_byte
    // gets to redraw.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_winch;
    sigaction(SIGWINCH, &sa, &old_winch);
    window_changed = 0;

    edit_state e;
    memset(&e, 0, sizeof e);
    e.st = state;
    e.prompt = prompt;
    e.prompt_len = (int)strlen(prompt);
    e.buf = buf;
    e.maxlen = (size < LI_MAX_LINE ? size : LI_MAX_LINE) - 2;
    if (e.maxlen < 0)
        e.maxlen = 0;
    e.width = 80;
    get_terminal_width_height(0, &e.width, nullptr);
    state->shown = state->count;
    out_str(prompt);
    e.row = e.prompt_len / e.width;
    e.col = e.prompt_len % e.width;

    int result;
    for (;;) {
        char c;
        int r = next_byte(&e, &c);
        if (r <= 0) {
            result = -1;
            break;
        }
        result = handle_key(&e, (unsigned char)c);
        if (result != GO_ON)
            break;
    }
    // Ctrl-C gives 0 and adds nothing to the history. A line cut off by the end of input is still
    // remembered, although the caller gets an empty buffer.
    if (result > 0 || result < 0) {
        if (state->flags & LI_HISTORY) {
            // The stored line goes without its newline, which result counts.
            int n = result > 0 ? result - 1 : e.len;
            if (n > 0)
                remember_line(state, buf, n);
            else {
                // Nothing was entered, so text that history moves saved in the editing slot is
                // dropped too.
                free(state->history[state->count]);
                state->history[state->count] = nullptr;
                state->shown = state->count;
            }
        }
    }
    if (result < 0)
        buf[0] = '\0';
    free_matches(&e);
    tcsetattr(0, TCSANOW, &saved);
    sigaction(SIGWINCH, &old_winch, nullptr);
    fflush(stdout);
    return result;
}
