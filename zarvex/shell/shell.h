// Internal interface of the shell: the parse tree, the encoded word bytes,
// the allocator, errors, variables, options, jobs and the evaluator. Every
// file of the shell includes this; nothing outside the shell does.
#pragma once

#include <initializer_list>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libzv.h"

// ---- encoded words -------------------------------------------------------------
enum : unsigned char {
    // The next byte is literal, even if it has the value of a control byte.
    WORD_ESC = 0x81,
    // Followed by a byte of SUB_ values, the name and "=", and closed by WORD_ENDVAR; parse_for
    // builds one such sequence by hand for "$@".
    WORD_VAR = 0x82,
    WORD_ENDVAR = 0x83,
    WORD_BACKQ = 0x84,
    WORD_BACKQ_DQ = 0x85,
    WORD_ARITH = 0x86,
    WORD_ENDARITH = 0x87,
    // Marks where quoting starts or stops. It is not part of the text and is dropped when the word
    // is decoded.
    WORD_QUOTEMARK = 0x88,
};
// Expects a byte as unsigned char. A signed char holding 0x81 arrives as -127 and would not be
// recognised.
static inline bool is_word_ctl(int c) { return c >= 0x81 && c <= 0x88; }

enum {
    // The types up to SUB_LENGTH are numbers, not bits, and are taken out with SUB_TYPE_MASK. They
    // start at 1, so the byte holding one is not zero and cannot end the string.
    SUB_PLAIN = 1,
    SUB_DEFAULT = 2,
    SUB_ALTERNATE = 3,
    SUB_ERROR = 4,
    SUB_ASSIGN = 5,
    SUB_CUT_SHORT_SUFFIX = 6,
    SUB_CUT_LONG_SUFFIX = 7,
    SUB_CUT_SHORT_PREFIX = 8,
    SUB_CUT_LONG_PREFIX = 9,
    SUB_LENGTH = 10,
    SUB_TYPE_MASK = 0x0f,
    // The flags lie above the mask and are added to a type: 0x12 is SUB_DEFAULT with SUB_COLON,
    // and 0x81 is SUB_PLAIN with SUB_IN_DQUOTES.
    SUB_COLON = 0x10,
    SUB_IN_DQUOTES = 0x80,
};

// ---- parse tree ----------------------------------------------------------------
enum {
    // The order is tied to node_sizes in parser.cpp, which new_node indexes with these values.
    NODE_SIMPLE, NODE_PIPE, NODE_REDIR, NODE_BACKGROUND, NODE_SUBSHELL,
    NODE_AND, NODE_OR, NODE_SEQ, NODE_IF, NODE_WHILE, NODE_UNTIL, NODE_FOR,
    NODE_CASE, NODE_CASE_ITEM, NODE_FUNCDEF, NODE_WORD,
    // These kinds share nfile, so the parser can turn REDIR_HEREDOC_EXPAND into REDIR_HEREDOC
    // after the node is allocated.
    REDIR_TO, REDIR_CLOBBER, REDIR_FROM, REDIR_FROMTO, REDIR_APPEND,
    REDIR_TO_FD, REDIR_FROM_FD, REDIR_HEREDOC, REDIR_HEREDOC_EXPAND,
    NODE_NOT,
};

