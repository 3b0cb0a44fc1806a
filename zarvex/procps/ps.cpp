#include "applets.h"

int ps_main(int, char **) { return zv_applet_not_implemented(); }
