#include "applets.h"

int rm_main(int, char **) { return zv_applet_not_implemented(); }
