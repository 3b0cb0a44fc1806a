/*
 * Checks the user and group lookups against the system's own database, relying on root having uid
 * and gid 0. Helpers that end the program run in a forked child, whose stderr is caught through a
 * pipe and compared together with the exit status. The owner texts are parsed from writable
 * copies, because the parser modifies its argument.
 */
#include "fileprocs.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A uid and a name nobody has on any machine these tests run on.
const long unknown_uid = 4242420;

TEST(Users, NamesAndNumbers)
{
    EXPECT_STREQ(get_cached_username(0), "root");
    EXPECT_STREQ(get_cached_username(unknown_uid), "4242420");
    // Asked again after another uid was added, so the answer comes from the grown cache.
    EXPECT_STREQ(get_cached_username(0), "root");
    clear_username_cache();
    EXPECT_STREQ(get_cached_username(0), "root");

    // Three bytes hold two characters and the terminator, which shows the cutting of both the name
    // and the number.
    char buf[3];
    EXPECT_EQ(zv_getpwuid(buf, sizeof(buf), 0), buf);
    EXPECT_STREQ(buf, "ro");
    EXPECT_EQ(zv_getpwuid(buf, sizeof(buf), unknown_uid), nullptr);
    EXPECT_STREQ(buf, "42");
    EXPECT_STREQ(zv_getpwuid(nullptr, 0, 0), "root");
    EXPECT_EQ(zv_getpwuid(nullptr, 0, unknown_uid), nullptr);
    EXPECT_STREQ(zv_getpwuid(nullptr, -1, 0), "root");
    EXPECT_EQ(xuname2uid("root"), 0u);
    EXPECT_EQ(xgroup2gid("root"), 0u);
    EXPECT_EQ(get_ug_id("123", xuname2uid), 123u);
    EXPECT_EQ(get_ug_id("root", xuname2uid), 0u);
}

// What a helper that may die prints, and its exit status.
template <typename Fn> std::pair<int, std::string> dying(Fn fn)
{
    int p[2];
    if (pipe(p) != 0)
        return {-1, ""};
    pid_t pid = fork();
    // The child sets the message prefix and redirects stderr for itself alone; the test process
    // keeps its own.
    if (pid == 0) {
        applet_name = "chown";
        dup2(p[1], 2);
        fn();
        // Reached only if fn returns, so a helper that fails to die shows up as status 0. _exit
        // skips the exit handlers and buffers inherited from the test program.
        _exit(0);
    }
    // With its own write end open, the parent would never see the end of the pipe if the child
    // printed nothing.
    close(p[1]);
    char buf[256];
    ssize_t n = read(p[0], buf, sizeof(buf));
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    return {WEXITSTATUS(st), std::string(buf, n > 0 ? n : 0)};
}

// In the owner texts one half is valid each time, so the message proves which half was refused.
TEST(Users, UnknownNamesDie)
{
    using r = std::pair<int, std::string>;
    EXPECT_EQ(dying([] { zv_getpwuid(nullptr, -1, unknown_uid); }), r(1, "chown: unknown uid 4242420\n"));
    EXPECT_EQ(dying([] { xuname2uid("no-such-user-zv"); }), r(1, "chown: unknown user name: no-such-user-zv\n"));
    EXPECT_EQ(dying([] { xgroup2gid("no-such-group-zv"); }), r(1, "chown: unknown group name: no-such-group-zv\n"));
    zv_uidgid_t ids;
    EXPECT_EQ(dying([&] {
                  char t[] = "no-such-user-zv:0";
                  parse_chown_usergroup_or_die(&ids, t);
              }),
              r(1, "chown: unknown user/group no-such-user-zv\n"));
    EXPECT_EQ(dying([&] {
                  char t[] = "0:no-such-group-zv";
                  parse_chown_usergroup_or_die(&ids, t);
              }),
              r(1, "chown: unknown user/group no-such-group-zv\n"));
}

// -1 marks a part that was not given. "4242420:" has no login group to find and repeats the
// number, while ".5" sets only the group.
TEST(Users, OwnerAndGroupTexts)
{
    struct passwd *root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    struct chown_case {
        const char *text;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"root", 0, (gid_t)-1},          {"0", 0, (gid_t)-1},         {":0", (uid_t)-1, 0},
        {":root", (uid_t)-1, 0},         {"root:", 0, root->pw_gid},  {"0:", 0, root->pw_gid},
        {"4242420:", 4242420, 4242420},  {"12:34", 12, 34},           {"root.root", 0, 0},
        {".5", (uid_t)-1, 5},            {":", (uid_t)-1, (gid_t)-1}, {"4242420.", 4242420, 4242420},
    };
    for (const chown_case &c : cases) {
        char text[64];
        strcpy(text, c.text);
        zv_uidgid_t ids;
        parse_chown_usergroup_or_die(&ids, text);
        EXPECT_EQ(ids.uid, c.uid) << c.text;
        EXPECT_EQ(ids.gid, c.gid) << c.text;
    }
}

} // namespace
