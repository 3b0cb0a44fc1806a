#include "applets.h"

int chmod_main(int, char **) { return zv_applet_not_implemented(); }
