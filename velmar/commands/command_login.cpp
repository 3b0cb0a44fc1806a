// USER and PASS.
#include "velmar.h"

void command_user(char *arg)
{
    if (state != 0) {
        control_printf("503 Username already given.");
        return;
    }
    mystrncpy(user, arg, 30);
    // A user section named after the given name may set the alias.
    userinfo_set = 1;
    char alias[31];
    mystrncpy(alias, config_getoption("ALIAS"), 30);
    userinfo_set = 0;
    if (alias[0])
        mystrncpy(user, alias, 30);
    init_userinfo();
    expand_groups();
    state = 1;
    control_printf("331 Password please.");
}

void command_pass(char *arg)
{
    if (state > 1) {
        control_printf("503 Already logged in.");
        return;
    }
    if (velmar_login(arg)) {
        velmar_log("Login as user '%s' failed.\n", user);
        control_printf("530 Login incorrect.");
        state = 0;
    }
}
