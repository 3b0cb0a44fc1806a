// Number converters for option values (the x-forms die on bad input, the
// zv_strto forms report through errno so callers can parse "12:34") and the
// keyword lookup applets use for their command words.
#include "libzv.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

unsigned long xatoul_range(const char *text, unsigned long min, unsigned long max)
{
    // strtoull rather than strtoul, so the same text gives the same answer
    // on a 32-bit board and a 64-bit host.
    if (text[0] == '-' || text[0] == '+' || isspace((unsigned char)text[0]))
        zv_error_msg_and_die("invalid number '%s'", text);
    int saved_errno = errno;
    errno = 0;
    char *end;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno || end == text || *end)
        zv_error_msg_and_die("invalid number '%s'", text);
    errno = saved_errno;
    if (value < min || value > max)
        zv_error_msg_and_die("number %s is not in %llu..%llu range", text,
                             (unsigned long long)min, (unsigned long long)max);
    return (unsigned long)value;
}

unsigned long xatoul(const char *text)
{
    return xatoul_range(text, 0, 4294967295UL);
}

uint16_t xatou16(const char *text)
{
    return (uint16_t)xatoul_range(text, 0, 65535);
}

unsigned xatoi_u(const char *text)
{
    return (unsigned)xatoul_range(text, 0, INT_MAX);
}

// Where the C library stopped decides: the end of the text is success; a
// letter or digit there (or an overflow) is a range error; any other
// character is a separator the caller may want ("12:34"), reported as EINVAL
// with the value kept. Nothing converted at all ("-" alone) is a range error
// too.
static bool conversion_failed(const char *text, const char *stop)
{
    if (stop == text) {
        errno = ERANGE;
        return true;
    }
    if (*stop == '\0')
        return false;
    if (isalnum((unsigned char)*stop) || errno) {
        errno = ERANGE;
        return true;
    }
    errno = EINVAL;
    return false;
}

unsigned long zv_strtoul(const char *text, char **end, int base)
{
    char *stop = const_cast<char *>(text);
    if (end)
        *end = stop;
    if (!isalnum((unsigned char)text[0])) {
        errno = ERANGE;
        return ULONG_MAX;
    }
    errno = 0;
    unsigned long value = strtoul(text, &stop, base);
    if (end)
        *end = stop;
    return conversion_failed(text, stop) ? ULONG_MAX : value;
}

// Failures return all bits set, as zv_strtoul does.
long zv_strtol(const char *text, char **end, int base)
{
    char *stop = const_cast<char *>(text);
    if (end)
        *end = stop;
    if (!isalnum((unsigned char)text[0]) && text[0] != '-') {
        errno = ERANGE;
        return -1;
    }
    errno = 0;
    long value = strtol(text, &stop, base);
    if (end)
        *end = stop;
    return conversion_failed(text, stop) ? -1 : value;
}

int index_in_strings(const char *strings, const char *key)
{
    for (int index = 0; *strings; index++) {
        if (strcmp(strings, key) == 0)
            return index;
        strings += strlen(strings) + 1;
    }
    return -1;
}
