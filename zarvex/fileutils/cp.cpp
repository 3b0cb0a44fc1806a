#include "applets.h"

int cp_main(int, char **) { return zv_applet_not_implemented(); }
