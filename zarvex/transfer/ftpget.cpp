// ftpget and ftpput: the gateway's FTP client. One file down (-g; optionally
// a byte range, a size limit, gzip output) or up, in passive mode (EPSV for
// an IPv6 server). The outcome is the exit status: 0, 241 connection, 242
// refused or too large or time-out or local file, 243 other, 244 password.
#include "applets.h"
#include "fileprocs.h"
#include "libzv.h"
#include "transfer.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef ZV_FTP_ANONYMOUS_PASSWORD
// Runs one FTP session from option parsing to process exit. ftpget_main checks the options before
// it touches the network, then connects, logs in, changes directory and hands over to download or
// upload, neither of which returns. Commands sent through ftpcmd leave the last reply line in the
// shared state F, where open_data, download and unexpected read it, so a reply must be used before
// the next command replaces it. Failures end the process with the status held in
// xfunc_error_retval, which is changed around steps that need a more specific one.
#define ZV_FTP_ANONYMOUS_PASSWORD "quintal@"
#endif

namespace {

// Bit n belongs to the n-th letter of the getopt32 string in ftpget_main, counting from zero, so a
// letter added in the middle there shifts the later bits here.
enum {
    OPT_g = 1 << 0,
    OPT_s = 1 << 1,
    OPT_v = 1 << 2,
    OPT_u = 1 << 3,
    OPT_p = 1 << 4,
    OPT_r = 1 << 5,
    OPT_l = 1 << 6,
    OPT_P = 1 << 7,
    OPT_B = 1 << 8,
    OPT_A = 1 << 9,
    OPT_b = 1 << 10,
    OPT_e = 1 << 11,
    OPT_m = 1 << 12,
    OPT_c = 1 << 13,
};

enum { REPLY_LINE = 510, CONTROL_BUF = 4096 };

struct ftp_state {
    int ctl;
    char inbuf[CONTROL_BUF];
    // The unread bytes are inbuf[start] up to, but not including, inbuf[end]; equal values mean
    // the buffer is empty.
    size_t start, end;
    char reply[REPLY_LINE]; // the last reply line
    bool verbose;
    // Address of the control connection; open_data copies it and changes only the port.
    sized_sockaddr *addr;
    const char *bind_address;
    bool ipv6;
};
ftp_state F;

// One control line into F.reply (cut to REPLY_LINE - 1, CR LF removed);
// false at the end of the stream.
bool read_control_line()
{
    size_t kept = 0;
    for (;;) {
        // One read can bring several reply lines, so the socket is read again only when the
        // earlier bytes are used up.
        if (F.start == F.end) {
            transfer_wait(F.ctl, POLLIN, transfer_connect_seconds);
            ssize_t n = read(F.ctl, F.inbuf, sizeof(F.inbuf));
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            F.start = 0;
            F.end = n;
        }
        char *b = F.inbuf + F.start;
        size_t avail = F.end - F.start;
        char *lf = (char *)memchr(b, '\n', avail);
        // Takes the line with its LF, or everything buffered if the LF has not arrived yet; the
        // loop then reads more and appends.
        size_t take = lf ? (size_t)(lf - b) + 1 : avail;
        // Bytes beyond the room are consumed but not kept. A 600-byte line leaves 509 characters
        // in F.reply, and the next call still starts at the next line.
        size_t room = REPLY_LINE - 1 - kept;
        size_t copy = take < room ? take : room;
        memcpy(F.reply + kept, b, copy);
        kept += copy;
        F.start += take;
        if (lf)
            break;
    }
    F.reply[kept] = '\0';
    F.reply[strcspn(F.reply, "\r\n")] = '\0';
    return true;
}

// Tells the end of a reply from its continuation lines: "230-Welcome" goes on, "230 Done" ends it.
// The tests stop at the first mismatch, so a line shorter than four characters is not read past
// its terminator.
bool is_final_reply(const char *line)
{
    return isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[1]) &&
           isdigit((unsigned char)line[2]) && line[3] == ' ';
}

