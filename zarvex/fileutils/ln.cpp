#include "applets.h"

int ln_main(int, char **) { return zv_applet_not_implemented(); }
