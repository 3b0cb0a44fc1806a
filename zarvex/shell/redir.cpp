// Redirections: opening files, duplicating and closing descriptors,
// here-documents through pipes, and saving the replaced descriptors (as
// close-on-exec copies at 10 and above) so that they can be put back.
#include "shell.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Applies redirection lists to descriptors 0 to 9 and undoes them. apply_redirections pushes a
// redir_table when asked to save, gets each new descriptor from open_target or open_heredoc, and
// has save_fd record the old one before it is replaced. restore_redirections pops one table and
// puts the recorded state back, so the calls must nest. In a table, a value of 0 or more is the
// saved copy, and the two negative values tell a descriptor not yet changed from one that was
// closed before. xtrace_fd is recalculated from the stack of tables.
enum { FD_UNTOUCHED = -2, FD_WAS_CLOSED = -3 };

struct redir_table {
    redir_table *prev;
    // Indexed by descriptor, so a redirection that is to be saved must be for 0 to 9.
    int saved[10];
};

// The innermost table; prev leads outwards.
redir_table *redir_stack;

int open_target(node *r, const char *name)
{
    int fd;
    switch (r->kind) {
    case REDIR_FROM:
        fd = open(name, O_RDONLY);
        if (fd < 0) {
            print_shell_error("cannot open %s: %s", name, errno == ENOENT ? "no such file" : strerror(errno));
            return -1;
        }
        return fd;
    case REDIR_FROMTO:
        fd = open(name, O_RDWR | O_CREAT, 0666);
        break;
    case REDIR_TO:
        if (optset(OPT_NOCLOBBER)) {
            // O_EXCL makes the test for an existing file and its creation one step, so a file that
            // appears in between is not overwritten.
            fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd < 0 && errno == EEXIST) {
                struct stat st;
                // Something other than a regular file, such as /dev/null, holds no content to
                // protect and may be opened after all.
                if (stat(name, &st) == 0 && !S_ISREG(st.st_mode))
                    fd = open(name, O_WRONLY);
                else
                    errno = EEXIST;
            }
            break;
        }
        /* fall through */
    case REDIR_CLOBBER:
        fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        break;
    default: // REDIR_APPEND
        fd = open(name, O_WRONLY | O_CREAT | O_APPEND, 0666);
        break;
    }
    if (fd < 0)
        print_shell_error("cannot create %s: %s", name, errno == ENOENT ? "nonexistent directory" : strerror(errno));
    return fd;
}

// The read end of a pipe that delivers the body of a here-document.
int open_heredoc(node *r)
{
    int fds[2];
    if (pipe(fds) < 0) {
        print_shell_error("pipe call failed");
        return -1;
    }
    node *body = r->file.target;
    const char *text = body ? body->word.text : "";
    size_t len = strlen(text);
    // A short literal body fits in the pipe's own buffer and can be written before anyone reads. A
    // longer one could block, and one to be expanded has no known size yet, so both go to a child.
    if (r->kind == REDIR_HEREDOC && len <= 4096) {
        full_write(fds[1], text, len);
        close(fds[1]);
        return fds[0];
    }
    // Output still in the buffer would otherwise exist twice after the fork.
    flush_stdout();
    job *jp = new_job(nullptr, 1);
    pid_t pid = fork_child(jp, nullptr, FORK_NOJOB);
    if (pid == 0) {
        // While the child held a read end itself, it would get no SIGPIPE when the real reader
        // goes away and could block in its write.
        close(fds[0]);
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        signal(SIGPIPE, SIG_DFL);
        if (r->kind == REDIR_HEREDOC_EXPAND)
            text = expand_heredoc_body(body);
        full_write(fds[1], text, strlen(text));
        // Leaves without running exit handlers or flushing stdio buffers inherited from the
        // parent.
        _exit(0);
    }
    // With this write end left open the reader would never see the end of the file.
    close(fds[1]);
    // The writer is reaped later; it must not block the command waiting for it.
    free_job(jp);
    return fds[0];
}

// Records the state of fd once per table. With ">a >b" the second call does nothing, so the
// original descriptor is what gets restored and not the one for a.
bool save_fd(redir_table *t, int fd)
{
    if (!t || t->saved[fd] != FD_UNTOUCHED)
        return true;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0) {
        if (errno != EBADF) {
            print_shell_error("%d: %s", fd, strerror(errno));
            return false;
        }
        // EBADF says the descriptor was not open; restoring then means closing it.
        t->saved[fd] = FD_WAS_CLOSED;
    } else {
        t->saved[fd] = copy;
    }
    return true;
}

} // namespace

// Descriptor 2, or the innermost saved copy of it while it is redirected.
int xtrace_fd = 2;