// Sends a command (null: only read a reply) and returns the reply code.
int ftpcmd(const char *cmd, const char *arg)
{
    if (cmd) {
        if (F.verbose && arg)
            zv_error_msg("cmd %s %s", cmd, strcmp(cmd, "PASS") == 0 ? "***" : arg);
        else if (F.verbose)
            zv_error_msg("cmd %s", cmd);
        char line[1024];
        int n = arg ? snprintf(line, sizeof(line), "%s %s\r\n", cmd, arg)
                    : snprintf(line, sizeof(line), "%s\r\n", cmd);
        // snprintf returns the length it needed, so a value equal to the buffer size already means
        // the closing CR LF was cut.
        if (n >= (int)sizeof(line))
            zv_error_msg_and_die("command too long");
        // The shared I/O limit is replaced by the connect limit for this write alone and put back
        // before the result is checked, so the file copy keeps its own limit.
        int saved = transfer_io_seconds;
        transfer_io_seconds = transfer_connect_seconds;
        ssize_t sent = transfer_write_all(F.ctl, line, n);
        transfer_io_seconds = saved;
        if (sent != n)
            zv_perror_msg_and_die("%s", zv_msg_write_error);
    }
    // Skips the continuation lines of a multi-line reply; F.reply ends up holding its last line.
    do {
        if (!read_control_line())
            zv_error_msg_and_die("fgets");
    } while (!is_final_reply(F.reply));
    return (F.reply[0] - '0') * 100 + (F.reply[1] - '0') * 10 + (F.reply[2] - '0');
}

// Reports the current F.reply and exits with the given status. A null cmd stands for a reply that
// no command asked for, such as the greeting.
[[noreturn]] void unexpected(const char *cmd, int status = TRANSFER_EXIT_OTHER)
{
    // Only the leading printable ASCII is shown, so control bytes from the server do not reach the
    // terminal or log.
    int printable = 0;
    while (F.reply[printable] >= 32 && F.reply[printable] <= 126)
        printable++;
    xfunc_error_retval = status;
    zv_error_msg_and_die("unexpected server response%s%s: %.*s", cmd ? " to " : "",
                         cmd ? cmd : "", printable, F.reply);
}

// Sets the connection exit status for the duration of xbind_connect, which ends the process itself
// on failure, and restores the former one afterwards.
int connect_to(const sized_sockaddr *addr)
{
    int saved = xfunc_error_retval;
    xfunc_error_retval = TRANSFER_EXIT_CONNECT;
    int fd = xbind_connect(addr, F.bind_address);
    xfunc_error_retval = saved;
    return fd;
}

// The data connection: EPSV for an IPv6 server, else PASV; always to the
// control connection's address.
int open_data()
{
    const char *cmd = F.ipv6 ? "EPSV" : "PASV";
    int code = ftpcmd(cmd, nullptr);
    if (code != (F.ipv6 ? 229 : 227))
        unexpected(cmd);
    // Stays -1 unless a port is parsed completely, which the check at the end turns into an error.
    long port = -1;
    if (F.ipv6) {
        // For "(|||6446|)" last is the bar after the number and p walks back to the bar before it.
        // The number must then end exactly at last.
        char *last = strrchr(F.reply, '|');
        char *p = last;
        while (p && p > F.reply && *--p != '|')
            ;
        if (p && p < last && *p == '|') {
            char *end;
            port = strtol(p + 1, &end, 10);
            if (end != last || port < 0 || port > 65535)
                port = -1;
        }
    } else {
        // The port is the last two numbers before the closing parenthesis: "(h,h,h,h,19,137)"
        // gives 19 * 256 + 137 = 5001. Walking back over two commas skips the address part, which
        // is not used.
        char *close = strrchr(F.reply, ')');
        if (close) {
            char *p = close;
            int commas = 0;
            while (p > F.reply && commas < 2)
                if (*--p == ',')
                    commas++;
            unsigned hi, lo;
            char tail;
            // The extra %c must read the parenthesis itself, so anything between the second number
            // and it makes the reply invalid.
            if (commas == 2 && sscanf(p + 1, "%u,%u%c", &hi, &lo, &tail) == 3 && tail == ')' &&
                hi < 256 && lo < 256)
                port = hi * 256 + lo;
        }
    }
    if (port < 0)
        unexpected(cmd);
    sized_sockaddr data = *F.addr;
    set_nport(&data, htons((uint16_t)port));
    return connect_to(&data);
}

