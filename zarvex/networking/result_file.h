// Result files that the gateway's management software reads while a
// diagnostic runs: each version is written to a fresh file beside the target
// and renamed over it, so a reader sees the old or the new text, never a part.
#pragma once

#include <stddef.h>
#include <stdio.h>

struct result_file {
    FILE *f;
    char tmp[256];
};

// Opens a fresh "PATH.XXXXXX" (mode 0644) for writing; false when it cannot
// be made (the caller goes on without the file).
bool result_file_begin(result_file *rf, const char *path);
// Closes the file and renames it over path; when a write failed the
// temporary file is removed instead and path keeps its old content.
bool result_file_commit(result_file *rf, const char *path);
// The whole text at once.
void publish_result_file(const char *path, const char *text, size_t len);