union node;
// Links trees that have no usable next field of their own, such as the commands of a pipeline.
struct nodelist {
    nodelist *next;
    node *n;
};
// assigns and args are chains of words, redirs a chain of nfile nodes, each in source order; an
// absent part is null.
struct nsimple { int kind; int lineno; node *assigns, *args, *redirs; };
// The parser makes this node only for two or more commands.
struct npipe { int kind; int background; nodelist *cmds; };
// Shared by NODE_REDIR, NODE_BACKGROUND and NODE_SUBSHELL. make_background relies on this when it
// relabels a node.
struct nredir { int kind; node *cmd, *redirs; };
// Serves AND, OR and SEQ, and also WHILE and UNTIL, where left is the condition and right the
// body.
struct nbinary { int kind; node *left, *right; };
// else_part is null without an else, and another nif for an "elif".
struct nif { int kind; node *test, *then_part, *else_part; };
// words is null for an empty list after "in"; a loop without "in" gets a word for "$@" instead.
struct nfor { int kind; node *words, *body; char *var; };
struct ncase { int kind; node *subject, *items; };
// patterns chains the alternatives separated by "|"; body is null when the item has no commands.
struct ncaseitem { int kind; node *next, *patterns, *body; };
struct nfuncdef { int kind; char *name; node *body; };
// text is in the encoded form described by the WORD_ values, not plain text.
struct nword { int kind; node *next; char *text; nodelist *backq; };
// fd is the descriptor being replaced. For a copy, dupfd is the source 0 to 9, -1 to close, or -2
// to decide from expanded at run time. For a here-document, target is the body, and null counts as
// an empty one.
struct nfile { int kind; node *next; int fd; int dupfd; node *target; char *expanded; };
struct nnot { int kind; node *cmd; };

// Every variant begins with kind, so it can be read before the variant is known. new_node
// allocates only the variant's own size, so a node must not be copied as a whole union.
union node {
    int kind;
    nsimple simple;
    npipe pipe;
    nredir redir;
    nbinary binary;
    nif ifn;
    nfor forn;
    ncase casen;
    ncaseitem item;
    nfuncdef func;
    nword word;
    nfile file;
    nnot notn;
};

// The end-of-file result of parse_command_line.
extern node parse_eof_marker;
// An address no parsed tree can have, which keeps the end of input apart from null, the result for
// a blank line.
#define NODE_EOF (&parse_eof_marker)

// ---- stack allocator -----------------------------------------------------------
struct stack_mark {
    // A position in the allocator: the block in use and how much of it is taken.
    void *block;
    size_t used;
};
// Parse nodes and their texts come from here and are not freed one by one, so they must not be
// passed to free.
void *stalloc(size_t size);
char *stsavestr(const char *text);
char *stsavemem(const char *text, size_t len);
stack_mark set_stack_mark();
void pop_stack_mark(stack_mark mark);

// A growing byte buffer used as a stack: nested users append after the
// current end and truncate back to where they started.
struct byte_buffer {
    // All zero is a valid empty buffer. The data has no terminator until the user puts one, and
    // that byte then counts in len. The owner releases data with free.
    char *data;
    size_t len, cap;
};
void bb_grow(byte_buffer *b, size_t more);
// Growing may move the buffer, so pointers into data should not be kept across a call.
static inline void bb_put(byte_buffer *b, char c)
{
    if (b->len == b->cap)
        bb_grow(b, 1);
    b->data[b->len++] = c;
}
void bb_append(byte_buffer *b, const char *text, size_t len);
void bb_puts(byte_buffer *b, const char *text);

// ---- errors and unwinding ------------------------------------------------------
enum { EXC_INT = 0, EXC_ERROR = 1, EXC_EXEC = 2, EXC_EXIT = 4, EXC_SIGNAL = 5 };
// Wraps the jmp_buf, an array type, in a struct so that a plain pointer to it can be kept in
// handler.
struct jmploc {
    jmp_buf buf;
};
extern jmploc *handler;
extern int exception_code;
extern int critical_depth;
// Of a type that a signal handler may set while the main program reads it.
extern volatile sig_atomic_t interrupt_pending;
[[noreturn]] void raise_exception(int code);
// Does not come back to the caller, so heap memory and descriptors have to be released before the
// call.
[[noreturn]] void sh_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void raise_interrupt();
void print_shell_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void sh_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A counter and not a flag, so protected sections may nest; each call needs its own int_on.
static inline void int_off() { critical_depth++; }
void int_on();
void check_interrupt();
extern const char *command_name; // the builtin or command being run, for messages
extern int error_lineno;

