// ping6 is ping with "-6" put in front of the arguments; the target alone
// decides the address family.
#include "applets.h"

#include "libzv.h"

int ping6_main(int argc, char **argv)
{
    char **args = (char **)xmalloc((argc + 2) * sizeof(char *));
    args[0] = argv[0];
    args[1] = (char *)"-6";
    for (int i = 1; i <= argc; i++)
        args[i + 1] = argv[i];
    return ping_main(argc + 1, args);
}
