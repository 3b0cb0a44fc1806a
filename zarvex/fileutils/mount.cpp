#include "applets.h"

int mount_main(int, char **) { return zv_applet_not_implemented(); }