// ---- input ---------------------------------------------------------------------
enum { PEOF = -1, PEOA = -2 };
struct alias;
void push_input_file(int fd);
int push_input_path(const char *path, bool must_exist);
void push_input_string(const char *text);
void pop_input();
void pop_all_input();
void push_alias_text(const char *text, alias *ap);
int input_getc();
void input_ungetc();
int input_lineno();
void input_discard_readahead();
bool input_is_file();
extern bool input_from_stdin_interactive;

// ---- lexer and parser ----------------------------------------------------------
enum {
    // The values index token_names. quoted_token_name also depends on the order: the four before
    // TOK_SEMI are printed without quotes.
    TOK_EOF, TOK_NEWLINE, TOK_REDIR, TOK_WORD, TOK_SEMI, TOK_AMP, TOK_AND, TOK_OR,
    TOK_PIPE, TOK_LPAREN, TOK_RPAREN, TOK_ENDCASE, TOK_BACKQ, TOK_NOT, TOK_CASE,
    TOK_DO, TOK_DONE, TOK_ELIF, TOK_ELSE, TOK_ESAC, TOK_FI, TOK_FOR, TOK_IF, TOK_IN,
    TOK_THEN, TOK_UNTIL, TOK_WHILE, TOK_BEGIN, TOK_END,
};
// The first byte of each name is a flag for tokens that end a list; the printable text starts at
// the second.
extern const char *const token_names[];
node *parse_command_line(bool interactive);
bool is_name_start(int c);
bool is_name_char(int c);
bool is_valid_name(const char *text);
const char *end_of_name(const char *text);
void reset_parser();
// Nesting of parse_command; it is set back to 0 for each command line, since an error leaves it
// raised.
extern int parser_depth;
char *node_to_text(node *n); // command text of a tree (stack-allocated)
node *copy_function_body(node *n, int **refcount_out);
void release_function_body(int *refcount);

// ---- expansion -----------------------------------------------------------------
enum {
    // Single bits that can be combined in one flags argument.
    XP_SPLIT_GLOB = 1,
    XP_TILDE = 2,
    XP_ASSIGN_TILDE = 4,
    XP_REDIR_TARGET = 8,
    XP_CASE_PATTERN = 0x10,
};
struct arglist {
    char **items;
    int count, cap;
};
void arglist_add(arglist *list, char *text);
void expand_word(node *word, arglist *out, int flags);
char *expand_single(node *word, int flags); // one field, quotes removed
// Must come before apply_redirections, which reads file.expanded but does not fill it in.
void expand_redirections(node *redirs);
bool case_match(node *pattern, const char *subject);
char *expand_heredoc_body(node *word);
long eval_arith(const char *text);
extern int substitution_status;

// ---- variables -----------------------------------------------------------------
enum {
    // Single bits; some describe a stored variable, and VAR_NOHOOK is passed along with a store.
    VAR_EXPORT = 1, VAR_READONLY = 2, VAR_STATIC_RECORD = 4, VAR_STATIC_TEXT = 8,
    VAR_STACK_TEXT = 0x10, VAR_UNSET = 0x20, VAR_NOHOOK = 0x40, VAR_NOSET = 0x80,
    VAR_KEEP_TEXT = 0x100,
};
// Name and value are one string, so the value has to be found with var_value.
struct var {
    var *next;
    int flags;
    const char *text; // name=value
    void (*hook)(const char *value);
};
void init_variables();
void import_environment(char **envp);
const char *lookup_variable(const char *name);
// The length is passed separately, so name need not end where the variable's name ends.
var *find_var(const char *name, size_t namelen);
var *set_var(const char *name, const char *value, int flags);
var *set_var_text(const char *text, int flags);
void unset_var(const char *name);
int unset_var_checked(const char *name);
char **build_environment();
char **build_environment_with(arglist *assigns);
void list_variables(int mask, const char *prefix);
void push_temporary_vars(arglist *assigns);
void pop_temporary_vars();
void reset_temporary_vars();
void make_local(const char *arg);
struct local_frame;
local_frame *begin_local_scope();
void end_local_scope(local_frame *saved);
// Returns the part after the first "=": for "A=b=c" that is "b=c". The text must contain one,
// because the loop has no other end.
static inline const char *var_value(const var *v)
{
    const char *p = v->text;
    while (*p != '=')
        p++;
    return p + 1;
}
extern const char *ifs_value;  // current IFS (default when unset)
extern const char *path_value; // current PATH
void print_quoted(const char *text);
void append_quoted(byte_buffer *b, const char *text);

