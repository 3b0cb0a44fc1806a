// The watched copy helpers and the output file, with pipes and temporary
// files; the time-out in a child with a one-second step time.
#include "transfer.h"

#include "libzv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

namespace {

// Writes everything before anyone reads, so data must fit in the pipe's buffer or the write blocks
// forever. Closing the write end lets the reader see end of input after the last byte.
int pipe_with(const std::string &data)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], data.data(), data.size()), (ssize_t)data.size());
    close(p[1]);
    return p[0];
}

// The seek rewinds a temporary file that was just written; on a pipe it fails harmlessly and
// reading starts at the next unread byte.
std::string slurp(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, n);
    return s;
}

TEST(CopyWithTimeout, SizesEndOfInputAndDiscard)
{
    char tmpl[] = "/tmp/zvcopyXXXXXX";
    int out = mkstemp(tmpl);
    unlink(tmpl);
    int in = pipe_with("abcd");
    EXPECT_EQ(vesk_copy_fd_with_timeout(in, out, 10), 4); // the source ends first
    close(in);
    in = pipe_with("0123456789");
    // The size caps the request at 3 bytes, so "3456789" stays unread in the pipe.
    EXPECT_EQ(vesk_copy_fd_with_timeout(in, out, 3), 3);
    close(in);
    EXPECT_EQ(slurp(out), "abcd012");
    in = pipe_with(std::string(60000, 'z'));
    EXPECT_EQ(vesk_copy_fd_with_timeout(in, -1, 0), 60000);
    close(in);
    EXPECT_EQ(vesk_copy_fd_with_timeout(-1, out, 0), -1);
    close(out);
}

TEST(CopyToZipfile, GzipStreamOfTheData)
{
    char tmpl[] = "/tmp/zvgzXXXXXX";
    int fd = mkstemp(tmpl);
    // Only the name is needed, as gzopen opens the file again; the unlink therefore waits until
    // the data is read back.
    close(fd);
    transfer_output out = {-1, gzopen(tmpl, "wb9")};
    ASSERT_NE(out.gz, nullptr);
    std::string data;
    for (int i = 0; i < 2000; i++)
        data += std::to_string(i) + ",";
    int in = pipe_with(data);
    EXPECT_EQ(vesk_copy_to_zipfile(in, &out, 0), (int64_t)data.size());
    close(in);
    ASSERT_EQ(gzclose(out.gz), Z_OK);
    gzFile back = gzopen(tmpl, "rb");
    // Ten spare bytes let surplus output show up as a larger gzread count.
    std::string got(data.size() + 10, '\0');
    EXPECT_EQ(gzread(back, &got[0], got.size()), (int)data.size());
    gzclose(back);
    got.resize(data.size());
    EXPECT_EQ(got, data);
    unlink(tmpl);
    EXPECT_EQ(vesk_copy_to_zipfile(0, nullptr, 0), -1);
}

TEST(Watchdog, StalledReadEndsWith242)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        applet_name = "wget";
        transfer_io_seconds = 1;
        char buf[16];
        // The child still holds p[1], so the pipe never reports end of input and the poll runs out
        // after one second.
        transfer_read(p[0], buf, sizeof(buf)); // nobody writes
        _exit(0);
    }
    // Without this close, slurp would wait forever for the end of the pipe.
    close(err[1]);
    int status;
    waitpid(pid, &status, 0);
    std::string msg = slurp(err[0]);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 242);
    EXPECT_EQ(msg, "wget: Transfer timeout!\n\n");
    close(p[0]);
    close(p[1]);
    close(err[0]);
}

TEST(Watchdog, EachStepHasItsOwnTime)
{
    // A byte every half second with a two-second step time: the read goes on.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[1]);
        transfer_io_seconds = 2;
        _exit(vesk_copy_fd_with_timeout(p[0], -1, 4) == 4 ? 0 : 1);
    }
    close(p[0]);
    // Four waits of about 0.5 s add up to roughly 2 s, but each poll starts with the full time
    // again.
    for (int i = 0; i < 4; i++) {
        usleep(500000);
        ASSERT_EQ(write(p[1], "x", 1), 1);
    }
    close(p[1]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(OptionSafety, LineBreaksAndSecrets)
{
    EXPECT_TRUE(text_breaks_line("a\r\nb"));
    EXPECT_TRUE(text_breaks_line("a\nb"));
    EXPECT_FALSE(text_breaks_line("plain text"));
    EXPECT_FALSE(text_breaks_line(nullptr));
    // A writable array, because the argument is overwritten in place: seven letters become seven
    // x, with the terminator kept.
    char arg[] = "hunter2";
    char *copy = take_secret_argument(arg);
    EXPECT_STREQ(copy, "hunter2");
    EXPECT_STREQ(arg, "xxxxxxx");
    free(copy);
}

} // namespace
