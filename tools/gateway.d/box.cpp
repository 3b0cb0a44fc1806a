// gateway-box: runs the gateway's user space as the device does, in a box on
// this machine. It builds a small root file system in a tmpfs that no
// directory of this machine shows (the applets installed by zarvex
// --install, the servers, the box's /etc) and starts zarvex as process 1 of
// new user, pid, mount, network, IPC and UTS namespaces. The box's root is
// root, but its capabilities reach only what its namespaces hold: it cannot
// set this machine's clock, load modules, reboot it or make device nodes.
// The libraries the programs load come read-only from this machine, as the
// board has its own.
//
// The network around the box, made here as the board's drivers and its
// provider would have made it:
//   this machine  HOSTIF 198.51.100.2/24 --- eth0 (a port of br0) the box
//   the box       wan0 203.0.113.2/28 --- eth0 203.0.113.1/28 "isp"
//   "isp"         eth1 203.0.113.65/26 --- eth0 203.0.113.100/26 "server"
// The box's own start-up (/etc/init.d/rcS) gives br0 and wan0 their
// addresses with ifconfig and route. "isp" forwards; nothing runs there or
// on "server": the kernel answers pings and traces.
//
// Stand-ins for what the board has and this machine has not: the board
// driver /dev/kelp, whose power request (what halt, reboot and poweroff
// send) this program serves by asking init to reboot; the modem stick and
// its driver's /proc files (the box's /sbin/usbmodem).
//
// The console: with a terminal on standard input, a pseudo-terminal whose
// other end this program relays to and from the terminal (in raw mode);
// Ctrl-C there powers the box off. Without one, console output goes to
// standard output (or --log FILE) and what arrives on standard input is
// passed to the console. SIGINT, SIGTERM and SIGHUP power the box off too,
// always through init's own shutdown; nothing is left on this machine
// afterwards: the namespaces, the tmpfs and the veth pair end with the box.
#include <arpa/inet.h>
#include <crypt.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#ifndef ZARVEX_PATH
#error "the build names the programs the box is made of"
#endif

namespace {

// The board driver's power request (halt, reboot, poweroff).
constexpr unsigned kelp_power_request = 0xC0184213;

#if defined(__x86_64__)
constexpr uint32_t this_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t this_audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr uint32_t this_audit_arch = AUDIT_ARCH_I386;
#else
#error "the box's board driver needs this machine's audit architecture"
#endif

// Addresses of the home network (the only ones this machine sees).
const char lan_prefix[] = "198.51.100.0";
const char lan_host_address[] = "198.51.100.2/24";

const uid_t ftp_uid = 1000;  // the FTP account of the box's /etc/passwd

struct options {
    const char *log = nullptr;
    const char *ftp_password = "gateway";
    int timeout_seconds = 0;
};

struct box {
    options opt;
    bool tty = false;             // the console is relayed to and from this terminal
    struct termios saved_modes {};
    int child_in = -1, child_out = -1;  // the console as the box has it
    int to_console = -1;          // what arrives on standard input goes here
    int from_console = -1;        // terminal: console output read here
    bool stdin_open = true;
    int root = -1;                // the detached tmpfs of the root
    struct stat kelp {};          // the board driver's node in it
    char libdir[PATH_MAX] = "";   // this machine's directory of libc
    char host_if[IFNAMSIZ] = "";
    int host_ns = -1, isp_ns = -1, server_ns = -1;
    int go[2] = {-1, -1};         // launcher -> box: ids mapped, then network ready
    int fd_pass[2] = {-1, -1};    // box -> launcher: the board driver's listener
    pid_t init = -1;
    int init_pidfd = -1;
    int notify = -1;              // seccomp listener (the board driver)
};

bool say_in_raw_mode = false;  // the console is a terminal that may be in raw mode

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    dprintf(STDERR_FILENO, "gateway: %s%s", line, say_in_raw_mode ? "\r\n" : "\n");
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void usage()
{
    fputs("usage: gateway-box [--log FILE] [--ftp-password WORD] [--timeout SECONDS]\n"
          "  --log FILE          console output to FILE (console input from standard input)\n"
          "  --ftp-password WORD password of the FTP account ftpuser (default gateway)\n"
          "  --timeout SECONDS   power the box off after SECONDS\n",
          stderr);
    exit(2);
}

void parse_options(int argc, char **argv, options *o)
{
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (i + 1 >= argc)
            usage();
        if (strcmp(a, "--log") == 0) {
            o->log = argv[++i];
        } else if (strcmp(a, "--ftp-password") == 0) {
            o->ftp_password = argv[++i];
            if (!o->ftp_password[0])
                usage();
        } else if (strcmp(a, "--timeout") == 0) {
            char *end;
            long v = strtol(argv[++i], &end, 10);
            if (*end || v <= 0 || v > 86400)
                usage();
            o->timeout_seconds = (int)v;
        } else {
            usage();
        }
    }
}

