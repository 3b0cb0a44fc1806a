// zv-sandbox: runs one command in private namespaces so that a test never
// touches the host. Test-only; see README.md in this directory.
//
// The launcher process stays outside the pid namespace (but inside the new
// mount, net and ipc namespaces) to supervise: it owns the /dev/log listener,
// enforces the time-out by killing the namespace from outside, and turns
// SIGTERM/SIGINT/SIGHUP into a kill of the whole sandbox.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// COMMAND may exit with any of these numbers itself. The report descriptor tells the cases apart:
// a time-out is reported as "timeout", a command's own 124 as "exit 124".
constexpr int status_timed_out = 124;
constexpr int status_setup_failed = 125;
constexpr int status_cannot_exec = 126;
constexpr int status_not_found = 127;

// Where a fresh root is assembled before the command chroots into it. It lies
// inside the launcher's own tmpfs over /var, so nothing on the host is used.
constexpr const char *fresh_root_stage = "/var/.zv-root";

struct bind_spec {
    std::string src, dst;
    bool read_only = false;
    int src_fd = -1;  // opened before any mount, so later mounts cannot hide the source
};

// path is the place inside and host the source. host_fd stays -1 until open_host_sources fills it,
// and place_file reads it once, from its start to the end.
struct file_spec {
    std::string path, host;
    int host_fd = -1;
};

struct node_spec {
    std::string path;
    mode_t type = S_IFCHR;
    unsigned major = 0, minor = 0;
};

// Filled by parse_args, completed by open_host_sources and then inherited by the child through
// fork. A timeout_s of 0 means no limit; an empty cwd leaves the directory as it is after the root
// has been set up.
struct launch_options {
    bool pid = false, net = false, ipc = false, fresh_root = false, dev_log = false;
    bool die_with_parent = false;
    std::vector<file_spec> files;
    std::vector<bind_spec> binds;
    std::vector<node_spec> nodes;
    std::vector<int> kept_caps;
    double timeout_s = 0;
    std::string cwd;
    int dev_log_fd = -1, report_fd = -1;
    std::vector<std::string> argv;
};

const char usage_text[] =
    "usage: zv-sandbox [OPTION]... [--] COMMAND [ARG]...\n"
    "  --pid                own pid namespace: COMMAND is pid 1, with a fresh /proc\n"
    "  --net                own network namespace with loopback up (and a fresh /sys)\n"
    "  --ipc                own System V IPC namespace\n"
    "  --fresh-root         chroot into a new tmpfs root (host /usr etc. read-only,\n"
    "                       /proc a plain directory, /tmp, /var, /etc copy, /dev)\n"
    "  --dev-log            listen for datagrams on /dev/log\n"
    "  --dev-log-fd N       descriptor receiving them, one per line (default stderr)\n"
    "  --file PATH=HOSTFILE copy HOSTFILE (content and mode) to PATH inside\n"
    "  --bind SRC:DST       bind host SRC at DST inside\n"
    "  --ro-bind SRC:DST    the same, read-only\n"
    "  --node PATH=c|b:MAJ:MIN  device node inside\n"
    "  --keep-cap NAME      keep sys_boot (needs --pid), sys_time or sys_module\n"
    "  --timeout S          kill the sandbox after S seconds (exit 124); 0 = never\n"
    "  --cwd DIR            working directory inside\n"
    "  --report-fd N        descriptor receiving \"started PID\" and the outcome\n"
    "  --die-with-parent    stop the sandbox when the caller dies\n"
    "Exit status: COMMAND's, 128+N when killed by signal N, 124 on time-out,\n"
    "125 when the sandbox cannot be set up.\n";

// Works in the launcher and in the forked child alike. _exit skips exit handlers and stdio
// buffers, which the child shares as copies, and a child that fails here hands its 125 to
// supervise as an ordinary exit status.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    dprintf(2, "zv-sandbox: %s\n", text);
    _exit(status_setup_failed);
}

// Reads errno, so it has to be called directly after the call that failed.
[[noreturn]] void fail_errno(const char *what, const std::string &path)
{
    fail("%s %s: %s", what, path.c_str(), strerror(errno));
}

// ---------------------------------------------------------------- options

bool split_at(const std::string &text, char sep, std::string &left, std::string &right)
{
    size_t at = text.find(sep);
    // Cuts at the first separator and wants text on both sides: "/var/a=/tmp/x=y" gives "/var/a"
    // and "/tmp/x=y", while "=x" and "x=" are refused.
    if (at == std::string::npos || at == 0 || at + 1 == text.size())
        return false;
    left = text.substr(0, at);
    right = text.substr(at + 1);
    return true;
}

// Inside paths are absolute and free of "..", so they cannot leave the sandbox.
void check_inside_path(const std::string &path, const char *what)
{
    if (path.empty() || path[0] != '/')
        fail("%s: path inside must be absolute: %s", what, path.c_str());
    // The added slashes make one search cover every position: "/var/.." becomes "//var/../" and is
    // found, while "/var/..x" becomes "//var/..x/" and passes.
    if (("/" + path + "/").find("/../") != std::string::npos)
        fail("%s: path inside must not contain '..': %s", what, path.c_str());
}

