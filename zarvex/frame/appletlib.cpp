// Dispatch: picking the applet by name, the help listing, installing the
// links, and the usage display from the compressed usage block.
#include "applets.h"
#include "bunzip.h"
#include "libzv.h"
#include "usage_blob.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const char *applet_name = "zarvex";
// Exit status for fatal errors; an applet may change it, as test does to report 2.
int xfunc_error_retval = 1;
int die_sleep;
const char zv_banner[] = "Zarvex v1.0.0 (" __DATE__ " " __TIME__ ")";

static const char own_name[] = "zarvex";

// Binary search that relies on the table's compile-time order check; -1 means no such applet.
int find_applet_index(const char *name)
{
    int low = 0, high = ZV_NUM_APPLETS - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int cmp = strcmp(name, applet_name_at(mid));
        if (cmp == 0)
            return mid;
        if (cmp < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return -1;
}

// Does not return. The name, error status and optind are set before the applet runs, since its
// usage display and option parsing depend on them.
void run_applet_at(int index, char **argv)
{
    int argc = 0;
    while (argv[argc])
        argc++;
    xfunc_error_retval = 1;
    applet_name = applet_name_at(index);
    optind = 1;
    if (argc == 2 && strcmp(argv[1], "--help") == 0)
        zv_show_usage();
    exit(applet_entry_table[index](argc, argv));
}

static void print_help_listing()
{
    printf("%s multi-call binary\n", zv_banner);
    puts("Copyright (C) the Zarvex developers.\n"
         "Licensed under the terms stated in the accompanying documentation.\n"
         "\n"
         "Usage: zarvex [function] [arguments]...\n"
         "   or: function [arguments]...\n"
         "\n"
         "\tZarvex is a multi-call binary that combines many common Unix\n"
         "\tutilities into a single executable.  Most people will create a\n"
         "\tlink to zarvex for each function they wish to use and Zarvex\n"
         "\twill act like whatever it was invoked as!\n"
         "\n"
         "Currently defined functions:");
    // column counts the characters printed on this line, the tab as one. Once it reaches 53, the
    // next name starts a new line.
    int column = 0;
    for (int i = 0; i < ZV_NUM_APPLETS; i++) {
        const char *separator = "\t";
        if (column >= 53) {
            fputs(",\n", stdout);
            column = 0;
        } else if (column != 0) {
            separator = ", ";
        }
        column += printf("%s%s", separator, applet_name_at(i));
    }
    fputs("\n\n", stdout);
    fflush_stdout_and_exit(0);
}

static void install_links(bool symbolic)
{
    // If the path is not a readable link, the path itself becomes the target.
    char *target = xmalloc_readlink(zv_zarvex_exec_path);
    if (!target)
        target = (char *)zv_zarvex_exec_path;
    for (int i = 0; i < ZV_NUM_APPLETS; i++) {
        char *path = concat_path_file(install_dirs[applet_dir_code_at(i)], applet_name_at(i));
        int r = symbolic ? symlink(target, path) : link(target, path);
        // An existing name is left alone silently, so installing again only adds what is absent.
        if (r && errno != EEXIST)
            zv_simple_perror_msg(path);
        free(path);
    }
    exit(0);
}

[[noreturn]] static void applet_not_found()
{
    zv_error_msg_and_die("applet not found");
}

// Returns only when name is neither an applet nor begins with "zarvex"; otherwise it ends the
// process.
void run_applet_named(const char *name, char **argv)
{
    int index = find_applet_index(name);
    if (index >= 0)
        run_applet_at(index, argv);
    if (strncmp(name, own_name, sizeof(own_name) - 1) != 0)
        return;

    if (!argv[1])
        print_help_listing();
    if (strcmp(argv[1], "--install") == 0)
        install_links(argv[2] && strcmp(argv[2], "-s") == 0);
    if (strcmp(argv[1], "--help") == 0) {
        if (!argv[2])
            print_help_listing();
        // Turns "zarvex --help ls" into "ls --help", which run_applet_at answers with the usage
        // text.
        argv[0] = argv[2];
        argv[2] = nullptr;
    } else {
        // Drops the program's own name, so "zarvex ls -l" runs as "ls -l".
        argv++;
    }
    // Set before the lookup so that the "not found" message carries the requested name.
    applet_name = zv_get_last_path_component_nostrip(argv[0]);
    run_applet_named(applet_name, argv);
    applet_not_found();
}

// The usage string of applet number index inside the unpacked block.
static const char *usage_string_at(const char *unpacked, int index)
{
    // The block holds NUL-terminated strings in applet order, so skipping index strings finds the
    // right one.
    const char *p = unpacked;
    while (index--)
        p += strlen(p) + 1;
    return p;
}

// Ends through xfunc_die in every case; if unpacking fails, the usage text is just left out.
void zv_show_usage()
{
    int index = find_applet_index(applet_name);
    if (index >= 0) {
        char *unpacked = (char *)malloc_or_warn(ZV_USAGE_UNPACKED_SIZE);
        // Starts as null so the cleanup can tell whether a decompressor was created.
        bunzip_data *bd = nullptr;
        if (unpacked && start_bunzip(&bd, -1, compressed_usage, sizeof(compressed_usage)) == 0 &&
            read_bunzip(bd, unpacked, ZV_USAGE_UNPACKED_SIZE) == ZV_USAGE_UNPACKED_SIZE) {
            const char *usage = usage_string_at(unpacked, index);
            // Pushes out pending normal output first so that it appears before the usage text.
            fflush(stdout);
            fprintf(stderr, "%s multi-call binary\n", zv_banner);
            // A lone backspace marks an applet without help text.
            if (usage[0] == '\b' && !usage[1])
                fputs("\nNo help available.\n\n", stderr);
            else
                fprintf(stderr, "\nUsage: %s %s\n\n", applet_name, usage);
        }
        if (bd)
            dealloc_bunzip(bd);
        free(unpacked);
    }
    xfunc_die();
}