// ---- the root file system ----

int make_dir(int dir, const char *path, mode_t mode)
{
    if (mkdirat(dir, path, mode) < 0 && errno != EEXIST) {
        say("cannot make %s in the box: %s", path, strerror(errno));
        return -1;
    }
    return fchmodat(dir, path, mode, 0);
}

int copy_data(int in, int out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0)
            return 0;
        if (n < 0)
            return -1;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0)
                return -1;
            done += w;
        }
    }
}

// Copies the host file src to path (relative to dir) with the given mode;
// mode 0 keeps the source's permission bits.
int copy_file(const char *src, int dir, const char *path, mode_t mode)
{
    int in = open(src, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) < 0) {
        say("cannot read %s: %s", src, strerror(errno));
        if (in >= 0)
            close(in);
        return -1;
    }
    if (!mode)
        mode = st.st_mode & 07777;
    int out = openat(dir, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int rc = out < 0 || copy_data(in, out) < 0 || fchmod(out, mode) < 0 ? -1 : 0;
    if (rc < 0)
        say("cannot copy %s into the box: %s", src, strerror(errno));
    if (out >= 0)
        close(out);
    close(in);
    return rc;
}

int write_text(int dir, const char *path, const char *text, mode_t mode)
{
    int fd = openat(dir, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t len = strlen(text);
    int rc = fd < 0 || write(fd, text, len) != (ssize_t)len || fchmod(fd, mode) < 0 ? -1 : 0;
    if (rc < 0)
        say("cannot write %s in the box: %s", path, strerror(errno));
    if (fd >= 0)
        close(fd);
    return rc;
}

// Copies the directory tree src (files, directories, symbolic links) into
// the directory path below dir.
int copy_tree(const char *src, int dir, const char *path)
{
    DIR *d = opendir(src);
    if (!d) {
        say("cannot read %s: %s", src, strerror(errno));
        return -1;
    }
    int rc = 0;
    for (struct dirent *e; rc == 0 && (e = readdir(d));) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char from[PATH_MAX], to[PATH_MAX];
        snprintf(from, sizeof from, "%s/%s", src, e->d_name);
        snprintf(to, sizeof to, "%s/%s", path, e->d_name);
        struct stat st;
        if (lstat(from, &st) < 0) {
            rc = -1;
        } else if (S_ISDIR(st.st_mode)) {
            rc = make_dir(dir, to, st.st_mode & 07777);
            if (rc == 0)
                rc = copy_tree(from, dir, to);
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(from, target, sizeof target - 1);
            target[n > 0 ? n : 0] = 0;
            rc = n > 0 && symlinkat(target, dir, to) == 0 ? 0 : -1;
        } else if (S_ISREG(st.st_mode)) {
            rc = copy_file(from, dir, to, 0);
        }
    }
    closedir(d);
    return rc;
}

// The directory of this machine's libc: the box binds it at the same place.
int find_libdir(char *out, size_t size)
{
    FILE *maps = fopen("/proc/self/maps", "re");
    if (!maps)
        return -1;
    char line[PATH_MAX + 128];
    int rc = -1;
    while (rc < 0 && fgets(line, sizeof line, maps)) {
        char *path = strchr(line, '/');
        char *base = path ? strstr(path, "/libc.so.6") : nullptr;
        if (!base)
            continue;
        *base = 0;
        if (strlen(path) < size) {
            strcpy(out, path);
            rc = 0;
        }
    }
    fclose(maps);
    return rc;
}

int write_shadow(int root, const char *password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)) {
        say("cannot make a password salt: %s", strerror(errno));
        return -1;
    }
    const char *hash = crypt_r(password, salt, &data);
    if (!hash || hash[0] == '*') {
        say("cannot hash the FTP password");
        return -1;
    }
    char text[512];
    snprintf(text, sizeof text, "root:*:20000:0:99999:7:::\nftpuser:%s:20000:0:99999:7:::\n", hash);
    return write_text(root, "etc/shadow", text, 0600);
}

