#include "applets.h"

int date_main(int, char **) { return zv_applet_not_implemented(); }
