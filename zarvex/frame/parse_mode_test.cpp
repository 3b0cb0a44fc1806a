// File-mode texts: a table of cases, then the same texts compared with
// coreutils chmod on real files and directories.
#include "libzv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Sets the process umask for one scope.
struct umask_scope {
    mode_t saved;
    explicit umask_scope(mode_t mask) : saved(umask(mask)) {}
    ~umask_scope() { umask(saved); }
};

struct mode_row {
    const char *text;
    mode_t before;
    mode_t mask;   // umask while parsing
    bool ok;
    mode_t after;  // ignored when !ok: the mode must stay as it was
};

const mode_t FILE_BITS = S_IFREG;
const mode_t DIR_BITS = S_IFDIR;

const mode_row mode_rows[] = {
    // octal texts replace the mode
    {"0644", FILE_BITS | 0777, 022, true, 0644},
    {"644", FILE_BITS | 0, 022, true, 0644},
    {"7777", FILE_BITS | 0, 022, true, 07777},
    {"00000644", FILE_BITS | 0, 022, true, 0644},
    {"08", FILE_BITS | 0600, 022, false, 0},
    {"0644 ", FILE_BITS | 0600, 022, false, 0},
    {"17777", FILE_BITS | 0600, 022, false, 0},
    {"64a", FILE_BITS | 0600, 022, false, 0},
    // clauses
    {"u+x,go-w", FILE_BITS | 0666, 022, true, FILE_BITS | 0744},
    {"a=", FILE_BITS | 0755, 022, true, FILE_BITS | 0},
    {"a=", FILE_BITS | 07777, 022, true, FILE_BITS | 0},
    {"g=u", FILE_BITS | 0640, 022, true, FILE_BITS | 0660},
    {"o=u", FILE_BITS | 0750, 022, true, FILE_BITS | 0757},
    {"g=o", FILE_BITS | 0705, 022, true, FILE_BITS | 0755},
    {"u=rwx,go=", FILE_BITS | 0644, 022, true, FILE_BITS | 0700},
    {"u+x+w-r", FILE_BITS | 0444, 022, true, FILE_BITS | 0344},
    {"ug+s", FILE_BITS | 0755, 022, true, FILE_BITS | 06755},
    {"ugo+t", FILE_BITS | 0644, 022, true, FILE_BITS | 0644},  // no class letter covers the sticky bit
    {"a+t", FILE_BITS | 0644, 022, true, FILE_BITS | 01644},
    {"u-s", FILE_BITS | 06755, 022, true, FILE_BITS | 02755},
    // no who letter: masked by the umask
    {"+x", FILE_BITS | 0644, 022, true, FILE_BITS | 0755},
    {"+x", FILE_BITS | 0644, 077, true, FILE_BITS | 0744},
    {"+w", FILE_BITS | 0444, 022, true, FILE_BITS | 0644},
    {"-w", FILE_BITS | 0777, 022, true, FILE_BITS | 0577},
    {"=r", FILE_BITS | 0777, 022, true, FILE_BITS | 0444},
    {"=r", FILE_BITS | 06777, 000, true, FILE_BITS | 0444},
    {"+s", FILE_BITS | 0755, 022, true, FILE_BITS | 06755},
    {"+t", FILE_BITS | 0755, 022, true, FILE_BITS | 01755},
    // X: only for directories or modes that already have an execute bit
    {"+X", FILE_BITS | 0644, 022, true, FILE_BITS | 0644},
    {"+X", FILE_BITS | 0744, 022, true, FILE_BITS | 0755},
    {"+X", DIR_BITS | 0644, 022, true, DIR_BITS | 0755},
    {"a+rwX", FILE_BITS | 0600, 000, true, FILE_BITS | 0666},
    {"a+rwX", DIR_BITS | 0600, 000, true, DIR_BITS | 0777},
    {"u+x,g+X", FILE_BITS | 0600, 022, true, FILE_BITS | 0710},  // X sees the earlier clause
    // malformed
    {"u", FILE_BITS | 0644, 022, false, 0},
    {"", FILE_BITS | 0644, 022, false, 0},
    {"u+x,", FILE_BITS | 0644, 022, false, 0},
    {"ux", FILE_BITS | 0644, 022, false, 0},
    {"u+q", FILE_BITS | 0644, 022, false, 0},
    {"g=ur", FILE_BITS | 0644, 022, false, 0},
    {"u+x;g+x", FILE_BITS | 0644, 022, false, 0},
    {",u+x", FILE_BITS | 0644, 022, false, 0},
};

