// The lexer: turns input characters into tokens, scanning words into the
// encoded form (quoting and substitutions as control bytes), recognising
// reserved words and aliases where the parser asks, and collecting
// here-document bodies at the next newline.
#include "lexer.h"

#include <stdlib.h>
#include <string.h>

// Hands the parser one token at a time and leaves its value in lex. read_token calls next_token,
// which picks out most operators itself and passes the rest to scan_word; scan_part then copies
// the word into wbuf, calling scan_dollar, scan_backquote and itself for nested parts. Command
// substitutions go back into the parser in mid-word, so the code around them saves and restores
// lex, the here-document list and the word state. Here-document bodies are read when the next
// newline token is reached. reset_parser clears what an abandoned parse left behind.
struct alias;
alias *lookup_alias_for_expansion(const char *name);
void release_deferred_aliases();
const char *alias_value(alias *ap);
bool check_next_word_alias;

lexer_state lex;
heredoc_entry *pending_heredocs;

// The first character of each entry is a flag and the name starts at index 1, so an entry with
// flag 0 looks empty if printed from its start. The flag is 1 for end of file and for tokens such
// as ), ;;, done and fi.
const char *const token_names[] = {
    "\1end of file", "\0newline", "\0redirection", "\0word", "\0;", "\0&", "\0&&", "\0||",
    "\0|", "\0(", "\1)", "\1;;", "\1`", "\0!", "\0case", "\1do", "\1done", "\1elif",
    "\1else", "\1esac", "\1fi", "\0for", "\0if", "\0in", "\1then", "\0until", "\0while",
    "\0{", "\1}",
};