struct node_spec {
    const char *name;
    unsigned major, minor;
};

int make_dev(int root)
{
    static const node_spec nodes[] = {{"dev/null", 1, 3},    {"dev/zero", 1, 5},    {"dev/full", 1, 7},
                                      {"dev/random", 1, 8},  {"dev/urandom", 1, 9}, {"dev/tty", 5, 0}};
    for (const node_spec &n : nodes) {
        if (mknodat(root, n.name, S_IFCHR | 0666, makedev(n.major, n.minor)) < 0 || fchmodat(root, n.name, 0666, 0) < 0) {
            say("cannot make %s in the box: %s", n.name, strerror(errno));
            return -1;
        }
    }
    static const char *const links[][2] = {{"pts/ptmx", "dev/ptmx"},    {"/proc/self/fd", "dev/fd"},
                                           {"/proc/self/fd/0", "dev/stdin"}, {"/proc/self/fd/1", "dev/stdout"},
                                           {"/proc/self/fd/2", "dev/stderr"}};
    for (const auto &l : links)
        if (symlinkat(l[0], root, l[1]) < 0)
            return -1;
    // The board driver: its requests are served by this program. init's
    // log console (tty5): a file to read with cat.
    if (write_text(root, "dev/kelp", "", 0600) < 0 || write_text(root, "dev/tty5", "", 0600) < 0)
        return -1;
    return 0;
}

