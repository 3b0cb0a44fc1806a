#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "veskv") == 0) {
        fputs("\r\nvelmar FTP server 0.1.\n", stdout);
        return 0;
    }
    fputs("velmar: not implemented yet\n", stderr);
    return 1;
}
