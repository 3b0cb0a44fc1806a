// velmar: the gateway's FTP server. One process per client connection;
// these are the process-wide values and the functions the parts share.
#pragma once

#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

// ---- process frame ----------------------------------------------------
enum { RUN_INETD = 0, RUN_DAEMON = 1, RUN_LISTEN = 2 };

extern int run_mode;
extern const char *configpath;
extern int iCheckMemCreate;
extern int global_argc;
extern char **global_argv;
extern char *remotehostname;
extern int socktype;                 // AF_INET or AF_INET6 of the control connection
extern struct sockaddr_in remotename, name;
extern struct sockaddr_in6 remotename6, name6;
extern unsigned control_timeout, data_timeout;
extern int xfer_bufsize;
extern const char *pre_write_script, *post_write_script;
extern int admin_mode;               // set after an administrative login: no control time-out

int velmar_main(int argc, char **argv);
int64_t monotonic_us(void);

// Control time-out ("alarm"): armed after every line and every transfer,
// off while data flows.
void velmar_alarm_arm(void);
void velmar_alarm_off(void);
// Waits like poll() until a descriptor is ready or the deadline (monotonic
// microseconds, -1 for none) passes; does the work of recorded signals and
// ends the session when the control time-out runs out. Returns poll's count,
// 0 at the deadline.
int velmar_poll(struct pollfd *fds, nfds_t nfds, int64_t deadline_us);
void velmar_control_timeout_kick(void);
// Does the work of signals that arrived (ends the session on SIGTERM).
void velmar_signal_work(void);
// While a blocking call runs, recorded signals may interrupt it (1), or
// they wait for the next velmar_poll again (0).
void velmar_signals_open(int open);
void velmar_settings_init(void);
void velmar_close_nonstd_fds(void);

// ---- configuration ------------------------------------------------------
void config_init(void);
const char *config_getoption(const char *name);
void expand_groups(void);
void Reread_Config_File(void);
void config_end(void);
int config_is(const char *name, const char *word);   // option equals word, ignoring case
int config_begins(const char *name, const char *word); // option begins with word, ignoring case
// For tests: parse a configuration file into the structures (replacing nothing).
int config_load_file(const char *path);
void config_reset(void);

// ---- logs and login registry ---------------------------------------------
#define VELMARUTMP_PATH "/var/run/velmarutmp"
#define WTMP_PATH "/var/log/wtmp"
#define STATUSLOG_PATH "/var/velmar.status"

struct velmarutmp_record {
    uint8_t type;          // 1 in use, 0 free
    uint8_t reserved1[3];
    int32_t pid;
    char user[31];
    char host[256];
    uint8_t reserved2;
    int32_t time;
};
static_assert(sizeof(velmarutmp_record) == 300, "registry record is 300 bytes");
static_assert(offsetof(velmarutmp_record, pid) == 4);
static_assert(offsetof(velmarutmp_record, user) == 8);
static_assert(offsetof(velmarutmp_record, host) == 39);
static_assert(offsetof(velmarutmp_record, time) == 296);

struct wtmp_record {
    int16_t type;          // 7 login, 8 logout
    int16_t pad;
    int32_t pid;
    char line[32];
    char id[4];
    char user[32];
    char host[256];
    char zero1[8];
    int32_t tv_sec;
    char zero2[40];
};
static_assert(sizeof(wtmp_record) == 384, "login-history record is 384 bytes");
static_assert(offsetof(wtmp_record, user) == 44);
static_assert(offsetof(wtmp_record, host) == 76);
static_assert(offsetof(wtmp_record, tv_sec) == 340);

void velmarutmp_init(void);
void velmarutmp_log(int login);
void velmarutmp_end(void);
int velmarutmp_usercount(const char *name);
int velmarutmp_pidexists(pid_t pid);
void velmarutmp_remove_pid(pid_t pid);
int velmarutmp_fd(void);
// Record n of the registry; 1 when there is one.
int velmarutmp_read(int n, velmarutmp_record *rec);
void velmarutmp_fill(velmarutmp_record *rec, int login, pid_t pid, const char *user,
                     const char *host, int32_t now);
void wtmp_fill(wtmp_record *rec, int login, pid_t pid, const char *user, const char *host,
               int32_t now);
