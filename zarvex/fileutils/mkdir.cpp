// mkdir [-m MODE] [-p] DIRECTORY...: creates directories.
#include "applets.h"
#include "fileprocs.h"

#include <unistd.h>

// Creates each operand through zv_make_directory, going on after a failure and returning 1 if any
// of them failed.
int mkdir_main(int, char **argv)
{
    const char *mode_text = nullptr;
    uint32_t opts = getopt32(argv, "m:p", &mode_text);
    argv += optind;
    // Stays -1 without -m, which no parsed permission mode equals; with -m, parsing starts from
    // 0777.
    int mode = -1;
    if (opts & 1) {
        mode_t parsed = 0777;
        if (!zv_parse_mode(mode_text, &parsed))
            zv_error_msg_and_die("invalid mode '%s'", mode_text);
        mode = parsed;
    }
    if (!*argv)
        zv_show_usage();
    int flags = (opts & 2) ? FILEUTILS_RECUR : 0;
    int status = 0;
    for (; *argv; argv++) {
        if (zv_make_directory(*argv, mode, flags) != 0)
            status = 1;
    }
    return status;
}
