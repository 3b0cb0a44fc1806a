// User and group names and ids.
#include "fileprocs.h"

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Holds up to 11 characters of the name; a longer one is cut. Any 32-bit uid fits as decimal text.
struct cached_user {
    uid_t uid;
    char name[12];
};

cached_user *username_cache;
size_t username_cache_len;

} // namespace

// The size selects the mode. Above 0, the name is copied into buf, cut to fit, and buf is
// returned; for an unknown uid buf gets the number and the result is null. At 0 or below, buf is
// unused and the database's own string is returned; an unknown uid gives null for 0 and ends the
// program for a negative size.
char *zv_getpwuid(char *buf, int size, long uid)
{
    struct passwd *pw = getpwuid((uid_t)uid);
    if (size > 0) {
        if (pw)
            return safe_strncpy(buf, pw->pw_name, size);
        snprintf(buf, size, "%ld", uid);
        return nullptr;
    }
    if (!pw) {
        if (size < 0)
            zv_error_msg_and_die("unknown %cid %ld", 'u', uid);
        return nullptr;
    }
    return pw->pw_name;
}

// Unknown uids are cached too, as their number, so each uid is looked up once until the cache is
// cleared. The result points into the array: adding another uid may move it, and clearing frees
// it.
const char *get_cached_username(uid_t uid)
{
    for (size_t i = 0; i < username_cache_len; i++) {
        if (username_cache[i].uid == uid)
            return username_cache[i].name;
    }
    username_cache = (cached_user *)xrealloc(username_cache, (username_cache_len + 1) * sizeof(cached_user));
    cached_user *entry = &username_cache[username_cache_len++];
    entry->uid = uid;
    zv_getpwuid(entry->name, sizeof(entry->name), uid);
    return entry->name;
}

void clear_username_cache()
{
    free(username_cache);
    username_cache = nullptr;
    username_cache_len = 0;
}

uid_t xuname2uid(const char *name)
{
    struct passwd *pw = getpwnam(name);
    if (!pw)
        zv_error_msg_and_die("unknown user name: %s", name);
    return pw->pw_uid;
}

gid_t xgroup2gid(const char *name)
{
    struct group *gr = getgrnam(name);
    if (!gr)
        zv_error_msg_and_die("unknown group name: %s", name);
    return gr->gr_gid;
}

// A text of decimal digits only, that fits an id; false otherwise.
static bool parse_decimal_id(const char *text, unsigned *id)
{
    // Checking the digits first keeps out signs and leading blanks, which strtoull would accept.
    if (!*text || strspn(text, "0123456789") != strlen(text))
        return false;
    char *end;
    unsigned long long n = strtoull(text, &end, 10);
    // On overflow strtoull returns its largest value, so overlong numbers are refused here as
    // well.
    if (n > 0xffffffffull)
        return false;
    *id = (unsigned)n;
    return true;
}

// Digits win over names: a text that fits an id is never looked up.
unsigned get_ug_id(const char *text, unsigned (*xname2id)(const char *))
{
    unsigned id;
    if (parse_decimal_id(text, &id))
        return id;
    return xname2id(text);
}

// Also gives the user's login group, or for a number the database does not
// know, the same number.
static uid_t chown_user_id(const char *text, gid_t *login_gid)
{
    unsigned id;
    struct passwd *pw;
    if (parse_decimal_id(text, &id)) {
        pw = getpwuid(id);
        *login_gid = pw ? pw->pw_gid : id;
        return id;
    }
    pw = getpwnam(text);
    if (!pw)
        zv_error_msg_and_die("unknown user/group %s", text);
    *login_gid = pw->pw_gid;
    return pw->pw_uid;
}

static gid_t chown_group_id(const char *text)
{
    unsigned id;
    if (parse_decimal_id(text, &id))
        return id;
    struct group *gr = getgrnam(text);
    if (!gr)
        zv_error_msg_and_die("unknown user/group %s", text);
    return gr->gr_gid;
}

// Handles "user", "user:", "user:group" and ":group". An id left at -1 was not given, and "user:"
// takes the login group. The text must be writable, as the separator is overwritten while the
// parts are read.
void parse_chown_usergroup_or_die(zv_uidgid_t *ids, char *text)
{
    ids->uid = (uid_t)-1;
    ids->gid = (gid_t)-1;
    // The old "user.group" form; a name holding a dot still works with ':'.
    char *sep = strchr(text, ':');
    if (!sep && (sep = strchr(text, '.')))
        *sep = ':';
    gid_t login_gid;
    if (!sep) {
        ids->uid = chown_user_id(text, &login_gid);
        return;
    }
    *sep = '\0';
    const char *group = sep + 1;
    if (text[0]) {
        ids->uid = chown_user_id(text, &login_gid);
        if (!group[0])
            ids->gid = login_gid;
    }
    if (group[0])
        ids->gid = chown_group_id(group);
    *sep = ':';
}
