// Small questions about files: type and mode text, directories, files already
// met, device numbers, opening devices, simplified paths, the user's yes or no.
#include "fileprocs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const char *zv_mode_string(mode_t mode)
{
    static char buf[11];
    static const char type_letters[] = "?pc?d?b?-?l?s???";
    static const char rwx[] = "rwx";
    // The type sits in the top four bits: S_IFDIR is 0040000, and shifted by 12 it is 4, which
    // picks 'd'.
    buf[0] = type_letters[(mode >> 12) & 0xf];
    for (int i = 0; i < 9; i++)
        buf[1 + i] = (mode & (0400 >> i)) ? rwx[i % 3] : '-';
    static const mode_t special[3] = {S_ISUID, S_ISGID, S_ISVTX};
    static const char special_letter[3] = {'s', 's', 't'};
    for (int t = 0; t < 3; t++) {
        if (mode & special[t]) {
            // Places 3, 6 and 9 hold the execute letters of owner, group and others. A capital (32
            // below in ASCII) says the bit is set without execute, so 04644 reads "rwSr--r--".
            char *place = &buf[3 + 3 * t];
            *place = (*place == 'x') ? special_letter[t] : special_letter[t] - 32;
        }
    }
    buf[10] = '\0';
    return buf;
}

int zv_ask_confirmation()
{
    int c, answer = 0;
    bool first = true;
    while ((c = getchar()) != EOF && c != '\n') {
        // Once the answer is decided the loop still reads on to the newline, so the next reader
        // starts on a fresh line.
        if (first && c != ' ' && c != '\t') {
            answer = (c == 'y' || c == 'Y');
            first = false;
        }
    }
    return answer;
}

bool is_directory(const char *path, bool follow_links, struct stat *st)
{
    struct stat local;
    if (!st)
        st = &local;
    int r = follow_links ? stat(path, st) : lstat(path, st);
    return r == 0 && S_ISDIR(st->st_mode);
}

namespace {

enum { INO_DEV_BUCKETS = 311 };

struct ino_dev_entry {
    ino_dev_entry *next;
    ino_t ino;
    dev_t dev;
    char name[1];
};

ino_dev_entry **ino_dev_table;

} // namespace

char *is_in_ino_dev_hashtable(const struct stat *st)
{
    if (!ino_dev_table)
        return nullptr;
    for (ino_dev_entry *e = ino_dev_table[st->st_ino % INO_DEV_BUCKETS]; e; e = e->next) {
        if (e->ino == st->st_ino && e->dev == st->st_dev)
            return e->name;
    }
    return nullptr;
}

void add_to_ino_dev_hashtable(const struct stat *st, const char *name)
{
    if (!name)
        name = "";
    size_t len = strlen(name);
    // sizeof already counts one byte of name, which leaves room for the null after len characters.
    ino_dev_entry *e = (ino_dev_entry *)xmalloc(sizeof(*e) + len);
    e->ino = st->st_ino;
    e->dev = st->st_dev;
    memcpy(e->name, name, len + 1);
    if (!ino_dev_table)
        ino_dev_table = (ino_dev_entry **)xzalloc(INO_DEV_BUCKETS * sizeof(*ino_dev_table));
    ino_dev_entry **bucket = &ino_dev_table[st->st_ino % INO_DEV_BUCKETS];
    // New entries go to the front, so the latest name wins when a file is added twice.
    e->next = *bucket;
    *bucket = e;
}

uint64_t zv_makedev(unsigned major, unsigned minor)
{
    // The low 8 bits of minor and low 12 of major fill bits 0 to 19; the rest of minor starts at
    // bit 20, the rest of major at bit 44. Device 7:200 becomes 0x7c8.
    return (uint64_t)(minor & 0xff) | ((uint64_t)(major & 0xfff) << 8) | ((uint64_t)(minor & ~0xffu) << 12) |
           ((uint64_t)(major & ~0xfffu) << 32);
}

int device_open(const char *device, int mode)
{
    int fd = -1;
    for (int attempt = 0; attempt < 5 && fd < 0; attempt++)
        fd = open(device, mode | O_NONBLOCK, 0600);
    // O_NONBLOCK was added only to keep open from waiting, so it is taken off again unless the
    // caller asked for it.
    if (fd >= 0 && !(mode & O_NONBLOCK))
        fcntl(fd, F_SETFL, mode);
    return fd;
}

char *zv_simplify_path(const char *path)
{
    char *full;
    if (path[0] == '/') {
        full = xstrdup(path);
    } else {
        char *cwd = xrealloc_getcwd_or_warn(nullptr);
        // The caller must expect null here, and otherwise frees the result.
        if (!cwd)
            return nullptr;
        full = concat_path_file(cwd, path);
        free(cwd);
    }
    // Rewritten in place: the result is never longer than the input.
    char *out = full;
    const char *in = full;
    while (*in) {
        while (*in == '/')
            in++;
        const char *end = strchrnul(in, '/');
        size_t len = end - in;
        if (len == 0 || (len == 1 && in[0] == '.')) {
            // nothing to add
        } else if (len == 2 && in[0] == '.' && in[1] == '.') {
            // Drops the last part together with its slash: "/a/b" becomes "/a". At the root there
            // is nothing to drop, so ".." has no effect.
            while (out > full && *--out != '/')
                ;
        } else {
            *out++ = '/';
            // Source and target lie in the same buffer and may overlap, which memcpy does not
            // allow.
            memmove(out, in, len);
            out += len;
        }
        in = end;
    }
    // Every part was dropped or there was none, so the root slash is put back.
    if (out == full)
        *out++ = '/';
    *out = '\0';
    return full;
}
