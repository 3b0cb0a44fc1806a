#include "applets.h"

int smuxctl_main(int, char **) { return zv_applet_not_implemented(); }