// Accepts plain decimal digits up to INT64_MAX and leaves *value alone on failure. The
// first-character test matters because strtoull itself would take leading blanks and a minus sign.
bool parse_count(const char *text, int64_t *value)
{
    if (!text || !isdigit((unsigned char)text[0]))
        return false;
    char *end;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 10);
    if (*end || errno || n > INT64_MAX)
        return false;
    *value = (int64_t)n;
    return true;
}

[[noreturn]] void quit_and_exit()
{
    // The transfer is done: the server's goodbye is awaited but not required.
    static const char quit[] = "QUIT\r\n";
    // Written directly instead of through ftpcmd, which would exit with an error if the server had
    // already hung up.
    if (transfer_write_all(F.ctl, quit, sizeof(quit) - 1) == sizeof(quit) - 1)
        while (read_control_line() && !is_final_reply(F.reply))
            ;
    close(F.ctl);
    fflush_stdout_and_exit(0);
}

// How the options map: -b 100 -e 50 gives start 100 and end 149; -e 50 alone gives end 50, meaning
// the last 50 bytes; -b 100 alone gives end 0.
struct range_request {
    const char *start_text;
    int64_t start;
    int64_t end; // -1 none, 0 from start on, else as computed from -e
    bool has_length;
    // A value of 0 or below means no limit.
    int64_t max;
};

