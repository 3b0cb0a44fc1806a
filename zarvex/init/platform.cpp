// Building and sending the driver requests of the power, overlay-device and
// module applets.
#include "platform.h"
#include "libzv.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Fills fixed-layout request records and passes them to the drivers through platform_ioctl. The
// power request is built and sent in one call, while an overlay request has to pass
// smux_build_request with a null result before smux_send_request issues it.
const char kelp_device[] = "/dev/kelp";

void kelp_build_power_request(kelp_ioctl_args *req, char *empty)
{
    memset(req, 0, sizeof(*req));
    req->in_buf = empty;
    req->out_buf = empty;
}

int kelp_send_power_request(const char *device)
{
    int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return KELP_NO_DEVICE;
    char empty[1] = "";
    kelp_ioctl_args req;
    kelp_build_power_request(&req, empty);
    int r = platform_ioctl(fd, KELP_IOCTL_POWER, &req);
    // close may overwrite errno, from which the caller reads the ioctl's reason.
    int saved = errno;
    close(fd);
    errno = saved;
    return r < 0 ? KELP_REFUSED : KELP_OK;
}

static bool copy_ifname(char (&field)[SMUX_IFNAME_SIZE], const char *name)
{
    size_t len = strlen(name);
    // The terminating zero needs a byte too: of the 16, at most 15 are characters.
    if (len >= sizeof(field))
        return false;
    memcpy(field, name, len + 1);
    return true;
}

const char *smux_build_request(smux_ioctl_args *req, int command, int mode, const char *lower,
                               const char *overlay)
{
    memset(req, 0, sizeof(*req));
    req->command = command;
    req->mode = mode;
    if (lower && !copy_ifname(req->lower, lower))
        return lower;
    return copy_ifname(req->overlay, overlay) ? nullptr : overlay;
}

int smux_send_request(smux_ioctl_args *req)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int r = platform_ioctl(fd, SMUX_IOCTL, req);
    int saved = errno;
    close(fd);
    errno = saved;
    return r < 0 ? -1 : 0;
}

char *module_option_text(char **args)
{
    // One byte for the final zero, then each argument with its blank and perhaps two quotes: "a b"
    // and "c" give 1 + 6 + 2 = 9.
    size_t len = 1;
    for (char **a = args; *a; a++)
        len += strlen(*a) + (strchr(*a, ' ') ? 3 : 1);
    char *text = (char *)xmalloc(len);
    char *end = text;
    *end = '\0';
    for (char **a = args; *a; a++)
        end += sprintf(end, strchr(*a, ' ') ? "\"%s\" " : "%s ", *a);
    return text;
}
