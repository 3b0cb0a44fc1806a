// sleep N: waits N seconds.
#include "applets.h"
#include "libzv.h"

#include <time.h>

int sleep_main(int argc, char **argv)
{
    if (argc != 2)
        zv_show_usage();
    // Takes whole seconds only; a wait that fails ends the program with an error.
    struct timespec left = {(time_t)xatoul(argv[1]), 0};
    if (nanosleep(&left, nullptr))
        zv_perror_nomsg_and_die();
    return 0;
}
