// mknod [-m MODE] NAME TYPE [MAJOR MINOR]: makes a FIFO or a device node.
#include "applets.h"
#include "fileprocs.h"

#include <string.h>
#include <unistd.h>

int mknod_main(int, char **argv)
{
    const char *mode_text = nullptr;
    uint32_t opts = getopt32(argv, "m:", &mode_text);
    argv += optind;
    mode_t mode = 0666;
    if (opts & 1) {
        // A mode that does not parse is an error, not a silent default.
        if (!zv_parse_mode(mode_text, &mode))
            zv_error_msg_and_die("invalid mode '%s'", mode_text);
        umask(0);
    }
    int operands = 0;
    while (argv[operands])
        operands++;
    const char *type = operands >= 2 ? strchr("pcub", argv[1][0]) : nullptr;
    if (!type || !*type)
        zv_show_usage();
    static const mode_t types[] = {S_IFIFO, S_IFCHR, S_IFCHR, S_IFBLK};
    bool fifo = *type == 'p';
    if (operands != (fifo ? 2 : 4))
        zv_show_usage();
    uint64_t dev = 0;
    if (!fifo)
        dev = zv_makedev(xatoul_range(argv[2], 0, 4095), xatoul_range(argv[3], 0, 1048575));
    if (mknod(argv[0], (mode & 07777) | types[type - "pcub"], (dev_t)dev) != 0)
        zv_simple_perror_msg_and_die(argv[0]);
    return 0;
}
