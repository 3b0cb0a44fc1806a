#include "applets.h"

int umount_main(int, char **) { return zv_applet_not_implemented(); }