struct cap_name {
    const char *name;
    int cap;
};
// Serves both parse_cap and drop_capabilities: whatever is listed here is dropped by default and
// can be kept by name.
const cap_name droppable_caps[] = {
    {"sys_boot", CAP_SYS_BOOT},
    {"sys_time", CAP_SYS_TIME},
    {"sys_module", CAP_SYS_MODULE},
};

// Accepts either case and an optional prefix: "CAP_SYS_TIME" becomes "cap_sys_time", then
// "sys_time".
int parse_cap(std::string name)
{
    for (char &c : name)
        c = (char)tolower((unsigned char)c);
    if (name.rfind("cap_", 0) == 0)
        name.erase(0, 4);
    for (const cap_name &c : droppable_caps)
        if (name == c.name)
            return c.cap;
    fail("--keep-cap: unknown capability '%s' (sys_boot, sys_time, sys_module)", name.c_str());
}

node_spec parse_node(const std::string &value)
{
    node_spec node;
    std::string spec;
    if (!split_at(value, '=', node.path, spec))
        fail("--node wants PATH=c:MAJ:MIN, not '%s'", value.c_str());
    char type = 0;
    unsigned major = 0, minor = 0;
    char extra = 0;
    // The last %c exists to catch trailing text: "c:7:0" converts three items and passes, "c:7:0x"
    // converts four and is refused.
    if (sscanf(spec.c_str(), "%c:%u:%u%c", &type, &major, &minor, &extra) != 3 ||
        (type != 'c' && type != 'b'))
        fail("--node wants PATH=c:MAJ:MIN or PATH=b:MAJ:MIN, not '%s'", value.c_str());
    node.type = type == 'c' ? S_IFCHR : S_IFBLK;
    node.major = major;
    node.minor = minor;
    check_inside_path(node.path, "--node");
    return node;
}

double parse_timeout(const std::string &value)
{
    char *end = nullptr;
    errno = 0;
    double s = strtod(value.c_str(), &end);
    // Written as !(s >= 0) so that NaN is refused along with negative numbers. errno catches
    // values out of range, and the upper limit keeps the later conversion to milliseconds small.
    if (value.empty() || *end || errno || !(s >= 0) || s > 1e7)
        fail("--timeout wants seconds, not '%s'", value.c_str());
    return s;
}

// A descriptor handed over by the caller; the command does not inherit it.
int take_fd(const std::string &value, const std::string &option)
{
    char *end = nullptr;
    long fd = strtol(value.c_str(), &end, 10);
    // The fcntl call does two jobs: it fails on a descriptor that is not open, and it sets
    // close-on-exec. The upper limit makes the cast to int lossless.
    if (value.empty() || *end || fd < 0 || fd > 1 << 20 || fcntl((int)fd, F_SETFD, FD_CLOEXEC) != 0)
        fail("%s wants an open descriptor, not '%s'", option.c_str(), value.c_str());
    return (int)fd;
}

// Sets the matching field and returns true. On false, parse_args treats the name as an option that
// takes a value.
bool is_flag(const std::string &name, launch_options &o)
{
    struct {
        const char *name;
        bool *flag;
    } flags[] = {{"--pid", &o.pid},           {"--net", &o.net},
                 {"--ipc", &o.ipc},           {"--fresh-root", &o.fresh_root},
                 {"--dev-log", &o.dev_log},   {"--die-with-parent", &o.die_with_parent}};
    for (auto &f : flags)
        if (name == f.name) {
            *f.flag = true;
            return true;
        }
    return false;
}

// Files, binds, nodes and kept capabilities add up in the order given; for the other options the
// last one wins.
void take_valued_option(const std::string &name, const std::string &value, launch_options &o)
{
    if (name == "--file") {
        file_spec f;
        if (!split_at(value, '=', f.path, f.host))
            fail("--file wants PATH=HOSTFILE, not '%s'", value.c_str());
        check_inside_path(f.path, "--file");
        o.files.push_back(f);
    } else if (name == "--bind" || name == "--ro-bind") {
        bind_spec b;
        if (!split_at(value, ':', b.src, b.dst))
            fail("%s wants SRC:DST, not '%s'", name.c_str(), value.c_str());
        check_inside_path(b.dst, name.c_str());
        b.read_only = name == "--ro-bind";
        o.binds.push_back(b);
    } else if (name == "--node") {
        o.nodes.push_back(parse_node(value));
    } else if (name == "--keep-cap") {
        o.kept_caps.push_back(parse_cap(value));
    } else if (name == "--timeout") {
        o.timeout_s = parse_timeout(value);
    } else if (name == "--cwd") {
        check_inside_path(value, "--cwd");
        o.cwd = value;
    } else if (name == "--dev-log-fd") {
        o.dev_log_fd = take_fd(value, name);
    } else if (name == "--report-fd") {
        o.report_fd = take_fd(value, name);
    } else {
        fail("unknown option %s\n%s", name.c_str(), usage_text);
    }
}

