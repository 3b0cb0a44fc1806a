#include "applets.h"

int init_main(int, char **) { return zv_applet_not_implemented(); }
