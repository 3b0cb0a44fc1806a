// The configuration file: a global section, user and group sections, and
// directory sub-sections of these. Options are looked up by name whenever
// they are needed, so a user's or a directory's value applies at once.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "velmar.h"

namespace {

// Loads the configuration file into growing arrays of sections and answers option lookups from
// them. config_init loads the file and keeps its directory open; expand_groups later turns the
// member text of group sections into user and group names, which lookups need before a group
// section can apply. config_getoption then tries the user's sections, the groups' sections and the
// global one, each with its directory sub-sections first. Reread_Config_File changes selected
// global values in place, while config_reset frees the tables, so pointers from a lookup end
// there.
struct option_entry {
    char *name;
    char *value;        // room for the line's length plus 256, for the HUP re-read
};

// An all-zero section is a valid empty one. The arrays and their strings belong to the section and
// are released by free_section.
struct section {
    option_entry *entries;
    int nentries;
    struct dir_section *dirs;
    int ndirs;
};

// Its own sec never gains sub-sections, because read_section reads these bodies with allow_dirs
// off; the nesting is one level deep.
struct dir_section {
    char *path;
    section sec;
};

struct user_section {
    char *name;
    section sec;
};

struct expanded_group {
    gid_t gid;
    char **members;      // null-terminated
};

// members holds the text between "group " and the brace as written. users and groups stay empty
// until expand_groups fills them from it.
struct group_section {
    char *members;
    char **users;        // expanded user names
    int nusers;
    expanded_group *groups;
    int ngroups;
    section sec;
};

section config_global;
user_section *config_users;
int nusers;
group_section *config_groups;
int ngroups;
// Keeps a second expand_groups call from appending every member again; config_reset clears it
// along with the tables.
int groups_expanded;

// Returned for an option nobody defines, so callers can compare or convert the result without a
// null check.
char empty_value[1] = "";

// The directory of the configuration file, opened before any change of
// root, so that SIGHUP can still re-read the file from inside it.
int config_dirfd = -1;
// Points into configpath and is not a copy, so it must not be freed and configpath has to stay
// alive.
const char *config_base;

FILE *open_config_again(void)
{
    // Without a directory descriptor the plain path is the only way left to find the file.
    if (config_dirfd < 0)
        return fopen(configpath, "re");
    int fd = openat(config_dirfd, config_base, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "r");
    if (!f)
        close(fd);
    return f;
}

// Reads the next line as the grammar sees it: at most 511 characters,
// comments removed, leading blanks and tabs skipped. 0 at end of file.
int config_readline(FILE *f, char *buf, size_t size, char **start)
{
    if (!fgets(buf, (int)size, f))
        return 0;
    size_t len = strlen(buf);
    int had_newline = len > 0 && buf[len - 1] == '\n';
    for (char *p = buf; *p; p++) {
        // Jumps from an opening quote to its closing one, so a # inside a quoted value does not
        // start a comment.
        if (*p == '"') {
            char *close = strchr(p + 1, '"');
            if (!close) {
                if (strchr(p + 1, '#'))
                    buf[0] = 0;
                break;
            }
            p = close;
        } else if (*p == '#') {
            // The newline is put back after the cut, because the callers compare against it: a
            // line holding only a comment becomes "\n", which read_section skips as blank.
            if (had_newline && (size_t)(p - buf) + 1 < size) {
                p[0] = '\n';
                p[1] = 0;
            } else {
                p[0] = 0;
            }
            break;
        }
    }
    char *s = buf;
    while (*s == ' ' || *s == '\t')
        s++;
    *start = s;
    return 1;
}

// Removes one blank on each side of every brace.
void strip_brace_blanks(char *line)
{
    static const char *const pairs[][2] = {{" {", "{"}, {"{ ", "{"}, {" }", "}"}, {"} ", "}"}};
    for (const auto &pr : pairs) {
        char *p;
        while ((p = strstr(line, pr[0])) != nullptr)
            memmove(p, p + 1, strlen(p + 1) + 1);
    }
}

// NAME="value": no blanks around "=", the quote right after it.
void parse_entry(section *sec, const char *line)
{
    const char *eq = strchr(line, '=');
    if (!eq || eq == line || eq[1] != '"')
        return;
    const char *v = eq + 2;
    size_t vlen = strcspn(v, "\n\"");
    size_t linelen = strlen(line);
    char *name = strndup(line, (size_t)(eq - line));
    // Sized by the line and not by the value, with the extra 256 bytes letting Reread_Config_File
    // write a longer value without moving the buffer.
    char *value = (char *)malloc(linelen + 256);
    option_entry *grown = (option_entry *)realloc(sec->entries,
                                                  sizeof(option_entry) * (sec->nentries + 1));
    if (!name || !value || !grown) {
        free(name);
        free(value);
        // A successful realloc has already released the old array, so the new pointer must be kept
        // even though the entry is given up.
        if (grown)
            sec->entries = grown;
        return;
    }
    // For HELLO_STRING="Hi" the equals sign is at index 12, the name is the 12 characters before
    // it, and vlen is 2.
    memcpy(value, v, vlen);
    value[vlen] = 0;
    sec->entries = grown;
    sec->entries[sec->nentries].name = name;
    sec->entries[sec->nentries].value = value;
    sec->nentries++;
}

// Reads a section body up to its "}" line. Directory sub-sections are read
// only when allow_dirs is set.
void read_section(FILE *f, section *sec, int allow_dirs)
{
    char buf[512];
    char *line;
    while (config_readline(f, buf, sizeof buf, &line)) {
        // A closing brace anywhere in the line ends the section, even one inside a quoted value.
        if (strchr(line, '}'))
            return;
        if (strcmp(line, "\n") == 0)
            continue;
        if (allow_dirs && strstr(line, "directory") && strchr(line, '{')) {
            const char *q1 = strchr(line, '"');
            const char *q2 = q1 ? strchr(q1 + 1, '"') : nullptr;
            char *path = q2 ? strndup(q1 + 1, (size_t)(q2 - q1 - 1)) : strdup("");
            dir_section *grown = (dir_section *)realloc(sec->dirs,
                                                        sizeof(dir_section) * (sec->ndirs + 1));
            if (!path || !grown) {
                free(path);
                if (grown)
                    sec->dirs = grown;
                // The body still has to be read when it cannot be stored; otherwise its closing
                // brace would end the enclosing section too early.
                section skip = {};
                read_section(f, &skip, 0);
                continue;
            }
            sec->dirs = grown;
            // The pointer stays valid during the nested read, since that call cannot add to
            // sec->dirs and so cannot move the array.
            dir_section *d = &sec->dirs[sec->ndirs++];
            d->path = path;
            d->sec = section{};
            read_section(f, &d->sec, 0);
            continue;
        }
        parse_entry(sec, line);
    }
}

// Names match without regard to case, and the first of several equal names wins.
const char *section_entry(const section *sec, const char *name)
{
    for (int i = 0; i < sec->nentries; i++)
        if (strcasecmp(sec->entries[i].name, name) == 0)
            return sec->entries[i].value;
    return nullptr;
}

// The longest directory sub-section that holds the current directory and
// defines name; of equally long paths the first.
const char *best_dir_match(const section *sec, const char *name)
{
    if (sec->ndirs == 0)
        return nullptr;
    char cwd[512 + 1];
    // At most 510 characters and a null are written here, which leaves room for the slash added
    // below.
    if (!getcwd(cwd, 511))
        return nullptr;
    // The added slash lets a path match the current directory itself as well as those below it,
    // but only at a whole component. In "/data/music/" the path "/data" is followed by a slash and
    // matches; "/data/mus" is followed by "i" and does not.
    strcat(cwd, "/");
    const char *best = nullptr;
    size_t bestlen = 0;
    for (int i = 0; i < sec->ndirs; i++) {
        const dir_section *d = &sec->dirs[i];
        size_t plen = strlen(d->path);
        if (strncmp(cwd, d->path, plen) != 0 || cwd[plen] != '/')
            continue;
        const char *v = section_entry(&d->sec, name);
        if (v && (!best || plen > bestlen)) {
            best = v;
            bestlen = plen;
        }
    }
    return best;
}

// A directory sub-section overrides the section it stands in.
const char *section_lookup(const section *sec, const char *name)
{
    const char *v = best_dir_match(sec, name);
    return v ? v : section_entry(sec, name);
}

// Membership comes from a listed user name, from the user's primary group id, or from the member
// list of a listed group. Before expand_groups has run both arrays are empty and the answer is 0.
int group_has_member(const group_section *g)
{
    for (int i = 0; i < g->nusers; i++)
        if (strcmp(g->users[i], user) == 0)
            return 1;
    for (int i = 0; i < g->ngroups; i++) {
        if (g->groups[i].gid == userinfo.gid)
            return 1;
        for (char **m = g->groups[i].members; *m; m++)
            if (strcmp(*m, user) == 0)
                return 1;
    }
    return 0;
}

// Frees the sub-sections' contents by recursion before the array that holds them, then leaves an
// empty section that can be filled or freed again.
void free_section(section *sec)
{
    for (int i = 0; i < sec->nentries; i++) {
        free(sec->entries[i].name);
        free(sec->entries[i].value);
    }
    free(sec->entries);
    for (int i = 0; i < sec->ndirs; i++) {
        free(sec->dirs[i].path);
        free_section(&sec->dirs[i].sec);
    }
    free(sec->dirs);
    *sec = section{};
}

// "%i" as the C library reads it: decimal, 0x hexadecimal, 0 octal.
int read_id(const char *text, long *id)
{
    char *end;
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    long v = strtol(text, &end, 0);
    if (end == text || errno)
        return 0;
    *id = v;
    return 1;
}

} // namespace

