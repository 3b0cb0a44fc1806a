#include "applets.h"

int chown_main(int, char **) { return zv_applet_not_implemented(); }
