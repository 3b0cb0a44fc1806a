#include "applets.h"

int traceroute6_main(int, char **) { return zv_applet_not_implemented(); }
