#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "veskv") == 0)
        return 0;
    fputs("tarnell: not implemented yet\n", stderr);
    return 1;
}