void wtmp_open(void);
void wtmp_log(int login);
void wtmp_close(void);
void log_init(void);
void log_end(void);
void velmar_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void velmar_statuslog(int type, int flag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int velmar_statuslog_reader(void);
// The text a command line leaves in the status log: the line itself, or
// only the command word for PASS and ADMIN_LOGIN.
void velmar_statuslog_text(const char *line, char *out, size_t size);

// ---- control connection ---------------------------------------------------
#define CONTROL_IN 0
#define CONTROL_OUT 2
#define LINE_MAX_CHARS 254

enum { CONTROL_EOF = -1, CONTROL_WAIT = 0, CONTROL_LINE = 1, CONTROL_LONG = 2 };
// Reads one command line (CR LF removed) into line; waits until deadline.
int control_getline(char *line, size_t size, int64_t deadline_us);
// A complete line (or end of input) is already buffered.
int control_buffered(void);
int control_eof(void);
// One reply: cut to 255 characters, CR LF appended, copied to the status log.
void control_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void control_write_raw(const char *text, size_t len);
void print_file(int code, const char *path);
void cutto(char *text, int n);
int replace(char *text, const char *what, const char *with, int max);
void mystrncpy(char *dst, const char *src, size_t n);

// ---- login --------------------------------------------------------------
struct velmar_account {
    char *name, *passwd, *gecos, *dir, *shell;
    uid_t uid;
    gid_t gid;
};

extern char user[31];
extern velmar_account userinfo;
extern char userinfo_set;
extern int state;
extern FILE *passwdfile, *groupfile;

void init_userinfo(void);
int velmar_login(const char *password);
int checkpass(const char *password);
void login_init(void);
void login_end(void);
void new_umask(void);
int mygetpwnam(const char *name, FILE *file);
void mygetpwuid(int id, FILE *file, char *buffer, size_t size);
int velmar_crypt_matches(const char *password, const char *hash);

// ---- command interpreter ------------------------------------------------
struct command {
    const char *name;
    const char *syntax;
    void (*handler)(char *arg);
    uint8_t min_state;
    uint8_t in_feat;
};
extern const command commands[];
extern const command site_commands[];

void parsecmd(char *line);
const command *velmar_find_command(const command *table, const char *line);
void velmar_strip_controls(char *line);

// Current directory and path mapping.
extern char *velmar_cwd;
void velmar_cwd_init(void);
char *velmar_cwd_mappath(const char *path);
char *velmar_mappath_from(const char *cwd, const char *path);
int velmar_cwd_chdir(const char *path);
int in_usb_storage(const char *home, const char *mapped);
// The USB-storage rule on the resolved location of mapped; follow also checks
// where a symbolic link at the last component points. 1 when the write may go on.
int velmar_write_allowed(const char *mapped, int follow);
void run_write_script(const char *script, const char *path);

// What a removal command does and says.
struct removal {
    int (*remove)(const char *path);
    const char *action; // "Error: '...' while trying to <action> '<arg>'."
    const char *done;   // "<done> '<arg>'."
    const char *reply;
};
void velmar_remove_mapped(char *arg, const removal *how);
int velmar_is_readable(const char *path);

// Transfer state shared by the command handlers.
extern off_t restart_offset;
extern int transfer_ascii;

struct data_state {
    struct sockaddr_in sa;    // active target (PORT, EPRT 1)
    struct sockaddr_in6 sa6;  // active target (EPRT 2)
    int family;               // 1 IPv4, 2 IPv6 for active connections
    int pasvsock;             // passive listener, -1 when none
    int passive;              // outlives its socket: a second transfer fails in accept
    int epsv_all;
    int sock;                 // data socket of the current transfer
};
extern data_state dstate;

// ---- data connections and transfers ----------------------------------------
int open_data_connection(void);
int velmar_send_all(int fd, const char *buf, size_t len);
int transfer_block_size(int users);
int check_abort(int wait, int fd_file, int data_sock);
void send_listing(char *arg, int long_format);
void do_stor(char *arg, int flags);
void command_retr_path(const char *arg);
int int_from_list(const char *list, int n);
int velmar_parse_port(const char *arg, uint8_t addr[4], unsigned *port);
int velmar_parse_eprt(const char *arg, int *proto, char *addr, size_t addrsize, int *port);
void hidegroups_init(void);
int velmar_group_hidden(gid_t gid);

// Buffered writer on a data socket (or the control connection for STAT).
struct velmar_out {
    int fd;
    int failed;
    size_t len;
    char buf[8192];
};
void velmar_out_flush(velmar_out *out);
void dirlist(const char *pattern, velmar_out *out, int long_format, int show_hidden);
void velmar_stat(const char *path, velmar_out *out);
void velmar_id_cache_reset(void);
void velmar_out_printf(velmar_out *out, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int velmar_format_date(time_t mtime, time_t now, char *buf, size_t size);
void velmar_mode_text(mode_t mode, char text[11]);

// ---- administration -------------------------------------------------------
void velmar_admin_loop(void) __attribute__((noreturn));
void velmar_admin_parse(char *line);

// ---- command handlers -------------------------------------------------------
void command_user(char *arg);
void command_pass(char *arg);
void command_pwd(char *arg);
void command_type(char *arg);
void command_port(char *arg);
void command_eprt(char *arg);
void command_pasv(char *arg);
void command_epsv(char *arg);
void command_allo(char *arg);
void command_stor(char *arg);
void command_appe(char *arg);
void command_retr(char *arg);
void command_list(char *arg);
void command_nlst(char *arg);
void command_syst(char *arg);
void command_mdtm(char *arg);
void command_cwd(char *arg);
void command_cdup(char *arg);
void command_dele(char *arg);
void command_mkd(char *arg);
void command_rmd(char *arg);
void command_noop(char *arg);
void command_rnfr(char *arg);
void command_rnto(char *arg);
void command_rest(char *arg);
void command_size(char *arg);
void command_quit(char *arg);
void command_help(char *arg);
void command_stat(char *arg);
void command_site(char *arg);
void command_feat(char *arg);
void command_adminlogin(char *arg);
void command_mget(char *arg);
void command_mput(char *arg);
void command_chmod(char *arg);
void command_chown(char *arg);
void command_admingetconf(char *arg);
void command_adminlog(char *arg);
void command_adminstoplog(char *arg);
void command_adminwho(char *arg);
void command_adminkick(char *arg);
void command_adminquit(char *arg);
