// RETR, STOR, APPE and their multi-file forms MGET and MPUT.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "velmar.h"

void command_retr(char *arg)
{
    command_retr_path(arg);
}

void command_stor(char *arg)
{
    do_stor(arg, O_TRUNC);
}

void command_appe(char *arg)
{
    do_stor(arg, O_APPEND);
}

// Names separated by blanks, each transferred on its own; a name longer than
// 253 characters (254 for the last) ends the command, and so does a byte with
// the high bit set.
static void for_each_name(char *arg, void (*transfer)(char *))
{
    const char *p = arg;
    for (;;) {
        while (*p == ' ')
            p++;
        if (!*p)
            return;
        size_t n = 0;
        while (p[n] && p[n] != ' ') {
            if ((unsigned char)p[n] >= 0x80)
                return;
            n++;
        }
        const char *next = p + n;
        while (*next == ' ')
            next++;
        if (n > (*next ? 253u : 254u)) {
            velmar_log("Error: Filename in '%s' too long.\n", arg);
            return;
        }
        char name[256];
        memcpy(name, p, n);
        name[n] = 0;
        p += n;
        transfer(name);
    }
}

void command_mget(char *arg)
{
    for_each_name(arg, command_retr);
}

void command_mput(char *arg)
{
    for_each_name(arg, command_stor);
}
