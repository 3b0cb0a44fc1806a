#include "applets.h"

int traceroute_main(int, char **) { return zv_applet_not_implemented(); }
