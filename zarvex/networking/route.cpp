#include "applets.h"

int route_main(int, char **) { return zv_applet_not_implemented(); }
