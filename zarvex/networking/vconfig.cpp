#include "applets.h"

int vconfig_main(int, char **) { return zv_applet_not_implemented(); }
