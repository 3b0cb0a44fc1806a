// Walking a file tree with a file action and a directory action.
#include "fileprocs.h"

#include <stdlib.h>

// A null action counts as success with result 1, so a caller may pass only a file action or only a
// directory action.
static int run_action(recursive_action_fn action, const char *path, struct stat *st, void *user_data,
                      unsigned depth)
{
    return action ? action(path, st, user_data, depth) : 1;
}

// Returns nonzero when everything went well. A failure below a directory is remembered but does
// not stop the walk over its remaining entries.
int recursive_action(const char *path, unsigned flags, recursive_action_fn file_action,
                     recursive_action_fn dir_action, void *user_data, unsigned depth)
{
    struct stat st;
    // The L0 flag follows a link only at depth 0, so links met further down are examined as links
    // and go to the file action.
    bool follow = (flags & ACTION_FOLLOWLINKS) || ((flags & ACTION_FOLLOWLINKS_L0) && depth == 0);
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) {
        zv_simple_perror_msg(path);
        return 0;
    }
    if (!S_ISDIR(st.st_mode))
        return run_action(file_action, path, &st, user_data, depth);
    if (!(flags & ACTION_RECURSE))
        return run_action(dir_action, path, &st, user_data, depth);

    if (!(flags & ACTION_DEPTHFIRST)) {
        int r = run_action(dir_action, path, &st, user_data, depth);
        if (r == 0) {
            zv_simple_perror_msg(path);
            return 0;
        }
        // Result 2 from the directory action prunes: nothing below is visited, yet the walk counts
        // as successful.
        if (r == 2)
            return 1;
    }
    DIR *dir = opendir(path);
    if (!dir) {
        zv_simple_perror_msg(path);
        return 0;
    }
    bool ok = true;
    struct dirent *entry;
    while ((entry = readdir(dir))) {
        char *next = concat_subpath_file(path, entry->d_name);
        if (!next)
            continue;
        if (!recursive_action(next, flags, file_action, dir_action, user_data, depth + 1))
            ok = false;
        free(next);
    }
    closedir(dir);
    // Depth-first runs the directory action after the children, even if some failed, and after
    // closedir. It gets the stat data taken before the walk.
    if (flags & ACTION_DEPTHFIRST) {
        if (!run_action(dir_action, path, &st, user_data, depth)) {
            zv_simple_perror_msg(path);
            return 0;
        }
    }
    return ok;
}
