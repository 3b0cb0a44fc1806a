// Small text utilities.
#include "fileprocs.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

// The longest result, "-2147483648", takes 11 characters and a terminator. Each call overwrites
// the previous result.
char *itoa(int n)
{
    static char buf[12];
    snprintf(buf, sizeof(buf), "%d", n);
    return buf;
}

// Copies at most size - 1 bytes and always terminates, except for size 0, where dst is untouched.
// With size 3, "root" becomes "ro".
char *safe_strncpy(char *dst, const char *src, size_t size)
{
    if (!size)
        return dst;
    size_t len = strnlen(src, size - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

char *skip_whitespace(const char *text)
{
    while (isspace((unsigned char)*text))
        text++;
    return (char *)text;
}

char *skip_non_whitespace(const char *text)
{
    while (*text && !isspace((unsigned char)*text))
        text++;
    return (char *)text;
}

char *str_tolower(char *text)
{
    for (char *p = text; *p; p++)
        *p = tolower((unsigned char)*p);
    return text;
}
