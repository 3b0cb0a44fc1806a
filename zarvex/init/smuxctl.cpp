// smuxctl: creates and removes overlay devices of the service-multiplexing
// driver.
#include "applets.h"
#include "libzv.h"
#include "platform.h"

#include <strings.h>

// Position of word in the list, matched without regard to case; -1 if absent.
static int find_word(const char *const *words, int count, const char *word)
{
    for (int i = 0; i < count; i++)
        if (strcasecmp(words[i], word) == 0)
            return i;
    return -1;
}

int smuxctl_main(int argc, char **argv)
{
    // Indexed by command and mode value.
    static const char *const commands[] = {"add", "rem"};
    static const int argument_counts[] = {5, 3};
    static const char *const modes[] = {"pppoe", "ipoe", "bridge"};

    if (argc < 3)
        zv_show_usage();
    int command = find_word(commands, 2, argv[1]);
    if (command < 0 || argc != argument_counts[command])
        zv_show_usage();

    int mode = 0;
    const char *lower = nullptr, *overlay = argv[2], *subject = argv[1];
    if (command == SMUX_CMD_ADD) {
        mode = find_word(modes, 3, argv[2]);
        if (mode < 0)
            zv_show_usage();
        lower = argv[3];
        overlay = argv[4];
        subject = argv[2];
    }

    // A cut-off name could address another device.
    smux_ioctl_args req;
    const char *too_long = smux_build_request(&req, command, mode, lower, overlay);
    if (too_long)
        zv_error_msg_and_die("interface name '%s' too long", too_long);
    if (smux_send_request(&req) != 0)
        zv_perror_msg_and_die("socket or ioctl error for %s", subject);
    return 0;
}