int build_root(box *b)
{
    int fs = fsopen("tmpfs", FSOPEN_CLOEXEC);
    if (fs < 0 || fsconfig(fs, FSCONFIG_SET_STRING, "mode", "0755", 0) < 0 ||
        fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) < 0) {
        say("cannot make the box's tmpfs: %s", strerror(errno));
        return -1;
    }
    b->root = fsmount(fs, FSMOUNT_CLOEXEC, 0);
    close(fs);
    if (b->root < 0) {
        say("cannot make the box's tmpfs: %s", strerror(errno));
        return -1;
    }
    if (find_libdir(b->libdir, sizeof b->libdir) < 0 || b->libdir[0] != '/') {
        say("cannot find this machine's library directory");
        return -1;
    }
    int r = b->root;
    static const struct {
        const char *path;
        mode_t mode;
    } dirs[] = {{"bin", 0755},       {"sbin", 0755},       {"usr", 0755},  {"usr/bin", 0755},  {"usr/sbin", 0755},
                {"lib", 0755},       {"etc", 0755},        {"dev", 0755},  {"dev/pts", 0755},  {"dev/shm", 01777},
                {"proc", 0555},      {"var", 0755},        {"tmp", 01777}, {"mnt", 0755},      {"mnt/usb1_1", 0755},
                {"usb", 0755},       {"usb/sda1", 0755},   {"root", 0700}};
    for (const auto &d : dirs)
        if (make_dir(r, d.path, d.mode) < 0)
            return -1;
    // The library directory at its own path (and the loader's /lib64).
    char path[PATH_MAX];
    for (const char *p = b->libdir + 1; (p = strchr(p, '/')); p++) {
        snprintf(path, sizeof path, "%.*s", (int)(p - b->libdir - 1), b->libdir + 1);
        if (make_dir(r, path, 0755) < 0)
            return -1;
    }
    if (make_dir(r, b->libdir + 1, 0755) < 0)
        return -1;
    // Loaders and libraries name it also as /lib/<its name>.
    const char *name = strrchr(b->libdir, '/') + 1;
    snprintf(path, sizeof path, "lib/%s", name);
    if (strcmp(path, b->libdir + 1) != 0 && symlinkat(b->libdir, r, path) < 0) {
        say("cannot link %s in the box: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (stat("/lib64", &st) == 0 && S_ISDIR(st.st_mode) && make_dir(r, "lib64", 0755) < 0)
        return -1;

    if (copy_file(ZARVEX_PATH, r, "bin/zarvex", 0755) < 0 || copy_file(VELMAR_PATH, r, "usr/sbin/velmar", 0755) < 0 ||
        copy_file(TARNELL_PATH, r, "usr/sbin/tarnell", 0755) < 0 ||
        copy_file(ATCLIENT_PATH, r, "usr/bin/atclient", 0755) < 0 ||
        copy_file(USBMODEM_PATH, r, "sbin/usbmodem", 0755) < 0)
        return -1;
    // The modem's libraries (our builds of them) where the loader looks.
    static const char *const modem_libs[] = {"libkelpapi.so", "libveskutil.so", "libqorshared.so"};
    for (const char *lib : modem_libs) {
        char src[PATH_MAX], dst[PATH_MAX];
        snprintf(src, sizeof src, "%s/%s", MODEM_LIB_DIR, lib);
        snprintf(dst, sizeof dst, "lib/%s", lib);
        if (copy_file(src, r, dst, 0755) < 0)
            return -1;
    }
    if (copy_tree(ETC_DIR, r, "etc") < 0 || write_shadow(r, b->opt.ftp_password) < 0 || make_dev(r) < 0)
        return -1;
    if (fchownat(r, "usb/sda1", ftp_uid, ftp_uid, 0) < 0 || fstatat(r, "dev/kelp", &b->kelp, 0) < 0) {
        say("cannot prepare the box's storage: %s", strerror(errno));
        return -1;
    }
    return 0;
}

// ---- the box's side: becomes process 1 ----

[[noreturn]] void box_fail(const char *what)
{
    say("box: %s: %s", what, strerror(errno));
    _exit(125);
}

// The root was attached at /tmp of the launcher's mount namespace, of which
// the box has a copy: /proc (the kernel lets a box mount one only while it
// can see one), then the root becomes the box's only file system.
void enter_root()
{
    // A copy of the root made here can become the root; the inherited one,
    // locked to its place, cannot.
    if (mount("/tmp", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) < 0)
        box_fail("the root");
    if (mount("proc", "/tmp/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
        box_fail("/proc");
    if (chdir("/tmp") < 0 || syscall(SYS_pivot_root, ".", ".") < 0 || umount2(".", MNT_DETACH) < 0 || chdir("/") < 0)
        box_fail("entering the root");
}

// zarvex --install needs /proc to find itself.
void install_applets()
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/zarvex", "zarvex", "--install", (char *)nullptr);
        say("box: /bin/zarvex: %s", strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = EIO;
        box_fail("zarvex --install");
    }
}

// Every ioctl with the board driver's power request goes to the launcher,
// which answers for the driver; all other system calls run as they are.
int install_board_driver()
{
    const unsigned arg1_low = offsetof(struct seccomp_data, args[1]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_audit_arch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg1_low),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kelp_power_request, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
}

void send_fd(int sock, int fd)
{
    char byte = 'n';
    struct iovec iov = {&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (sendmsg(sock, &msg, 0) != 1)
        box_fail("passing the board driver");
}

[[noreturn]] void run_box(box *b)
{
    close(b->go[1]);
    close(b->fd_pass[0]);
    // The box must not outlive the launcher.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // First the launcher maps the box's user ids, then it makes the network.
    char c;
    if (read(b->go[0], &c, 1) != 1)
        _exit(125);  // the launcher gave up
    enter_root();
    install_applets();
    if (sethostname("gateway", 7) < 0)
        box_fail("host name");
    if (read(b->go[0], &c, 1) != 1)
        _exit(125);
    int listener = install_board_driver();
    if (listener < 0)
        box_fail("board driver");
    send_fd(b->fd_pass[1], listener);
    if (dup2(b->child_in, 100) < 0 || dup2(b->child_out, 101) < 0 || dup2(100, 0) < 0 || dup2(101, 1) < 0 ||
        dup2(101, 2) < 0)
        box_fail("console");
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    static const int inherited_ignores[] = {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};
    for (int sig : inherited_ignores)
        signal(sig, SIG_DFL);
    char term[128] = "";
    const char *t = getenv("TERM");
    if (b->tty && t && strlen(t) < sizeof term - 6)
        snprintf(term, sizeof term, "TERM=%s", t);
    char *envp[] = {term[0] ? term : nullptr, nullptr};
    char *argv[] = {(char *)"init", nullptr};
    execve("/sbin/init", argv, envp);
    box_fail("/sbin/init");
}

// ---- the launcher's side ----

// Runs "ip -batch -" with the commands in the given network namespace (-1:
// this one).
int run_ip(int netns, const char *commands)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (netns >= 0 && setns(netns, CLONE_NEWNET) < 0)
            _exit(126);
        dup2(p[0], STDIN_FILENO);
        execlp("ip", "ip", "-batch", "-", (char *)nullptr);
        _exit(127);
    }
    close(p[0]);
    size_t len = strlen(commands);
    ssize_t w = pid > 0 ? write(p[1], commands, len) : -1;
    close(p[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        w != (ssize_t)len) {
        say("network set-up failed (ip exit %d) in:\n%s", WIFEXITED(status) ? WEXITSTATUS(status) : -1, commands);
        return -1;
    }
    return 0;
}

// Writes text to a /proc/sys file as network namespace netns has it.
int write_in_netns(const box *b, int netns, const char *path, const char *text)
{
    if (setns(netns, CLONE_NEWNET) < 0)
        return -1;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : write(fd, text, strlen(text));
    if (fd >= 0)
        close(fd);
    if (setns(b->host_ns, CLONE_NEWNET) < 0) {
        say("cannot return to this machine's network: %s", strerror(errno));
        exit(1);
    }
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

// A network namespace held only by the returned descriptor: it ends when
// the launcher does.
int new_netns(const box *b)
{
    if (unshare(CLONE_NEWNET) < 0)
        return -1;
    int fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (setns(b->host_ns, CLONE_NEWNET) < 0) {
        say("cannot return to this machine's network: %s", strerror(errno));
        exit(1);
    }
    return fd;
}

// True when an address or a route of this machine lies in the home network.
bool lan_in_use()
{
    const uint32_t lan = inet_addr(lan_prefix), mask = htonl(0xffffff00);
    struct ifaddrs *list;
    bool used = false;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs *a = list; a && !used; a = a->ifa_next)
            used = a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
                   (((struct sockaddr_in *)a->ifa_addr)->sin_addr.s_addr & mask) == lan;
        freeifaddrs(list);
    }
    FILE *f = fopen("/proc/net/route", "re");
    char line[256];
    while (f && !used && fgets(line, sizeof line, f)) {
        unsigned dest, rmask;
        // The default route (mask 0) leads everywhere and says nothing.
        if (sscanf(line, "%*s %x %*x %*x %*d %*d %*d %x", &dest, &rmask) == 2 && rmask)
            used = ((dest ^ lan) & rmask & mask) == 0;
    }
    if (f)
        fclose(f);
    return used;
}

int set_up_network(box *b)
{
    char box_ns[64], server_ns[64], cmds[1024];
    snprintf(box_ns, sizeof box_ns, "/proc/%d/ns/net", (int)b->init);
    snprintf(server_ns, sizeof server_ns, "/proc/%d/fd/%d", (int)getpid(), b->server_ns);
    snprintf(cmds, sizeof cmds,
             "link add %s type veth peer name eth0 netns %s\n"
             "address add %s dev %s\n"
             "link set %s up\n",
             b->host_if, box_ns, lan_host_address, b->host_if, b->host_if);
    if (run_ip(-1, cmds) < 0)
        return -1;
    int box_net = open(box_ns, O_RDONLY | O_CLOEXEC);
    int rc = box_net < 0 ? -1 : run_ip(box_net, "link add br0 type bridge\nlink set eth0 master br0\n");
    if (box_net >= 0)
        close(box_net);
    if (rc < 0)
        return -1;
    snprintf(cmds, sizeof cmds,
             "link set lo up\n"
             "link add eth0 type veth peer name wan0 netns %s\n"
             "link add eth1 type veth peer name eth0 netns %s\n"
             "address add 203.0.113.1/28 dev eth0\n"
             "link set eth0 up\n"
             "address add 203.0.113.65/26 dev eth1\n"
             "link set eth1 up\n",
             box_ns, server_ns);
    if (run_ip(b->isp_ns, cmds) < 0 ||
        run_ip(b->server_ns, "link set lo up\n"
                             "address add 203.0.113.100/26 dev eth0\n"
                             "link set eth0 up\n"
                             "route add default via 203.0.113.65\n") < 0)
        return -1;
    if (write_in_netns(b, b->isp_ns, "/proc/sys/net/ipv4/ip_forward", "1\n") < 0) {
        say("cannot make the provider forward: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int receive_fd(int sock)
{
    char byte;
    struct iovec iov = {&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// The box's users are this machine's (root is root), but its capabilities
// reach only what the box's own namespaces hold.
int map_ids(pid_t pid)
{
    static const char map[] = "0 0 4294967295\n";
    for (const char *file : {"uid_map", "gid_map"}) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        ssize_t n = fd < 0 ? -1 : write(fd, map, sizeof map - 1);
        if (fd >= 0)
            close(fd);
        if (n != (ssize_t)(sizeof map - 1))
            return -1;
    }
    return 0;
}

// Attaches the root at /tmp of the launcher's own mount namespace, with
// this machine's library directories bound read-only: the box gets a copy
// in which it cannot make them writable again.
int attach_root(box *b)
{
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        move_mount(b->root, "", AT_FDCWD, "/tmp", MOVE_MOUNT_F_EMPTY_PATH) < 0) {
        say("cannot attach the box's root: %s", strerror(errno));
        return -1;
    }
    close(b->root);
    b->root = -1;
    struct stat st;
    const char *dirs[] = {b->libdir, stat("/lib64", &st) == 0 && S_ISDIR(st.st_mode) ? "/lib64" : nullptr};
    for (const char *dir : dirs) {
        if (!dir)
            continue;
        char target[PATH_MAX + 8];
        snprintf(target, sizeof target, "/tmp%s", dir);
        if (mount(dir, target, nullptr, MS_BIND, nullptr) < 0 ||
            mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) < 0) {
            say("cannot bind %s into the box: %s", dir, strerror(errno));
            return -1;
        }
    }
    return 0;
}

int start_box(box *b)
{
    if (pipe2(b->go, O_CLOEXEC) < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, b->fd_pass) < 0)
        return -1;
    struct clone_args ca;
    memset(&ca, 0, sizeof ca);
    ca.flags = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_PIDFD;
    ca.pidfd = (uint64_t)(uintptr_t)&b->init_pidfd;
    ca.exit_signal = SIGCHLD;
    long pid = syscall(SYS_clone3, &ca, sizeof ca);
    if (pid < 0) {
        say("cannot start the box: %s", strerror(errno));
        return -1;
    }
    if (pid == 0)
        run_box(b);
    b->init = (pid_t)pid;
    close(b->go[0]);
    close(b->fd_pass[1]);
    // Only the box has the console's own end: it ends with the box.
    close(b->child_in);
    if (b->child_out != b->child_in)
        close(b->child_out);
    if (map_ids(b->init) < 0 || write(b->go[1], "u", 1) != 1) {
        say("cannot map the box's user ids: %s", strerror(errno));
        return -1;
    }
    if (set_up_network(b) < 0)
        return -1;
    if (write(b->go[1], "n", 1) != 1 || (b->notify = receive_fd(b->fd_pass[0])) < 0) {
        say("the box did not start");
        return -1;
    }
    return 0;
}

// An ioctl with the power request: the board driver's, when it is made on
// the box's /dev/kelp.
bool is_board_request(const struct seccomp_notif *req, const box *b)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/fd/%llu", req->pid, (unsigned long long)req->data.args[0]);
    struct stat st;
    return stat(path, &st) == 0 && st.st_dev == b->kelp.st_dev && st.st_ino == b->kelp.st_ino;
}

// Answers one request of the board driver: true when it was a power request.
bool serve_board_driver(box *b)
{
    static struct seccomp_notif_sizes sizes;
    if (!sizes.seccomp_notif && syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) < 0)
        return false;
    struct seccomp_notif *req = (struct seccomp_notif *)calloc(1, sizes.seccomp_notif);
    struct seccomp_notif_resp *resp = (struct seccomp_notif_resp *)calloc(1, sizes.seccomp_notif_resp);
    bool power = false;
    if (req && resp && ioctl(b->notify, SECCOMP_IOCTL_NOTIF_RECV, req) == 0) {
        power = is_board_request(req, b);
        resp->id = req->id;
        resp->flags = power ? 0 : SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        if (ioctl(b->notify, SECCOMP_IOCTL_NOTIF_SEND, resp) < 0)
            power = false;  // the caller is gone
    }
    free(req);
    free(resp);
    return power;
}

