// halt, reboot and poweroff: take the wireless interfaces and the PPP client
// down, then hand the board over to its driver with one request. All three
// names make the same request; they never signal init.
#include "applets.h"
#include "libzv.h"
#include "platform.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { OPT_DELAY = 1 << 0, OPT_NO_SYNC = 1 << 1 };

static void take_interfaces_down()
{
    // Their failures do not matter: an interface may not exist on this board.
    static const char wireless[] = "wl0";
    char command[32];
    snprintf(command, sizeof(command), "ifconfig %s down", wireless);
    system(command);
    for (int i = 1; i <= 3; i++) {
        snprintf(command, sizeof(command), "ifconfig %s.%d down", wireless, i);
        system(command);
    }
    system("killall dialerd");
}

int halt_main(int, char **argv)
{
    char *delay_text;
    uint32_t opts = getopt32(argv, "d:nf", &delay_text);
    if (opts & OPT_DELAY) {
        unsigned long delay = xatoul(delay_text);
        sleep(delay > UINT_MAX ? UINT_MAX : (unsigned)delay);
    }
    if (!(opts & OPT_NO_SYNC))
        sync();
    take_interfaces_down();
    sleep(2);

    // Only a request that did not reach the driver returns here, so the
    // status is a failure then.
    switch (kelp_send_power_request(kelp_device)) {
    case KELP_NO_DEVICE:
        printf("Unable to open device %s.\n", kelp_device);
        return 1;
    case KELP_REFUSED:
        zv_perror_msg("request to %s failed", kelp_device);
        return 1;
    }
    return 0;
}