// Adds to what is already loaded, so several global sections merge into one. The result is -1 only
// when the file cannot be opened; running out of memory in a user section stops the reading but
// keeps the earlier sections.
int config_load_file(const char *path)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    char buf[512];
    char *line;
    while (config_readline(f, buf, sizeof buf, &line)) {
        if (!strchr(line, '{'))
            continue;
        strip_brace_blanks(line);
        // The comparison includes the newline: "global {" has lost its blank by now and matches as
        // "global{\n".
        if (strcasecmp(line, "global{\n") == 0) {
            read_section(f, &config_global, 1);
        } else if (strncmp(line, "user ", 5) == 0) {
            user_section *grown = (user_section *)realloc(config_users,
                                                          sizeof(user_section) * (nusers + 1));
            if (!grown) {
                control_printf("421 Memory error while reading config file.");
                break;
            }
            config_users = grown;
            char *brace = strchr(line, '{');
            // For "user bob {" the line is now "user bob{", and the text from offset 5 to the
            // brace is "bob".
            char *uname = strndup(line + 5, (size_t)(brace - (line + 5)));
            if (!uname) {
                control_printf("421 Memory error while handling config file.");
                break;
            }
            user_section *u = &config_users[nusers++];
            u->name = uname;
            // The memory from realloc is not cleared, and read_section grows the arrays it finds
            // here, so they must start out null.
            u->sec = section{};
            read_section(f, &u->sec, 1);
        } else if (strncmp(line, "group ", 6) == 0) {
            group_section *grown = (group_section *)realloc(config_groups,
                                                            sizeof(group_section) * (ngroups + 1));
            char *brace = strchr(line, '{');
            char *members = grown ? strndup(line + 6, (size_t)(brace - (line + 6))) : nullptr;
            if (!members) {
                control_printf("421 Memory error while handling config file.");
                exit(1);
            }
            config_groups = grown;
            group_section *g = &config_groups[ngroups++];
            *g = group_section{};
            g->members = members;
            read_section(f, &g->sec, 1);
        }
    }
    fclose(f);
    return 0;
}