void describe_end(int status)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP)
        say("the box has rebooted (init's reboot); it is gone");
    else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
        say("the box has powered off (init's power-off or halt)");
    else if (WIFSIGNALED(status))
        say("the box was killed (signal %d)", WTERMSIG(status));
    else
        say("the box ended with status %d", WEXITSTATUS(status));
}

// Console output of the relayed terminal: copied to it as it comes.
bool copy_console_output(const box *b)
{
    char buf[4096];
    ssize_t n = read(b->from_console, buf, sizeof buf);
    if (n <= 0)
        return false;
    for (ssize_t done = 0; done < n;) {
        ssize_t w = write(STDOUT_FILENO, buf + done, (size_t)(n - done));
        if (w <= 0)
            return false;
        done += w;
    }
    return true;
}

void copy_window_size(const box *b)
{
    struct winsize ws;
    if (b->tty && ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0)
        ioctl(b->from_console, TIOCSWINSZ, &ws);
}

struct stopper {
    int64_t stop_at = -1;  // power off then (the time-out)
    int64_t kill_at = -1;  // set once init was asked to go down
};

// Asks init to go down; asked again (another Ctrl-C or signal), kills the
// box at once unless the repeat is just the terminal going away.
void ask_init(box *b, stopper *st, int sig, const char *why, bool may_escalate = true)
{
    if (st->kill_at >= 0 && !may_escalate)
        return;
    if (st->kill_at >= 0) {
        say("stopping the box at once");
        kill(b->init, SIGKILL);
        st->kill_at = now_ms() + 3600000;
        return;
    }
    say("%s", why);
    kill(b->init, sig);
    st->kill_at = now_ms() + 30000;
}

