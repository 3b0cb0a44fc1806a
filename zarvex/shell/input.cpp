// Where the shell's commands come from: a stack of sources (standard input,
// script files, strings for -c, eval, traps and back-quotes) with pushed
// alias texts on top of each.
#include "shell.h"
#include "lineedit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct alias {
    alias *next;
    char *name;
    char *value;
    int flags;
};
enum { ALIAS_IN_USE = 1, ALIAS_DEAD = 2 };
void release_alias(alias *ap);
void defer_alias_release(alias *ap);
extern bool check_next_word_alias;

namespace {

enum { INPUT_BUFSIZE = 4096 };

struct pushed_text {
    pushed_text *prev;
    const char *next, *end; // where the source was
    alias *ap;
    bool ends_in_blank;
};

struct input_source {
    input_source *prev;
    int fd;            // -1 for a string
    char *buf;         // read buffer of a file source
    const char *next;  // next character
    const char *end;   // end of what is available
    int lineno;
    bool at_eof;
    bool byte_at_a_time; // a pipe on fd 0 that the commands may read too
    pushed_text *pushed;
    char *owned_text;  // copy of a pushed string
};

input_source *current;
int last_char;
bool reread_last;

input_source *new_source()
{
    input_source *s = (input_source *)sh_malloc(sizeof(input_source));
    memset(s, 0, sizeof *s);
    s->fd = -1;
    s->lineno = 1;
    s->prev = current;
    current = s;
    reread_last = false;
    return s;
}

// With the verbose option, input lines are copied to standard error as they are read.
byte_buffer verbose_line;

void echo_if_verbose(int c)
{
    bb_put(&verbose_line, (char)c);
    if (c == '\n') {
        full_write(2, verbose_line.data, verbose_line.len);
        verbose_line.len = 0;
    }
}

void flush_verbose()
{
    if (verbose_line.len)
        full_write(2, verbose_line.data, verbose_line.len);
    verbose_line.len = 0;
}

// Reads more input into a file source; returns false at the end.
bool refill(input_source *s)
{
    if (s->fd < 0 || s->at_eof)
        return false;
    if (!s->buf)
        s->buf = (char *)sh_malloc(INPUT_BUFSIZE);
    for (;;) {
        ssize_t n;
        if (s->fd == 0 && input_from_stdin_interactive && s->prev == nullptr && line_state) {
            flush_stdout();
            line_input_set_path(line_state, path_value);
            n = read_line_input(current_prompt ? current_prompt : "", s->buf, INPUT_BUFSIZE, line_state);
            if (n == 0) {
                if (!trap_text[SIGINT])
                    continue;
                s->buf[0] = '\n';
                n = 1;
                raise(SIGINT);
            }
            // End of input at a terminal (Ctrl-D) holds for this read only.
            if (n < 0)
                return false;
        } else {
            n = read(s->fd, s->buf, s->byte_at_a_time ? 1 : INPUT_BUFSIZE - 1);
            if (n < 0 && errno == EINTR) {
                check_interrupt();
                continue;
            }
            if (n < 0 && errno == EAGAIN && s->fd == 0) {
                int fl = fcntl(0, F_GETFL);
                if (fl >= 0 && fcntl(0, F_SETFL, fl & ~O_NONBLOCK) == 0) {
                    out_str(2, "sh: turning off NDELAY mode\n");
                    continue;
                }
            }
        }
        if (n <= 0) {
            s->at_eof = true;
            return false;
        }
        // NUL bytes are dropped.
        char *w = s->buf;
        for (char *r = s->buf; r < s->buf + n; r++)
            if (*r)
                *w++ = *r;
        s->next = s->buf;
        s->end = w;
        if (w != s->buf)
            return true;
    }
}

} // namespace

bool input_from_stdin_interactive;

int input_lineno()
{
    return current ? current->lineno : 0;
}

bool input_is_file()
{
    return current && current->fd > 0 && current->prev != nullptr;
}

void push_input_file(int fd)
{
    input_source *s = new_source();
    s->fd = fd;
    if (fd == 0 && !input_from_stdin_interactive && lseek(0, 0, SEEK_CUR) < 0)
        s->byte_at_a_time = true;
}

