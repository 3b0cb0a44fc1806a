#include "applets.h"

int insmod_main(int, char **) { return zv_applet_not_implemented(); }
