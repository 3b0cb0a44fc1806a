#include "applets.h"

int cat_main(int, char **) { return zv_applet_not_implemented(); }
