// Login: the server's own password file or the system's accounts, the
// change of root and identity, and the login-time settings.
#include <crypt.h>
#include <errno.h>
#include <linux/capability.h>
#include <shadow.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "velmar.h"

// Checks a client's name and password and then sets up the session that follows. velmar_login
// takes one of two routes: the FILE_AUTH file, or the system account that init_userinfo copied and
// checkpass tests. Once the password is accepted it sets root, identity, umask and directory,
// writes the login records and raises state to 2. login_init has to run earlier, while the process
// may still change root, and login_end closes the history. The id lookups at the end read files
// opened before the root changed.
char user[31];
velmar_account userinfo;
char userinfo_set;
// velmar_login sets 2; parsecmd compares the value with a command's minimum, and login_end writes
// a logout record from 2 upwards.
int state;
// Opened by enter_system_root when RESOLVE_UIDS is yes. While they are null, the lookups below
// answer -1 or the bare number.
FILE *passwdfile, *groupfile;

// Leaves the pointers null, so clearing an account twice does no harm.
static void account_clear(velmar_account *a)
{
    free(a->name);
    free(a->passwd);
    free(a->gecos);
    free(a->dir);
    free(a->shell);
    *a = velmar_account{};
}

void init_userinfo(void)
{
    struct passwd *pw = getpwnam(user);
    if (!pw)
        return;
    // getpwnam returns storage that a later call may overwrite, hence the private copies.
    account_clear(&userinfo);
    userinfo.name = strdup(pw->pw_name);
    userinfo.passwd = strdup(pw->pw_passwd ? pw->pw_passwd : "");
    userinfo.gecos = strdup(pw->pw_gecos ? pw->pw_gecos : "");
    userinfo.dir = strdup(pw->pw_dir ? pw->pw_dir : "");
    userinfo.shell = strdup(pw->pw_shell ? pw->pw_shell : "");
    userinfo.uid = pw->pw_uid;
    userinfo.gid = pw->pw_gid;
    // One failed copy drops the whole account rather than leaving it half filled.
    if (!userinfo.name || !userinfo.passwd || !userinfo.gecos || !userinfo.dir || !userinfo.shell) {
        account_clear(&userinfo);
        return;
    }
    userinfo_set = 1;
}

int velmar_crypt_matches(const char *password, const char *hash)
{
    // An empty hash never matches, so an account without a password cannot log in this way.
    if (!password || !hash || !hash[0])
        return 0;
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char *out = crypt_r(password, hash, &data);
    // crypt_r may report failure with a string starting with '*'. Without this test, a stored "*0"
    // could equal that failure string and be accepted.
    if (!out || out[0] == '*')
        return 0;
    // The hash carries its own method and salt, so hashing the right password with it gives the
    // same string back.
    return strcmp(out, hash) == 0;
}

// Returns 0 when the password is accepted and 1 when it is not. With ANONYMOUS_USER set to yes, a
// known account is accepted whatever the password.
int checkpass(const char *password)
{
    if (!userinfo_set)
        return 1;
    if (config_is("ANONYMOUS_USER", "yes"))
        return 0;
    if (velmar_crypt_matches(password, userinfo.passwd))
        return 0;
    // With shadow passwords the passwd field is a mere placeholder, so the real hash is looked up
    // here. Reading it normally needs root, which the session still has at this point.
    struct spwd *sp = getspnam(user);
    if (sp && velmar_crypt_matches(password, sp->sp_pwdp))
        return 0;
    return 1;
}

// Words four at a time: name, password, unused, home. 1 when the name's
// first record accepts the password.
static int file_auth_matches(const char *path, const char *password, char home[33])
{
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    char w[4][33];
    int ok = 0;
    // fscanf treats a newline like a blank, so records are counted in words, not lines: a missing
    // word shifts those after it. The limit of 32 leaves room for the terminator in 33 bytes.
    while (fscanf(f, "%32s %32s %32s %32s", w[0], w[1], w[2], w[3]) == 4) {
        if (strcmp(w[0], user) != 0)
            continue;
        // A stored "*" accepts any password. home is written on a match alone, so the caller's
        // default survives a refusal.
        if (strcmp(w[1], "*") == 0 || strcmp(w[1], password) == 0) {
            strcpy(home, w[3]);
            ok = 1;
        }
        break;
    }
    fclose(f);
    return ok;
}

static int listed_in_ftpusers(void)
{
    // Without the file nobody is barred. Names are compared without regard to case.
    FILE *f = fopen(config_getoption("PATH_FTPUSERS"), "re");
    if (!f)
        return 0;
    char line[256];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        if (line[0] == '#' || len == 0 || line[len - 1] != '\n')
            continue;
        line[len - 1] = 0;
        found = strcasecmp(line, user) == 0;
    }
    fclose(f);
    return found;
}

