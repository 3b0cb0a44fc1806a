// A start-up script like the gateway's rcS (mounts, templates, loops, tests,
// functions, here-documents, case, command substitution) run by our sh with
// our applets as /bin in a fresh root, and by dash with the distribution's
// tools: both must leave the same files and print the same.
#include "shell_rig.h"

#include <gtest/gtest.h>

namespace {

const char describe[] =
    "cd /tmp/result && find . -printf '%p %y %m %s\\n' | LC_ALL=C sort && "
    "find . -type f | LC_ALL=C sort | xargs md5sum";

sandbox_result run_rcs(bool ours)
{
    sandbox_options o;
    o.fresh_root = true;
    o.timeout_seconds = 60;
    if (ours)
        o.binds = {{applet_dir(), "/bin"}};
    std::string sh = ours ? "/bin/sh" : "/usr/bin/dash";
    std::string path = ours ? "PATH=/bin:/usr/sbin" : "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    // The fixture file is read on the host side and placed as the script.
    FILE *f = fopen(ZV_SOURCE_DIR "/tests/shell/rcS.fixture", "r");
    std::string text;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    if (f)
        fclose(f);
    o.files = {{"/etc/init.d/rcS", text}};
    std::string script = "mkdir -p /tmp/result && env -i " + path + " " + sh +
                         " /etc/init.d/rcS && PATH=/usr/bin:/bin && " + describe;
    return run_in_sandbox(o, {"/usr/bin/sh", "-c", script});
}

TEST(ShellStartupScript, SameFilesAsDash)
{
    if (!have_program("dash"))
        GTEST_SKIP() << "dash is not installed";
    sandbox_result ours = run_rcs(true);
    sandbox_result theirs = run_rcs(false);
    EXPECT_EQ(ours.status, 0) << ours;
    EXPECT_EQ(theirs.status, 0) << theirs;
    EXPECT_EQ(ours.out, theirs.out) << "ours: " << ours << "\ndash: " << theirs;
    EXPECT_NE(ours.out.find("rcS finished"), std::string::npos) << ours;
    EXPECT_NE(ours.out.find("./var/log/boot.log"), std::string::npos) << ours;
}

} // namespace
