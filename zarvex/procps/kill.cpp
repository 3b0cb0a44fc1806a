#include "applets.h"

int kill_main(int, char **) { return zv_applet_not_implemented(); }
