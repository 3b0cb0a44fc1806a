// Downloads and uploads, block by block, with the abort check between
// blocks, the pause after each block and the time-outs of the data side.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "velmar.h"

// Moves one file at a time between the disk and the data socket in dstate.sock, block by block,
// while the control connection is watched for an abort. A download looks for ABOR before it sends
// each block; an upload waits on both connections at once, then receives and writes. Both take
// restart_offset once and clear it, and both follow transfer_ascii for the line ends. The session
// is one process, so a path that calls exit(0) ends the client's whole session, while a plain
// return lets it go on.
off_t restart_offset;
int transfer_ascii;

// Shares xfer_bufsize among the users: 65536 with 3 users gives 21845 each. A count of zero or
// less is taken as one, which keeps the division valid. The floor of 2 matters to do_stor, which
// receives block - 1 bytes: a request for 0 bytes would return 0 and look like the end of the
// upload.
int transfer_block_size(int users)
{
    if (users <= 0)
        users = 1;
    int size = xfer_bufsize / users;
    return size < 2 ? 2 : size;
}

static int current_block_size(void)
{
    if (config_is("CHANGE_BUFSIZE", "yes"))
        return transfer_block_size(velmarutmp_usercount("*"));
    return xfer_bufsize;
}

static void close_data(void)
{
    if (dstate.sock >= 0)
        close(dstate.sock);
    // The -1 turns a repeated call into a no-op, so a reused descriptor number is not closed by
    // mistake.
    dstate.sock = -1;
}

// Returns 1 only when a line containing ABOR was read; by then both descriptors are closed and the
// replies are sent. A nonzero wait does not block: it polls with a zero time-out and returns 0
// when nothing has come. With wait 0 the caller has already seen input. The line is read with the
// present moment as deadline, so a half-received command does not hold up the transfer.
int check_abort(int wait, int fd_file, int data_sock)
{
    if (wait && !control_buffered()) {
        struct pollfd pfd = {CONTROL_IN, POLLIN, 0};
        if (control_eof() || poll(&pfd, 1, 0) <= 0)
            return 0;
    }
    char line[LINE_MAX_CHARS + 2];
    if (control_getline(line, sizeof line, monotonic_us()) != CONTROL_LINE || !strstr(line, "ABOR"))
        return 0;
    control_printf("426 Transfer aborted.");
    if (fd_file >= 0)
        close(fd_file);
    if (data_sock >= 0)
        close(data_sock);
    dstate.sock = -1;
    control_printf("226 Aborted.");
    velmar_log("Client aborted file transmission.\n");
    velmar_alarm_arm();
    return 1;
}

// The pause after a block; signals are still served.
static void transfer_pause(unsigned long usec)
{
    if (usec)
        velmar_poll(nullptr, 0, monotonic_us() + (int64_t)usec);
}

static unsigned long transfer_delay(const char *warning, unsigned long negative)
{
    // A negative setting wraps around in strtoul and the cast to long brings the sign back, so
    // "-5" is seen as -5. The caller chooses what replaces it: no pause for downloads, 500000
    // microseconds for uploads.
    long v = (long)strtoul(config_getoption("XFER_DELAY"), nullptr, 0);
    if (v < 0) {
        velmar_log("%s", warning);
        return negative;
    }
    return (unsigned long)v;
}

// Sends a block on the blocking data socket; signals may interrupt the send
// and are served at once. A client that stops reading for the data time-out
// makes the send fail. 0 sent, 1 the file ended early, -1 failed.
static int send_block(const char *buf, size_t len, int fd_file, off_t *file_pos)
{
    while (len > 0) {
        // sendfile advances *file_pos itself, which is how the download loop learns its new
        // position; buf matters only to send.
        ssize_t n = fd_file >= 0 ? sendfile(dstate.sock, fd_file, file_pos, len)
                                 : send(dstate.sock, buf, len, MSG_NOSIGNAL);
        if (n > 0) {
            buf += n;
            len -= (size_t)n;
            continue;
        }
        if (n == 0 && fd_file >= 0)
            return 1;   // the file became shorter: its new end ends the transfer
        if (n < 0 && errno == EINTR) {
            velmar_signal_work();
            continue;
        }
        // The send time-out also ends up here, as EAGAIN on a blocking socket.
        return -1;
    }
    return 0;
}

// LF becomes CR LF; buf has room for twice len.
static size_t to_ascii(char *buf, size_t len)
{
    size_t lfs = 0;
    for (size_t i = 0; i < len; i++)
        lfs += buf[i] == '\n';
    if (lfs == 0)
        return len;
    // The text is widened in place from the back, so no byte is overwritten before it is read.
    // "a\nb\n" has 4 bytes and 2 LFs: w starts at 6, and the result is the 6 bytes "a\r\nb\r\n".
    char *w = buf + len + lfs;
    for (size_t i = len; i-- > 0;) {
        *--w = buf[i];
        if (buf[i] == '\n')
            *--w = '\r';
    }
    return len + lfs;
}

