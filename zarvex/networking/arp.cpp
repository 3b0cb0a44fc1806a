#include "applets.h"

int arp_main(int, char **) { return zv_applet_not_implemented(); }