int push_input_path(const char *path, bool must_exist)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (must_exist)
            sh_error("can't open %s", path);
        return -1;
    }
    if (fd < 10) {
        int hi = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        close(fd);
        if (hi < 0)
            sh_error("out of file descriptors");
        fd = hi;
    }
    push_input_file(fd);
    return fd;
}

void push_input_string(const char *text)
{
    int line = current ? current->lineno : 1;
    input_source *s = new_source();
    s->owned_text = sh_xstrdup(text);
    s->next = s->owned_text;
    s->end = s->owned_text + strlen(text);
    s->lineno = line;
}

void pop_input()
{
    input_source *s = current;
    if (!s)
        return;
    int_off();
    while (s->pushed) {
        pushed_text *p = s->pushed;
        s->pushed = p->prev;
        if (p->ap)
            release_alias(p->ap);
        free(p);
    }
    if (s->fd > 0)
        close(s->fd);
    free(s->buf);
    free(s->owned_text);
    current = s->prev;
    free(s);
    reread_last = false;
    int_on();
}

void pop_all_input()
{
    while (current && current->prev)
        pop_input();
    if (current) {
        while (current->pushed) {
            pushed_text *p = current->pushed;
            current->pushed = p->prev;
            current->next = p->next;
            current->end = p->end;
            if (p->ap)
                release_alias(p->ap);
            free(p);
        }
        // An interactive shell drops the rest of a line that failed.
        if (input_from_stdin_interactive)
            current->next = current->end;
    }
    reread_last = false;
}

void push_alias_text(const char *text, alias *ap)
{
    input_source *s = current;
    // A character read past the alias name and given back is read again
    // after the alias text.
    if (reread_last && last_char >= 0) {
        s->next--;
        reread_last = false;
    }
    pushed_text *p = (pushed_text *)sh_malloc(sizeof(pushed_text));
    p->prev = s->pushed;
    p->next = s->next;
    p->end = s->end;
    p->ap = ap;
    size_t len = strlen(text);
    p->ends_in_blank = len && (text[len - 1] == ' ' || text[len - 1] == '\t');
    if (ap)
        ap->flags |= ALIAS_IN_USE;
    s->pushed = p;
    s->next = text;
    s->end = text + len;
    reread_last = false;
}

int input_getc()
{
    if (reread_last) {
        reread_last = false;
        if (last_char == '\n')
            current->lineno++;
        return last_char;
    }
    input_source *s = current;
    for (;;) {
        if (s->next < s->end) {
            int c = (unsigned char)*s->next++;
            if (!s->pushed && s->fd >= 0 && optset(OPT_VERBOSE))
                echo_if_verbose(c);
            if (c == '\n')
                s->lineno++;
            if (c == 0 && s->fd < 0)
                continue;
            return last_char = c;
        }
        if (s->pushed) {
            pushed_text *p = s->pushed;
            s->pushed = p->prev;
            s->next = p->next;
            s->end = p->end;
            if (p->ends_in_blank)
                check_next_word_alias = true;
            // The alias stays in use until the lexer has looked at the word
            // its text ended with (so that `alias a=a` cannot loop).
            if (p->ap)
                defer_alias_release(p->ap);
            free(p);
            return last_char = PEOA;
        }
        if (!refill(s)) {
            flush_verbose();
            return last_char = PEOF;
        }
    }
}

void input_ungetc()
{
    reread_last = true;
    if (last_char == '\n' && current)
        current->lineno--;
}

// Before a command runs, give back what was read past it so that commands
// reading standard input see it.
void input_discard_readahead()
{
    input_source *s = current;
    if (!s || s->fd != 0 || s->prev || input_from_stdin_interactive || s->pushed || reread_last)
        return;
    off_t left = s->end - s->next;
    if (left > 0 && lseek(0, -left, SEEK_CUR) >= 0)
        s->next = s->end;
}

// A string source with nothing left: its last command may replace the shell.
bool input_string_at_end()
{
    input_source *s = current;
    if (!s || s->fd >= 0 || s->pushed || reread_last)
        return false;
    for (const char *p = s->next; p < s->end; p++)
        if (*p != '\n' && *p != ' ' && *p != '\t')
            return false;
    return true;
}