// Besides freeing, it puts the pointers and counts back to their start values, so config_load_file
// and expand_groups can run again from nothing.
void config_reset(void)
{
    free_section(&config_global);
    for (int i = 0; i < nusers; i++) {
        free(config_users[i].name);
        free_section(&config_users[i].sec);
    }
    free(config_users);
    config_users = nullptr;
    nusers = 0;
    for (int i = 0; i < ngroups; i++) {
        group_section *g = &config_groups[i];
        free(g->members);
        for (int j = 0; j < g->nusers; j++)
            free(g->users[j]);
        free(g->users);
        for (int j = 0; j < g->ngroups; j++) {
            for (char **m = g->groups[j].members; *m; m++)
                free(*m);
            free(g->groups[j].members);
        }
        free(g->groups);
        free_section(&g->sec);
    }
    free(config_groups);
    config_groups = nullptr;
    ngroups = 0;
    groups_expanded = 0;
}

void config_init(void)
{
    if (!configpath)
        return;
    if (config_load_file(configpath) < 0) {
        control_printf("421 Unable to open configuration file.");
        exit(1);
    }
    const char *slash = strrchr(configpath, '/');
    // "/etc/velmar.conf" gives "/etc". A file directly in the root keeps one character, "/", where
    // the plain length would be 0, and a path without a slash uses the current directory.
    char *dir = slash ? strndup(configpath, slash == configpath ? 1 : (size_t)(slash - configpath))
                      : strdup(".");
    if (dir) {
        // O_PATH is enough because the descriptor only serves as a starting point for openat. If
        // the open fails, config_dirfd stays -1 and the re-read falls back to the path.
        config_dirfd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        config_base = slash ? slash + 1 : configpath;
        free(dir);
    }
}

