/*
 * Begin fills in tmp and opens f, the caller writes through f, and commit closes it and renames or
 * removes the temporary file, so a begin that returned true needs one commit.
 */
#include "result_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

bool result_file_begin(result_file *rf, const char *path)
{
    rf->f = nullptr;
    if (snprintf(rf->tmp, sizeof(rf->tmp), "%s.XXXXXX", path) >= (int)sizeof(rf->tmp))
        return false;
    int fd = mkstemp(rf->tmp);
    if (fd < 0)
        return false;
    fchmod(fd, 0644);
    rf->f = fdopen(fd, "w");
    if (!rf->f) {
        close(fd);
        unlink(rf->tmp);
        return false;
    }
    return true;
}

bool result_file_commit(result_file *rf, const char *path)
{
    // The error flag shows earlier failed writes; buffered text can still fail in fclose, so both
    // count.
    bool ok = !ferror(rf->f);
    if (fclose(rf->f) != 0)
        ok = false;
    rf->f = nullptr;
    if (ok && rename(rf->tmp, path) == 0)
        return true;
    unlink(rf->tmp);
    return false;
}

void publish_result_file(const char *path, const char *text, size_t len)
{
    result_file rf;
    if (!result_file_begin(&rf, path))
        return; // the run goes on without the file
    fwrite(text, 1, len, rf.f);
    result_file_commit(&rf, path);
}