enum console_input { INPUT_KEPT, INPUT_CTRL_C, INPUT_TERMINAL_GONE };

// Reads the terminal or the standard input meant for the console.
console_input read_console_input(box *b, char *pending, size_t *pending_len)
{
    ssize_t r = read(STDIN_FILENO, pending, 4096);
    if (r <= 0) {
        b->stdin_open = false;  // without a terminal the console keeps waiting
        return b->tty ? INPUT_TERMINAL_GONE : INPUT_KEPT;
    }
    size_t n = (size_t)r;
    char *interrupt = b->tty ? (char *)memchr(pending, 3, n) : nullptr;
    *pending_len = interrupt ? (size_t)(interrupt - pending) : n;
    return interrupt ? INPUT_CTRL_C : INPUT_KEPT;
}

// Runs until process 1 of the box has ended; returns its wait status.
int supervise(box *b)
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGWINCH);
    int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);
    stopper st;
    if (b->opt.timeout_seconds)
        st.stop_at = now_ms() + b->opt.timeout_seconds * 1000LL;
    char pending[4096];
    size_t pending_len = 0;
    copy_window_size(b);
    for (;;) {
        struct pollfd fds[6] = {{sigfd, POLLIN, 0}, {b->init_pidfd, POLLIN, 0}, {b->notify, POLLIN, 0},
                                {-1, POLLIN, 0},    {-1, POLLOUT, 0},           {b->from_console, POLLIN, 0}};
        if (b->stdin_open && pending_len == 0)
            fds[3].fd = STDIN_FILENO;
        if (pending_len)
            fds[4].fd = b->to_console;
        int64_t deadline = st.kill_at >= 0 ? st.kill_at : st.stop_at;
        int timeout = deadline < 0 ? -1 : (int)(deadline > now_ms() ? deadline - now_ms() : 0);
        if (poll(fds, 6, timeout) < 0 && errno != EINTR)
            break;
        if (fds[5].revents & POLLIN)
            copy_console_output(b);
        else if (fds[5].revents & (POLLHUP | POLLERR))
            b->from_console = -1;  // nothing of the box has the console open
        if (fds[1].revents & POLLIN) {
            int status;
            if (waitpid(b->init, &status, 0) == b->init) {
                while (b->from_console >= 0 && copy_console_output(b)) {
                }
                return status;
            }
        }
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo si;
            if (read(sigfd, &si, sizeof si) == (ssize_t)sizeof si) {
                if (si.ssi_signo == SIGWINCH)
                    copy_window_size(b);
                else
                    ask_init(b, &st, SIGUSR2, "powering the box off (init's shutdown; once more to kill it)",
                             si.ssi_signo != SIGHUP);
            }
        }
        if (st.stop_at >= 0 && st.kill_at < 0 && now_ms() >= st.stop_at)
            ask_init(b, &st, SIGUSR2, "time is up: powering the box off (init's shutdown)");
        if (st.kill_at >= 0 && now_ms() >= st.kill_at) {
            say("init did not end the box in time: killing it");
            kill(b->init, SIGKILL);
            st.kill_at = now_ms() + 3600000;
        }
        // The board restarts: init goes down for a reboot.
        if (fds[2].revents & POLLIN && serve_board_driver(b) && st.kill_at < 0)
            ask_init(b, &st, SIGTERM, "the board driver got the power request: init reboots");
        if (fds[2].revents & (POLLHUP | POLLERR))
            b->notify = -1;
        if (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) {
            console_input in = read_console_input(b, pending, &pending_len);
            if (in == INPUT_CTRL_C)
                ask_init(b, &st, SIGUSR2, "Ctrl-C: powering the box off (init's shutdown; Ctrl-C again to kill it)");
            else if (in == INPUT_TERMINAL_GONE)
                ask_init(b, &st, SIGUSR2, "the terminal is gone: powering the box off", false);
        }
        if (fds[4].revents & (POLLOUT | POLLERR)) {
            ssize_t w = write(b->to_console, pending, pending_len);
            if (w > 0) {
                memmove(pending, pending + w, pending_len - (size_t)w);
                pending_len -= (size_t)w;
            } else if (w < 0 && errno != EAGAIN) {
                pending_len = 0;
            }
        }
    }
    say("lost track of the box: %s", strerror(errno));
    kill(b->init, SIGKILL);
    int status = 0;
    waitpid(b->init, &status, 0);
    return status;
}