namespace {

// Reserved words in strcmp order, with their tokens.
const char *const reserved_words[] = {"!", "case", "do", "done", "elif", "else", "esac", "fi",
                                      "for", "if", "in", "then", "until", "while", "{", "}"};
// Parallel to reserved_words: a new word has to go into both arrays at the same index, in strcmp
// order, or the binary search goes wrong.
const int reserved_tokens[] = {TOK_NOT, TOK_CASE, TOK_DO, TOK_DONE, TOK_ELIF, TOK_ELSE,
                               TOK_ESAC, TOK_FI, TOK_FOR, TOK_IF, TOK_IN, TOK_THEN,
                               TOK_UNTIL, TOK_WHILE, TOK_BEGIN, TOK_END};

// Binary search over the 16 words, -1 when there is no match. For "if" it compares index 7 ("fi"),
// then 11 ("then"), then 9, which matches.
int find_reserved(const char *text)
{
    int lo = 0, hi = (int)(sizeof reserved_words / sizeof *reserved_words) - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(text, reserved_words[mid]);
        if (!c)
            return reserved_tokens[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

// Scanning contexts, and where a part of a word ends.
enum { CX_UNQUOTED, CX_DQUOTE, CX_SQUOTE, CX_ARITH, CX_HEREDOC };
// E_WORD leaves the character that ended the word in the input, because it belongs to the next
// token. The closing character of E_BRACE, E_DQ and E_INNER is consumed.
enum { E_WORD, E_BRACE, E_DQ, E_INNER, E_EOF };

// The first character of a word, read by the token switch before the word scan.
enum { NO_CHAR = -100 };
// Handed from scan_word to the first lgetc call of scan_part. Keeping it here leaves the input's
// own pushback free for the character after it.
int pending_char = NO_CHAR;

int lgetc()
{
    if (pending_char != NO_CHAR) {
        int c = pending_char;
        pending_char = NO_CHAR;
        return c;
    }
    return input_getc();
}

// A scan remembers its starting length, appends, copies its part out and cuts the length back, so
// an outer word is intact after a nested one. Positions are kept as offsets because the data may
// move as it grows.
byte_buffer wbuf;          // words being scanned, nested ones after outer ones
// The WORD_BACKQ marks in the text carry no reference to their command, so trees and marks are
// matched by order: each mark written goes with exactly one node appended here.
nodelist **backq_tail;     // where the next command substitution of the word goes
bool word_has_quotes;

bool is_ctl_in_quotes(int c)
{
    return c == '!' || c == '*' || c == '-' || c == '/' || c == ':' || c == '=' || c == '?' ||
           c == '[' || c == ']' || c == '~' || c == '\\' || is_word_ctl(c);
}

// Escapes a byte that would otherwise be read as a control byte, and inside quotes also the
// characters with a special meaning in later steps. Quoted "a*b" is stored as a, WORD_ESC, *, b
// between quote marks, while an unquoted * goes in bare and stays a pattern.
void put_literal(int c, int cx)
{
    if (is_word_ctl(c) || (cx != CX_UNQUOTED && cx != CX_ARITH && is_ctl_in_quotes(c)))
        bb_put(&wbuf, (char)WORD_ESC);
    bb_put(&wbuf, (char)c);
}

void continuation_prompt()
{
    if (optset(OPT_INTERACTIVE))
        set_prompt_for(2);
}

// Reads the next character, joining lines ended by a backslash.
int getc_joined()
{
    for (;;) {
        int c = input_getc();
        if (c != '\\')
            return c;
        int d = input_getc();
        if (d == '\n') {
            continuation_prompt();
            continue;
        }
        input_ungetc();
        return c;
    }
}

void scan_part(int cx, int end);
void scan_dollar(int cx);

void scan_single_quoted()
{
    for (;;) {
        int c = input_getc();
        if (c == PEOF)
            sh_error("syntax error: %s", "Unterminated quoted string");
        if (c == PEOA)
            continue;
        if (c == '\'')
            return;
        if (c == '\n')
            continuation_prompt();
        put_literal(c, CX_SQUOTE);
    }
}

// Back-quoted text is collected with its escapes undone and parsed as input of its own.
void scan_backquote(bool in_dq)
{
    byte_buffer text = {nullptr, 0, 0};
    for (;;) {
        int c = input_getc();
        if (c == PEOF) {
            free(text.data);
            sh_error("syntax error: %s", "EOF in backquote substitution");
        }
        if (c == PEOA)
            continue;
        if (c == '`')
            break;
        // The backslash is dropped before $, ` and \, and before a double quote when the whole
        // stands in double quotes; elsewhere it stays. An inner \`date\` thus becomes `date`,
        // which the inner parse takes as a nested substitution.
        if (c == '\\') {
            int d = input_getc();
            if (d == '\n') {
                continuation_prompt();
                continue;
            }
            if (d == '$' || d == '`' || d == '\\' || (in_dq && d == '"')) {
                bb_put(&text, (char)d);
                continue;
            }
            input_ungetc();
        }
        if (c == '\n')
            continuation_prompt();
        bb_put(&text, (char)c);
    }
    bb_put(&text, '\0');
    // The heap buffer is freed before parsing starts, so an error in the parse cannot leak it.
    // Interrupts are held off between the copy and the free.
    int_off();
    char *copy = stsavestr(text.data);
    free(text.data);
    int_on();

    lexer_state saved = lex;
    heredoc_entry *saved_heredocs = pending_heredocs;
    pending_heredocs = nullptr;
    nodelist **saved_tail = backq_tail;
    bool saved_quotes = word_has_quotes;
    push_input_string(copy);
    // A token pushed back by the outer parse must not be handed to the inner one; the saved lex
    // brings it back afterwards.
    lex.pushed_back = false;
    jmploc *saved_handler = handler;
    jmploc here;
    // An error in the inner parse lands here so that the pushed string is taken off the input
    // before the exception goes on to the outer handler. Otherwise later reads would continue
    // inside it.
    if (setjmp(here.buf)) {
        handler = saved_handler;
        pop_input();
        raise_exception(exception_code);
    }
    handler = &here;
    node *tree = parse_list_until_close(true);
    handler = saved_handler;
    pop_input();
    lex = saved;
    pending_heredocs = saved_heredocs;
    backq_tail = saved_tail;
    word_has_quotes = saved_quotes;

    nodelist *nl = (nodelist *)stalloc(sizeof(nodelist));
    nl->next = nullptr;
    nl->n = tree;
    *backq_tail = nl;
    backq_tail = &nl->next;
    bb_put(&wbuf, (char)(in_dq ? WORD_BACKQ_DQ : WORD_BACKQ));
}

void scan_command_substitution(bool in_dq)
{
    // The command is parsed from the same input as the word around it, up to its closing
    // parenthesis. The words inside overwrite lex, backq_tail and word_has_quotes, which still
    // describe the unfinished outer word.
    lexer_state saved = lex;
    nodelist **saved_tail = backq_tail;
    bool saved_quotes = word_has_quotes;
    heredoc_entry *saved_heredocs = pending_heredocs;
    pending_heredocs = nullptr;
    lex.pushed_back = false;
    node *tree = parse_list_until_close(false);
    lex = saved;
    // Here-documents opened inside but not yet read belong to the outer line.
    heredoc_entry **tail = &saved_heredocs;
    // Appending at the end keeps the order of opening: in cat <<A $(cat <<B) the body of A is read
    // first, then that of B.
    while (*tail)
        tail = &(*tail)->next;
    *tail = pending_heredocs;
    pending_heredocs = saved_heredocs;
    backq_tail = saved_tail;
    word_has_quotes = saved_quotes;
    nodelist *nl = (nodelist *)stalloc(sizeof(nodelist));
    nl->next = nullptr;
    nl->n = tree;
    *backq_tail = nl;
    backq_tail = &nl->next;
    bb_put(&wbuf, (char)(in_dq ? WORD_BACKQ_DQ : WORD_BACKQ));
}

// Stores the expression between WORD_ARITH and WORD_ENDARITH, with a byte after the first that is
// a double quote in quoted contexts and a space otherwise. In $((2*(3+4))) the inner parenthesis
// raises depth to 1 and its partner lowers it to 0, so the next two close the expression.
void scan_arith(int outer_cx)
{
    bb_put(&wbuf, (char)WORD_ARITH);
    bb_put(&wbuf, outer_cx == CX_DQUOTE || outer_cx == CX_HEREDOC ? '"' : ' ');
    int depth = 0;
    for (;;) {
        int c = getc_joined();
        if (c == PEOF)
            sh_error("syntax error: %s", "Missing '))'");
        if (c == PEOA)
            continue;
        if (c == '(') {
            depth++;
        } else if (c == ')') {
            if (depth > 0) {
                depth--;
            } else {
                // At depth 0 two closing parentheses in a row are needed. A single one is kept as
                // text and the character after it is read again.
                int d = getc_joined();
                if (d == ')')
                    break;
                input_ungetc();
            }
        } else if (c == '$') {
            scan_dollar(CX_ARITH);
            continue;
        } else if (c == '`') {
            scan_backquote(false);
            continue;
        } else if (c == '\\') {
            int d = input_getc();
            if (d == PEOF)
                sh_error("syntax error: %s", "Missing '))'");
            put_literal(d, CX_SQUOTE);
            continue;
        } else if (c == '\n') {
            continuation_prompt();
        }
        put_literal(c, CX_ARITH);
    }
    bb_put(&wbuf, (char)WORD_ENDARITH);
}

bool is_special_param(int c)
{
    return c == '!' || c == '#' || c == '$' || c == '*' || c == '-' || c == '?' || c == '@';
}

// ${x:-a} is stored as WORD_VAR, a subtype byte, x, =, a, WORD_ENDVAR. The operator comes after
// the name, so a 0 holds the place of the subtype until type_at is filled in.
void scan_braced(int cx)
{
    size_t type_at = wbuf.len + 1;
    bb_put(&wbuf, (char)WORD_VAR);
    bb_put(&wbuf, 0);
    int subtype = 0;
    int c = input_getc();
    if (c == '#') {
        int d = input_getc();
        // A # is either the length operator or the parameter # itself. ${#x} has a name after it
        // and is a length; in ${#} and ${#:-0} no parameter can start there, so # becomes the name
        // and scanning goes on after it.
        if (d == '}' || !(is_name_start(d) || (d >= '0' && d <= '9') || is_special_param(d))) {
            input_ungetc();
        } else {
            subtype = SUB_LENGTH;
            c = d;
            goto name;
        }
        bb_put(&wbuf, '#');
        c = input_getc();
        goto after_name;
    }
name:
    if (is_name_start(c)) {
        do {
            bb_put(&wbuf, (char)c);
            c = input_getc();
        } while (is_name_char(c));
    } else if (c >= '0' && c <= '9') {
        do {
            bb_put(&wbuf, (char)c);
            c = input_getc();
        } while (c >= '0' && c <= '9');
    } else if (is_special_param(c)) {
        bb_put(&wbuf, (char)c);
        c = input_getc();
    } else {
        sh_error("syntax error: %s", c == PEOF ? "Missing '}'" : "Bad substitution");
    }
after_name:
    if (c == PEOF)
        sh_error("syntax error: %s", "Missing '}'");
    if (subtype == SUB_LENGTH) {
        if (c != '}')
            sh_error("syntax error: %s", "Bad substitution");
    } else if (c == '}') {
        subtype = SUB_PLAIN;
    } else {
        int flags = 0;
        if (c == ':') {
            flags = SUB_COLON;
            c = input_getc();
            // Of the operators, just - + ? and = may follow a colon. strchr also matches the
            // terminating zero byte, so a c of 0 needs its own test.
            if (!strchr("-+?=", c) || c == 0)
                sh_error("syntax error: %s", "Bad substitution");
        }
        switch (c) {
        case '-': subtype = SUB_DEFAULT; break;
        case '+': subtype = SUB_ALTERNATE; break;
        case '?': subtype = SUB_ERROR; break;
        case '=': subtype = SUB_ASSIGN; break;
        case '%':
        case '#': {
            int d = input_getc();
            if (d == c) {
                subtype = c == '%' ? SUB_CUT_LONG_SUFFIX : SUB_CUT_LONG_PREFIX;
            } else {
                input_ungetc();
                subtype = c == '%' ? SUB_CUT_SHORT_SUFFIX : SUB_CUT_SHORT_PREFIX;
            }
            break;
        }
        default:
            sh_error("syntax error: %s", "Bad substitution");
        }
        subtype |= flags;
    }
    if (cx == CX_DQUOTE || cx == CX_HEREDOC)
        subtype |= SUB_IN_DQUOTES;
    wbuf.data[type_at] = (char)subtype;
    bb_put(&wbuf, '=');
    // The test below relies on the four cut subtypes having consecutive values, and the mask
    // removes the colon and quote flags before comparing.
    int type = subtype & SUB_TYPE_MASK;
    // The pattern of a cut is a pattern even inside double quotes.
    if (type >= SUB_CUT_SHORT_SUFFIX && type <= SUB_CUT_LONG_PREFIX)
        scan_part(CX_UNQUOTED, E_BRACE);
    else if (type != SUB_PLAIN && type != SUB_LENGTH)
        scan_part(cx == CX_HEREDOC ? CX_DQUOTE : cx, E_BRACE);
    bb_put(&wbuf, (char)WORD_ENDVAR);
}

// After a '$': a substitution, or a literal dollar sign.
void scan_dollar(int cx)
{
    int c = input_getc();
    if (c == '{') {
        check_depth();
        parser_depth++;
        scan_braced(cx);
        parser_depth--;
        return;
    }
    if (c == '(') {
        check_depth();
        parser_depth++;
        // A second parenthesis directly after the first is taken as arithmetic, so a subshell at
        // the start of a command substitution needs a space, as in $( (cmd) ).
        int d = input_getc();
        if (d == '(') {
            scan_arith(cx);
        } else {
            input_ungetc();
            scan_command_substitution(cx == CX_DQUOTE || cx == CX_HEREDOC);
        }
        parser_depth--;
        return;
    }
    // Without braces a name runs as far as it can, but a number is a single digit: $10 is $1
    // followed by a literal 0, while ${10} reads both digits.
    if (is_name_start(c) || (c >= '0' && c <= '9') || is_special_param(c)) {
        bb_put(&wbuf, (char)WORD_VAR);
        bb_put(&wbuf, (char)(SUB_PLAIN | (cx == CX_DQUOTE || cx == CX_HEREDOC ? SUB_IN_DQUOTES : 0)));
        if (is_name_start(c)) {
            do {
                bb_put(&wbuf, (char)c);
                c = input_getc();
            } while (is_name_char(c));
            input_ungetc();
        } else {
            bb_put(&wbuf, (char)c);
        }
        bb_put(&wbuf, '=');
        bb_put(&wbuf, (char)WORD_ENDVAR);
        return;
    }
    // The character after the dollar sign is put back because it may matter to the caller: in "a$"
    // it is the closing quote.
    input_ungetc();
    put_literal('$', cx);
}

// Text in one context up to its end: the end of a word, a closing double
// quote, the closing brace of ${...}, or the end of input (here-documents).
void scan_part(int cx, int end)
{
    // One loop serves all contexts: cx decides which characters are special and end decides which
    // one finishes the part. Nested parts call it again and append to the same wbuf, so the result
    // is one flat encoded string.
    for (;;) {
        int c = lgetc();
        switch (c) {
        case PEOF:
            if (end == E_EOF || end == E_WORD)
                return;
            if (end == E_BRACE)
                sh_error("syntax error: %s", "Missing '}'");
            sh_error("syntax error: %s", "Unterminated quoted string");
        case PEOA:
            // PEOA ends a word as a blank would, but is skipped within quotes and braces, which
            // may go on past it.
            if (end == E_WORD) {
                input_ungetc();
                return;
            }
            continue;
        case '\\': {
            int d = input_getc();
            if (d == '\n') {
                continuation_prompt();
                continue;
            }
            if (d == PEOF) {
                put_literal('\\', CX_SQUOTE);
                continue;
            }
            if (cx == CX_DQUOTE || cx == CX_HEREDOC) {
                if (!(d == '$' || d == '`' || d == '\\' || (d == '"' && cx == CX_DQUOTE) ||
                      (d == '}' && end == E_BRACE))) {
                    put_literal('\\', CX_DQUOTE);
                    input_ungetc();
                    continue;
                }
            }
            word_has_quotes = true;
            put_literal(d, CX_SQUOTE);
            continue;
        }
        case '\'':
            if (cx == CX_UNQUOTED) {
                word_has_quotes = true;
                bb_put(&wbuf, (char)WORD_QUOTEMARK);
                scan_single_quoted();
                bb_put(&wbuf, (char)WORD_QUOTEMARK);
                continue;
            }
            break;
        case '"':
            if (cx == CX_UNQUOTED) {
                if (end == E_INNER)
                    return;
                word_has_quotes = true;
                bb_put(&wbuf, (char)WORD_QUOTEMARK);
                scan_part(CX_DQUOTE, E_DQ);
                bb_put(&wbuf, (char)WORD_QUOTEMARK);
                continue;
            }
            if (cx == CX_DQUOTE) {
                if (end == E_DQ)
                    return;
                // A quote inside "${x-...}" leaves the double quotes for a while.
                bb_put(&wbuf, (char)WORD_QUOTEMARK);
                scan_part(CX_UNQUOTED, E_INNER);
                bb_put(&wbuf, (char)WORD_QUOTEMARK);
                continue;
            }
            break;
        case '$':
            scan_dollar(cx);
            continue;
        case '`':
            scan_backquote(cx == CX_DQUOTE || cx == CX_HEREDOC);
            continue;
        case '}':
            if (end == E_BRACE)
                return;
            break;
        case '\n':
            if (end == E_WORD) {
                input_ungetc();
                return;
            }
            if (cx != CX_HEREDOC)
                continuation_prompt();
            break;
        case ' ':
        case '\t':
        case '&':
        case ';':
        case '<':
        case '>':
        case '|':
        case '(':
        case ')':
            if (end == E_WORD) {
                input_ungetc();
                return;
            }
            break;
        default:
            break;
        }
        put_literal(c, cx);
    }
}

int make_redirection(int c, int fd)
{
    int kind;
    if (c == '>') {
        if (fd < 0)
            fd = 1;
        int d = input_getc();
        if (d == '>')
            kind = REDIR_APPEND;
        else if (d == '|')
            kind = REDIR_CLOBBER;
        else if (d == '&')
            kind = REDIR_TO_FD;
        else {
            input_ungetc();
            kind = REDIR_TO;
        }
    } else {
        if (fd < 0)
            fd = 0;
        int d = input_getc();
        if (d == '<') {
            int e = input_getc();
            kind = REDIR_HEREDOC_EXPAND;
            // fd is between 0 and 9 here, so bit 0x100 is free to carry the <<- mark until it
            // moves into dupfd below.
            if (e == '-')
                fd |= 0x100; // tabs are stripped
            else
                input_ungetc();
        } else if (d == '&') {
            kind = REDIR_FROM_FD;
        } else if (d == '>') {
            kind = REDIR_FROMTO;
        } else {
            input_ungetc();
            kind = REDIR_FROM;
        }
    }
    node *n = new_node(kind);
    n->file.fd = fd & 0xff;
    n->file.dupfd = (fd & 0x100) ? -3 : -2; // -3 marks <<-
    lex.redir = n;
    return TOK_REDIR;
}

int scan_word(int first)
{
    size_t base = wbuf.len;
    nodelist *list = nullptr;
    backq_tail = &list;
    word_has_quotes = false;
    if (first == '<' || first == '>')
        return make_redirection(first, -1);
    pending_char = first;
    scan_part(CX_UNQUOTED, E_WORD);
    int next = input_getc();
    // A lone unquoted digit directly before < or > is the descriptor and not a word: 2>log
    // redirects 2. In a2>log the length is 2, so a2 is a word and the > is put back for the next
    // token. In "2">log the quotes make it a word.
    if ((next == '<' || next == '>') && !word_has_quotes && !list) {
        size_t len = wbuf.len - base;
        if (len == 0 || (len == 1 && wbuf.data[base] >= '0' && wbuf.data[base] <= '9')) {
            int fd = len ? wbuf.data[base] - '0' : -1;
            wbuf.len = base;
            return make_redirection(next, fd);
        }
    }
    input_ungetc();
    int_off();
    lex.word = stsavemem(wbuf.data + base, wbuf.len - base);
    int_on();
    wbuf.len = base;
    lex.word_backq = list;
    lex.word_quoted = word_has_quotes;
    return TOK_WORD;
}

// Reads a raw line of a here-document body; false at end of input.
bool read_raw_line(byte_buffer *line)
{
    line->len = 0;
    for (;;) {
        int c = input_getc();
        // A last line without a newline still counts as a line; the call after it finds nothing
        // and returns false.
        if (c == PEOF)
            return line->len > 0;
        if (c == PEOA)
            continue;
        if (c == '\n') {
            bb_put(line, '\n');
            return true;
        }
        bb_put(line, (char)c);
    }
}

void read_one_heredoc(heredoc_entry *h)
{
    byte_buffer body = {nullptr, 0, 0};
    byte_buffer line = {nullptr, 0, 0};
    size_t dlen = strlen(h->delim);
    for (;;) {
        if (optset(OPT_INTERACTIVE))
            set_prompt_for(2);
        if (!read_raw_line(&line))
            break;
        size_t start = 0;
        // Tabs are skipped before the comparison, so with <<- the closing delimiter may be
        // indented too.
        if (h->strip_tabs)
            while (start < line.len && line.data[start] == '\t')
                start++;
        size_t len = line.len - start;
        // The newline is left out of the comparison: "EOF" plus newline has len 4 and textlen 3,
        // equal to dlen. It stays in len, so body lines keep theirs.
        size_t textlen = len && line.data[line.len - 1] == '\n' ? len - 1 : len;
        if (textlen == dlen && memcmp(line.data + start, h->delim, dlen) == 0)
            break;
        bb_append(&body, line.data + start, len);
    }
    free(line.data);
    bb_put(&body, '\0');
    node *w = new_node(NODE_WORD);
    w->word.next = nullptr;
    w->word.backq = nullptr;
    if (h->redir->kind == REDIR_HEREDOC) {
        int_off();
        w->word.text = stsavestr(body.data);
        int_on();
        free(body.data);
    } else {
        // The body is scanned as double-quoted text from a string of its own.
        int_off();
        char *raw = stsavestr(body.data);
        int_on();
        free(body.data);
        push_input_string(raw);
        size_t base = wbuf.len;
        nodelist *list = nullptr;
        nodelist **saved_tail = backq_tail;
        backq_tail = &list;
        jmploc *saved_handler = handler;
        jmploc here;
        if (setjmp(here.buf)) {
            handler = saved_handler;
            pop_input();
            raise_exception(exception_code);
        }
        handler = &here;
        scan_part(CX_HEREDOC, E_EOF);
        handler = saved_handler;
        pop_input();
        backq_tail = saved_tail;
        int_off();
        w->word.text = stsavemem(wbuf.data + base, wbuf.len - base);
        int_on();
        wbuf.len = base;
        w->word.backq = list;
    }
    h->redir->file.target = w;
}

void read_pending_heredocs()
{
    while (pending_heredocs) {
        heredoc_entry *h = pending_heredocs;
        // The entry is unlinked before its body is read, because a substitution in the body parses
        // with a pending list of its own.
        pending_heredocs = h->next;
        read_one_heredoc(h);
    }
}

int next_token()
{
    for (;;) {
        int c = input_getc();
        switch (c) {
        case ' ':
        case '\t':
        case PEOA:
            continue;
        case '#':
            do
                c = input_getc();
            while (c != '\n' && c != PEOF);
            // The newline ending a comment is put back, since it is a token of its own and
            // triggers the reading of here-documents.
            input_ungetc();
            continue;
        case '\\': {
            int d = input_getc();
            if (d == '\n') {
                continuation_prompt();
                continue;
            }
            input_ungetc();
            return scan_word(c);
        }
        case '\n':
            // The bodies start right after this newline and have to be consumed before another
            // token is read, or their text would be parsed as commands.
            if (pending_heredocs)
                read_pending_heredocs();
            if (optset(OPT_INTERACTIVE))
                set_prompt_for(2);
            return TOK_NEWLINE;
        case PEOF:
            return TOK_EOF;
        case '&':
        case '|':
        case ';': {
            int d = input_getc();
            if (d == c)
                return c == '&' ? TOK_AND : c == '|' ? TOK_OR : TOK_ENDCASE;
            input_ungetc();
            return c == '&' ? TOK_AMP : c == '|' ? TOK_PIPE : TOK_SEMI;
        }
        case '(':
            return TOK_LPAREN;
        case ')':
            return TOK_RPAREN;
        default:
            return scan_word(c);
        }
    }
}

} // namespace

int parser_depth;

int read_token(int flags)
{
    if (lex.pushed_back) {
        lex.pushed_back = false;
        int t = lex.last_token;
        // A word pushed back before a keyword check may now be a keyword.
        if (t == TOK_WORD && (flags & RT_KEYWORD) && !lex.word_quoted) {
            int kw = find_reserved(lex.word);
            if (kw >= 0)
                t = kw;
        }
        // With RT_SKIP_NL a pushed-back newline is dropped and reading goes on below. Other tokens
        // are handed out again without an alias lookup.
        if (!((flags & RT_SKIP_NL) && t == TOK_NEWLINE))
            return lex.last_token = t;
    }
    for (;;) {
        int t = next_token();
        bool alias_check = (flags & RT_ALIAS) || check_next_word_alias;
        check_next_word_alias = false;
        if (t == TOK_NEWLINE && (flags & RT_SKIP_NL))
            continue;
        if (t == TOK_WORD && !lex.word_quoted && !lex.word_backq) {
            // Where keywords are asked for they are tested before aliases, so an alias cannot
            // replace a reserved word there. A quoted word skips both tests, which is how 'if' can
            // name a command.
            if (flags & RT_KEYWORD) {
                int kw = find_reserved(lex.word);
                if (kw >= 0)
                    return lex.last_token = kw;
            }
            if (alias_check) {
                alias *ap = lookup_alias_for_expansion(lex.word);
                if (ap) {
                    push_alias_text(alias_value(ap), ap);
                    // The alias text is now the next input, so the loop reads its first token in
                    // place of the name; that token is tested in turn if RT_ALIAS is set.
                    continue;
                }
            }
        }
        release_deferred_aliases();
        return lex.last_token = t;
    }
}

bool is_reserved_word(const char *text)
{
    return find_reserved(text) >= 0;
}

// An exception can leave a scan at any point, with half a word in wbuf, a character in
// pending_char or parser_depth above zero, as the decrements after nested scans are skipped. All
// of it has to be cleared before fresh input is parsed.
void reset_parser()
{
    lex.pushed_back = false;
    pending_heredocs = nullptr;
    check_next_word_alias = false;
    pending_char = NO_CHAR;
    release_deferred_aliases();
    wbuf.len = 0;
    parser_depth = 0;
}
