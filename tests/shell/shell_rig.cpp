/*
 * Runs one script in a sandbox under our sh or a peer shell, so that results can be compared.
 * run_shell wraps the script in -c arguments for run_shell_with, which picks the shell and PATH
 * and lends a scratch working directory if none is set. The directory of links is built on first
 * use and shared by later calls.
 */
#include "shell_rig.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const applets[] = {"sh", "ash", "cat", "chmod", "chown", "cp", "date", "echo",
                                      "kill", "ln", "ls", "mkdir", "mknod", "mount", "mv", "rm",
                                      "sleep", "test", "[", "[[", "umount", "df", "ps"};

const std::string &applet_dir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/zv-shell-links-XXXXXX";
        std::string d = mkdtemp(tmpl);
        // mkdtemp creates the directory with mode 0700; other users need 0755 to reach the links.
        chmod(d.c_str(), 0755);
        for (const char *a : applets) {
            std::string link = d + "/" + a;
            if (symlink(zarvex_path().c_str(), link.c_str()) != 0)
                abort();
        }
        return d;
    }();
    return dir;
}

bool have_program(const char *name)
{
    for (const char *dir : {"/usr/bin/", "/bin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

sandbox_result run_shell_with(sandbox_options o, const std::vector<std::string> &args, const std::string &peer)
{
    std::vector<std::string> argv;
    if (peer.empty()) {
        o.env.push_back("PATH=" + applet_dir() + ":/usr/bin:/bin");
        argv.push_back("sh");
    } else {
        o.env.push_back("PATH=/usr/bin:/bin");
        std::string p = peer;
        // Only the first blank splits: "x y z" gives the arguments "x" and "y z", and a name
        // without a blank stays whole.
        size_t blank = p.find(' ');
        argv.push_back(p.substr(0, blank));
        if (blank != std::string::npos)
            argv.push_back(p.substr(blank + 1));
    }
    argv.insert(argv.end(), args.begin(), args.end());
    if (o.cwd.empty()) {
        char tmpl[] = "/tmp/zv-shell-cwd-XXXXXX";
        o.cwd = mkdtemp(tmpl);
        sandbox_result r = run_in_sandbox(o, argv);
        std::string cleanup = "rm -rf '" + o.cwd + "'";
        if (system(cleanup.c_str()) != 0) {
        }
        // The result is taken before the scratch directory is removed, so files the script left
        // there are gone for the caller.
        return r;
    }
    return run_in_sandbox(o, argv);
}

sandbox_result run_shell(const std::string &script, const std::string &peer, const std::string &stdin_data)
{
    sandbox_options o;
    o.timeout_seconds = 20;
    o.stdin_data = stdin_data;
    o.env.push_back("HOME=/root");
    return run_shell_with(o, {"-c", script}, peer);
}
