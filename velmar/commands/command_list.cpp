// LIST (long format) and NLST (names only).
#include "velmar.h"

void command_list(char *arg)
{
    send_listing(arg, 1);
}

void command_nlst(char *arg)
{
    send_listing(arg, 0);
}