// Takes over fd: the original is closed even if the copy fails, in which case -1 is returned.
// Descriptors already at 10 or above come back unchanged.
int move_fd_high(int fd)
{
    if (fd >= 10)
        return fd;
    int hi = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return hi;
}

// Applies the redirections in order; returns 0, or 2 after printing why one failed.
int apply_redirections(node *redirs, int flags)
{
    redir_table *t = nullptr;
    if (flags & REDIR_SAVE) {
        t = (redir_table *)sh_malloc(sizeof(redir_table));
        t->prev = redir_stack;
        for (int &s : t->saved)
            s = FD_UNTOUCHED;
        // Pushed before any descriptor changes, so after a return of 2 the table is still on the
        // stack and the caller has to restore it.
        redir_stack = t;
    }
    // Text already buffered belongs to the old descriptors.
    flush_stdout();
    // The order decides the result: ">f 2>&1" sends both outputs to f, while "2>&1 >f" leaves 2 on
    // the old output.
    for (node *r = redirs; r; r = r->file.next) {
        int fd = r->file.fd;
        int newfd;
        if (r->kind == REDIR_TO_FD || r->kind == REDIR_FROM_FD) {
            int src = r->file.dupfd;
            // The parser could not settle the source, so it is read from the expanded text, which
            // must have been filled in by now: "-" gives -1 and "3" gives 3.
            if (src == -2) {
                const char *t2 = r->file.expanded;
                src = t2[0] == '-' ? -1 : t2[0] - '0';
            }
            // Copying a descriptor onto itself changes nothing, so nothing is saved either.
            if (src == fd)
                continue;
            if (!save_fd(t, fd))
                return 2;
            if (src < 0) {
                close(fd);
                continue;
            }
            if (dup2(src, fd) < 0) {
                print_shell_error("%d: %s", src, strerror(errno));
                return 2;
            }
            continue;
        }
        if (r->kind == REDIR_HEREDOC || r->kind == REDIR_HEREDOC_EXPAND)
            newfd = open_heredoc(r);
        else
            newfd = open_target(r, r->file.expanded);
        if (newfd < 0)
            return 2;
        if (newfd == fd) {
            // the descriptor was free and the file landed on it
            if (t && t->saved[fd] == FD_UNTOUCHED)
                t->saved[fd] = FD_WAS_CLOSED;
            // Closing newfd as below would undo the redirection just made.
            continue;
        }
        if (!save_fd(t, fd)) {
            close(newfd);
            return 2;
        }
        if (dup2(newfd, fd) < 0) {
            print_shell_error("%d: %s", fd, strerror(errno));
            close(newfd);
            return 2;
        }
        close(newfd);
    }
    if (t) {
        xtrace_fd = 2;
        for (redir_table *x = redir_stack; x; x = x->prev)
            if (x->saved[2] >= 0) {
                xtrace_fd = x->saved[2];
                break;
            }
    }
    return 0;
}

// Pops the innermost table. With keep the present descriptors stay as they are and only the saved
// copies are closed.
void restore_redirections(bool keep)
{
    redir_table *t = redir_stack;
    if (!t)
        return;
    // Output written under the redirection must reach its target before the descriptor changes
    // back.
    flush_stdout();
    // An interrupt halfway would leave a table on the stack whose copies are partly closed.
    int_off();
    for (int fd = 0; fd < 10; fd++) {
        int s = t->saved[fd];
        if (s == FD_WAS_CLOSED) {
            if (!keep)
                close(fd);
        } else if (s >= 0) {
            if (!keep)
                dup2(s, fd);
            close(s);
        }
    }
    redir_stack = t->prev;
    free(t);
    xtrace_fd = 2;
    for (redir_table *x = redir_stack; x; x = x->prev)
        if (x->saved[2] >= 0) {
            xtrace_fd = x->saved[2];
            break;
        }
    int_on();
}

// Saved copies are of no use to a program or a child shell.
void close_saved_descriptors()
{
    for (redir_table *t = redir_stack; t; t = t->prev)
        for (int &s : t->saved)
            if (s >= 0) {
                close(s);
                // The table stays on the stack, but its entry is cleared so that a later restore
                // does not use a number that may by then belong to another file.
                s = FD_UNTOUCHED;
            }
}

// After an error at top level every redirection is undone.
void reset_redirections()
{
    // Each call pops one table, so the loop ends.
    while (redir_stack)
        restore_redirections(false);
}

// A caller can note this number and give it to restore_redirections_to to drop just the tables
// pushed since.
int redirection_depth()
{
    int n = 0;
    for (redir_table *t = redir_stack; t; t = t->prev)
        n++;
    return n;
}

void restore_redirections_to(int depth)
{
    while (redirection_depth() > depth)
        restore_redirections(false);
}