// The veth pair ends with the box's network namespace, a moment after the
// box: wait for it, so that nothing of the box is left when we return.
void wait_for_host_link_gone(const box *b)
{
    for (int i = 0; i < 100 && b->host_if[0] && if_nametoindex(b->host_if) != 0; i++)
        usleep(50 * 1000);
}

// With a terminal: a pseudo-terminal is the box's console, and this
// terminal, in raw mode, passes every key to it except Ctrl-C, which stops
// the box. Without one: a pipe to the console's input, and console output
// to standard output or the log file.
int make_console(box *b)
{
    if (b->tty) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
            return -1;
        b->child_in = b->child_out = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (b->child_in < 0)
            return -1;
        b->to_console = b->from_console = master;
        fcntl(master, F_SETFL, O_NONBLOCK);
        return 0;
    }
    int in[2];
    if (pipe2(in, O_CLOEXEC) < 0)
        return -1;
    b->child_in = in[0];
    b->to_console = in[1];
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    b->child_out = b->opt.log ? open(b->opt.log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                              : fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    return b->child_out < 0 ? -1 : 0;
}

int enter_raw_mode(const box *b)
{
    struct termios raw = b->saved_modes;
    cfmakeraw(&raw);
    return b->tty ? tcsetattr(STDIN_FILENO, TCSANOW, &raw) : 0;
}

