#include "applets.h"

int fdisk_main(int, char **) { return zv_applet_not_implemented(); }
