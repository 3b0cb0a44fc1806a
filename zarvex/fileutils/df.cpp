#include "applets.h"

int df_main(int, char **) { return zv_applet_not_implemented(); }
