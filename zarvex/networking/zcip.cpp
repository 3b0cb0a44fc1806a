#include "applets.h"

int zcip_main(int, char **) { return zv_applet_not_implemented(); }
