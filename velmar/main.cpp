/*
 * Hands the arguments to velmar_main and returns its result as exit status.
 */
#include "velmar.h"

int main(int argc, char **argv)
{
    return velmar_main(argc, argv);
}
