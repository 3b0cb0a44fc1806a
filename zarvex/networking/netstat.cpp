#include "applets.h"

int netstat_main(int, char **) { return zv_applet_not_implemented(); }