// ---- options and parameters ----------------------------------------------------
enum {
    // The values index option_value; NUM_OPTIONS has to stay last because it sizes that array.
    OPT_ERREXIT, OPT_NOGLOB, OPT_IGNOREEOF, OPT_INTERACTIVE, OPT_MONITOR, OPT_NOEXEC,
    OPT_STDIN, OPT_XTRACE, OPT_VERBOSE, OPT_NOCLOBBER, OPT_ALLEXPORT, OPT_NOTIFY,
    OPT_NOUNSET, OPT_VI, NUM_OPTIONS
};
extern char option_value[NUM_OPTIONS];
extern const char option_letters[];
extern const char *const option_names[];
// True only for the value 1; any other value in the table counts as not set.
#define optset(o) (option_value[o] == 1)
// optind_pos counts from 1 while items counts from 0. optoff is 0 between arguments; otherwise it
// is the place of the next letter, so 2 within "-ab" means b is next.
struct shell_params {
    int count;
    char **items;  // items[0..count-1]
    bool owned;
    int optind_pos; // getopts: index of the next argument
    int optoff;     // getopts: offset within a cluster
};
extern shell_params positional;
extern char *arg0;
extern bool is_login_shell;
extern bool minus_c_given;
int process_options(char **argv, bool command_line, bool *minus_c);
void apply_options();
void set_positional(char **args, int count);
void free_positional(shell_params *p);
char *option_letters_text(char *buf);

// ---- evaluation ----------------------------------------------------------------
enum { EVAL_LAST = 1, EVAL_TESTED = 2 };
// Separate bits, so one test can cover several reasons to unwind.
enum { UNWIND_BREAK = 1, UNWIND_CONTINUE = 2, UNWIND_RETURN = 4, UNWIND_EXIT = 0x10 };
extern int exit_status;
extern int skip_state;
extern int unwind_count;
extern int loop_depth;
extern int function_depth;
extern bool is_subshell; // no longer the top-level shell
extern pid_t root_pid;
extern int eval_depth;
void evaluate_node(node *n, int flags);
int evaluate_text(const char *text, int flags);
int read_eval_loop(bool top);
[[noreturn]] void leave_shell();
void run_pending_traps();
int run_dot_file(const char *path, char **args, int count);

// ---- command table -------------------------------------------------------------
struct builtin_entry {
    const char *name; // first character is the class digit
    int (*fn)(int argc, char **argv);
};
enum { BI_SPECIAL = 1, BI_REGULAR = 2, BI_ASSIGN = 4 };
// Turns the leading digit into BI_ bits: "3" gives 3, which is BI_SPECIAL and BI_REGULAR together.
// The command's own name begins at the second character.
static inline int builtin_class(const builtin_entry *b) { return b->name[0] - '0'; }
extern const builtin_entry builtin_table[];
extern const int builtin_count;
const builtin_entry *find_builtin(const char *name);
// The count is reached through a pointer, so several holders of the same body can share it.
struct funcbody {
    int *refcount;
    node *body;
};
enum { CMD_UNKNOWN = -1, CMD_PROGRAM = 0, CMD_FUNCTION = 1, CMD_BUILTIN = 2 };
struct cmd_entry {
    int kind;
    int index;                    // PATH element for programs
    const builtin_entry *builtin; // for builtins
    funcbody func;
};
enum { SEARCH_ERROR = 1, SEARCH_NOFUNC = 2 };
void search_command(const char *name, cmd_entry *entry, int flags, const char *path);
[[noreturn]] void exec_program(char **argv, const char *path, int index, char **envp);
void define_function(const char *name, node *body);
int unset_function(const char *name);
void path_changed(const char *newpath);
void clear_command_table();
void hash_all_print();
int hash_one(const char *name);
void rehash_after_cd();
const char *path_next(const char **path, const char *name, byte_buffer *out);
int describe_command(const char *name, bool short_form, const char *path);
bool is_reserved_word(const char *text);
const char *alias_text_for(const char *name);

