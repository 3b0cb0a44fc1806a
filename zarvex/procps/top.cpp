#include "applets.h"

int top_main(int, char **) { return zv_applet_not_implemented(); }