// Options end at "--" or at the first word without leading dashes. Everything from there on
// belongs to the command, even words that look like launcher options.
launch_options parse_args(int argc, char **argv)
{
    launch_options o;
    int i = 1;
    for (; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            i++;
            break;
        }
        if (arg == "--help") {
            fputs(usage_text, stdout);
            exit(0);
        }
        if (arg.rfind("--", 0) != 0)
            break;
        std::string name = arg, value;
        // The first '=' ends the option name, so "--file=/etc/x=/tmp/y" leaves "/etc/x=/tmp/y" for
        // split_at. A flag written with a value, such as "--pid=1", is not taken as a flag and is
        // refused.
        size_t eq = arg.find('=');
        bool inline_value = eq != std::string::npos;
        if (inline_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (!inline_value && is_flag(name, o))
            continue;
        if (!inline_value) {
            if (i + 1 >= argc)
                fail("option %s wants a value", name.c_str());
            value = argv[++i];
        }
        take_valued_option(name, value, o);
    }
    for (; i < argc; i++)
        o.argv.push_back(argv[i]);
    if (o.argv.empty())
        fail("no command given\n%s", usage_text);
    // Checked after the loop, so --keep-cap may come before --pid.
    for (int cap : o.kept_caps)
        if (cap == CAP_SYS_BOOT && !o.pid)
            fail("--keep-cap sys_boot needs --pid (reboot(2) would reach the host)");
    return o;
}

// ---------------------------------------------------------------- file helpers

void write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        // write may take only part of the data, so the loop goes on from where it stopped, and an
        // interrupted call is repeated.
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        len -= (size_t)n;
    }
}

void mkdir_p(const std::string &path, mode_t mode)
{
    // The loop includes path.size() so that the last component is made too: "/a/b" gives "/a" at 2
    // and "/a/b" at 4. The umask applies to mode, which is why callers that need 01777 call chmod
    // afterwards.
    for (size_t at = 1; at <= path.size(); at++) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            fail_errno("cannot create directory", part);
    }
}

void do_mount(const char *src, const std::string &dst, const char *type, unsigned long flags,
              const char *data)
{
    // A null type stands for a bind or a remount, which have no file system name to put into the
    // message.
    if (mount(src, dst.c_str(), type, flags, data) != 0)
        fail_errno(type ? type : "bind mount on", dst);
}

void copy_fd(int in, int out, const std::string &what)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail_errno("cannot read", what);
        if (n == 0)
            return;
        write_all(out, buf, (size_t)n);
    }
}

