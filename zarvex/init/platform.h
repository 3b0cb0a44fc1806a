// Requests this subsystem hands to the kernel's drivers: the board driver
// (power), the service-multiplexing driver (overlay devices) and the module
// loader. The records are built by plain functions; the drivers are reached
// through platform_ioctl only, which the unit tests replace by a recording
// stand-in.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- board driver -----------------------------------------------------------------
// Read-write, type 'B', number 0x13, 24 bytes: fixed by the driver, so given as
// the literal (the record below is larger where pointers are 64 bits).
constexpr unsigned long KELP_IOCTL_POWER = 0xC0184213;
extern const char kelp_device[];  // "/dev/kelp"

struct kelp_ioctl_args {
    char *in_buf;
    char *out_buf;
    int32_t arg1;
    int32_t arg2;
    int32_t arg3;
    int32_t result;  // filled by the driver
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(kelp_ioctl_args) == 24, "the board driver reads six 32-bit fields");
#endif

// The power request: both buffers the given empty text, the integers 0.
void kelp_build_power_request(kelp_ioctl_args *req, char *empty);

enum { KELP_OK = 0, KELP_NO_DEVICE = -1, KELP_REFUSED = -2 };
// Opens the device, makes the power request and closes it; errno tells why
// it failed.
int kelp_send_power_request(const char *device);

// ---- service-multiplexing driver ----------------------------------------------------
constexpr unsigned long SMUX_IOCTL = 0x89C2;
enum { SMUX_CMD_ADD = 0, SMUX_CMD_REM = 1 };
enum { SMUX_MODE_PPPOE = 0, SMUX_MODE_IPOE = 1, SMUX_MODE_BRIDGE = 2 };
enum { SMUX_IFNAME_SIZE = 16 };

struct smux_ioctl_args {
    int32_t command;
    int32_t mode;
    char lower[SMUX_IFNAME_SIZE];
    char overlay[SMUX_IFNAME_SIZE];
};
static_assert(sizeof(smux_ioctl_args) == 40, "the driver's record is 40 bytes");
static_assert(offsetof(smux_ioctl_args, lower) == 8 && offsetof(smux_ioctl_args, overlay) == 24,
              "field offsets of the driver's record");

// Zeroed record for the command; lower may be null (remove). Returns the
// name that does not fit its field with its terminating zero, else null.
const char *smux_build_request(smux_ioctl_args *req, int command, int mode, const char *lower,
                        const char *overlay);
// Issues the request on a fresh datagram socket; 0, or -1 with errno.
int smux_send_request(smux_ioctl_args *req);

// ---- module loader -------------------------------------------------------------------
// The parameter text of the module arguments: each followed by one blank,
// in double quotes when it contains a blank (malloc'ed).
char *module_option_text(char **args);

// ---- the one way to the drivers -----------------------------------------------------
int platform_ioctl(int fd, unsigned long request, void *arg);