// Keeps only the right to bind privileged ports across the change of user,
// so an active data connection can come from port 20 without the session
// being able to become root again.
static int setuid_keep_bind(uid_t uid)
{
    if (uid == 0)
        return setuid(uid);
    // Leaving uid 0 normally clears the permitted capabilities; KEEPCAPS holds them until capset
    // cuts them down.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0 || setuid(uid) < 0)
        return -1;
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    // Version 3 takes two 32-bit words. The bind right is bit 10, so the first word becomes 0x400
    // and the second stays 0.
    data[0].effective = data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
    int r = (int)syscall(SYS_capset, &hdr, data);
    prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    return r;
}

static void fail_uid(void)
{
    control_printf("421 Unable to change uid.");
    exit(0);
}

static void enter_system_root(void)
{
    char root[513];
    const char *opt = config_getoption("ROOTDIR");
    // An empty ROOTDIR means the home directory. With "%h/ftp" and home /home/ann, root becomes
    // /home/ann/ftp.
    mystrncpy(root, opt[0] ? opt : "%h", 511);
    replace(root, "%u", userinfo.name, 512);
    replace(root, "%h", userinfo.dir, 512);
    if (config_is("RESOLVE_UIDS", "yes")) {
        // Opened before chroot, after which these paths would be looked up inside the new root.
        passwdfile = fopen("/etc/passwd", "re");
        groupfile = fopen("/etc/group", "re");
    }
    // Groups go first: after setuid the process no longer has the right to change them. initgroups
    // also needs the system's group file, which chroot may hide.
    if (setgid(userinfo.gid) < 0 || initgroups(userinfo.name, userinfo.gid) < 0)
        fail_uid();
    int port20 = config_is("DATAPORT20", "yes");
    uid_t uid = userinfo.uid;
    if (!config_is("DO_CHROOT", "no")) {
        if (chroot(root) < 0) {
            control_printf("421 Unable to change root directory.\r\n%s.", strerror(errno));
            exit(0);
        }
        // chroot needs privilege, so it precedes setuid. The chdir that follows brings the working
        // directory inside the new root.
        if ((port20 ? setuid_keep_bind(uid) : setuid(uid)) < 0)
            fail_uid();
        if (chdir("/") < 0) {
            control_printf("421 Unable to change working directory.\r\n%s.", strerror(errno));
            exit(0);
        }
    } else {
        if ((port20 ? setuid_keep_bind(uid) : setuid(uid)) < 0)
            fail_uid();
        // Runs as the user, so the user's own permissions decide. If the directory cannot be
        // entered, the session starts in "/".
        if (chdir(root) < 0) {
            control_printf("230 Couldn't change cwd to '%s': %s.", root, strerror(errno));
            if (chdir("/") < 0) {
                control_printf("421 Unable to change working directory.\r\n%s.", strerror(errno));
                exit(0);
            }
        }
    }
}

static void send_user_motd(const char *home)
{
    const char *opt = config_getoption("MOTD_USER");
    if (!opt[0])
        return;
    // The login name becomes part of a path: a name that could climb out
    // of the message directory sends nothing.
    if (strstr(opt, "%u") &&
        (strchr(user, '/') || strcmp(user, ".") == 0 || strcmp(user, "..") == 0))
        return;
    char path[513];
    mystrncpy(path, opt, 511);
    // home is passed for FILE_AUTH logins alone; for a system account "%h" stays as written.
    if (home)
        replace(path, "%h", home, 512);
    replace(path, "%u", user, 512);
    print_file(230, path);
}

