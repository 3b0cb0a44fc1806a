#include "applets.h"

int mv_main(int, char **) { return zv_applet_not_implemented(); }
