// Board services. The PIN record lives in a root-only file; its content is
// never printed.
#include "kelpapi.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps a fixed 69-byte PIN record in one file and appends wake-up lines to another. A new record
// is written in full under a temporary name and then renamed over the old one, so a reader finds
// either the old record or the new one. The temporary file must stay in the same directory, as
// rename does not cross file systems.
static const char kelp_dir[] = "/etc/kelp";
static const char pin_path[] = "/etc/kelp/pin_info";
static const char pin_temp_path[] = "/etc/kelp/pin_info.new";
static const char monitor_dir[] = "/var/kelp";
static const char monitor_log[] = "/var/kelp/monitor.log";

// Continues after short writes and interrupted calls; 0 means every byte was handed over.
static int write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

extern "C" int BSP_KELP_GetPinInfo(unsigned char *record)
{
    if (!record)
        return -1;
    memset(record, 0, KELP_PIN_INFO_SIZE);
    int fd = open(pin_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    size_t got = 0;
    // A file shorter than the record ends the loop early, and the rest stays zero from the memset.
    while (got < KELP_PIN_INFO_SIZE) {
        ssize_t n = read(fd, record + got, KELP_PIN_INFO_SIZE - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    return 0;
}

extern "C" int BSP_KELP_SetPinInfo(const unsigned char *record)
{
    if (!record)
        return -1;
    if (mkdir(kelp_dir, 0700) < 0 && errno != EEXIST)
        return -1;
    int fd = open(pin_temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    int rc = write_all(fd, record, KELP_PIN_INFO_SIZE);
    // Flushed before the rename, so that after a power loss the final name does not point to a
    // file whose data never reached the disk.
    if (fsync(fd) < 0)
        rc = -1;
    if (close(fd) < 0)
        rc = -1;
    if (rc == 0 && rename(pin_temp_path, pin_path) < 0)
        rc = -1;
    if (rc < 0)
        unlink(pin_temp_path);
    return rc;
}

// The monitor task of the board watches the stick's state; here each wake-up
// is one line in a trace file.
extern "C" int BSP_SYS_WakeupMonitorTask(void)
{
    mkdir(monitor_dir, 0755);
    int fd = open(monitor_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    int rc = write_all(fd, "wakeup\n", 7);
    close(fd);
    return rc;
}
