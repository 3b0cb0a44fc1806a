#include "applets.h"

int wget_main(int, char **) { return zv_applet_not_implemented(); }
