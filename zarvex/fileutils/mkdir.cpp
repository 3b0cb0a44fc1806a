#include "applets.h"

int mkdir_main(int, char **) { return zv_applet_not_implemented(); }
