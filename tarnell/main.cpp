/*
 * Hands the command line to tarnell_main, whose result becomes the exit status.
 */
#include "tarnell.h"

int main(int argc, char **argv)
{
    return tarnell_main(argc, argv);
}
