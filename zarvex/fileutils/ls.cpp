#include "applets.h"

int ls_main(int, char **) { return zv_applet_not_implemented(); }
