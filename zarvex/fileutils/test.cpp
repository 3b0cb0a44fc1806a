#include "applets.h"

int test_main(int, char **) { return zv_applet_not_implemented(); }
