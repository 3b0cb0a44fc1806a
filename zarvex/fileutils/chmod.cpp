// chmod [-R] MODE[,MODE]... FILE...: changes file modes.
#include "applets.h"
#include "fileprocs.h"

#include <string.h>
#include <unistd.h>

namespace {

struct chmod_job {
    const char *mode_text;
    bool recursive;
};

int change_mode(const char *path, struct stat *st, void *data, int depth)
{
    const chmod_job *job = (const chmod_job *)data;
    // Links inside a tree are never followed out of it.
    if (job->recursive && depth > 0 && S_ISLNK(st->st_mode))
        return 1;
    struct stat current;
    if (stat(path, &current) != 0) {
        zv_simple_perror_msg(path);
        return 0;
    }
    mode_t mode = current.st_mode;
    if (!zv_parse_mode(job->mode_text, &mode))
        zv_error_msg_and_die("invalid mode: %s", job->mode_text);
    if (chmod(path, mode) != 0) {
        zv_simple_perror_msg(path);
        return 0;
    }
    return 1;
}

} // namespace

int chmod_main(int, char **argv)
{
    // A mode such as "-w" is not an option: hide its '-' from the parser.
    char *protected_mode = nullptr;
    for (char **arg = argv + 1; *arg; arg++) {
        if (arg[0][0] == '-' && arg[0][1] && !strchr("-R", arg[0][1])) {
            protected_mode = *arg;
            protected_mode[0] = 'a';
            break;
        }
    }
    opt_complementary = "-2";
    uint32_t opts = getopt32(argv, "R");
    if (protected_mode)
        protected_mode[0] = '-';
    argv += optind;

    chmod_job job = {argv[0], (opts & 1) != 0};
    unsigned flags = ACTION_FOLLOWLINKS_L0 | (job.recursive ? ACTION_RECURSE : 0);
    int status = 0;
    for (char **path = argv + 1; *path; path++) {
        if (!recursive_action(*path, flags, change_mode, change_mode, &job, 0))
            status = 1;
    }
    return status;
}
