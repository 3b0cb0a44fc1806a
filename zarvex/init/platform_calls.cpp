// The drivers' entry. Kept alone in its file so that a test program can link
// its own recording version in place of this one.
#include "platform.h"

#include <sys/ioctl.h>

int platform_ioctl(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}