// Returns 0 after a login and 1 for a refusal that leaves the connection to the caller. Other
// failures end the process.
int velmar_login(const char *password)
{
    const char *fileauth = config_getoption("FILE_AUTH");
    int file_auth = fileauth[0] != 0;
    char home[33] = "/";
    if (file_auth) {
        if (!file_auth_matches(fileauth, password, home)) {
            if (!config_is("ANONYMOUS_USER", "yes")) {
                control_printf("421 Authentication incorrect.");
                return 1;
            }
            strcpy(home, "/");
        }
    } else if (user[0] && strcasecmp(user, "anonymous") != 0 && !userinfo_set) {
        control_printf("421 Login incorrect.");
        exit(0);
    }

    const char *deny = config_getoption("DENY_LOGIN");
    // Just the leading letters count: "no" lets logins through, "yes" gives the plain refusal, and
    // another text such as "Back at noon" is sent as the reason.
    if (deny[0] && strncasecmp(deny, "no", 2) != 0) {
        if (strncasecmp(deny, "yes", 3) == 0)
            control_printf("421 Login incorrect.");
        else
            control_printf("421-Server disabled.\r\n421 Reason: %s", deny);
        velmar_log("Login as user '%s' failed: Server disabled.\n", user);
        exit(0);
    }

    if (!file_auth) {
        if (listed_in_ftpusers() || (!config_is("AUTH_ETCSHELLS", "no") && !user[0])) {
            control_printf("421 Login incorrect.");
            return 1;
        }
        if (checkpass(password))
            return 1;
        velmar_log("Login as user '%s' failed. userinfino = '%s'.\n", user, userinfo.gecos);
        // A correct password is not enough for a system account: its gecos field must read "ftp
        // user", in upper or lower case.
        if (strcasecmp(userinfo.gecos, "ftp user") != 0) {
            control_printf("421 the login name is not ftp user name.");
            return 1;
        }
    }

    if (file_auth) {
        if (config_is("DO_CHROOT", "yes")) {
            if (chroot(home) < 0) {
                control_printf("421 Unable to change root directory.\r\n");
                exit(0);
            }
            if (chdir("/") < 0) {
                control_printf("421 Unable to change working directory.\r\n");
                exit(0);
            }
        }
    } else {
        enter_system_root();
    }

    new_umask();
    send_user_motd(file_auth ? home : nullptr);
    control_printf("230 User logged in.");
    // Both logs write to descriptors opened earlier, so the new root and identity do not get in
    // the way.
    wtmp_log(1);
    velmarutmp_log(1);
    velmar_log("Successfully logged in as user '%s'.\n", user);
    const char *autodir = config_getoption("AUTO_CHDIR");
    if (autodir[0] && chdir(autodir) < 0) {
        // the login goes on where it is
    }
    state = 2;
    // Comes after AUTO_CHDIR, so that the recorded directory is the one the session really starts
    // in.
    velmar_cwd_init();
    return 0;
}

// Also called after a successful directory change. The option is read as octal: "027" gives 23,
// which removes group write and all rights of others.
void new_umask(void)
{
    const char *opt = config_getoption("UMASK");
    mode_t mask = 022;
    if (opt[0]) {
        long v = strtol(opt, nullptr, 8);
        if (v < 0)
            velmar_log("Error with umask value. Setting to 022.\n");
        else
            mask = (mode_t)v;
    }
    umask(mask);
}

void login_init(void)
{
    // Comes before the chroot below, since WTMP_PATH belongs to the original root.
    wtmp_open();
    const char *root = config_getoption("INITIAL_CHROOT");
    if (root[0]) {
        // The working directory must not stay outside the new root.
        if (chroot(root) < 0 || chdir("/") < 0) {
            control_printf("421 Initial chroot failed.\r\n.");
            exit(1);
        }
    }
}

void login_end(void)
{
    if (state >= 2)
        wtmp_log(0);
    wtmp_close();
}

// Reads "name:x:id:..." lines; calls fn(name, id) for each usable line
// until it returns non-zero.
template <typename F> static void each_id_line(FILE *file, F fn)
{
    rewind(file);
    char line[256];
    int c;
    // The first word is enough, because name and id stand before any blank in the gecos text. The
    // loop below discards the rest of the line.
    while (fscanf(file, "%255s", line) == 1) {
        while ((c = getc(file)) != EOF && c != '\n') {
        }
        if (line[0] == '#')
            continue;
        char *colon = strchr(line, ':');
        // Lines without a colon and names longer than 29 characters are passed over. From
        // "ann:x:1001:50:" fn receives "ann" and 1001.
        if (!colon || colon - line > 29)
            continue;
        *colon = 0;
        char *second = strchr(colon + 1, ':');
        int id = 0;
        if (!second || sscanf(second + 1, "%i", &id) != 1)
            id = 0;
        if (fn(line, id))
            return;
    }
}

// Returns the id of the first matching name, or -1. A group file works too, as its name and id
// stand in the same places.
int mygetpwnam(const char *name, FILE *file)
{
    if (!file)
        return -1;
    int found = -1;
    each_id_line(file, [&](const char *n, int id) {
        if (strcmp(n, name) != 0)
            return 0;
        found = id;
        return 1;
    });
    return found;
}

void mygetpwuid(int id, FILE *file, char *buffer, size_t size)
{
    // The number is written first and stays as the answer when no file is open or no line has the
    // id.
    snprintf(buffer, size, "%i", id);
    if (!file)
        return;
    each_id_line(file, [&](const char *n, int lid) {
        if (lid != id)
            return 0;
        snprintf(buffer, size, "%s", n);
        return 1;
    });
}