TEST(ZvParseMode, Table)
{
    for (const mode_row &row : mode_rows) {
        umask_scope scope(row.mask);
        mode_t mode = row.before;
        int ok = zv_parse_mode(row.text, &mode);
        SCOPED_TRACE(std::string("'") + row.text + "'");
        EXPECT_EQ(ok, row.ok ? 1 : 0);
        if (row.ok)
            EXPECT_EQ(mode, row.after) << std::oct << "got 0" << mode << ", want 0" << row.after;
        else
            EXPECT_EQ(mode, row.before) << "a rejected text must leave the mode alone";
    }
}

TEST(ZvParseMode, LeavesUmaskAlone)
{
    umask_scope scope(027);
    mode_t mode = FILE_BITS | 0600;
    ASSERT_EQ(zv_parse_mode("+r", &mode), 1);
    EXPECT_EQ(mode, FILE_BITS | 0640);
    EXPECT_EQ(umask(027), 027u);
}

// Runs coreutils chmod on path under the given umask; returns its exit
// status. posix_spawn rather than fork: it also works under user-mode
// emulation, where a forked child of this test program crashes.
int run_chmod(const char *text, const std::string &path, mode_t mask)
{
    umask_scope scope(mask);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // chmod warns when the umask keeps bits from changing; that is expected.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char *argv[] = {"chmod", "--", text, path.c_str(), nullptr};
    pid_t pid;
    int r = posix_spawnp(&pid, "chmod", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0)
        return -1;
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ZvParseMode, AgreesWithCoreutilsChmod)
{
    char dir_template[] = "/tmp/zv_parse_mode.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;

    const mode_t modes[] = {0644, 0755, 0, 07777, 04755, 01777};
    const mode_t masks[] = {022, 077, 000};
    const char *texts[] = {"u+x", "go-w", "a=", "g=u", "+x", "-w", "=r", "u=rwx,go=", "+X", "+s",
                           "+t", "0644", "4755", "o=u", "a+rwX", "u+x,g+X", "ug=rx,o-r", "a=rX", "g=g",
                           "u-x+X"};
    int compared = 0;
    for (int is_dir = 0; is_dir < 2; is_dir++) {
        std::string path = dir + (is_dir ? "/d" : "/f");
        if (is_dir)
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        else
            ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        for (mode_t start : modes)
            for (mode_t mask : masks)
                for (const char *text : texts) {
                    ASSERT_EQ(chmod(path.c_str(), start), 0);
                    struct stat st;
                    ASSERT_EQ(stat(path.c_str(), &st), 0);

                    mode_t ours = st.st_mode;
                    {
                        umask_scope scope(mask);
                        ASSERT_EQ(zv_parse_mode(text, &ours), 1) << text;
                    }
                    ours &= 07777;
                    int status = run_chmod(text, path, mask);
                    ASSERT_TRUE(status == 0 || status == 1) << "chmod " << text << " exited " << status;
                    ASSERT_EQ(stat(path.c_str(), &st), 0);
                    mode_t theirs = st.st_mode & 07777;

                    SCOPED_TRACE(std::string(is_dir ? "directory" : "file") + " '" + text + "'");
                    if (strchr(text, 'o')) {
                        // Our "o" class is the other users' rwx only; coreutils
                        // counts the sticky bit to it as well.
                        ours &= ~01000;
                        theirs &= ~01000;
                    }
                    bool octal_or_equals = (text[0] >= '0' && text[0] <= '7') || strchr(text, '=');
                    if (is_dir && octal_or_equals) {
                        // coreutils keeps a directory's set-id bits unless the text
                        // names them; we apply the text as written, so we may only
                        // have fewer of those two bits.
                        EXPECT_EQ(ours & ~06000, theirs & ~06000)
                            << std::oct << "start 0" << start << " umask 0" << mask << ": ours 0" << ours
                            << ", chmod 0" << theirs;
                        EXPECT_EQ(ours & 06000 & ~theirs, 0u)
                            << std::oct << "start 0" << start << " umask 0" << mask;
                    } else {
                        EXPECT_EQ(ours, theirs) << std::oct << "start 0" << start << " umask 0" << mask
                                                << ": ours 0" << ours << ", chmod 0" << theirs;
                    }
                    compared++;
                }
    }
    EXPECT_EQ(compared, 2 * 6 * 3 * (int)(sizeof texts / sizeof texts[0]));
    unlink((dir + "/f").c_str());
    rmdir((dir + "/d").c_str());
    rmdir(dir.c_str());
}

}  // namespace
