#include "applets.h"

int ftpget_main(int, char **) { return zv_applet_not_implemented(); }
