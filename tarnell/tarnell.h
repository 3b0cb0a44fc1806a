// Internal interface of the modem AT-command server.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "at_msg.h"

extern "C" {

// ---- Process frame -------------------------------------------------------

enum at_state {
    AT_STATE_INIT = 0,
    AT_STATE_IDLE = 1,
    AT_STATE_REQUEST = 2,
    AT_STATE_QUERY = 3,
    AT_STATE_RESET = 4,
    AT_STATE_EXIT = 5,
};

enum {
    AT_EVENT_NONE = 1, // what at_event_read returns on an empty ring
    AT_EVENT_CLIENT = 2,
    AT_EVENT_TIMER = 3,
    AT_EVENT_RING_SIZE = 32,
};

extern int32_t g_at_event_ring[AT_EVENT_RING_SIZE];
extern int g_at_event_head;
extern int g_at_event_tail;

int at_event_write(int32_t code);
int32_t at_event_read(void);
int is_in_at_event(int32_t code);
void at_event_read_out(int32_t code);
// Queues the code unless it is queued already (signal handlers and tick).
void at_event_write_once(int32_t code);

// Requests recorded by signal handlers and served by the main loop.
extern volatile sig_atomic_t g_shutdown_requested;
extern volatile sig_atomic_t g_probe_requested;
extern volatile sig_atomic_t g_answer_requested;
extern volatile sig_atomic_t g_debug_requested;
extern volatile sig_atomic_t g_port_probe_enabled;
extern volatile sig_atomic_t g_probe_running;

void at_setup_sig(void);
// Signals delivered only while the server waits (see at_wait_fd).
void at_block_async_signals(void);
// True when the current work should be abandoned: shutdown or a port probe.
int at_unwind_requested(void);
// Waits up to timeout_ms (-1: no limit) for events on fd, with the async
// signals deliverable. 1 ready, 0 time-out, -1 interrupted or failed.
int at_wait_fd(int fd, short events, int timeout_ms);
// Sleeps ms milliseconds, returning early (-1) when work is to be abandoned.
int at_sleep_ms(int ms);
int64_t monotonic_us(void);

int systemNoHang(const char *command);
// Formats a shell command line and runs it through systemNoHang.
int at_shell(const char *format, ...) __attribute__((format(printf, 1, 2)));
void at_write_umts_state(int value);
// Mode and content of /tmp/rx700_reset on SIGUSR1.
void tarnell_debug_reset_file(void);

int tarnell_main(int argc, char **argv);
void free_resouce(void);

// ---- Ports and serial channel --------------------------------------------

enum {
    AT_STREAM_SIZE = 2048,
    AT_STREAM_WRAP = 1536,
    AT_STREAM_SKIP = 512,
    AT_CHUNK_SIZE = 512,
    AT_LINE_SIZE = 2048,
};

enum { AT_LINE_START = 0, AT_LINE_CR = 1, AT_LINE_INSIDE = 2 };

struct at_stream {
    char area[AT_STREAM_SIZE];
    int rpos; // -1: not initialised
    int wpos;
};

// Line assembly across chunks: the stream, its line state and accumulator.
struct at_line_reader {
    struct at_stream *stream;
    int *state;
    char *acc;
};

extern int g_pcui_fd;
extern int g_ulHspaVendor;
extern struct at_stream g_st_tty_report_stream;
extern struct at_stream g_usbTTYX_report_stream;
extern int g_tty_line_state;
extern int g_ttyx_line_state;
extern char g_tty_line_acc[AT_LINE_SIZE];
extern char g_ttyx_line_acc[AT_LINE_SIZE];

int at_usb_modem_kind(void);
int at_read_vendor(void);
int at_configure_port(int fd);
int open_pcui(void);
void close_pcui(void);
// Writes all of text, continuing after partial writes and waiting a bounded
// time while the port's buffer is full. 0, or -1 with errno.
int at_port_write(int fd, const char *text, size_t len);
int at_write_pcui_cmd(int fd, const char *command);
void at_flush_pcui(void);

// Bring-up replies: up to max_attempts waits and reads on the command port
// before the deadline, the text accumulated; after each read that brought
// data, match() decides (0: go on, > 0: done with that value). Returns
// match's value (the attempt number in *attempt), 0 when the attempts ran
// out, -1 when the stick is gone or the work is to be abandoned.
typedef int (*at_reply_match_fn)(const char *text, void *ctx);
int at_await_reply(int64_t deadline_us, int max_attempts, at_reply_match_fn match, void *ctx, int *attempt);

void at_stream_reset(struct at_stream *stream);
// Prepares the stream for a read: 1 when a read may go ahead, 0 when the
// stream must first be walked to its start (treated as data arrived).
int at_stream_prepare(struct at_stream *stream);
void at_stream_append(struct at_stream *stream, const char *text);
int at_stream_getchar(struct at_stream *stream, char *ch);
int at_stream_empty(const struct at_stream *stream);
// 0: a complete line (without line end) is in line; -1: the stream ran dry,
// the partial text is in line.
int at_stream_getline(struct at_stream *stream, int *state, char *line, int *count);
void at_text_append(char *dst, int size, const char *src);

void at_init_unknow_pid_parms(void);
int at_read_ttyUSBX_data(int fd);
int at_getline_byttyUSBX_buf(char *line, int *count);
int at_parse_ttyUSBX_data(const char *expected, char *out, int out_size);
int at_write_getport_cmd(int fd, int row, char *out, int out_size);
int at_probe_open_port(const char *path, int *fd);
// Builds the port map of a probe reply; returns its length.
int at_build_port_map(const char *reply, char *map, int size);
// The port probe the USB modem driver asks for with SIGUSR2. Returns 1 when
// the main loop is to start over at bring-up.
int at_run_port_probe(void);

// ---- AT command transactions ---------------------------------------------

extern int g_usb_read_state;
extern volatile sig_atomic_t g_timer_ticks;
extern volatile sig_atomic_t g_query_ticks;
extern int g_query_pending;
extern int g_tdconn_state;

struct at_code_text {
    int code;
    const char *text;
};
extern const struct at_code_text at_result_table[];
extern const struct at_code_text at_virCmd_table[];

int get_tarn_report_seq(void);
int get_vircmd_index(const char *text, int *code);
int at_send_normal_cmd_msg(struct at_msg_record *record, int *err);
int write_to_usb(const char *command, int *err);
int read_from_usb(struct at_msg_record *record, int *err);
int atcmd_match_reslut(const char *line, int *code);
int Is_report_msg(const char *line, int *id, int *code);
void init_global_parameters(void);
int tarn_query_sysinfo(int *err);
int tarn_set_cops_format(int *err);
int tarn_set_ata(int *err);
int tarn_common_set_at_cmd(const char *command, const char *expected, char *out);
// Classifies one accumulated line of a transaction; 1 when it ended it.
int at_take_answer_line(struct at_msg_record *record, const char *expected, const char *line);

// ---- Client queues -------------------------------------------------------

extern int MSG_CLIENT_TYPE;
extern int g_waiting_requests;

void at_create_message_queue(void);
int process_msg_queue(int *err);
int respond_all_request_msg_queue(int *err);
// Signals are sent only to real other processes: never to pid 0, -1, init or
// ourselves.
int at_may_signal(int pid);

// ---- Unsolicited reports -------------------------------------------------

enum { AT_OTHER_SIZE = 256, AT_OTHER_READY = 0x402 };

extern const struct at_code_text at_report_table[];
extern unsigned char g_stAtToOther[AT_OTHER_SIZE];
extern int g_bDdsetex;

int update_report_msg(const char *line, int id, int *code);
int at_conf_parse(const char *line, unsigned char *out);
int at_cend_parse(const char *line, unsigned char *out);
int at_conn_parse(const char *line, unsigned char *out);
int at_orig_parse(const char *line, unsigned char *out);
int at_simst_parse(const char *line, unsigned char *out);
int at_ccsi_parse(const char *line, unsigned char *out);
int at_ccsu_parse(const char *line, unsigned char *out);
int at_ccwa_parse(const char *line, unsigned char *out);
int at_clip_parse(const char *line, unsigned char *out);
int at_sms_report_handler(const char *line, int *code, int kind);
void at_set_other_type(int32_t type);

// ---- Modem state, bring-up, status files ---------------------------------

struct at_sysinfo {
    int32_t srv_status;
    int32_t srv_domain;
    int32_t roam_status;
    int32_t sys_mode;
    int32_t sim_state;
    int32_t lock_state;
    int32_t sys_submode;
    int32_t reserved;
};

enum { AT_BOARD_NUM_SIZE = 32 };

extern int g_wm_card_kind;
extern int g_sim_pin_state;
extern int g_sim_pin_times;
extern char g_board_num[AT_BOARD_NUM_SIZE];
extern unsigned char g_pin_info[69];
extern struct at_sysinfo g_wm_sysinfo;
extern int g_iSimstate;
extern int g_iUsbstate;
extern struct at_msg_response g_sysinfo_cache;

int at_read_tdconn_status(void);
int at_repetition_query(int *err);
int parse_sysinfo(struct at_sysinfo *sysinfo);
unsigned at_hex_to_uint(const char *text);
void at_hex64_split(const char *text, unsigned *high, unsigned *low);
int at_bring_up(void);
// Shell lines of the four /var/at/datastatics lines and of hspa_sim_info.
void at_write_zero_datastatics(void);
void at_write_blank_sim_info(void);
void at_write_sim_info(void);
int at_format_rate(char *out, int size, const char *name, unsigned value, const char *redirect);
int at_format_total(char *out, int size, const char *name, unsigned high, unsigned low);
// Writes /var/at/datastatics from an idle chunk; 0 when it held a whole report.
int at_update_flow_report(const char *chunk);
// The board number as a single-quoted shell word.
int at_quote_shell_word(char *out, int size, const char *text);

// ---- Tick timer, stick wait, handshake, reset, call answering ------------

struct at_handshake_timer {
    struct sigaction action;
    struct sigaction old_action;
    struct itimerval interval;
    struct itimerval old_interval;
};
extern struct at_handshake_timer g_handshake_timer;

int __start_timer(struct at_handshake_timer *timer, int ms, void (*handler)(int));
int __stop_timer(struct at_handshake_timer *timer);
int at_timer_start(void);
void at_timer_callback(int sig);
int wait_wm_ready(void);
int at_handshake(int *err);
void at_wm_reset(void);
void at_signal_exception(int sig);
void at_ata_handle(void);
int tarn_report_ata_result(const char *text);
}
