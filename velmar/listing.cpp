// LIST and NLST: expanding the pattern, leaving out hidden and unreadable
// names, and the long listing line.
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "velmar.h"

// Answers LIST and NLST over the data connection. send_listing splits the options from the path,
// opens the connection and hands a pattern to dirlist, which expands it and passes the names that
// remain to dirlist_entry. The text gathers in a velmar_out, which is sent when the next line does
// not fit and once more at the end; a failed send is remembered there and decides between the 226
// and the 426 reply. The hidden groups must be loaded before the first listing, while the id
// caches are emptied for each one.
static gid_t *hidden_groups;
static int nhidden;

void hidegroups_init(void)
{
    char *list = strdup(config_getoption("HIDE_GROUP"));
    if (!list)
        return;
    char *save = nullptr;
    for (char *item = strtok_r(list, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        if (strcmp(item, "0") == 0)
            continue;
        long id = strtol(item, nullptr, 10);
        // strtol gives 0 for a name, so 0 sends the item to the group lookup; the number 0 itself
        // was passed over above.
        if (id == 0) {
            struct group *gr = getgrnam(item);
            if (!gr)
                continue;
            id = (long)gr->gr_gid;
        }
        gid_t *grown = (gid_t *)realloc(hidden_groups, sizeof(gid_t) * (nhidden + 1));
        if (!grown)
            break;
        hidden_groups = grown;
        hidden_groups[nhidden++] = (gid_t)id;
    }
    free(list);
}

int velmar_group_hidden(gid_t gid)
{
    for (int i = 0; i < nhidden; i++)
        if (hidden_groups[i] == gid)
            return 1;
    return 0;
}

void velmar_out_flush(velmar_out *out)
{
    // After a failure the text is dropped and len is still reset, so a listing can run to its end
    // without a special case at each line.
    if (!out->failed && out->len > 0 && velmar_send_all(out->fd, out->buf, out->len) < 0)
        out->failed = 1;
    out->len = 0;
}

void velmar_out_printf(velmar_out *out, const char *format, ...)
{
    char line[2048];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the full length even when it cut the line; at most 2047 bytes are in line,
    // and out->buf must hold that many.
    size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    if (out->len + len > sizeof out->buf)
        velmar_out_flush(out);
    memcpy(out->buf + out->len, line, len);
    out->len += len;
}

void velmar_mode_text(mode_t mode, char text[11])
{
    if (S_ISLNK(mode)) {
        memcpy(text, "lrwxrwxrwx", 11);
        return;
    }
    static const char rwx[] = "rwxrwxrwx";
    text[0] = S_ISDIR(mode) ? 'd' : '-';
    // Shifting 0400 right walks from owner read to others execute: 0754 becomes rwxr-xr--.
    for (int i = 0; i < 9; i++)
        text[i + 1] = (mode & (0400 >> i)) ? rwx[i] : '-';
    text[10] = 0;
}

int velmar_format_date(time_t mtime, time_t now, char *buf, size_t size)
{
    struct tm m, n;
    gmtime_r(&mtime, &m);
    gmtime_r(&now, &n);
    if (m.tm_year == n.tm_year) {
        char c[32];
        if (!ctime_r(&mtime, c))
            return -1;
        snprintf(buf, size, "%.12s", c + 4);
        return 0;
    }
    return strftime(buf, size, "%b %d  %Y", &m) ? 0 : -1;
}

// Ids to names within one listing: the files are read once per id, and the
// first matching line still decides.
struct id_cache {
    int ids[16];
    char names[16][32];
    int n;
};
static id_cache owner_cache, group_cache;

void velmar_id_cache_reset(void)
{
    owner_cache.n = group_cache.n = 0;
}

static const char *cached_name(id_cache *cache, int id, FILE *file)
{
    for (int i = 0; i < cache->n; i++)
        if (cache->ids[i] == id)
            return cache->names[i];
    // Once all 16 slots are taken the low four bits of the id choose which to overwrite, so id 35
    // goes to slot 3. A name returned earlier holds only until its slot is reused.
    int slot = cache->n < 16 ? cache->n++ : (id & 15);
    cache->ids[slot] = id;
    mygetpwuid(id, file, cache->names[slot], sizeof cache->names[slot]);
    cache->names[slot][8] = 0;
    return cache->names[slot];
}

void velmar_stat(const char *path, velmar_out *out)
{
    struct stat st;
    if (lstat(path, &st) < 0) {
        velmar_out_printf(out, "213-Error: %s.\n", strerror(errno));
        return;
    }
    char mode[11];
    velmar_mode_text(st.st_mode, mode);
    char link[264] = "";
    if (S_ISLNK(st.st_mode)) {
        char target[258];
        // readlink adds no zero, so one byte of target is kept for it. The longest text, 4 + 257 +
        // 1 = 262 bytes, fits link.
        ssize_t n = readlink(path, target, 257);
        if (n >= 0) {
            target[n] = 0;
            snprintf(link, sizeof link, " -> %s", target);
        }
    }
    char date[64] = "";
    velmar_format_date(st.st_mtime, time(nullptr), date, sizeof date);
    velmar_out_printf(out, "%s %3i %-8s %-8s %llu %s %s%s\r\n", mode, (int)st.st_nlink,
                      cached_name(&owner_cache, (int)st.st_uid, passwdfile),
                      cached_name(&group_cache, (int)st.st_gid, groupfile),
                      (unsigned long long)st.st_size, date, path, link);
}

static void dirlist_entry(const char *name, velmar_out *out, int long_format)
{
    struct stat st;
    // stat follows links, so the group of the target decides; a name it fails on is still listed.
    if (nhidden > 0 && stat(name, &st) == 0 && velmar_group_hidden(st.st_gid))
        return;
    if (long_format) {
        velmar_stat(name, out);
        return;
    }
    const char *base = strrchr(name, '/');
    velmar_out_printf(out, "%s\r\n", base ? base + 1 : name);
}

static void expand(const char *pattern, glob_t *g, int *have)
{
    // GLOB_APPEND needs a g filled by an earlier success, so the first pattern goes without it. No
    // match leaves *have alone.
    int r = glob(pattern, *have ? GLOB_APPEND : 0, nullptr, g);
    if (r == 0)
        *have = 1;
}

void dirlist(const char *pattern, velmar_out *out, int long_format, int show_hidden)
{
    if (strstr(pattern, "/.") && strchr(pattern, '*'))
        return;
    velmar_id_cache_reset();
    glob_t g = {};
    int have = 0;
    char saved[PATH_MAX];
    int moved = 0;
    struct stat st;
    // A directory is listed from inside, so the names come out without its path; the old directory
    // is noted first so that the process can return.
    if (stat(pattern, &st) == 0 && S_ISDIR(st.st_mode) && getcwd(saved, sizeof saved) &&
        chdir(pattern) == 0) {
        moved = 1;
        expand("*", &g, &have);
        if (show_hidden)
            expand(".*", &g, &have);
    } else {
        expand(pattern, &g, &have);
        if (pattern[0] == '*' && show_hidden)
            expand(".*", &g, &have);
    }
    if (have) {
        int all = config_is("SHOW_NONREADABLE_FILES", "yes");
        for (size_t i = 0; i < g.gl_pathc; i++) {
            const char *n = g.gl_pathv[i];
            // The read permission decides, without opening every file.
            if (!all && faccessat(AT_FDCWD, n, R_OK, AT_EACCESS) < 0)
                continue;
            dirlist_entry(n, out, long_format);
        }
        globfree(&g);
    }
    if (moved && chdir(saved) < 0) {
        // the directory the listing started in is gone; stay where we are
    }
}

void send_listing(char *arg, int long_format)
{
    int show_hidden = 0;
    const char *path = arg;
    if (arg[0] == '-') {
        const char *blank = strchr(arg, ' ');
        // In "-la sub" the options are 3 characters, the a among them asks for hidden names, and
        // the path is "sub". An a in the path does not count.
        size_t optlen = blank ? (size_t)(blank - arg) : strlen(arg);
        show_hidden = memchr(arg, 'a', optlen) != nullptr;
        path = blank ? blank + 1 : nullptr;
    }
    if (open_data_connection())
        return;
    // While the listing is sent only the data time-out in velmar_send_all applies; the control one
    // starts afresh below.
    velmar_alarm_off();
    velmar_out *out = (velmar_out *)malloc(sizeof(velmar_out));
    if (out) {
        out->fd = dstate.sock;
        out->failed = 0;
        out->len = 0;
        char *mapped = path && path[0] ? velmar_cwd_mappath(path) : nullptr;
        dirlist(mapped ? mapped : "*", out, long_format, show_hidden);
        free(mapped);
        // Sends the rest and may set failed, so it comes before the result is read.
        velmar_out_flush(out);
    }
    int failed = !out || out->failed;
    free(out);
    close(dstate.sock);
    dstate.sock = -1;
    velmar_alarm_arm();
    if (failed)
        control_printf("426 Transfer aborted.");
    else
        control_printf("226 Directory list has been submitted.");
}
