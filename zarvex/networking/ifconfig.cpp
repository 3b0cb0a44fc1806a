#include "applets.h"

int ifconfig_main(int, char **) { return zv_applet_not_implemented(); }
