// cat [-u] [FILE]...: copies files ("-" for standard input) to standard output.
#include "applets.h"
#include "libzv.h"

#include <fcntl.h>
#include <unistd.h>

int cat_main(int, char **argv)
{
    getopt32(argv, "u"); // unbuffered is how we always work
    argv += optind;
    static char dash[] = "-";
    static char *only_stdin[] = {dash, nullptr};
    if (!*argv)
        argv = only_stdin;
    int status = 0;
    for (; *argv; argv++) {
        bool is_stdin = argv[0][0] == '-' && !argv[0][1];
        int fd = is_stdin ? STDIN_FILENO : open_or_warn(*argv, O_RDONLY);
        if (fd < 0) {
            status = 1;
            continue;
        }
        if (zv_copyfd_eof(fd, STDOUT_FILENO) < 0)
            status = 1;
        if (!is_stdin)
            close(fd);
    }
    return status;
}