// Fetches one file or range. The local file is opened only after the server has accepted RETR, so
// a refused request does not truncate an existing file.
[[noreturn]] void download(const char *name, const char *local_file, bool gz,
                           const range_request *rr)
{
    int data = open_data();
    int64_t size = -1;
    if (ftpcmd("SIZE", name) == 213) {
        // Skips the code and the space of "213 ".
        char *p = F.reply + 4;
        if (!parse_count(p, &size))
            unexpected("SIZE");
    }
    // The file must hold the range's last byte (END is a position with -b,
    // a count of trailing bytes without it).
    int64_t needed = rr->start_text && rr->has_length ? rr->end + 1 : rr->end;
    // With -b 100 -e 50 needed is 150, with -e 50 alone it is 50, with -b alone 0 and with no
    // range -1. An unknown size, which is -1 too, therefore passes only when no range was asked
    // for.
    if (size < needed)
        unexpected("SIZE", TRANSFER_EXIT_NOT_FOUND);

    int64_t count = -1;
    if (rr->end >= 0) {
        char arg[32];
        if (rr->start_text) {
            snprintf(arg, sizeof(arg), "%s", rr->start_text);
            count = rr->has_length ? rr->end - rr->start + 1 : size - rr->start;
        } else {
            // The last 200 bytes of a 1000-byte file start at offset 800, which is what REST
            // receives.
            snprintf(arg, sizeof(arg), "%lld", (long long)(size - rr->end));
            count = rr->end;
        }
        if (ftpcmd("REST", arg) != 350)
            unexpected("REST");
    }
    int64_t expected = count >= 0 ? count : size;
    // The limit is compared with the bytes to be fetched, so a small range of a large file can
    // pass.
    if (rr->max > 0 && rr->max < expected) {
        xfunc_error_retval = TRANSFER_EXIT_NOT_FOUND;
        zv_error_msg_and_die("File too big\n");
    }
    // The preliminary replies 125 and 150 announce the data; anything above 150 is a refusal or an
    // error.
    if (ftpcmd("RETR", name) >= 151)
        unexpected("RETR", TRANSFER_EXIT_NOT_FOUND);

    transfer_output out = {-1, nullptr};
    if (gz)
        out.gz = gzopen(local_file, "wb9");
    else
        out.fd = open(local_file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (gz ? !out.gz : out.fd < 0) {
        xfunc_error_retval = TRANSFER_EXIT_NOT_FOUND;
        zv_error_msg_and_die("Open file err\n");
    }
    int64_t copied = vesk_copy_to_zipfile(data, &out, count > 0 ? count : 0);
    // A copy of zero bytes counts as a failure as well.
    if (copied < 1)
        xfunc_die();
    // The result matters: gzclose writes out compressed data still held in memory, so a full disk
    // may show up only here.
    bool file_closed = gz ? gzclose(out.gz) == Z_OK : close(out.fd) == 0;
    if (!file_closed)
        zv_perror_msg_and_die("%s", zv_msg_write_error);
    // A data connection that ends early leaves an incomplete file, whatever
    // the server's closing reply says.
    if (expected > 0 && copied < expected)
        zv_error_msg_and_die("connection closed before the end of the file");
    // The data connection goes first: a server blocked writing it would not
    // read ABOR until its write ends.
    close(data);
    // REST sets only where the server starts, so after a counted range it may still be sending the
    // rest of the file; ABOR stops it. If the answer is not 226, one more reply is read and must
    // close the transfer.
    if (count > 0) {
        if (ftpcmd("ABOR", nullptr) == 226)
            quit_and_exit();
    }
    int code = ftpcmd(nullptr, nullptr);
    if (code != 225 && code != 226)
        unexpected(nullptr);
    quit_and_exit();
}

// Sends a local file, or standard input for "-", whose size is not known, so ALLO is left out for
// it.
[[noreturn]] void upload(const char *name, const char *local_file)
{
    int data = open_data();
    int fd = STDIN_FILENO;
    if (strcmp(local_file, "-") != 0) {
        // Failures to open or stat the local file get their own exit status; the general one
        // returns before the next command.
        xfunc_error_retval = TRANSFER_EXIT_NOT_FOUND;
        fd = xopen(local_file, O_RDONLY);
        struct stat st;
        if (fstat(fd, &st) < 0)
            zv_perror_msg_and_die("can't stat '%s'", local_file);
        xfunc_error_retval = TRANSFER_EXIT_OTHER;
        char arg[32];
        snprintf(arg, sizeof(arg), "%llu", (unsigned long long)st.st_size);
        // The reply is ignored, since ALLO is only advance notice of the size and STOR decides.
        ftpcmd("ALLO", arg);
    }
    int code = ftpcmd("STOR", name);
    if (code != 125 && code != 150)
        unexpected("STOR", TRANSFER_EXIT_NOT_FOUND);
    if (vesk_copy_fd_with_timeout(fd, data, 0) < 0)
        xfunc_die();
    // Closing the data connection marks the end of the file, so it must come before the wait for
    // 226; otherwise both sides would wait for each other.
    close(data);
    if (ftpcmd(nullptr, nullptr) != 226)
        unexpected("close");
    quit_and_exit();
}

} // namespace

