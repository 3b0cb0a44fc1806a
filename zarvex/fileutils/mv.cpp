// mv [-fi] SOURCE... DEST: renames, or copies and removes across devices.
#include "applets.h"
#include "fileprocs.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The values follow the order of the letters in the getopt32 string "fi"; change both together.
enum { OPT_f = 1, OPT_i = 2 };

// Names the target inside directory dest: "a/b" moved to "dir" gives "dir/b". The component is
// taken from a copy, which must live until the path is joined. The caller frees the result.
char *destination_for(const char *source, const char *dest)
{
    char *copy = xstrdup(source);
    char *path = concat_path_file(dest, zv_get_last_path_component_strip(copy));
    free(copy);
    return path;
}

// Across file systems: copy, and remove the source only when the copy is complete.
int move_by_copy(const char *source, const char *dest)
{
    // lstat looks at a symbolic link itself, not at what it points to.
    struct stat source_st, dest_st;
    if (lstat(source, &source_st) != 0) {
        zv_perror_msg("cannot stat '%s'", source);
        return 1;
    }
    if (lstat(dest, &dest_st) == 0) {
        bool source_dir = S_ISDIR(source_st.st_mode);
        if (source_dir != S_ISDIR(dest_st.st_mode)) {
            zv_error_msg("cannot overwrite %sdirectory with %sdirectory", source_dir ? "non-" : "",
                         source_dir ? "" : "non-");
            return 1;
        }
        // rmdir removes only an empty directory, so a filled one at dest stops the move with the
        // source untouched.
        if ((source_dir ? rmdir(dest) : unlink(dest)) != 0) {
            zv_perror_msg("cannot remove '%s'", dest);
            return 1;
        }
    }
    if (copy_file(source, dest, FILEUTILS_RECUR | FILEUTILS_PRESERVE_STATUS) != 0)
        return 1;
    return remove_file(source, FILEUTILS_RECUR | FILEUTILS_FORCE) != 0;
}

// Declining the question counts as success. Only EXDEV leads to copying; other rename errors are
// reported as they are.
int move_one(const char *source, const char *dest, bool ask)
{
    struct stat st;
    if (ask && lstat(dest, &st) == 0) {
        fprintf(stderr, "%s: overwrite '%s'? ", applet_name, dest);
        if (!zv_ask_confirmation())
            return 0;
    }
    if (rename(source, dest) == 0)
        return 0;
    if (errno == EXDEV)
        return move_by_copy(source, dest);
    zv_perror_msg("cannot rename '%s'", source);
    return 1;
}

} // namespace

int mv_main(int argc, char **argv)
{
    opt_complementary = "-2:f-i:i-f";
    uint32_t opts = getopt32(argv, "fi");
    argc -= optind;
    argv += optind;
    bool ask = !(opts & OPT_f);
    const char *last = argv[argc - 1];
    if (argc == 2 && !is_directory(last, true, nullptr))
        return move_one(argv[0], last, ask);
    int status = 0;
    // The last operand is the directory, so the loop stops before it. One failed move sets the
    // status without stopping the rest.
    for (int i = 0; i < argc - 1; i++) {
        char *dest = destination_for(argv[i], last);
        status |= move_one(argv[i], dest, ask);
        free(dest);
    }
    return status;
}