// ---- redirection ---------------------------------------------------------------
enum { REDIR_SAVE = 1, REDIR_KEEP_SAVED = 2 };
// With REDIR_SAVE a table is pushed even when the result is 2, so the caller must still restore.
int apply_redirections(node *redirs, int flags);
void restore_redirections(bool keep);
void close_saved_descriptors();
void reset_redirections();
// The argument is closed when it is below 10, so use only the returned descriptor afterwards.
int move_fd_high(int fd);
int redirection_depth();
void restore_redirections_to(int depth);
extern int xtrace_fd;

// ---- jobs and processes --------------------------------------------------------
enum { FORK_FG = 0, FORK_BG = 1, FORK_NOJOB = 2 };
struct job;
job *new_job(node *n, int nprocs);
// Returns 0 in the child, as fork does. The node may be null when there is no command text, as for
// the writer of a here-document.
pid_t fork_child(job *jp, node *n, int mode);
void add_job_process(job *jp, pid_t pid, node *n, int mode);
pid_t spawn_program(job *jp, node *n, char **argv, const char *path, int index, char **envp);
int await_job(job *jp);
void free_job(job *jp);
void switch_job_control(bool on);
void report_jobs(int fd, bool changed_only);
bool have_unreported_stopped_jobs();
void reap_nojob_children();
int wait_builtin_impl(int argc, char **argv);
int jobs_builtin_impl(int argc, char **argv);
int fg_bg_builtin_impl(int argc, char **argv, bool foreground);
int job_kill_targets(const char *spec, char ***targets);
extern pid_t last_background_pid;
extern bool job_control_on;
extern int tty_fd;
extern bool stopped_warning_given;

// ---- signals and traps ---------------------------------------------------------
extern char *trap_text[NSIG];
// One entry per signal number, of a type that may be written from a handler.
extern volatile sig_atomic_t pending_signal[NSIG];
extern volatile sig_atomic_t any_signal_pending;
void update_signal_action(int sig);
void setup_initial_signals();
void clear_traps_in_child();
void ignore_signal_in_child(int sig);
int shell_signum(const char *text);
const char *shell_signame(int sig, char *buf);
extern bool in_trap;

// ---- line editing ----------------------------------------------------------------
struct line_input_t;
extern line_input_t *line_state;

// ---- misc ----------------------------------------------------------------------
int number(const char *text);
char *format_long(char *buf, long v);
void init_stack_limit(void *base);
// Called by the parser before it goes one level deeper.
void check_depth();
bool is_number(const char *text);
void flush_stdout();
void out_str(int fd, const char *text);
char *sh_xstrdup(const char *text);
void *sh_malloc(size_t size);
void *sh_realloc(void *p, size_t size);
void init_current_directory();
void check_mail();
void set_prompt_for(int which); // 1 primary, 2 secondary
extern const char *current_prompt;
// Returns the next option letter, or 0 when there are no more. A ":" after a letter in optstring
// means it takes an argument, which is then in optionarg.
int nextopt(const char *optstring);
void reset_nextopt(char **argv);
// After nextopt has returned 0 this points at the first operand; the list ends with a null
// pointer.
extern char **argptr;
extern char *optionarg;
