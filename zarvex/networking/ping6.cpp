#include "applets.h"

int ping6_main(int, char **) { return zv_applet_not_implemented(); }
