// File-mode texts of chmod and mkdir: an octal number, or comma-separated
// clauses of who letters and +-= actions.
#include "libzv.h"

#include <string.h>

namespace {

const char who_letters[] = "augo";
const mode_t who_bits[] = {07777, 04700, 02070, 00007};

const char perm_letters[] = "rwxXst";
const mode_t perm_bits[] = {0444, 0222, 0111, 0111, 06000, 01000};

int position_in(const char *letters, char c)
{
    const char *p = c ? strchr(letters, c) : nullptr;
    return p ? (int)(p - letters) : -1;
}

bool parse_octal_mode(const char *text, mode_t *mode)
{
    mode_t value = 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '7')
            return false;
        value = value * 8 + (mode_t)(*text - '0');
        if (value > 07777)
            return false;
    }
    *mode = value;
    return true;
}

mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// "u", "g" or "o" after an operator: that class's read, write and execute
// bits, each spread over all three classes.
mode_t copied_class_bits(mode_t mode, mode_t class_bits)
{
    mode_t bits = mode & class_bits & 0777;
    mode_t result = 0;
    if (bits & 0444)
        result |= 0444;
    if (bits & 0222)
        result |= 0222;
    if (bits & 0111)
        result |= 0111;
    return result;
}

}  // namespace

int zv_parse_mode(const char *text, mode_t *mode)
{
    if (*text >= '0' && *text <= '7')
        return parse_octal_mode(text, mode);

    mode_t new_mode = *mode;
    const char *s = text;
    for (;;) {
        mode_t who = 0;
        int i;
        while ((i = position_in(who_letters, *s)) >= 0) {
            who |= who_bits[i];
            s++;
        }
        // A clause needs at least one action; this also rejects a lone who
        // letter, an empty text and a trailing comma.
        if (!*s || !strchr("+-=", *s))
            return 0;
        do {
            char op = *s++;
            mode_t bits = 0;
            if (*s == 'u' || *s == 'g' || *s == 'o') {
                bits = copied_class_bits(new_mode, who_bits[position_in(who_letters, *s)]);
                s++;
            } else {
                while ((i = position_in(perm_letters, *s)) >= 0) {
                    if (*s != 'X' || S_ISDIR(new_mode) || (new_mode & 0111))
                        bits |= perm_bits[i];
                    s++;
                }
            }
            if (op == '=')
                new_mode &= ~(who ? who : (mode_t)07777);
            bits &= who ? who : ~current_umask();
            if (op == '-')
                new_mode &= ~bits;
            else
                new_mode |= bits;
        } while (*s && strchr("+-=", *s));
        if (!*s)
            break;
        if (*s != ',')
            return 0;
        s++;
    }
    *mode = new_mode;
    return 1;
}
