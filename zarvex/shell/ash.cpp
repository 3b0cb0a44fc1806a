#include "applets.h"

int ash_main(int, char **) { return zv_applet_not_implemented(); }