void command_retr_path(const char *arg)
{
    unsigned long delay = transfer_delay("Error getting XFER_DELAY in command_retr().\n", 0);
    char *mapped = velmar_cwd_mappath(arg);
    if (!mapped) {
        velmar_log("Memory error in sending file.\n");
        control_printf("553 An unknown error occured on the server.");
        return;
    }
    // O_NONBLOCK: a FIFO must not hang the session.
    int fd = open(mapped, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    free(mapped);
    if (fd < 0) {
        velmar_log("Error: '%s' while trying to receive file '%s'.\n", strerror(errno), arg);
        control_printf("553 Error: %s.", strerror(errno));
        return;
    }
    struct stat st;
    // A directory can be opened for reading without error, so it has to be caught here, before a
    // data connection is made.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        control_printf("550 Error: Is a directory.");
        return;
    }
    velmar_log("Client is receiving file '%s'.\n", arg);
    if (open_data_connection()) {
        close(fd);
        return;
    }
    velmar_alarm_off();
    // The offset is cleared at once so that it serves this transfer only. Where seeking fails, as
    // on a pipe, the count starts at 0. ASCII mode reads from the descriptor's own offset, binary
    // mode from pos.
    off_t pos = lseek(fd, restart_offset, SEEK_SET);
    restart_offset = 0;
    if (pos < 0)
        pos = 0;
    // Blocking sends: fewer wake-ups than waiting for room in the socket.
    fcntl(dstate.sock, F_SETFL, fcntl(dstate.sock, F_GETFL) & ~O_NONBLOCK);
    struct timeval tv = {(time_t)data_timeout, 0};
    setsockopt(dstate.sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Twice the block size, because a block of nothing but LFs doubles in to_ascii.
    char *buf = (char *)malloc((size_t)xfer_bufsize * 2 + 1);
    if (!buf) {
        control_printf("553 An unknown error occured.");
        velmar_log("Memory error while trying to send file.");
        close_data();
        close(fd);
        return;
    }
    int block = current_block_size();
    // Starting at 0 makes the first binary round fetch the real size.
    off_t size = 0;
    // From here a signal can break into a blocking send; each way out of the loop that still has
    // work to do closes this again first.
    velmar_signals_open(1);
    for (;;) {
        velmar_signal_work();
        ssize_t n;
        if (transfer_ascii) {
            n = read(fd, buf, (size_t)block);
        } else {
            // Binary blocks go from the file to the socket without a copy;
            // the size is looked at again where the file seemed to end, so a
            // growing file is followed as read() would follow it.
            if (pos >= size) {
                struct stat now;
                size = fstat(fd, &now) == 0 ? now.st_size : -1;
            }
            // Takes the rest of the file or one block, whichever is smaller: with size 100000, pos
            // 98304 and block 65536, n is 1696. A restart offset beyond the end gives 0, and a
            // failed fstat gives -1.
            n = size < 0 ? -1 : (size > pos ? (ssize_t)((size - pos) < block ? size - pos : block) : 0);
        }
        if (n <= 0) {
            velmar_signals_open(0);
            velmar_statuslog(0, 0, "FS read err %d:%d.\n", (int)n, errno);
            free(buf);
            close(fd);
            close_data();
            velmar_alarm_arm();
            restart_offset = 0;
            control_printf("226 File transmission successful.");
            velmar_log("File transmission of '%s' successful.\n", arg);
            return;
        }
        if (check_abort(1, fd, dstate.sock)) {
            free(buf);
            exit(0);
        }
        size_t len = transfer_ascii ? to_ascii(buf, (size_t)n) : (size_t)n;
        int sent = send_block(buf, len, transfer_ascii ? -1 : fd, &pos);
        // With size equal to pos the next round calls fstat again, and ends the transfer if the
        // file really stops there.
        if (sent > 0)
            size = pos;   // look at the size again
        if (sent < 0) {
            velmar_signals_open(0);
            free(buf);
            close(fd);
            close_data();
            velmar_alarm_arm();
            control_printf("426 Transfer aborted.");
            control_printf("226 Aborted.");
            velmar_log("File transmission interrupted. Send failed.\n");
            exit(0);
        }
        // The share is worked out anew after each block, so speed follows users who come and go.
        // The buffer still fits, as a share does not exceed the full size it was allocated for.
        if (config_is("CHANGE_BUFSIZE", "yes"))
            block = transfer_block_size(velmarutmp_usercount("*"));
        transfer_pause(delay);
    }
}

// Repeats until short writes add up to len. A write that returns 0 counts as failure, since
// retrying it could loop forever. With len 0, as for an ASCII block of bare CRs, it succeeds
// without writing.
static int write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

// Compacts in place, which works because w never passes i. Every CR goes, not just those before an
// LF.
static size_t drop_cr(char *buf, size_t len)
{
    size_t w = 0;
    for (size_t i = 0; i < len; i++)
        if (buf[i] != '\r')
            buf[w++] = buf[i];
    return w;
}

// flags carries O_TRUNC or O_APPEND on top of the common open flags. A return keeps the session;
// the failures that call exit(0) end it.
void do_stor(char *arg, int flags)
{
    char *mapped = velmar_cwd_mappath(arg);
    if (!mapped) {
        control_printf("452 Error: low memory.");
        exit(0);
    }
    if (!velmar_write_allowed(mapped, 1)) {
        control_printf("553 Error: mapped %s. Only support write operation in USB storage device!",
                       mapped);
        exit(0);
    }
    run_write_script(pre_write_script, mapped);
    unsigned long delay = transfer_delay("Error getting xfer_delay in do_stor().\n", 500000);
    int existed = velmar_is_readable(mapped);
    if (existed && config_is("ALLOWCOMMAND_DELE", "no")) {
        velmar_log("Not allowed to over-write '%s'.\n", arg);
        control_printf("553 Error: Remote file is write protected.");
        free(mapped);
        return;
    }
    // Taken before the file is opened, so a failed open cannot leave the offset to a later
    // transfer.
    off_t offset = restart_offset;
    restart_offset = 0;
    int appending = (flags & O_APPEND) != 0;
    if (offset > 0)
        flags &= ~O_TRUNC;   // a resumed upload keeps what is already there
    // O_NONBLOCK makes the open of a FIFO without a reader fail instead of hanging; it is removed
    // again below, so that writes to the file block normally.
    int oflags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | flags;
    if (iCheckMemCreate)
        oflags |= O_NOFOLLOW;
    struct stat before;
    // Must come before open, which may create the file: an append that fails later is cut back to
    // this size.
    int had_file = stat(mapped, &before) == 0;
    int fd = open(mapped, oflags, 0666);
    if (fd < 0) {
        velmar_log("Error: '%s' while trying to store file '%s'.\n", strerror(errno), arg);
        control_printf("553 Error: %s.", strerror(errno));
        run_write_script(post_write_script, mapped);
        exit(0);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    velmar_log("Client is storing file '%s'.\n", arg);
    if (open_data_connection()) {
        close(fd);
        run_write_script(post_write_script, mapped);
        exit(0);
    }
    int block = current_block_size();
    velmar_alarm_off();
    char *buf = (char *)malloc((size_t)xfer_bufsize);
    if (!buf) {
        velmar_log("Unable to create buffer to receive file.\n");
        control_printf("452 Error: low memory.");
        close(fd);
        close_data();
        exit(0);
    }
    // Bytes past the restart point are dropped: resuming at 1000 in a 1500-byte file discards the
    // last 500. Appending ignores the offset.
    if (offset > 0 && !appending) {
        if (ftruncate(fd, offset) < 0 || lseek(fd, offset, SEEK_SET) < 0)
            offset = 0;
    }
    for (;;) {
        struct pollfd pfd[2] = {{dstate.sock, POLLIN, 0}, {CONTROL_IN, POLLIN, 0}};
        // A control connection at its end would be ready forever, so then only the data socket is
        // polled.
        nfds_t nfds = control_eof() ? 1 : 2;
        // Input already buffered does not show up in poll, so the wait is skipped and the control
        // entry is marked ready by hand. The deadline starts afresh each round: the time-out
        // limits silence, not the whole upload.
        int ready = control_buffered() ? 1 : velmar_poll(pfd, nfds, monotonic_us() + (int64_t)data_timeout * 1000000);
        if (control_buffered())
            pfd[1].revents = POLLIN;
        if (ready == 0) {
            close_data();
            close(fd);
            control_printf("426 Kicked due to data transmission timeout.");
            velmar_log("Kicked due to data transmission timeout.\n");
            run_write_script(post_write_script, mapped);
            velmarutmp_end();
            exit(0);
        }
        // Whatever arrives on the control connection stops the upload and ends the session;
        // check_abort adds the abort replies when the line is ABOR.
        if (nfds == 2 && (pfd[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            check_abort(0, fd, dstate.sock);
            free(buf);
            close(fd);
            run_write_script(post_write_script, mapped);
            exit(0);
        }
        // MSG_DONTWAIT because poll may have woken for another reason; EAGAIN just goes back to
        // waiting.
        ssize_t n = recv(dstate.sock, buf, (size_t)block - 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // The client marks the end of the file by closing the data connection. The data is flushed
        // to disk before success is reported.
        if (n == 0) {
            fsync(fd);
            free(buf);
            close(fd);
            close_data();
            velmar_alarm_arm();
            control_printf("226 File transmission successful.");
            velmar_log("File transmission successful.\n");
            run_write_script(post_write_script, mapped);
            free(mapped);
            return;
        }
        size_t len = n > 0 ? (size_t)n : 0;
        if (n > 0 && transfer_ascii)
            len = drop_cr(buf, len);
        if (n < 0 || write_all(fd, buf, len) < 0) {
            control_printf("452 Error: memory or disk space is not enough.");
            // What the client had before the command stays: an append is cut
            // back to the old size, a resumed upload keeps what arrived, and
            // only a fresh upload is removed.
            if (appending && had_file) {
                if (ftruncate(fd, before.st_size) < 0) {
                }
            } else if (offset == 0) {
                unlink(mapped);
            }
            close(fd);
            free(buf);
            close_data();
            exit(0);
        }
        if (config_is("CHANGE_BUFSIZE", "yes"))
            block = transfer_block_size(velmarutmp_usercount("*"));
        transfer_pause(delay);
    }
}
