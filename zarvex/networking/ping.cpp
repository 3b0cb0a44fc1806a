#include "applets.h"

int ping_main(int, char **) { return zv_applet_not_implemented(); }
