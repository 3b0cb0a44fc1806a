// /var/TRStats, the trace-route result file of the gateway's management
// software. Each version is rebuilt from the one before (a file left by an
// earlier run is continued) and renamed into place whole; the earlier
// version is read from the copy /var/TRStatsTmp, removed afterwards.
#include "fileprocs.h"
#include "result_file.h"
#include "traceroute.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const tr_stats_files tr_default_stats_files = {"/var/TRStats", "/var/TRStatsTmp"};

namespace {

const char hops_key[] = "RouteHopsNumber";

// The count after "RouteHopsNumber:"; a damaged number counts as 0.
long hop_count(const char *key)
{
    const char *p = key + sizeof(hops_key) - 1;
    if (*p == ':')
        p++;
    long n = strtol(p, nullptr, 10);
    return n > 0 && n < 0x7FFFFFFF ? n : 0;
}

// Copies up to lines lines of the earlier file; each ends with a newline so
// that a cut-off last line does not run into the next block.
void copy_lines(FILE *from, FILE *to, int64_t lines)
{
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    for (int64_t i = 0; i < lines && (n = getline(&line, &cap, from)) > 0; i++) {
        fputs(line, to);
        if (line[n - 1] != '\n')
            fputc('\n', to);
    }
    free(line);
}

void write_hop_block(FILE *f, int hop, int probes, const tr_hop_result *r)
{
    fprintf(f, "hop: %d\nHopHost: %s\nHopHostAddress: %s\nHopErrorCode: %lu\nHopRTTimes: ", hop, r->host,
            r->address, (unsigned long)r->error_code);
    int times = probes < 3 ? probes : 3;
    for (int i = 0; i < times; i++)
        fprintf(f, i ? ",%lu" : "%lu", (unsigned long)r->rtt[i]);
    fputc('\n', f);
}

// Opens the copy of the earlier version: the file itself, or null when there
// was none or it could not be copied. False when the copy exists but cannot
// be read (nothing is written then).
bool open_earlier(const tr_stats_files *files, FILE **earlier)
{
    *earlier = nullptr;
    struct stat st;
    if (stat(files->stats, &st) < 0 || copy_file(files->stats, files->copy, 0) < 0)
        return true;
    *earlier = fopen(files->copy, "r");
    return *earlier != nullptr;
}

void close_earlier(const tr_stats_files *files, FILE *earlier)
{
    if (!earlier)
        return;
    fclose(earlier);
    unlink(files->copy);
}

} // namespace

void traceroute_write_stats(const tr_stats_files *files, int hop, int probes, uint32_t response_total,
                            const tr_hop_result *result)
{
    FILE *earlier;
    if (!open_earlier(files, &earlier))
        return;
    result_file out;
    if (!result_file_begin(&out, files->stats)) {
        close_earlier(files, earlier);
        return;
    }
    fprintf(out.f, "%d\nResponseTime: %lu ms\n", hop, (unsigned long)response_total);
    if (earlier) {
        char *line = nullptr;
        size_t cap = 0;
        bool have = true;
        for (int i = 0; i < 3 && have; i++)
            have = getline(&line, &cap, earlier) > 0;
        const char *key = have ? strstr(line, hops_key) : nullptr;
        if (!key) {
            // Not a file of ours: only the first two lines are kept.
            free(line);
            close_earlier(files, earlier);
            result_file_commit(&out, files->stats);
            return;
        }
        long count = hop_count(key);
        free(line);
        fprintf(out.f, "%s:%ld\n", hops_key, count + (hop ? 1 : 0));
        copy_lines(earlier, out.f, (int64_t)count * 5);
    } else {
        fprintf(out.f, "%s:%d\n", hops_key, hop);
    }
    if (hop)
        write_hop_block(out.f, hop, probes, result);
    result_file_commit(&out, files->stats);
    close_earlier(files, earlier);
}