const char *config_getoption(const char *name)
{
    // While userinfo_set is 0 only the global section counts. Otherwise the first section that
    // yields a value wins, users before groups, in file order. The result points into the tables
    // and is not the caller's to free.
    if (userinfo_set) {
        for (int i = 0; i < nusers; i++) {
            if (strcmp(config_users[i].name, user) != 0)
                continue;
            const char *v = section_lookup(&config_users[i].sec, name);
            if (v)
                return v;
        }
        for (int i = 0; i < ngroups; i++) {
            const group_section *g = &config_groups[i];
            if (g->sec.nentries == 0 || !group_has_member(g))
                continue;
            const char *v = section_lookup(&g->sec, name);
            if (v)
                return v;
        }
    }
    const char *v = section_lookup(&config_global, name);
    return v ? v : empty_value;
}

int config_is(const char *name, const char *word)
{
    return strcasecmp(config_getoption(name), word) == 0;
}

int config_begins(const char *name, const char *word)
{
    return strncasecmp(config_getoption(name), word, strlen(word)) == 0;
}

// Works on a comma-separated list such as "bob,@staff,1001": plain items are users and items with
// @ are groups, each by name or number. Items the system does not know are skipped.
void expand_groups(void)
{
    if (groups_expanded)
        return;
    groups_expanded = 1;
    for (int i = 0; i < ngroups; i++) {
        group_section *g = &config_groups[i];
        // strtok_r writes nulls into its input, so it gets a copy and g->members stays whole.
        char *list = strdup(g->members);
        if (!list)
            continue;
        char *save = nullptr;
        for (char *item = strtok_r(list, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
            long id;
            if (item[0] == '@') {
                struct group *gr = read_id(item + 1, &id) ? getgrgid((gid_t)id) : getgrnam(item + 1);
                if (!gr)
                    continue;
                int n = 0;
                while (gr->gr_mem[n])
                    n++;
                // The extra zeroed slot is the null that ends the list for group_has_member and
                // config_reset.
                char **members = (char **)calloc((size_t)n + 1, sizeof(char *));
                expanded_group *grown = (expanded_group *)realloc(
                    g->groups, sizeof(expanded_group) * (g->ngroups + 1));
                if (!members || !grown) {
                    free(members);
                    if (grown)
                        g->groups = grown;
                    continue;
                }
                // The names must be copied, because the next getgrnam or getgrgid call may
                // overwrite the record they come from.
                for (int j = 0; j < n; j++)
                    members[j] = strdup(gr->gr_mem[j]);
                g->groups = grown;
                g->groups[g->ngroups].gid = gr->gr_gid;
                g->groups[g->ngroups].members = members;
                g->ngroups++;
            } else {
                struct passwd *pw = read_id(item, &id) ? getpwuid((uid_t)id) : getpwnam(item);
                if (!pw)
                    continue;
                char **grown = (char **)realloc(g->users, sizeof(char *) * (g->nusers + 1));
                if (!grown)
                    continue;
                g->users = grown;
                g->users[g->nusers] = strdup(pw->pw_name);
                // A failed copy is not counted, so the slot is reused and no null name reaches the
                // strcmp in group_has_member.
                if (g->users[g->nusers])
                    g->nusers++;
            }
        }
        free(list);
    }
}

// Refreshes only the options in names, and only where the global section already holds them; a
// newly added option is not picked up. Values are overwritten in their buffers, so pointers handed
// out by config_getoption stay valid and show the new text. An unreadable file leaves everything
// as it was.
void Reread_Config_File(void)
{
    static const char *const names[] = {"HELLO_STRING", "QUIT_MSG", "XFERBUFSIZE", "DATA_TIMEOUT",
                                        "CONTROL_TIMEOUT", "DENY_LOGIN", "XFER_DELAY"};
    if (!configpath)
        return;
    FILE *f = open_config_again();
    if (!f)
        return;
    char buf[512];
    char *line;
    int braces = 0;
    while (config_readline(f, buf, sizeof buf, &line)) {
        if (strchr(line, '{'))
            braces++;
        // The count goes up at opening braces and never down, so only lines between the first and
        // the second opening brace are used.
        if (braces != 1)
            continue;
        const char *found = nullptr;
        for (const char *n : names)
            if (strstr(line, n)) {
                found = n;
                break;
            }
        if (!found)
            continue;
        const char *q = strchr(line, '"');
        if (!q)
            continue;
        q++;
        size_t vlen = strcspn(q, "\"");
        // Without a closing quote the value runs to the end of the line, and its newline must not
        // become part of it.
        if (!strchr(q, '"') && vlen > 0 && q[vlen - 1] == '\n')
            vlen--;
        // Longer values are ignored: parse_entry reserved at least 256 bytes, which hold 255
        // characters and the null.
        if (vlen >= 256)
            continue;
        for (int i = 0; i < config_global.nentries; i++) {
            if (strcasecmp(config_global.entries[i].name, found) == 0) {
                memcpy(config_global.entries[i].value, q, vlen);
                config_global.entries[i].value[vlen] = 0;
                break;
            }
        }
    }
    fclose(f);
    // Base 0 accepts hexadecimal too, so 0x10000 means 65536. A missing option converts to 0 and
    // ends up as 64000 below, as does a value that does not fit an int.
    long v = (long)strtoul(config_getoption("XFERBUFSIZE"), nullptr, 0);
    xfer_bufsize = (int)v;
    if (v <= 0 || v > 0x7fffffff)
        xfer_bufsize = 64000;
    control_timeout = (unsigned)atoi(config_getoption("CONTROL_TIMEOUT"));
    // 0 is what atoi gives for missing or non-numeric text, so it selects the default and cannot
    // be used to switch the timeout off.
    if (control_timeout == 0)
        control_timeout = 300;
    data_timeout = (unsigned)atoi(config_getoption("DATA_TIMEOUT"));
    if (data_timeout == 0)
        data_timeout = 100;
}

void config_end(void)
{
}
