// The current directory: the logical path the shell keeps, cd and pwd.
#include "shell.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps the path by which the user reached the current directory, symbolic links included, next to
// the kernel's own idea of it. init_current_directory picks the starting value, cd goes through
// change_directory, which moves the process first and only then updates logical_dir, OLDPWD and
// PWD, and pwd prints the result. logical_dir owns a heap string and is replaced through
// set_logical.
char *logical_dir; // null when unknown

// The result is a heap string that the caller owns, or null when the directory cannot be
// determined.
char *physical_dir()
{
    char *buf = xrealloc_getcwd_or_warn(nullptr);
    return buf;
}

// Takes over dir, which must not be the string already held, as that is freed first.
void set_logical(char *dir)
{
    free(logical_dir);
    logical_dir = dir;
}

// Joins path to the logical directory, then removes "." and resolves ".."
// by text. A leading "//" is kept.
char *logical_join(const char *base, const char *path)
{
    byte_buffer in = {nullptr, 0, 0};
    if (path[0] != '/') {
        bb_puts(&in, base);
        bb_put(&in, '/');
    }
    bb_puts(&in, path);
    bb_put(&in, '\0');
    const char *p = in.data;
    byte_buffer out = {nullptr, 0, 0};
    bool double_slash = p[0] == '/' && p[1] == '/' && p[2] != '/';
    bb_puts(&out, double_slash ? "//" : "/");
    // The root is the floor for "..", so going above it has no effect.
    size_t root_len = out.len;
    while (*p) {
        while (*p == '/')
            p++;
        const char *end = strchr(p, '/');
        if (!end)
            end = p + strlen(p);
        size_t len = end - p;
        if (len == 0)
            break;
        if (len == 1 && p[0] == '.') {
        } else if (len == 2 && p[0] == '.' && p[1] == '.') {
            // Removes the last component and then its slash: from "/a/b", ".." first leaves "/a/"
            // and then "/a". So "../c" joined to "/a/b" gives "/a/c".
            while (out.len > root_len && out.data[out.len - 1] != '/')
                out.len--;
            if (out.len > root_len)
                out.len--;
        } else {
            if (out.len > root_len)
                bb_put(&out, '/');
            bb_append(&out, p, len);
        }
        p = end;
    }
    bb_put(&out, '\0');
    free(in.data);
    return out.data;
}

// Returns -1 with nothing changed when the directory cannot be entered.
int change_directory(const char *path, bool physical, bool print)
{
    char *target = nullptr;
    if (!physical && logical_dir) {
        // The process moves to the joined text, not to path, so that ".." below a symbolic link
        // leads back to where the user came from.
        target = logical_join(logical_dir, path);
        if (chdir(target) != 0) {
            free(target);
            return -1;
        }
    } else {
        if (chdir(path) != 0)
            return -1;
        target = physical_dir();
        // The move has already succeeded here, so the given path serves as the name when the real
        // one cannot be found.
        if (!target)
            target = sh_xstrdup(path);
    }
    const char *old = logical_dir ? logical_dir : "";
    // Has to come before set_logical, which frees the string that old points to.
    set_var("OLDPWD", old, VAR_EXPORT);
    set_logical(target);
    set_var("PWD", target, VAR_EXPORT);
    rehash_after_cd();
    if (print)
        printf("%s\n", target);
    return 0;
}

bool is_directory_path(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void init_current_directory()
{
    const char *pwd = lookup_variable("PWD");
    struct stat a, b;
    // An inherited PWD is kept only if it names the same device and inode as ".", which preserves
    // a path through symbolic links and drops a stale one.
    if (pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        set_logical(sh_xstrdup(pwd));
    } else {
        char *cwd = physical_dir();
        set_logical(cwd);
    }
    if (logical_dir)
        set_var("PWD", logical_dir, 0);
}

int cd_builtin(int, char **)
{
    bool physical = false;
    int c;
    // When both options are given the last one wins.
    while ((c = nextopt("LP")) != 0)
        physical = c == 'P';
    const char *dir = *argptr;
    bool print = false;
    if (!dir) {
        dir = lookup_variable("HOME");
        if (!dir)
            dir = "";
    } else if (strcmp(dir, "-") == 0) {
        dir = lookup_variable("OLDPWD");
        if (!dir)
            dir = "";
        print = true;
    }
    // CDPATH is used for "src" or ".config", but not for "/src", ".", "./src" or "../src".
    if (*dir && dir[0] != '/' && !(dir[0] == '.' && (dir[1] == '/' || !dir[1] ||
                                                      (dir[1] == '.' && (dir[2] == '/' || !dir[2]))))) {
        const char *cdpath = lookup_variable("CDPATH");
        if (cdpath) {
            const char *p = cdpath;
            byte_buffer full = {nullptr, 0, 0};
            while (p) {
                // Tested before path_next moves p on. An empty element stands for the current
                // directory, so the new path is printed only for the others: with ":/work",
                // finding src under /work prints it.
                bool empty_elem = *p == ':' || !*p;
                const char *file = path_next(&p, dir, &full);
                if (!file)
                    break;
                if (is_directory_path(file) && change_directory(file, physical, print || !empty_elem) == 0) {
                    free(full.data);
                    return 0;
                }
            }
            free(full.data);
        }
    }
    // The empty name covers an unset HOME or OLDPWD.
    if (!*dir || change_directory(dir, physical, print) != 0)
        sh_error("can't cd to %s", dir);
    return 0;
}

int pwd_builtin(int, char **)
{
    bool physical = false;
    int c;
    while ((c = nextopt("LP")) != 0)
        physical = c == 'P';
    if (physical || !logical_dir) {
        char *p = physical_dir();
        if (!p)
            sh_error("getcwd: %s", strerror(errno));
        // Stores a copy, because p is freed below.
        if (!logical_dir)
            set_logical(sh_xstrdup(p));
        printf("%s\n", p);
        free(p);
        return 0;
    }
    printf("%s\n", logical_dir);
    return 0;
}