// Copies the tree below from_fd into to_fd: directories, regular files and
// symbolic links, with owner, mode and times. Entries that vanish while the
// host rewrites them are skipped; sockets, fifos and devices are not copied.
void copy_tree(int from_fd, int to_fd, const std::string &where)
{
    // fdopendir takes over the descriptor and closedir closes it. The duplicate leaves from_fd
    // usable for the *at calls and for the caller to close.
    int list_fd = dup(from_fd);
    DIR *dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (!dir)
        fail_errno("cannot list", where);
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (!strcmp(name, ".") || !strcmp(name, ".."))
            continue;
        std::string path = where + "/" + name;
        struct stat st;
        // Links are examined as links and never followed. Everything goes by descriptor and name,
        // so the copy works even after another mount has covered the source path.
        if (fstatat(from_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            fail_errno("cannot stat", path);
        }
        if (S_ISDIR(st.st_mode)) {
            // Private while it is being filled; the real mode is set further down, after the
            // recursion.
            if (mkdirat(to_fd, name, 0700) != 0)
                fail_errno("cannot create", path);
            int sub_from = openat(from_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub_from < 0) {
                if (errno == ENOENT)
                    continue;
                fail_errno("cannot open", path);
            }
            int sub_to = openat(to_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub_to < 0)
                fail_errno("cannot open copy of", path);
            copy_tree(sub_from, sub_to, path);
            close(sub_from);
            close(sub_to);
        } else if (S_ISREG(st.st_mode)) {
            int in = openat(from_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (in < 0) {
                if (errno == ENOENT)
                    continue;
                fail_errno("cannot open", path);
            }
            // 0600 keeps the content from other users until owner and mode are set. O_EXCL insists
            // that the copy starts in an empty directory.
            int out = openat(to_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (out < 0)
                fail_errno("cannot create copy of", path);
            copy_fd(in, out, path);
            close(in);
            close(out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlinkat(from_fd, name, target, sizeof target - 1);
            if (n < 0) {
                if (errno == ENOENT)
                    continue;
                fail_errno("cannot read link", path);
            }
            target[n] = 0;
            if (symlinkat(target, to_fd, name) != 0)
                fail_errno("cannot create link", path);
        } else {
            continue;
        }
        // Owner before mode, because a change of owner clears the set-user-ID and set-group-ID
        // bits that fchmodat is to restore.
        if (fchownat(to_fd, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            fail_errno("cannot set owner of copy of", path);
        // Skipped for links: Linux keeps no useful mode for them, and this call would follow the
        // link to its target.
        if (!S_ISLNK(st.st_mode) && fchmodat(to_fd, name, st.st_mode & 07777, 0) != 0)
            fail_errno("cannot set mode of copy of", path);
        // Times come last, since filling a directory changes its modification time. A failure is
        // ignored.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        utimensat(to_fd, name, times, AT_SYMLINK_NOFOLLOW);
    }
    closedir(dir);
}

// Copies the directory behind host_fd into the directory dst.
void copy_dir_into(int host_fd, const std::string &dst)
{
    // Opened by path, so a mount that is to receive the copy must already be in place at dst.
    int to = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (to < 0)
        fail_errno("cannot open", dst);
    copy_tree(host_fd, to, dst);
    close(to);
}

int open_host_dir(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail_errno("cannot open", path);
    return fd;
}

// Such a link leads to the open object itself, even when its path has since been covered. It needs
// a procfs on /proc at the moment of use.
std::string fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// ---------------------------------------------------------------- sandbox parts

// Makes the parents of root+inside as real directories (a symbolic link on the
// way could lead out of the sandbox) and removes a link at the end, which the
// caller replaces. Returns the full path.
std::string prepare_target(const std::string &root, const std::string &inside)
{
    std::string path = root;
    size_t from = 1;
    for (;;) {
        size_t slash = inside.find('/', from);
        if (slash == std::string::npos)
            break;
        // Appends one component with its leading slash. For "/var/a/f" the loop adds "/var" and
        // then "/a", checking each before going deeper; "/f" is added after the loop.
        path += inside.substr(from - 1, slash - from + 1);
        from = slash + 1;
        struct stat st;
        // lstat instead of stat, so that a link to a directory is seen as a link and refused.
        if (lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                fail("%s: %s is a symbolic link", inside.c_str(), path.c_str());
            if (!S_ISDIR(st.st_mode))
                fail("%s: %s is not a directory", inside.c_str(), path.c_str());
        } else if (errno != ENOENT || mkdir(path.c_str(), 0755) != 0) {
            fail_errno("cannot create directory", path);
        }
    }
    path += inside.substr(from - 1);
    struct stat st;
    // Only a link is removed. An existing file or directory stays, for place_file to overwrite or
    // a bind to cover; make_node fails on it.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(path.c_str()) != 0)
        fail_errno("cannot remove link", path);
    return path;
}

// Binds the host object behind src_fd at root+inside, creating the mount point to match it.
void bind_host_object(int src_fd, const std::string &root, const std::string &inside,
                      bool read_only, const std::string &what)
{
    struct stat st;
    if (fstat(src_fd, &st) != 0)
        fail_errno("cannot stat", what);
    std::string dst = prepare_target(root, inside);
    struct stat dst_st;
    // A directory can only be mounted on a directory and anything else only on a non-directory, so
    // the mount point is made to suit the source. An existing one is used as it is.
    if (lstat(dst.c_str(), &dst_st) != 0) {
        int made = S_ISDIR(st.st_mode) ? mkdir(dst.c_str(), 0755)
                                       : mknod(dst.c_str(), S_IFREG | 0644, 0);
        if (made != 0)
            fail_errno("cannot create mount point", dst);
    }
    // MS_REC brings the mounts below the source along.
    do_mount(fd_path(src_fd).c_str(), dst, nullptr, MS_BIND | MS_REC, nullptr);
    // A new bind ignores MS_RDONLY, so making it read-only takes a second call that remounts it.
    if (read_only)
        do_mount(nullptr, dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
}

void make_node(const std::string &path, mode_t type, unsigned major, unsigned minor)
{
    if (mknod(path.c_str(), type | 0666, makedev(major, minor)) != 0)
        fail_errno("cannot create device node", path);
    // mknod applies the umask, so the mode is set again: with a umask of 022 the node would have
    // stayed 0644.
    chmod(path.c_str(), 0666);
}

// A minimal /dev: the usual character devices, a private devpts instance with
// its ptmx, /dev/shm and the /proc/self/fd links.
void make_min_dev(const std::string &dev)
{
    mkdir_p(dev, 0755);
    // No MS_NODEV here, unlike the mounts on /var and /etc: with it the nodes made below could not
    // be opened.
    do_mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755");
    struct {
        const char *name;
        unsigned major, minor;
    } nodes[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                 {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
    for (auto &n : nodes)
        make_node(dev + "/" + n.name, S_IFCHR, n.major, n.minor);
    mkdir_p(dev + "/pts", 0755);
    // The new instance has its own pty numbers. ptmxmode is needed because the ptmx node of a
    // devpts has mode 0000 by default.
    do_mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
             "newinstance,ptmxmode=0666,mode=0620,gid=5");
    // The target of ptmx is relative, so it stays within this /dev both under the staging path and
    // after the chroot.
    struct {
        const char *name, *target;
    } links[] = {{"ptmx", "pts/ptmx"},
                 {"fd", "/proc/self/fd"},
                 {"stdin", "/proc/self/fd/0"},
                 {"stdout", "/proc/self/fd/1"},
                 {"stderr", "/proc/self/fd/2"}};
    for (auto &l : links)
        if (symlink(l.target, (dev + "/" + l.name).c_str()) != 0)
            fail_errno("cannot create link", dev + "/" + l.name);
    mkdir_p(dev + "/shm", 01777);
    chmod((dev + "/shm").c_str(), 01777);
}

int listen_dev_log(const std::string &path)
{
    // Non-blocking, because forward_log reads until nothing is left and would otherwise hang the
    // supervision on an empty socket.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        fail_errno("cannot create socket for", path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, to leave room for the terminating zero: Linux's 108-byte field
    // holds at most 107 characters.
    if (path.size() >= sizeof addr.sun_path)
        fail("path too long for a socket: %s", path.c_str());
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, (sockaddr *)&addr, sizeof addr) != 0)
        fail_errno("cannot listen on", path);
    // Sending to the socket takes write permission, and bind has applied the umask, so processes
    // that are not root would be shut out.
    chmod(path.c_str(), 0666);
    return fd;
}

void bring_up_loopback()
{
    // Any socket serves as a handle for the interface ioctls. It belongs to the current network
    // namespace, so this must run after unshare; before it, the caller's loopback would be
    // changed.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("cannot create socket: %s", strerror(errno));
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
        fail("cannot read flags of lo: %s", strerror(errno));
    // Added to the flags just read, so that the others keep their values.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
        fail("cannot bring up lo: %s", strerror(errno));
    close(fd);
}

bool under(const std::string &path, const std::string &dir)
{
    // The slash keeps a mere common beginning from matching: "/etcetera" is not under "/etc".
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// Without a fresh root everything outside the sandbox's own mounts is the
// host's: creating a file or mount point there would change the host.
void check_private_target(const launch_options &o, const std::string &path, const char *what)
{
    if (o.fresh_root)
        return;
    // Strictly below these directories, which are the sandbox's own mounts. The directories
    // themselves do not pass here, as replacing one is a different matter from adding to it.
    for (const char *dir : {"/etc", "/var", "/run", "/dev"})
        if (under(path, dir) && path != dir)
            return;
    for (const bind_spec &b : o.binds)
        if (under(path, b.dst) && path != b.dst)
            return;
    // An existing mount point of the host is only covered, not changed; a
    // link there would be replaced, so it is refused.
    struct stat st;
    // Only a bind gets this far with an existing path, because it just covers what is there. A
    // node or file would have to be created in the host's file system.
    if (!strcmp(what, "--bind") && lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            fail("--bind %s: a symbolic link of the host", path.c_str());
        return;
    }
    fail("%s %s: only /etc, /var, /run, /dev and bound directories are private without --fresh-root",
         what, path.c_str());
}

// Host directories of the system (or their links) mirrored into a fresh root.
const char *const system_dirs[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32", "usr"};

void mirror_system_dirs(const std::string &root)
{
    for (const char *name : system_dirs) {
        std::string host = std::string("/") + name;
        struct stat st;
        if (lstat(host.c_str(), &st) != 0)
            continue;
        // Where /bin is a link such as usr/bin, the link is copied as it stands and resolves to
        // the mirrored /usr after the chroot.
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
            if (n < 0)
                fail_errno("cannot read link", host);
            target[n] = 0;
            if (symlink(target, (root + host).c_str()) != 0)
                fail_errno("cannot create link", root + host);
        } else if (S_ISDIR(st.st_mode)) {
            // O_PATH is enough, since the descriptor serves only as the source of a bind.
            int fd = open(host.c_str(), O_PATH | O_CLOEXEC);
            if (fd < 0)
                fail_errno("cannot open", host);
            bind_host_object(fd, root, host, true, host);
            close(fd);
        }
    }
}

void place_file(const std::string &root, const file_spec &f)
{
    std::string path = prepare_target(root, f.path);
    struct stat st;
    if (fstat(f.host_fd, &st) != 0)
        fail_errno("cannot stat", f.host);
    // O_TRUNC replaces content that came with the copy of /etc. The mode starts narrow and is set
    // from the host file once the data is in; fchmod is not subject to the umask.
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        fail_errno("cannot create", f.path);
    copy_fd(f.host_fd, out, f.host);
    if (fchmod(out, st.st_mode & 07777) != 0)
        fail_errno("cannot set mode of", f.path);
    close(out);
}

// Builds the sandbox's base file system view, before the command's process
// exists. Returns the root the command chroots into ("" = none).
std::string build_base_file_system(const launch_options &o)
{
    // Taken before anything is mounted over /etc. The descriptor goes on leading to the host's
    // directory, which the copies below read.
    int etc_fd = open_host_dir("/etc");
    // Has to come before the first mount. Where the host's mounts are shared, as systemd sets them
    // up, a later mount would otherwise spread back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("cannot make mounts private: %s", strerror(errno));
    // MS_NOEXEC is left out on purpose of use: test fixtures placed under /var may be scripts that
    // have to run.
    do_mount("tmpfs", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");

    std::string root;
    if (o.fresh_root) {
        root = fresh_root_stage;
        mkdir_p(root, 0755);
        do_mount("tmpfs", root, "tmpfs", 0, "mode=755");
        mirror_system_dirs(root);
        mkdir_p(root + "/etc", 0755);
        copy_dir_into(etc_fd, root + "/etc");
        mkdir_p(root + "/var", 0755);
        // A second tmpfs, separate from the one that holds the staging directory, so that the
        // command's /var starts empty.
        do_mount("tmpfs", root + "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
        // Stays an ordinary directory, so tests can put files of their own there.
        mkdir_p(root + "/proc", 0755);
        mkdir_p(root + "/root", 0700);
        mkdir_p(root + "/run", 0755);
        mkdir_p(root + "/tmp", 01777);
        // mkdir_p is subject to the umask, so the full mode with the sticky bit is set explicitly.
        chmod((root + "/tmp").c_str(), 01777);
    } else {
        do_mount("tmpfs", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
        copy_dir_into(etc_fd, "/etc");
        // Tools keep state under /run (ip netns add, for one): not on the host.
        do_mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
        // A sysfs shows the interfaces of the network namespace it was mounted from. The host's
        // /sys would go on listing the host's.
        if (o.net)
            do_mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    }
    close(etc_fd);
    // root is "" without a fresh root, so this becomes plain "/dev" and covers the host's.
    make_min_dev(root + "/dev");
    return root;
}

// The test's own binds, nodes and files. Done by the command's process, after
// its fresh /proc is mounted, so that fixtures bound over /proc files stay visible.
void apply_test_mounts(const launch_options &o, const std::string &root)
{
    // Binds go first so that nodes and files can be placed inside bound directories. Each target
    // is checked before anything is created for it.
    for (const bind_spec &b : o.binds) {
        check_private_target(o, b.dst, "--bind");
        bind_host_object(b.src_fd, root, b.dst, b.read_only, b.src);
    }
    for (const node_spec &n : o.nodes) {
        check_private_target(o, n.path, "--node");
        make_node(prepare_target(root, n.path), n.type, n.major, n.minor);
    }
    for (const file_spec &f : o.files) {
        check_private_target(o, f.path, "--file");
        place_file(root, f);
    }
}

// Host objects named by the options are opened before any mount changes the view.
void open_host_sources(launch_options &o)
{
    for (bind_spec &b : o.binds) {
        // A path descriptor does not open the content, so it also works for sockets and device
        // nodes.
        b.src_fd = open(b.src.c_str(), O_PATH | O_CLOEXEC);
        if (b.src_fd < 0)
            fail_errno("cannot open", b.src);
    }
    for (file_spec &f : o.files) {
        // Unlike a bind source, this one has its content copied, so it has to be opened for
        // reading.
        f.host_fd = open(f.host.c_str(), O_RDONLY | O_CLOEXEC);
        if (f.host_fd < 0)
            fail_errno("cannot open", f.host);
    }
}

// ---------------------------------------------------------------- the command

void drop_capabilities(const launch_options &o)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits each 64-bit capability set into two 32-bit words.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        fail("cannot read capabilities: %s", strerror(errno));
    for (const cap_name &c : droppable_caps) {
        bool kept = false;
        for (int k : o.kept_caps)
            kept = kept || k == c.cap;
        if (kept)
            continue;
        // The bounding set limits what a root process regains on execve, so clearing only the
        // process's own sets would not last past the exec.
        if (prctl(PR_CAPBSET_DROP, c.cap, 0, 0, 0) != 0)
            fail("cannot drop capability %s: %s", c.name, strerror(errno));
        // For capability 25 this gives word 0 and bit 1 << 25.
        unsigned word = (unsigned)c.cap / 32, bit = 1u << ((unsigned)c.cap % 32);
        data[word].effective &= ~bit;
        data[word].permitted &= ~bit;
        data[word].inheritable &= ~bit;
    }
    if (syscall(SYS_capset, &header, data) != 0)
        fail("cannot set capabilities: %s", strerror(errno));
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

[[noreturn]] void run_command(const launch_options &o, const std::string &root, pid_t supervisor)
{
    // The supervisor lies outside a new pid namespace, where its pid reads as 0.
    pid_t expected_parent = o.pid ? 0 : supervisor;
    // Signal first, parent check second: if the launcher had died before the prctl, no signal
    // would ever come, and only the changed parent shows it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != expected_parent)
        fail("launcher gone");
    if (o.pid && root.empty()) {
        // A procfs shows the pid namespace of the process that mounts it, so the child must do
        // this: the launcher itself never enters the new pid namespace.
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            fail("cannot mount /proc: %s", strerror(errno));
    }
    apply_test_mounts(o, root);
    if (!root.empty()) {
        // chroot does not move the working directory; without the chdir it would remain outside
        // the new root.
        if (chroot(root.c_str()) != 0 || chdir("/") != 0)
            fail_errno("cannot enter", root);
    }
    // After the mounts and the chroot, so that the path is looked up inside the sandbox and may
    // lie in a bound directory.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
        fail_errno("cannot change directory to", o.cwd);
    drop_capabilities(o);

    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, so whatever the caller had set is undone. The
    // calls for SIGKILL and SIGSTOP fail, which does not matter.
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // main blocked SIGTERM, SIGCHLD and others for its signalfd. The mask survives fork and exec,
    // and the command would never see those signals.
    sigprocmask(SIG_SETMASK, &none, nullptr);

    std::vector<char *> args;
    for (const std::string &a : o.argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Saved because dprintf may change errno, and the exit status still depends on it.
    int err = errno;
    dprintf(2, "zv-sandbox: cannot run %s: %s\n", args[0], strerror(err));
    _exit(err == ENOENT ? status_not_found : status_cannot_exec);
}

// ---------------------------------------------------------------- supervision

struct supervisor {
    const launch_options *o = nullptr;
    pid_t child = -1;
    int signal_fd = -1, log_fd = -1, log_out = 2, report_fd = -1;
    // A procfs of the launcher's own, not attached anywhere, so that the
    // command unmounting /proc (umount -a) cannot blind the clean-up.
    int proc_fd = -1;
    // command_status is a raw wait status and means something only once this is true; reap sets
    // both together.
    bool command_ended = false;
    int command_status = 0;
};

void report(const supervisor &s, const std::string &line)
{
    if (s.report_fd >= 0)
        write_all(s.report_fd, (line + "\n").c_str(), line.size() + 1);
}

void forward_log(const supervisor &s)
{
    if (s.log_fd < 0)
        return;
    char buf[65536];
    for (;;) {
        // Each call returns one datagram. One byte of the buffer is held back for the newline that
        // may be added.
        ssize_t n = recv(s.log_fd, buf, sizeof buf - 1, 0);
        if (n < 0)
            return;  // EAGAIN: drained
        // An empty datagram becomes an empty line, and the n == 0 test also keeps buf[n - 1] from
        // reading before the buffer.
        if (n == 0 || buf[n - 1] != '\n')
            buf[n++] = '\n';
        write_all(s.log_out, buf, (size_t)n);
    }
}

int open_private_proc()
{
    int fs = fsopen("proc", FSOPEN_CLOEXEC);
    if (fs >= 0) {
        int mnt = -1;
        if (fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
            mnt = fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
        close(fs);
        if (mnt >= 0)
            return mnt;
    }
    // Fallback when the detached mount cannot be made. main calls this before unshare, so the
    // descriptor refers to the caller's mount and does not keep the sandbox's copy of /proc busy.
    return open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

pid_t parent_of(int proc_fd, const char *pid)
{
    char text[4096];
    std::string path = std::string(pid) + "/status";
    int fd = openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    text[n > 0 ? n : 0] = 0;
    // Searched with the newline in front, so that it matches only at the start of a line. The + 6
    // below skips exactly these six characters, and atoi skips the tab.
    const char *line = strstr(text, "\nPPid:");
    return line ? (pid_t)atoi(line + 6) : -1;
}

// Kills what belongs to the sandbox: the launcher's children (orphans of the
// sandbox come to it as subreaper, so repeated passes reach every
// descendant) and whatever else lives in the sandbox's mount namespace.
// Returns how many were found.
int kill_sandbox_processes(const supervisor &s)
{
    // The launcher's own mount namespace is the reference for membership. This holds only after
    // unshare: before it, the launcher still shares the caller's namespace, and the caller's
    // processes would match.
    struct stat own;
    if (fstatat(s.proc_fd, "self/ns/mnt", &own, 0) != 0)
        return 0;
    // Opening "." anew gives a fresh read position, so each pass lists all processes from the
    // beginning.
    int list_fd = openat(s.proc_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *proc = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (!proc)
        return 0;
    pid_t self = getpid();
    int found = 0;
    while (struct dirent *e = readdir(proc)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // Drops names that are not numbers, the system's pid 1 and the launcher, which is itself a
        // member of the namespace.
        if (*end || pid <= 1 || pid == self)
            continue;
        struct stat st;
        std::string ns = std::string(e->d_name) + "/ns/mnt";
        bool member = fstatat(s.proc_fd, ns.c_str(), &st, 0) == 0 && same_file(st, own);
        // Either test is enough: the namespace finds processes with other parents, the parent test
        // finds adopted ones that have left the namespace. A zombie child counts as found until
        // reap collects it.
        if ((member || parent_of(s.proc_fd, e->d_name) == self) && kill((pid_t)pid, SIGKILL) == 0)
            found++;
    }
    closedir(proc);
    return found;
}

// Reaps every exited child, noting the command's status.
void reap(supervisor &s)
{
    // Several exits can merge into one SIGCHLD, so a single waitpid per signal would miss some.
    // Children other than s.child are adopted orphans, whose status is discarded.
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        if (pid == s.child) {
            s.command_status = status;
            s.command_ended = true;
        }
    }
}

bool has_children()
{
    siginfo_t info{};
    // WNOWAIT leaves an exited child for reap. The call also succeeds when children exist but none
    // has exited; it fails once there are no children at all.
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Ends every process of the sandbox and reaps what were our children. A pid
// namespace dies with its pid 1; without one, passes go on until nothing is left.
void end_sandbox(supervisor &s)
{
    // Once the command has been reaped its pid may belong to another process, so it is signalled
    // only before that.
    if (!s.command_ended)
        kill(s.child, SIGKILL);
    // At one millisecond of sleep per pass, this gives up after about five seconds or a little
    // more.
    for (int pass = 0; pass < 5000; pass++) {
        int found = kill_sandbox_processes(s);
        reap(s);
        // Both must hold: a process may fork between the scan and its death, and a killed child
        // still has to be reaped.
        if (found == 0 && !has_children())
            return;
        usleep(1000);
    }
    dprintf(2, "zv-sandbox: processes of the sandbox would not die\n");
}

int exit_code_of(int status)
{
    // A command killed by SIGKILL gives 128 + 9 = 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Keeps apart what exit_code_of merges: "signal 9" and "exit 137" share one exit code.
std::string outcome_of(int status)
{
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

long long now_ms()
{
    struct timespec ts;
    // The monotonic clock does not jump when the system time is set, so neither does the deadline.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the command while forwarding syslog; ends the sandbox when the
// command ends, on time-out, or when the launcher is told to stop.
[[noreturn]] void supervise(supervisor &s)
{
    // -1 stands for no time-out; 1.5 seconds becomes now plus 1500.
    long long deadline = s.o->timeout_s > 0 ? now_ms() + (long long)(s.o->timeout_s * 1000) : -1;
    bool timed_out = false;
    while (!s.command_ended) {
        pollfd fds[2] = {{s.signal_fd, POLLIN, 0}, {s.log_fd, POLLIN, 0}};
        int wait_ms = -1;
        if (deadline >= 0) {
            long long left = deadline - now_ms();
            // A long wait is cut into slices of at most 1000 seconds, which fit poll's int. A
            // slice that ends early falls through to the continue below, and the loop goes round
            // again.
            wait_ms = left > 0 ? (int)(left < 1000000 ? left : 1000000) : 0;
        }
        int n = poll(fds, s.log_fd >= 0 ? 2 : 1, wait_ms);
        if (n < 0 && errno == EINTR)
            continue;
        forward_log(s);
        // The clock is checked again because a poll that returned 0 may only have finished a
        // slice.
        if (n == 0 && deadline >= 0 && now_ms() >= deadline) {
            timed_out = true;
            break;
        }
        signalfd_siginfo info;
        if (n <= 0 || !(fds[0].revents & POLLIN) ||
            read(s.signal_fd, &info, sizeof info) != (ssize_t)sizeof info)
            continue;
        if (info.ssi_signo != SIGCHLD)
            break;  // asked to stop: the whole sandbox goes, not just the launcher
        // The signal may concern an adopted orphan, so the loop ends only when reap has seen the
        // command itself.
        reap(s);
    }
    // Also needed after a normal end, since daemons can outlive the command.
    end_sandbox(s);
    // Datagrams sent just before the end may still be queued. With the senders gone, this drain
    // gets the rest.
    forward_log(s);
    // Decided by the flag and not by the wait status, which here would only show the launcher's
    // own SIGKILL.
    if (timed_out) {
        report(s, "timeout");
        _exit(status_timed_out);
    }
    report(s, outcome_of(s.command_status));
    _exit(exit_code_of(s.command_status));
}

int namespace_flags(const launch_options &o)
{
    // The mount and host name namespaces are unconditional; the others follow the options.
    return CLONE_NEWNS | CLONE_NEWUTS | (o.pid ? CLONE_NEWPID : 0) | (o.net ? CLONE_NEWNET : 0) |
           (o.ipc ? CLONE_NEWIPC : 0);
}

}  // namespace

int main(int argc, char **argv)
{
    launch_options o = parse_args(argc, argv);
    supervisor s;
    s.o = &o;
    s.report_fd = o.report_fd;
    if (o.dev_log_fd >= 0)
        s.log_out = o.dev_log_fd;
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&handled, sig);
    // Must happen before the fork: a signalfd only receives signals that are blocked, and a
    // SIGCHLD that arrives early then stays pending instead of being lost.
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    s.signal_fd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (s.signal_fd < 0)
        fail("cannot create signalfd: %s", strerror(errno));
    pid_t caller = getppid();
    // The parent is compared again after the prctl, since a caller that died in between would send
    // no signal. The SIGTERM arrives through signal_fd and ends the sandbox in supervise.
    if (o.die_with_parent && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != caller))
        fail("caller gone");
    // Orphans of the sandbox become children of the launcher instead of init's, which is what lets
    // parent_of recognise them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Before unshare, so that nothing the command does to its own /proc affects this view.
    s.proc_fd = open_private_proc();
    if (s.proc_fd < 0)
        fail("cannot open /proc: %s", strerror(errno));

    // CLONE_NEWPID does not move the caller: the next child becomes pid 1 of the new namespace,
    // and the launcher can kill it from outside.
    if (unshare(namespace_flags(o)) != 0)
        fail("cannot create namespaces: %s", strerror(errno));
    // Bind sources must be mounts of the new namespace (binds across namespaces
    // are refused), taken before the sandbox's own mounts can hide them.
    open_host_sources(o);
    if (o.net)
        bring_up_loopback();
    std::string root = build_base_file_system(o);
    // Bound before the fork, so the command can log from its first instruction.
    if (o.dev_log)
        s.log_fd = listen_dev_log(root + "/dev/log");

    // Read before the fork, because the child compares it with getppid() to notice a launcher that
    // has died.
    pid_t self = getpid();
    s.child = fork();
    if (s.child < 0)
        fail("cannot fork: %s", strerror(errno));
    if (s.child == 0)
        run_command(o, root, self);
    // fork returns the pid as the launcher's namespace numbers it, not 1. The child may still be
    // setting up its mounts when this line is sent.
    report(s, "started " + std::to_string(s.child));
    supervise(s);
}
