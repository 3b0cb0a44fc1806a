/*
 * Support code that lets program code run again and again inside one fuzzer process. An exit call
 * lands in __wrap_exit, which jumps back into fuzz_catch_exit, while the malloc hooks note the
 * blocks held so that the leak checker can be told to ignore them. The isolation functions are for
 * start-up: fuzz_isolate first, then fuzz_private_proc, which needs the private mounts and the
 * tmpfs on /run. Failures there end the process through __real_exit, past any open catch.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

extern "C" void __real_exit(int status) __attribute__((noreturn));

namespace {
// Null while no catch is open; an exit then really ends the process.
sigjmp_buf *exit_catcher;
int caught_status;

// Blocks allocated by the catching thread while a catch is open and not
// freed yet: what the code still held when it called exit.
enum { TRACKED_MAX = 8192 };
// A fixed array, because a container that grows would allocate from inside the malloc hook. Only
// threads with tracking set touch it, so it has no lock.
const void *tracked[TRACKED_MAX];
int tracked_count;
bool tracked_overflow;
thread_local bool tracking;

void on_malloc(const volatile void *ptr, size_t)
{
    if (!tracking)
        return;
    if (tracked_count == TRACKED_MAX) {
        tracked_overflow = true;
        return;
    }
    tracked[tracked_count++] = const_cast<const void *>(ptr);
}

void on_free(const volatile void *ptr)
{
    if (!tracking)
        return;
    // Searches from the newest block, as short-lived blocks are freed soon. The last entry fills
    // the gap, so the order is not kept.
    for (int i = tracked_count - 1; i >= 0; i--) {
        if (tracked[i] == ptr) {
            tracked[i] = tracked[--tracked_count];
            return;
        }
    }
}

// An exit ends a real process, so what it held then is not a leak.
void forgive_tracked()
{
    for (int i = 0; i < tracked_count; i++)
        __lsan_ignore_object(tracked[i]);
    if (tracked_overflow)
        fprintf(stderr, "fuzz harness: more blocks held at exit than tracked; leaks may be reported\n");
    tracked_count = 0;
    tracked_overflow = false;
}
}  // namespace

extern "C" void __wrap_exit(int status)
{
    if (exit_catcher) {
        sigjmp_buf *target = exit_catcher;
        // Cleared before the jump; fuzz_catch_exit puts the enclosing catcher back when it lands.
        exit_catcher = nullptr;
        // The status is kept as passed, not cut to eight bits as a parent process would see it:
        // exit(257) comes back as 257.
        caught_status = status;
        // The jump runs no destructors and no atexit handlers, so C++ objects living in the frames
        // it skips are never destroyed.
        siglongjmp(*target, 1);
    }
    __real_exit(status);
}

int fuzz_catch_exit(void (*fn)(void *), void *arg)
{
    static bool hooks_installed;
    // Each installation adds another pair of hooks, so it is done once per process.
    if (!hooks_installed) {
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        hooks_installed = true;
    }
    sigjmp_buf here;
    sigjmp_buf *saved = exit_catcher;
    // In a nested catch tracking is already on. The inner one then leaves the list alone, and
    // blocks held at its exit stay listed for the outermost catch.
    bool outer = !tracking;
    // The saved signal mask is restored by the jump, so signals blocked before the exit do not
    // stay blocked in later runs. saved and outer keep their values because nothing changes them
    // after this point.
    if (sigsetjmp(here, 1)) {
        exit_catcher = saved;
        if (outer) {
            // Tracking goes off first, so that allocations made while forgiving are not recorded.
            tracking = false;
            forgive_tracked();
        }
        return caught_status;
    }
    exit_catcher = &here;
    if (outer) {
        tracked_count = 0;
        tracking = true;
    }
    fn(arg);
    exit_catcher = saved;
    if (outer)
        tracking = false;
    return -1;
}

static void fail(const char *what)
{
    fprintf(stderr, "fuzz harness: %s: %s (run as root)\n", what, strerror(errno));
    __real_exit(1);
}

static void mount_tmpfs(const char *path)
{
    if (mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        fail(path);
}

void fuzz_isolate(int what)
{
    int flags = 0;
    if (what & FUZZ_MOUNTS)
        flags |= CLONE_NEWNS;
    if (what & FUZZ_NET)
        flags |= CLONE_NEWNET;
    if (what & FUZZ_IPC)
        flags |= CLONE_NEWIPC;
    if (unshare(flags) != 0)
        fail("unshare");
    if (what & FUZZ_MOUNTS) {
        // Has to precede the tmpfs mounts: a new namespace inherits shared propagation, and the
        // mounts would otherwise appear on the host as well.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("private mounts");
        mount_tmpfs("/var");
        mount_tmpfs("/run");
    }
    if (what & FUZZ_NET) {
        // Opened after unshare, so the ioctls reach the new namespace's lo, which starts down.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strcpy(ifr.ifr_name, "lo");
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
            fail("lo");
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
            fail("lo up");
        close(fd);
    }
}

void fuzz_private_proc()
{
    static const char real[] = "/run/fuzz-proc";
    mkdir(real, 0555);
    if (mount("proc", real, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail(real);
    mount_tmpfs("/proc");
    // The sanitizers also read their own process by number.
    std::string pid = std::to_string(getpid());
    // self and thread-self resolve for whichever process reads them, so forked children are served
    // too; by number only the calling process is linked.
    for (const char *name : {"self", "thread-self", "sys", "net", "mounts", "meminfo", "stat", pid.c_str()}) {
        std::string target = std::string(real) + "/" + name;
        std::string link = std::string("/proc/") + name;
        if (symlink(target.c_str(), link.c_str()) != 0)
            fail(link.c_str());
    }
}

void fuzz_write_file(const char *path, const std::string &content)
{
    // Follows symbolic links: a path that fuzz_private_proc linked, such as /proc/stat, leads to
    // the real procfs file. A short write counts as failure.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != (ssize_t)content.size())
        fail(path);
    close(fd);
}

// The descriptors open in the directory listing, without the listing's own.
static std::vector<int> open_fds()
{
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    int dfd = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        // The listing's own descriptor is gone after closedir; if recorded as kept, its number
        // would shield an unrelated descriptor later.
        if (fd != dfd)
            fds.push_back(fd);
    }
    closedir(d);
    return fds;
}

void fuzz_close_new_fds()
{
    static std::vector<int> kept;
    static bool first = true;
    if (first) {
        // Sanitizer, fuzzer and harness descriptors opened so far stay.
        kept = open_fds();
        first = false;
        return;
    }
    // Works on a finished list, as closing while reading would change the directory being read.
    // Descriptors are compared by number alone.
    for (int fd : open_fds()) {
        bool keep = false;
        for (int k : kept)
            keep |= k == fd;
        if (!keep)
            close(fd);
    }
}

bool fuzz_split(const uint8_t *data, size_t size, const char *sep, std::string *head, std::string *tail)
{
    std::string all(reinterpret_cast<const char *>(data), size);
    // sep is a C string and cannot contain NUL, though data may. With sep "--", "ab--c--d" gives
    // head "ab" and tail "c--d".
    size_t at = all.find(sep);
    if (at == std::string::npos) {
        *head = all;
        tail->clear();
        return false;
    }
    *head = all.substr(0, at);
    *tail = all.substr(at + strlen(sep));
    return true;
}