int ftpget_main(int, char **argv)
{
    const char *user = "anonymous", *password = ZV_FTP_ANONYMOUS_PASSWORD;
    const char *remote = nullptr, *local_file = nullptr, *port_text = "ftp";
    const char *connect_name = nullptr, *start_text = nullptr, *length_text = nullptr;
    const char *max_text = nullptr;
    // Must come before getopt32, which stores the -B argument straight into F.
    memset(&F, 0, sizeof(F));
    // Zero would be a valid descriptor, standard input.
    F.ctl = -1;
    xfunc_error_retval = TRANSFER_EXIT_OTHER;
    opt_complementary = "=1";
    unsigned opts = getopt32(argv, "gsvu:p:r:l:P:B:A:b:e:m:c", &user, &password, &remote,
                             &local_file, &port_text, &F.bind_address, &connect_name, &start_text,
                             &length_text, &max_text);
    // Only an argument given with -p is passed on; the default password is a string literal and
    // not part of argv.
    if (opts & OPT_p)
        password = take_secret_argument((char *)password);
    F.verbose = opts & OPT_v;

    range_request rr = {start_text, 0, -1, false, -1};
    if (!local_file || !remote)
        zv_show_usage();
    // "/pub/a.bin" becomes "pub/a.bin"; a path made of slashes alone names no file and is rejected
    // below.
    while (*remote == '/')
        remote++;
    if (!*remote)
        zv_show_usage();
    if ((start_text && !parse_count(start_text, &rr.start)) ||
        (max_text && !parse_count(max_text, &rr.max)))
        zv_show_usage();
    if (length_text) {
        int64_t len;
        // A length of zero is refused, and the last test keeps start + len from overflowing.
        if (!parse_count(length_text, &len) || len < 1 || (start_text && rr.start > INT64_MAX - len))
            zv_show_usage();
        rr.end = start_text ? rr.start + len - 1 : len;
        rr.has_length = true;
    } else if (start_text) {
        rr.end = 0;
    }
    // These values go into control lines, where a line break would end the command early and turn
    // the rest into another one.
    const char *line_texts[] = {remote, user, password, start_text};
    for (const char *text : line_texts)
        if (text_breaks_line(text))
            zv_error_msg_and_die("line break in an option value");

    unsigned port = ntohs(zv_lookup_port(port_text, "tcp", 21));
    const char *host = argv[optind];
    // With -A the connection goes to that name, and the host argument serves only for the verbose
    // message.
    const char *name = connect_name ? connect_name : host;
    char numeric[64];
    int is_ipv6;
    if (!VESK_TransHostname2IP(name, numeric, sizeof(numeric), &is_ipv6)) {
        printf("Please check your FTP URL! \n");
        fflush_stdout_and_exit(TRANSFER_EXIT_OTHER);
    }
    F.ipv6 = is_ipv6;
    printf("The IP is [%s]\n", numeric);
    F.addr = xhost2sockaddr(numeric, port);
    if (F.verbose) {
        char *where = xmalloc_sockaddr2dotted(&F.addr->u.sa);
        printf("Connecting to %s (%s)\n", host, where);
        free(where);
    }
    fflush(stdout);
    // Writing to a closed connection then returns an error that leads to a message and exit
    // status, instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    F.ctl = connect_to(F.addr);
    if (ftpcmd(nullptr, nullptr) != 220)
        unexpected(nullptr);
    int code = ftpcmd("USER", user);
    // 331 asks for the password; 230 straight after USER means that none is needed.
    if (code == 331) {
        if (ftpcmd("PASS", password) != 230)
            unexpected("PASS", TRANSFER_EXIT_AUTH);
    } else if (code != 230) {
        unexpected("USER");
    }
    // Binary type, so that the server does not convert line ends and the byte offsets and counts
    // hold.
    ftpcmd("TYPE I", nullptr);
    const char *slash = strrchr(remote, '/');
    // "pub/fw/a.bin" gives CWD "pub/fw" and the file name "a.bin"; a bare name is looked for in
    // "/".
    if (slash && slash > remote) {
        char *dir = strndup(remote, slash - remote);
        ftpcmd("CWD", dir);
        free(dir);
    } else {
        ftpcmd("CWD", "/");
    }
    const char *file_name = slash ? slash + 1 : remote;
    if (opts & OPT_g)
        download(file_name, local_file, opts & OPT_c, &rr);
    upload(file_name, local_file);
}