void restore_terminal(const box *b)
{
    if (b->tty)
        tcsetattr(STDIN_FILENO, TCSANOW, &b->saved_modes);
}

} // namespace

int main(int argc, char **argv)
{
    static box b;
    parse_options(argc, argv, &b.opt);
    if (geteuid() != 0) {
        say("the box needs root (it makes namespaces, mounts and network links)");
        return 1;
    }
    if (lan_in_use()) {
        say("198.51.100.0/24 is in use on this machine (is another box running?)");
        return 1;
    }
    b.tty = !b.opt.log && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &b.saved_modes) == 0;
    say_in_raw_mode = b.tty;
    if (make_console(&b) < 0) {
        say("cannot make the console: %s", strerror(errno));
        return 1;
    }
    snprintf(b.host_if, sizeof b.host_if, "zvgw%d", (int)getpid());

    // Signals are read from a descriptor while the box runs; the terminal's
    // job-control keys must not stop the launcher under the box's console.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGWINCH);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, SIG_DFL);  // a shell may have started us with them ignored
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    b.host_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (b.host_ns < 0 || (b.isp_ns = new_netns(&b)) < 0 || (b.server_ns = new_netns(&b)) < 0) {
        say("cannot make the provider's networks: %s", strerror(errno));
        return 1;
    }
    if (build_root(&b) < 0 || attach_root(&b) < 0)
        return 1;
    if (start_box(&b) < 0) {
        if (b.init > 0) {
            kill(b.init, SIGKILL);
            waitpid(b.init, nullptr, 0);
        }
        wait_for_host_link_gone(&b);
        return 1;
    }
    say("the box is up: this machine is 198.51.100.2 on %s, the gateway 198.51.100.1", b.host_if);
    say("FTP: user ftpuser at 198.51.100.1, write into /usb1_1; stop: Ctrl-C, or reboot at the console");
    if (enter_raw_mode(&b) < 0)
        say("cannot put the terminal in raw mode: %s", strerror(errno));
    int status = supervise(&b);
    restore_terminal(&b);
    describe_end(status);
    wait_for_host_link_gone(&b);
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGHUP || WTERMSIG(status) == SIGINT) ? 0 : 1;
}
