#include "libzv.h"

int main(int argc, char **argv)
{
    (void)argc;
    const char *name = argv[0];
    if (name[0] == '-') // a login shell is started as "-sh"
        name++;
    applet_name = zv_basename(name);
    run_applet_named(applet_name, argv);
    zv_error_msg_and_die("applet not found");
}
