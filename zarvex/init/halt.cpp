#include "applets.h"

int halt_main(int, char **) { return zv_applet_not_implemented(); }
