#include "applets.h"

int mknod_main(int, char **) { return zv_applet_not_implemented(); }
