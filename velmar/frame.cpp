// Process frame: command line, listening and admission, the connection
// set-up up to the greeting, the command loop and the exit path.
// Signal handlers only record; the waits in velmar_poll do the work.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "velmar.h"

// Carries a process from its start to its exit: velmar_main reads the options, a listening mode
// goes through accept_loop, which comes back only in a forked child, and connection_setup and
// command_loop then serve one client. The recorded signals stay blocked outside waits; their
// handlers set flags that velmar_signal_work acts on. velmar_poll is the shared wait and watches
// both the caller's deadline and control_deadline. The parent counts its clients in child_list,
// where an entry holds a child's pid and the parent's copy of its socket.
int run_mode = RUN_INETD;
const char *configpath = "/var/velmar.conf";
int iCheckMemCreate;
int global_argc;
char **global_argv;
char *remotehostname;
int socktype;
struct sockaddr_in remotename, name;
struct sockaddr_in6 remotename6, name6;
unsigned control_timeout = 300, data_timeout = 100;
int xfer_bufsize = 64000;
const char *pre_write_script, *post_write_script;
int admin_mode;

static FILE *devnull;
static int listen4 = -1, listen6 = -1;
// Set by -s: the listening process ends once 60 seconds pass with no new connection and no child
// is left.
static int idle_exit;
static int in_session;
// In microseconds of monotonic_us; -1 means no limit.
static int64_t control_deadline = -1;
static sigset_t wait_mask;   // the mask while waiting: every recorded signal may arrive

static volatile sig_atomic_t got_hup, got_term, got_chld;

static void on_hup(int)
{
    got_hup = 1;
}
static void on_term(int)
{
    got_term = 1;
}
static void on_chld(int)
{
    got_chld = 1;
}

int64_t monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// A handler that interrupts waits; the signal stays blocked outside them.
static void record_signal(int sig, void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // Without the block a signal could arrive between the check of the flags and the wait, and the
    // wait would sleep on with the flag set.
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// ---- the listening parent's children ------------------------------------

struct child_record {
    int32_t pid;
    int sock;
};
struct list_node {
    child_record *payload;
    list_node *next;
};
static list_node *child_list;

static void velmar_list_add(list_node **list, child_record *payload)
{
    list_node *node = (list_node *)malloc(sizeof *node);
    if (!node)
        return;
    node->payload = payload;
    node->next = nullptr;
    while (*list)
        list = &(*list)->next;
    *list = node;
}

static int velmar_list_count(list_node *list)
{
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

static child_record *velmar_list_get(list_node *list, int n)
{
    for (; list && n > 0; n--)
        list = list->next;
    return list ? list->payload : nullptr;
}

// Frees the node but not its payload, so fetch the payload before the call. A place past the end
// changes nothing.
static void velmar_list_del(list_node **list, int n)
{
    for (; *list && n > 0; n--)
        list = &(*list)->next;
    if (!*list)
        return;
    list_node *dead = *list;
    *list = dead->next;
    free(dead);
}

static void reap_children(void)
{
    pid_t pid;
    int status;
    // Several exits can merge into one SIGCHLD, so the loop collects all children that have
    // finished; WNOHANG ends it while others still run.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (int i = 0; i < velmar_list_count(child_list); i++) {
            child_record *rec = velmar_list_get(child_list, i);
            if (rec->pid != pid)
                continue;
            close(rec->sock);
            velmar_list_del(&child_list, i);
            free(rec);
            break;
        }
    }
}

// ---- signals and time ------------------------------------------------------

void velmar_control_timeout_kick(void)
{
    // exit runs exit_handler, which calls velmarutmp_end again, so that function must bear a
    // second call.
    velmarutmp_end();
    velmar_log("Kicked from the server due to control connection timeout.\n");
    control_printf("421 Kicked from the server due to control connection timeout.");
    exit(0);
}

void velmar_signal_work(void)
{
    if (got_term && in_session) {
        got_term = 0;
        velmarutmp_end();
        exit(0);
    }
    if (got_hup) {
        got_hup = 0;
        velmar_log("Caught HUP signal. Re-reading config file.\n");
        Reread_Config_File();
    }
    if (got_chld) {
        got_chld = 0;
        reap_children();
    }
}

