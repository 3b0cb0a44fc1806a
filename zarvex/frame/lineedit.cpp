// Line input editing (see lineedit.h).
#include "lineedit.h"
#include "libzv.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

line_input_t *new_line_input_t(int flags)
{
    line_input_t *s = (line_input_t *)xzalloc(sizeof(line_input_t));
    s->flags = flags;
    return s;
}

// Without a terminal: the prompt, then one line as the C library reads it.
static int read_plain_line(const char *prompt, char *buf, int size)
{
    fputs(prompt, stdout);
    fflush(stdout);
    int n = 0;
    while (n < size - 1) {
        char c;
        ssize_t r = read(0, &c, 1);
        if (r < 0 && errno == EINTR)
            return n ? n : -1;
        if (r <= 0)
            break;
        buf[n++] = c;
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n ? n : -1;
}

int read_line_input(const char *prompt, char *buf, int size, line_input_t *state)
{
    (void)state;
    return read_plain_line(prompt, buf, size);
}
