/*
 * Turns the text after a backslash into one character and moves the caller's cursor past what it
 * used. Hex is tried first, then octal, then the single letters. When none fits, the result is a
 * backslash and the cursor stays where it was.
 */
#include "libzv.h"

#include <string.h>

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

char zv_process_escape_sequence(const char **cursor)
{
    static const char letters[] = "abfnrtv\\";
    static const char values[] = "\a\b\f\n\r\t\v\\";
    const char *p = *cursor;

    if (*p == 'x') {
        int value = 0, digits = 0;
        // At most two digits are taken: "x41g" gives 4 * 16 + 1 = 65 and leaves the cursor on "g".
        for (; digits < 2 && hex_value(p[1 + digits]) >= 0; digits++)
            value = value * 16 + hex_value(p[1 + digits]);
        if (digits) {
            *cursor = p + 1 + digits;
            return (char)value;
        }
        return '\\';
    }
    if (*p >= '0' && *p <= '7') {
        int value = 0, digits = 0;
        // A third digit is taken only while the value stays below 256.
        while (digits < 3 && p[digits] >= '0' && p[digits] <= '7' && value * 8 + (p[digits] - '0') < 256)
            value = value * 8 + (p[digits++] - '0');
        *cursor = p + digits;
        return (char)value;
    }
    // strchr also matches the terminating null, so the end of the text is ruled out first.
    const char *hit = *p ? strchr(letters, *p) : nullptr;
    if (hit) {
        *cursor = p + 1;
        return values[hit - letters];
    }
    return '\\';
}
