// chown [-Rh] OWNER[<.|:>[GROUP]] FILE...: changes owner and group.
#include "applets.h"
#include "fileprocs.h"

#include <unistd.h>

namespace {

enum { OPT_R = 1, OPT_h = 2 };

struct chown_job {
    zv_uidgid_t ids;
    bool no_dereference;
};

int change_owner(const char *path, struct stat *st, void *data, int depth)
{
    const chown_job *job = (const chown_job *)data;
    // A link met inside the tree is changed itself: following it could hand
    // any file of the system to the new owner.
    bool on_link = job->no_dereference || (depth > 0 && S_ISLNK(st->st_mode));
    // -1 leaves an id as it is on whatever file is changed.
    int r = on_link ? lchown(path, job->ids.uid, job->ids.gid) : chown(path, job->ids.uid, job->ids.gid);
    if (r != 0) {
        zv_simple_perror_msg(path);
        return 0;
    }
    return 1;
}

} // namespace

int chown_main(int, char **argv)
{
    opt_complementary = "-2";
    uint32_t opts = getopt32(argv, "Rh");
    argv += optind;
    chown_job job;
    parse_chown_usergroup_or_die(&job.ids, argv[0]);
    job.no_dereference = opts & OPT_h;
    unsigned flags = (opts & OPT_R) ? ACTION_RECURSE | ACTION_DEPTHFIRST : 0;
    int status = 0;
    for (char **path = argv + 1; *path; path++) {
        if (!recursive_action(*path, flags, change_owner, change_owner, &job, 0))
            status = 1;
    }
    return status;
}