// Opens the mask for a stretch of code outside velmar_poll and puts the old one back. Calls pair
// up as 1 then 0 and must not nest: a second 1 would overwrite the saved mask with the open one.
void velmar_signals_open(int open)
{
    static sigset_t blocked;
    if (open)
        sigprocmask(SIG_SETMASK, &wait_mask, &blocked);
    else
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

// Starts the control time-out afresh: with 300 seconds the deadline is now plus 300000000. In
// admin mode a deadline already set stays as it is.
void velmar_alarm_arm(void)
{
    if (!admin_mode)
        control_deadline = monotonic_us() + (int64_t)control_timeout * 1000000;
}

void velmar_alarm_off(void)
{
    control_deadline = -1;
}

// Returns the number of ready descriptors, 0 once deadline_us has passed, or a negative value on
// an error other than an interruption. deadline_us is a point in time, not a length, so repeated
// rounds do not stretch it; -1 sets no limit. The call may not return at all, as the control
// time-out and a SIGTERM in a session end the process.
int velmar_poll(struct pollfd *fds, nfds_t nfds, int64_t deadline_us)
{
    for (;;) {
        velmar_signal_work();
        int64_t now = monotonic_us();
        if (control_deadline >= 0 && now >= control_deadline)
            velmar_control_timeout_kick();
        int64_t until = deadline_us;
        // The nearer deadline sets the sleep. With 5 seconds left for the caller and 2 for the
        // control connection it sleeps 2, and the next round ends the session.
        if (control_deadline >= 0 && (until < 0 || control_deadline < until))
            until = control_deadline;
        struct timespec ts, *tsp = nullptr;
        if (until >= 0) {
            int64_t left = until > now ? until - now : 0;
            ts.tv_sec = (time_t)(left / 1000000);
            ts.tv_nsec = (long)(left % 1000000) * 1000;
            tsp = &ts;
        }
        // Swaps in wait_mask and sleeps as one step, so a signal already pending interrupts it at
        // once.
        int r = ppoll(fds, nfds, tsp, &wait_mask);
        if (r > 0) {
            velmar_signal_work();
            return r;
        }
        if (r < 0 && errno != EINTR)
            return r;
        // A 0 may come from the control deadline alone; then the loop goes round and handles it.
        if (r == 0 && deadline_us >= 0 && monotonic_us() >= deadline_us)
            return 0;
    }
}

// ---- command line ---------------------------------------------------------

static void usage(const char *prog)
{
    printf("Usage: %s [-h] [-i|-d|-D] [-c <filename>|-n] [-p <portnum>] [-k]\n"
           "-h print this help\n"
           "-i (default) run from inetd\n"
           "-d daemon mode: fork() and run in TCP listen mode\n"
           "-D run in TCP listen mode, but don't pre-fork()\n"
           "-c read the config file named \"filename\" instead of /var/velmar.conf\n"
           "-n no config file, use defaults\n"
           "-p set the listened port of ftp server\n"
           "-k check directory.\n",
           prog);
}

static const char *port_option;

static void parse_options(int argc, char **argv)
{
    int c;
    int inherited = 0;
    opterr = 0;   // in inetd mode standard error is the client
    while ((c = getopt(argc, argv, "c:s:t:p:khdDin")) != -1) {
        switch (c) {
        case 'c': configpath = optarg; break;
        case 'n': configpath = nullptr; break;
        case 'i': run_mode = RUN_INETD; break;
        case 'd': run_mode = RUN_DAEMON; break;
        case 'D': run_mode = RUN_LISTEN; break;
        case 'p': port_option = optarg; break;
        case 'k': iCheckMemCreate = 1; break;
        // The listeners may be handed over as open descriptors: the first -s is the IPv4 one, a
        // later one the IPv6 one, and open_listeners then creates only what is still missing.
        case 's':
            if (inherited++ == 0)
                listen4 = atoi(optarg);
            else
                listen6 = atoi(optarg);
            idle_exit = 1;
            break;
        case 'h':
            usage(argv[0]);
            exit(0);
        default: break;
        }
    }
}

// ---- listening --------------------------------------------------------------

static int listen_port(void)
{
    // The PORT setting wins over -p, and 21 is used when neither gives a number other than 0.
    int port = atoi(config_getoption("PORT"));
    if (port == 0 && port_option)
        port = atoi(port_option);
    return port ? port : 21;
}

static void open_listeners(void)
{
    int one = 1;
    int port = listen_port();
    if (listen4 < 0) {
        listen4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen4 < 0) {
            fprintf(stderr, "Creat socket failed: %s\n", strerror(errno));
            exit(1);
        }
        setsockopt(listen4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        const char *bind_to = config_getoption("BIND_TO_ADDR");
        if (bind_to[0] && strcasecmp(bind_to, "any") != 0)
            inet_aton(bind_to, &sa.sin_addr);
        if (bind(listen4, (struct sockaddr *)&sa, sizeof sa) < 0) {
            fprintf(stderr, "Bind failed: %s\n", strerror(errno));
            exit(1);
        }
        if (listen(listen4, 5) < 0) {
            fprintf(stderr, "Listen failed: %s\n", strerror(errno));
            exit(1);
        }
    }
    // IPv6 is optional: a failure is reported, listen6 stays -1 and the server runs on IPv4 alone,
    // whereas the IPv4 failures above end the process.
    if (listen6 < 0) {
        listen6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen6 < 0) {
            fprintf(stderr, "Creat socket failed: %s\n", strerror(errno));
        } else {
            setsockopt(listen6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // Without this the socket could claim IPv4 on the same port too, and its bind would
            // clash with listen4.
            setsockopt(listen6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            struct sockaddr_in6 sa6 = {};
            sa6.sin6_family = AF_INET6;
            sa6.sin6_port = htons((uint16_t)port);
            sa6.sin6_addr = in6addr_any;
            if (bind(listen6, (struct sockaddr *)&sa6, sizeof sa6) < 0) {
                fprintf(stderr, "Bind failed: %s\n", strerror(errno));
                close(listen6);
                listen6 = -1;
            } else if (listen(listen6, 5) < 0) {
                fprintf(stderr, "Listen failed: %s\n", strerror(errno));
                close(listen6);
                listen6 = -1;
            }
        }
    }
    // The standard descriptors are pointed at /dev/null, but not if listen4 is one of them, since
    // closing them would close the listener.
    if (listen4 > 2) {
        for (int fd = 0; fd <= 2; fd++) {
            close(fd);
            int n = open("/dev/null", O_RDWR);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
}

// The eight numbers of the access-control file; fields not read count as 0.
static int acl_allows(const struct sockaddr_storage *peer)
{
    FILE *f = fopen("/var/AclServices.conf", "re");
    if (!f)
        return 1;
    int v[8] = {};
    if (fscanf(f, "%d %d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
               &v[7]) < 0) {
        // an empty file leaves every field 0
    }
    fclose(f);
    int home = 0;
    // Only an IPv4 peer can count as home; any other, and one whose check fails, is judged by
    // v[3].
    if (peer->ss_family == AF_INET) {
        home = 1;
        int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (s < 0) {
            perror("socket");
        } else {
            struct ifreq addr = {}, mask = {};
            strncpy(addr.ifr_name, "br0", IFNAMSIZ - 1);
            strncpy(mask.ifr_name, "br0", IFNAMSIZ - 1);
            if (ioctl(s, SIOCGIFADDR, &addr) < 0 || ioctl(s, SIOCGIFNETMASK, &mask) < 0) {
                perror("ioctl");
            } else {
                uint32_t a = ((struct sockaddr_in *)&addr.ifr_addr)->sin_addr.s_addr;
                uint32_t m = ((struct sockaddr_in *)&mask.ifr_netmask)->sin_addr.s_addr;
                uint32_t c = ((const struct sockaddr_in *)peer)->sin_addr.s_addr;
                // Both addresses are cut to their network part. With a mask ending in 255.0, br0
                // ending in 1.1 and a peer ending in 1.50 both give 1.0, so the peer is home. All
                // three values are in network byte order, so no conversion is needed.
                home = (m & c) == (m & a);
            }
            close(s);
        }
    }
    return home ? v[2] == 1 : v[3] == 1;
}

// Returns in the child, with the client on descriptors 0 and 2.
static void accept_loop(void)
{
    for (;;) {
        struct pollfd pfd[2] = {{listen4, POLLIN, 0}, {listen6, POLLIN, 0}};
        int n = velmar_poll(pfd, 2, idle_exit ? monotonic_us() + 60 * 1000000LL : -1);
        if (n == 0) {
            if (idle_exit && velmar_list_count(child_list) == 0)
                exit(0);
            continue;
        }
        if (n < 0)
            continue;
        int from = (pfd[0].revents & POLLIN) ? listen4 : listen6;
        struct sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        int s = accept4(from, (struct sockaddr *)&peer, &plen, SOCK_CLOEXEC);
        if (s <= 0)
            continue;
        // Finished children are collected first, or they would still count towards the limit of
        // 15.
        reap_children();
        if (velmar_list_count(child_list) >= 15 || !acl_allows(&peer)) {
            close(s);
            continue;
        }
        // Allocated before the fork, so that running out of memory refuses the client instead of
        // leaving a child the list does not know.
        child_record *rec = (child_record *)malloc(sizeof *rec);
        if (!rec) {
            close(s);
            continue;
        }
        pid_t pid = fork();
        if (pid < 0) {
            free(rec);
            close(s);
            continue;
        }
        if (pid > 0) {
            rec->pid = pid;
            rec->sock = s;
            velmar_list_add(&child_list, rec);
            continue;
        }
        free(rec);
        // The child keeps nothing of its siblings or the listeners, so a
        // client sees the end of its connection as soon as its session ends.
        for (list_node *node = child_list; node; node = node->next)
            close(node->payload->sock);
        close(listen4);
        if (listen6 >= 0)
            close(listen6);
        close(0);
        close(1);
        close(2);
        dup2(s, 0);
        dup2(s, 2);
        close(s);
        socktype = peer.ss_family;
        return;
    }
}

// ---- the connection -----------------------------------------------------------

static void exit_handler(void)
{
    if (passwdfile)
        fclose(passwdfile);
    if (groupfile)
        fclose(groupfile);
    passwdfile = groupfile = nullptr;
    velmar_log("Quitting.\n");
    velmar_statuslog(1, 0, "quit");
    velmarutmp_end();
    log_end();
    login_end();
    free(velmar_cwd);
    velmar_cwd = nullptr;
    if (run_mode != RUN_INETD) {
        close(0);
        close(1);
        close(2);
    }
}

// Base 0 also reads "0x10" as 16 and "010" as 8. Text that is no number gives 0, which
// velmar_settings_init turns into a default.
static long setting_number(const char *opt)
{
    return (long)strtoul(config_getoption(opt), nullptr, 0);
}

void velmar_settings_init(void)
{
    long v = setting_number("CONTROL_TIMEOUT");
    control_timeout = v <= 0 ? 300 : (unsigned)v;
    v = setting_number("DATA_TIMEOUT");
    data_timeout = v <= 0 ? 100 : (unsigned)v;
    v = setting_number("XFER_BUFSIZE");
    if (v < 0)
        v = 9;
    xfer_bufsize = (v < 1 || v > 1000000) ? 64000 : (int)v;
    const char *s = config_getoption("PRE_WRITE_SCRIPT");
    // An empty setting becomes null, so a script is present when its pointer is. The text is not
    // copied here, so the pointer is good only as long as the setting's own text stays in place.
    pre_write_script = s[0] ? s : nullptr;
    s = config_getoption("POST_WRITE_SCRIPT");
    post_write_script = s[0] ? s : nullptr;
}

// An IPv4 client of an IPv6 socket is an IPv4 client.
static void unmap_v4(struct sockaddr_storage *ss)
{
    struct sockaddr_in6 *s6 = (struct sockaddr_in6 *)ss;
    if (ss->ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr))
        return;
    // Built aside because s6 and ss are the same memory. The IPv4 address is the last 4 of the 16
    // bytes, hence the offset 12.
    struct sockaddr_in s4 = {};
    s4.sin_family = AF_INET;
    s4.sin_port = s6->sin6_port;
    memcpy(&s4.sin_addr, &s6->sin6_addr.s6_addr[12], 4);
    memcpy(ss, &s4, sizeof s4);
}

static void numeric_host(const struct sockaddr_storage *ss, char *buf, size_t size)
{
    if (ss->ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)ss)->sin6_addr, buf, (socklen_t)size);
    else
        inet_ntop(AF_INET, &((const struct sockaddr_in *)ss)->sin_addr, buf, (socklen_t)size);
}

static int reverse_host(const struct sockaddr_storage *ss, char *buf, size_t size)
{
    socklen_t len = ss->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return getnameinfo((const struct sockaddr *)ss, len, buf, (socklen_t)size, nullptr, 0,
                       NI_NAMEREQD) == 0;
}

static void connection_setup(void)
{
    // In a forked child descriptor 1 is the lowest free one, so /dev/null lands on standard output
    // and keeps later files from landing there.
    devnull = fopen("/dev/null", "we");
    // In the listening modes the parent has loaded these before the fork.
    if (run_mode == RUN_INETD) {
        config_init();
        hidegroups_init();
    }
    log_init();
    velmarutmp_init();
    login_init();
    in_session = 1;
    // From here on a way out through exit tidies up. SIGTERM is recorded only after this; until
    // then, and in the listening parent, it keeps the action the process was started with.
    atexit(exit_handler);
    record_signal(SIGTERM, on_term);
    velmar_settings_init();

    struct sockaddr_storage local = {}, peer = {};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (getsockname(CONTROL_IN, (struct sockaddr *)&local, &llen) < 0 ||
        getpeername(CONTROL_IN, (struct sockaddr *)&peer, &plen) < 0) {
        control_printf("421-Could not get peer IP address.\r\n421 %s.", strerror(errno));
        exit(0);
    }
    // Comes before the copies below, so that an IPv4 client on an IPv6 socket fills remotename and
    // name, which same_peer and open_active read.
    unmap_v4(&local);
    unmap_v4(&peer);
    socktype = peer.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
    if (socktype == AF_INET6) {
        memcpy(&remotename6, &peer, sizeof remotename6);
        memcpy(&name6, &local, sizeof name6);
    } else {
        memcpy(&remotename, &peer, sizeof remotename);
        memcpy(&name, &local, sizeof name);
    }
    int one = 1;
    setsockopt(CONTROL_IN, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    setsockopt(CONTROL_IN, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // Replies often go out two at a time (150 and 226): do not let the
    // second wait for the client's delayed acknowledgement.
    setsockopt(CONTROL_IN, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    char host[NI_MAXHOST] = "";
    if (!config_is("RESOLVE_CLIENT_IP", "yes") || !reverse_host(&peer, host, sizeof host))
        numeric_host(&peer, host, sizeof host);
    remotehostname = strdup(host);
    if (!remotehostname)
        remotehostname = strdup("");
    velmar_log("Incoming connection from %s.\n", remotehostname);
    velmar_statuslog(1, 0, "connect %s", remotehostname);

    print_file(220, config_getoption("MOTD_GLOBAL"));
    char hello[513];
    mystrncpy(hello, config_getoption("HELLO_STRING"), 512);
    char numeric[INET6_ADDRSTRLEN] = "";
    numeric_host(&local, numeric, sizeof numeric);
    if (strstr(hello, "%h")) {
        char lname[NI_MAXHOST];
        replace(hello, "%h", reverse_host(&local, lname, sizeof lname) ? lname : numeric, 512);
    }
    replace(hello, "%i", numeric, 512);
    control_printf("220 %s", hello);
}

static void command_loop(void)
{
    velmar_alarm_arm();
    char line[LINE_MAX_CHARS + 2];
    for (;;) {
        int r = control_getline(line, sizeof line, -1);
        if (r == CONTROL_EOF)
            break;
        // A line, even one too long, gives the client another full time-out; the read itself is
        // passed no deadline.
        velmar_alarm_arm();
        if (r == CONTROL_LONG) {
            // no part of an over-long line runs as a command
            control_printf("500 Line too long.");
            continue;
        }
        if (r != CONTROL_LINE)
            continue;
        char logged[LINE_MAX_CHARS + 2];
        velmar_statuslog_text(line, logged, sizeof logged);
        velmar_statuslog(2, 0, "%s", logged);
        parsecmd(line);
    }
    usleep(10);
    free(remotehostname);
    remotehostname = nullptr;
}

int velmar_main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "veskv") == 0) {
        fputs("\r\nvelmar FTP server version 1.0\n.\n", stdout);
        return 0;
    }
    global_argc = argc;
    global_argv = argv;
    tzset();
    // A write to a closed connection then returns an error instead of killing the process;
    // velmar_send_all relies on this when it falls back to write.
    signal(SIGPIPE, SIG_IGN);
    // Taken before record_signal blocks anything and then opened for the three signals;
    // velmar_poll hands it to ppoll, so it must be complete before the first wait.
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    sigdelset(&wait_mask, SIGHUP);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGCHLD);
    record_signal(SIGHUP, on_hup);
    parse_options(argc, argv);

    if (run_mode != RUN_INETD) {
        if (run_mode == RUN_DAEMON) {
            pid_t pid = fork();
            if (pid != 0)
                exit(pid < 0 ? 1 : 0);
            // The first fork lets the caller's shell go on, setsid leaves its terminal, and the
            // second fork makes a process that is no session leader and so does not gain a
            // terminal again by opening one.
            setsid();
            if (fork() != 0)
                return 0;
        }
        record_signal(SIGCHLD, on_chld);
        // Read before the chdir, so a relative -c name is found from the starting directory.
        config_init();
        if (chdir("/") < 0) {
            // nothing depends on it yet
        }
        hidegroups_init();
        open_listeners();
        accept_loop();
        // the connection process: the client arrived through the listener
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        // The listener's other children are not this process's to collect. With the handler gone
        // reap_children no longer runs, so it cannot take the exit status of a process the session
        // starts and waits for itself.
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    }
    connection_setup();
    command_loop();
    return 0;
}
