// Joining and splitting path names, and the CRC-32 tables.
#include "libzv.h"

#include <stdlib.h>
#include <string.h>

// An empty text is turned away first, since its last character would lie before the start. The
// result points into text itself.
char *last_char_is(const char *text, int c)
{
    if (!text || !*text)
        return nullptr;
    const char *last = text + strlen(text) - 1;
    return *last == c ? (char *)last : nullptr;
}

// Puts one slash at the joint and returns a new string that the caller frees: "a/" and "//b" give
// "a/b". An empty or null path counts as having no slash, so "x" becomes "/x".
char *concat_path_file(const char *path, const char *name)
{
    if (!path)
        path = "";
    const char *slash = last_char_is(path, '/') ? "" : "/";
    while (*name == '/')
        name++;
    return xasprintf("%s%s%s", path, slash, name);
}

char *concat_subpath_file(const char *path, const char *name)
{
    if (name && name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))
        return nullptr;
    return concat_path_file(path, name);
}

const char *zv_basename(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

char *zv_get_last_path_component_nostrip(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash || (slash == path && !slash[1]))
        return (char *)path;
    return (char *)slash + 1;
}

// Cuts trailing slashes in place but keeps the first character: "a/b//" yields "b", "///" yields
// "/".
char *zv_get_last_path_component_strip(char *path)
{
    char *end = path + strlen(path) - 1;
    while (end > path && *end == '/')
        *end-- = '\0';
    return zv_get_last_path_component_nostrip(path);
}

// Fills the caller's table, or allocates one the caller must free. MSB-first entry 1 starts as 1
// << 24, reaches the top bit after seven shifts, and the eighth leaves 0x04C11DB7.
uint32_t *crc32_filltable(uint32_t *table, int big_endian)
{
    if (!table)
        table = (uint32_t *)xmalloc(256 * sizeof(uint32_t));
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = big_endian ? (i << 24) : i;
        for (int bit = 0; bit < 8; bit++) {
            if (big_endian)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
            else
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
        }
        table[i] = c;
    }
    return table;
}
