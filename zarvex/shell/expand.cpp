// Word expansion: tilde, parameters, command substitution and arithmetic,
// then field splitting of the substituted regions, pathname generation and
// quote removal.
//
// While a word that will be split or matched is expanded, every quoted byte
// is written with WORD_ESC in front (so it never splits and never globs), and
// an opened quote leaves the pair WORD_ESC, NUL (so an empty quoted word still
// makes a field). Plain words for assignments and redirections are written
// without any marks.
#include "shell.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Status of the latest command substitution; an empty substitution sets it to 0.
int substitution_status;

namespace {

// A half-open range of offsets in xbuf that came from an expansion. Text outside such ranges is
// never split.
struct region {
    size_t start, end;
    bool nul_only; // a "$@" in double quotes: splits only at its NUL bytes
};

// Used like a stack: an expansion notes the length, appends, copies its result out and cuts back
// to the noted length. Positions are kept as offsets because growing may move the data.
byte_buffer xbuf;
// Kept in ascending order, which lets split_fields pass through them once.
region *regions;
int nregions, region_cap;
// The next command substitution of the word. The text holds only a mark for each, so this list
// must move on in step with the marks, even for parts that are skipped.
nodelist *cur_backq;
bool marked; // write quoting marks (split, glob or pattern use)
int xflags;
// Set when "$@" without parameters took back its opening quote pair, so that the closing quote
// leaves no pair either.
bool skip_close_quote_mark;

void add_region(size_t start, size_t end, bool nul_only)
{
    // An empty range has nothing to split.
    if (start == end)
        return;
    if (nregions == region_cap) {
        region_cap = region_cap ? region_cap * 2 : 16;
        regions = (region *)sh_realloc(regions, sizeof(region) * region_cap);
    }
    regions[nregions].start = start;
    regions[nregions].end = end;
    regions[nregions].nul_only = nul_only;
    nregions++;
}

void put_quoted_byte(char c)
{
    if (marked)
        bb_put(&xbuf, (char)WORD_ESC);
    bb_put(&xbuf, c);
}

// A substituted value: quoted bytes marked; in unquoted values only the
// backslash and the mark bytes themselves, so glob characters stay active.
void put_value(const char *text, size_t len, bool dq)
{
    if (!marked) {
        for (size_t i = 0; i < len; i++)
            if (text[i])
                bb_put(&xbuf, text[i]);
        return;
    }
    // Room for the worst case, in which each byte needs a mark.
    bb_grow(&xbuf, len * 2);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (!c)
            continue;
        // A backslash from a value must stay an ordinary character and not escape the next one in
        // a pattern; a byte that looks like a mark must not be read as one.
        if (dq || c == '\\' || is_word_ctl(c))
            bb_put(&xbuf, (char)WORD_ESC);
        bb_put(&xbuf, (char)c);
    }
}

void put_region_value(const char *text, size_t len, bool dq)
{
    size_t start = xbuf.len;
    put_value(text, len, dq);
    // Quoted values get no region, and without splitting there is no use for one.
    if (!dq && (xflags & XP_SPLIT_GLOB))
        add_region(start, xbuf.len, false);
}

const char *expand_text(const char *p, bool dq, bool at_word_start);

// The end of the word part of a substitution starting at p, counting the
// command substitutions it holds so that they can be skipped too.
const char *skip_part(const char *p, int *backq_count)
{
    int depth = 0;
    for (; *p; p++) {
        unsigned char c = (unsigned char)*p;
        // The byte after the mark is data, so it is stepped over even if it equals another mark.
        if (c == WORD_ESC) {
            if (p[1])
                p++;
        } else if (c == WORD_VAR) {
            depth++;
            p++; // subtype byte
        } else if (c == WORD_ENDVAR) {
            // Ends of nested substitutions only lower the depth; the end met at depth 0 is the one
            // belonging to this part.
            if (depth-- == 0)
                return p;
        } else if (c == WORD_BACKQ || c == WORD_BACKQ_DQ) {
            (*backq_count)++;
        }
    }
    return p;
}

// In ${x:-$(a)}$(b) with x set, $(a) is never run, but its tree must still be dropped from the
// list, or $(b) would run it.
const char *skip_word_part(const char *p)
{
    int n = 0;
    const char *end = skip_part(p, &n);
    while (n-- > 0 && cur_backq)
        cur_backq = cur_backq->next;
    return end;
}

// Expands the word part into a plain string (no marks), for assignments and
// error messages. Returns a stack copy.
char *expand_part_plain(const char *p, bool dq, const char **end)
{
    bool saved_marked = marked;
    int saved_flags = xflags;
    marked = false;
    xflags &= ~XP_SPLIT_GLOB;
    // The part is expanded on top of the half-built word, copied out, and cut off again, so the
    // outer text is untouched.
    size_t base = xbuf.len;
    *end = expand_text(p, dq, false);
    char *s = stsavemem(xbuf.data + base, xbuf.len - base);
    xbuf.len = base;
    marked = saved_marked;
    xflags = saved_flags;
    return s;
}

// A pattern for fnmatch from marked text: marked bytes that fnmatch treats
// specially get a backslash.
char *marked_to_pattern(const char *p, size_t len)
{
    // Each byte may gain a backslash, hence twice the length and the terminator.
    char *s = (char *)stalloc(len * 2 + 1);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c == WORD_ESC && i + 1 < len) {
            c = (unsigned char)p[++i];
            // The pair left by a quote only says that a quote was there; a pattern has no use for
            // it.
            if (!c)
                continue;
            // So "*".c becomes \*.c and matches only a real star, while an unquoted star stays
            // active.
            if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']')
                s[n++] = '\\';
        }
        s[n++] = (char)c;
    }
    s[n] = '\0';
    return s;
}

char *expand_part_pattern(const char *p, bool dq, const char **end)
{
    bool saved_marked = marked;
    int saved_flags = xflags;
    // Marks are needed here even inside an unmarked expansion, to tell a quoted star from an
    // active one. Splitting is off because a pattern is one string.
    marked = true;
    xflags &= ~XP_SPLIT_GLOB;
    size_t base = xbuf.len;
    int saved_regions = nregions;
    *end = expand_text(p, dq, false);
    char *s = marked_to_pattern(xbuf.data + base, xbuf.len - base);
    xbuf.len = base;
    nregions = saved_regions;
    marked = saved_marked;
    xflags = saved_flags;
    return s;
}

char *option_letters_value()
{
    // The text is rebuilt here on each call, so an earlier result is overwritten.
    static char buf[NUM_OPTIONS + 1];
    return option_letters_text(buf);
}

// The value of a special or ordinary parameter; null when unset.
const char *param_value(const char *name, size_t len, char *numbuf)
{
    // Names of one character or starting with a digit may be special. A single letter such as x
    // falls through to the ordinary lookup below.
    if (len == 1 || (name[0] >= '0' && name[0] <= '9')) {
        int c = (unsigned char)name[0];
        if (c >= '0' && c <= '9') {
            long n = 0;
            for (size_t i = 0; i < len; i++) {
                n = n * 10 + (name[i] - '0');
                // Stops before n could overflow; a number this large counts as unset.
                if (n > 1000000000L)
                    return nullptr;
            }
            if (n == 0)
                return arg0;
            if (n > positional.count)
                return nullptr;
            // Parameters count from 1 and the array from 0, so $2 is items[1].
            return positional.items[n - 1];
        }
        switch (c) {
        case '#':
            return format_long(numbuf, positional.count);
        case '?':
            return format_long(numbuf, exit_status);
        case '$':
            snprintf(numbuf, 24, "%ld", (long)root_pid);
            return numbuf;
        case '!':
            if (!last_background_pid)
                return nullptr;
            snprintf(numbuf, 24, "%ld", (long)last_background_pid);
            return numbuf;
        case '-':
            return option_letters_value();
        default:
            break;
        }
    }
    // In the word's text the name is followed by '=', not by a terminator, so the lookup needs a
    // copy.
    char *n = stsavemem(name, len);
    return lookup_variable(n);
}

// $@ and $*: every positional parameter.
void put_all_params(bool star, bool dq)
{
    int n = positional.count;
    // One joined string: for "$*", or where no splitting will follow.
    if (!(xflags & XP_SPLIT_GLOB) || (dq && star)) {
        char sep = ' ';
        if (star) {
            const char *ifs = lookup_variable("IFS");
            // IFS unset joins with a space. IFS set but empty gives a NUL here, which means no
            // separator at all. With IFS=: the parameters a and b give a:b.
            sep = ifs ? ifs[0] : ' ';
        }
        size_t start = xbuf.len;
        for (int i = 0; i < n; i++) {
            if (i && sep)
                put_value(&sep, 1, dq || marked);
            put_value(positional.items[i], strlen(positional.items[i]), dq);
        }
        if (!dq && (xflags & XP_SPLIT_GLOB))
            add_region(start, xbuf.len, false);
        return;
    }
    if (dq && n == 0) {
        // "$@" without parameters makes no word: take back the opened quote.
        if (xbuf.len >= 2 && xbuf.data[xbuf.len - 2] == (char)WORD_ESC && xbuf.data[xbuf.len - 1] == 0) {
            // Removes the pair the opening quote wrote, which would otherwise make an empty field.
            xbuf.len -= 2;
            skip_close_quote_mark = true;
        }
        return;
    }
    size_t start = xbuf.len;
    for (int i = 0; i < n; i++) {
        if (i)
            bb_put(&xbuf, '\0');
        put_value(positional.items[i], strlen(positional.items[i]), dq);
    }
    // In quotes the parameters "a b" and "c" stay two fields, since only the NUL splits. Unquoted,
    // the characters of IFS split too and give three.
    add_region(start, xbuf.len, dq);
}

// At p stand the mark, the subtype byte, the name up to '=', the word part and WORD_ENDVAR. Each
// branch must leave end behind the word part and cur_backq behind its substitutions. Returns the
// text after the closing mark.
const char *expand_param(const char *p, bool dq)
{
    int sub = (unsigned char)p[1];
    int type = sub & SUB_TYPE_MASK;
    const char *name = p + 2;
    const char *eq = strchr(name, '=');
    size_t namelen = eq - name;
    const char *part = eq + 1;
    bool in_dq = (sub & SUB_IN_DQUOTES) != 0 || dq;
    char numbuf[24];

    bool all = namelen == 1 && (name[0] == '@' || name[0] == '*');
    const char *value = nullptr;
    bool is_set;
    // For $@ and $* value stays null, so later tests must ask for all as well.
    if (all) {
        is_set = positional.count > 0;
    } else {
        value = param_value(name, namelen, numbuf);
        is_set = value != nullptr;
    }
    // With the colon form an empty value counts as unset. For $@ and $* that means no parameters,
    // or a single empty one; two empty ones count as set.
    if ((sub & SUB_COLON) && is_set) {
        if (all)
            is_set = positional.count > 1 || (positional.count == 1 && positional.items[0][0]);
        else
            is_set = value[0] != '\0';
    }

    const char *end = part;
    switch (type) {
    case SUB_LENGTH: {
        long len = 0;
        if (all) {
            len = positional.count;
        } else if (value) {
            len = (long)strlen(value);
        }
        snprintf(numbuf, sizeof numbuf, "%ld", len);
        put_region_value(numbuf, strlen(numbuf), in_dq);
        end = part;
        break;
    }
    case SUB_PLAIN:
    // Also reached from the default, assign and error forms when the parameter is set, after their
    // word part has been skipped.
    plain:
        if (!value && !all && optset(OPT_NOUNSET))
            sh_error("%.*s: %s%s", (int)namelen, name, "parameter not set", "");
        if (all)
            put_all_params(name[0] == '*', in_dq);
        else if (value)
            put_region_value(value, strlen(value), in_dq);
        break;
    case SUB_DEFAULT:
    case SUB_ALTERNATE:
        // True for a default with the parameter set and for an alternate with it unset: the word
        // part is not wanted. The default then yields the value and the alternate yields nothing.
        if ((type == SUB_DEFAULT) == is_set) {
            end = skip_word_part(part);
            if (type == SUB_DEFAULT)
                goto plain;
            break;
        }
        {
            size_t start = xbuf.len;
            int saved = nregions;
            end = expand_text(part, in_dq, false);
            if (!in_dq && (xflags & XP_SPLIT_GLOB)) {
                // One region over the whole part replaces those made inside it, so literal text
                // splits too: ${x:-a b} gives two fields when x is unset. Quoted bytes carry marks
                // and stay together.
                nregions = saved;
                add_region(start, xbuf.len, false);
            }
        }
        break;
    case SUB_ASSIGN:
        if (is_set) {
            end = skip_word_part(part);
            goto plain;
        }
        {
            char *v = expand_part_plain(part, in_dq, &end);
            char *n = stsavemem(name, namelen);
            // Only variables can be assigned, so ${1:=x} ends in this error.
            if (!is_valid_name(n))
                sh_error("%.*s: bad variable name", (int)namelen, name);
            set_var(n, v, 0);
            // Read back from the variable, so the expansion yields what is really stored there.
            value = lookup_variable(n);
            if (value)
                put_region_value(value, strlen(value), in_dq);
        }
        break;
    case SUB_ERROR:
        if (is_set) {
            end = skip_word_part(part);
            goto plain;
        }
        {
            char *msg = expand_part_plain(part, in_dq, &end);
            // sh_error does not come back, so this case needs no break.
            if (*msg)
                sh_error("%.*s: %s", (int)namelen, name, msg);
            sh_error("%.*s: %s%s", (int)namelen, name, "parameter not set",
                     (sub & SUB_COLON) ? " or null" : "");
        }
    // The pattern is expanded before the test for an unset parameter, because that also moves end
    // and cur_backq past the word part.
    default: {
        // The four cuts.
        char *pattern = expand_part_pattern(part, false, &end);
        if (!value && !all) {
            if (optset(OPT_NOUNSET))
                sh_error("%.*s: %s%s", (int)namelen, name, "parameter not set", "");
            break;
        }
        if (all)
            value = positional.count ? positional.items[0] : "";
        size_t len = strlen(value);
        // The prefix loop cuts the string short for a moment by writing a NUL into it, so it needs
        // a copy of its own.
        char *copy = stsavemem(value, len);
        size_t keep_from = 0, keep_len = len;
        if (type == SUB_CUT_SHORT_PREFIX || type == SUB_CUT_LONG_PREFIX) {
            bool longest = type == SUB_CUT_LONG_PREFIX;
            for (size_t i = 0; i <= len; i++) {
                size_t k = longest ? len - i : i;
                char saved = copy[k];
                copy[k] = '\0';
                int m = fnmatch(pattern, copy, 0);
                copy[k] = saved;
                if (m == 0) {
                    keep_from = k;
                    keep_len = len - k;
                    break;
                }
            }
        } else {
            bool longest = type == SUB_CUT_LONG_SUFFIX;
            for (size_t i = 0; i <= len; i++) {
                // k is where the suffix starts. ${f%.*} on "a.b.c" tries 5 and 4, matches ".c" at
                // 3 and keeps "a.b"; the long form starts from 0, matches at 1 and keeps "a".
                // Without a match the whole value stays.
                size_t k = longest ? i : len - i;
                if (fnmatch(pattern, copy + k, 0) == 0) {
                    keep_len = k;
                    break;
                }
            }
        }
        put_region_value(copy + keep_from, keep_len, in_dq);
        break;
    }
    }
    if (*end == (char)WORD_ENDVAR)
        end++;
    return end;
}

void command_substitution(bool dq)
{
    node *tree = cur_backq ? cur_backq->n : nullptr;
    // Moves on before anything runs, and for an empty substitution too, so the next mark finds its
    // own tree.
    if (cur_backq)
        cur_backq = cur_backq->next;
    if (!tree) {
        substitution_status = 0;
        return;
    }
    // Otherwise the child would inherit the buffered output and write it a second time, into the
    // pipe.
    flush_stdout();
    int fds[2];
    if (pipe(fds) < 0)
        sh_error("pipe call failed");
    job *jp = new_job(tree, 1);
    pid_t pid = fork_child(jp, tree, FORK_NOJOB);
    if (pid == 0) {
        close(fds[0]);
        // If the write end already is descriptor 1, closing it would lose the output.
        if (fds[1] != 1) {
            dup2(fds[1], 1);
            close(fds[1]);
        }
        // Changed in the child only; the parent keeps its setting.
        option_value[OPT_ERREXIT] = 0;
        evaluate_node(tree, EVAL_LAST);
        leave_shell();
    }
    // While the parent holds a write end open, read never reports the end of the output.
    close(fds[1]);
    byte_buffer out = {nullptr, 0, 0};
    // Interrupts stay off until the output has been copied and its buffer freed.
    int_off();
    for (;;) {
        bb_grow(&out, 4096);
        ssize_t n = read(fds[0], out.data + out.len, 4096);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.len += n;
    }
    close(fds[0]);
    // Waits only after reading to the end: a child with more output than the pipe holds would
    // block for ever if the parent waited first.
    substitution_status = await_job(jp);
    // All newlines at the end go, while those inside stay: "a\nb\n\n" becomes "a\nb".
    while (out.len && out.data[out.len - 1] == '\n')
        out.len--;
    char *text = stsavemem(out.data ? out.data : "", out.len);
    free(out.data);
    int_on();
    put_region_value(text, out.len, dq);
}

const char *arithmetic(const char *p, bool dq)
{
    p++; // the quoting byte
    bool saved_marked = marked;
    int saved_flags = xflags;
    marked = false;
    xflags &= ~XP_SPLIT_GLOB;
    size_t base = xbuf.len;
    // Expanded as if in double quotes, so a '~' stays the arithmetic operator; with marks off,
    // eval_arith gets plain text.
    p = expand_text(p, true, false);
    char *expr = stsavemem(xbuf.data + base, xbuf.len - base);
    xbuf.len = base;
    marked = saved_marked;
    xflags = saved_flags;
    if (*p == (char)WORD_ENDARITH)
        p++;
    char num[24];
    format_long(num, eval_arith(expr));
    // The result is treated like any other value, so an unquoted one can split if IFS holds a
    // digit.
    put_region_value(num, strlen(num), dq);
    return p;
}

// A tilde prefix at p: returns the text after it when it was replaced.
const char *tilde(const char *p, bool assign)
{
    const char *q = p + 1;
    while (*q && *q != '/' && !(assign && *q == ':') && *q != (char)WORD_ENDVAR) {
        // A quote or an expansion inside the name means this is no tilde prefix, and the '~' stays
        // as written.
        if (is_word_ctl((unsigned char)*q))
            return nullptr;
        q++;
    }
    const char *home;
    if (q == p + 1) {
        home = lookup_variable("HOME");
    } else {
        char *user = stsavemem(p + 1, q - p - 1);
        struct passwd *pw = getpwnam(user);
        home = pw ? pw->pw_dir : nullptr;
    }
    // No home directory known, or an empty one: the '~' stays literal.
    if (!home || !*home)
        return nullptr;
    // Written as quoted bytes, so a space or star in the directory name neither splits nor matches
    // files.
    for (const char *h = home; *h; h++)
        put_quoted_byte(*h);
    return q;
}

// Copies literal text to xbuf and hands each mark to its routine, which may call back here for
// nested text. It stops at the end of the text or at a closing mark and returns a pointer to it;
// the caller steps over the mark.
const char *expand_text(const char *p, bool dq, bool at_word_start)
{
    bool tilde_ok = at_word_start && (xflags & (XP_TILDE | XP_ASSIGN_TILDE));
    bool seen_equals = false;
    for (;;) {
        if (tilde_ok && *p == '~' && !dq) {
            const char *after = tilde(p, (xflags & XP_ASSIGN_TILDE) != 0);
            if (after)
                p = after;
        }
        tilde_ok = false;
        unsigned char c = (unsigned char)*p;
        switch (c) {
        case 0:
        case WORD_ENDVAR:
        case WORD_ENDARITH:
            return p;
        case WORD_ESC:
            if (!p[1])
                return p + 1;
            put_quoted_byte(p[1]);
            p += 2;
            break;
        case WORD_QUOTEMARK:
            dq = !dq;
            if (marked) {
                // An opening quote writes its pair without condition; a closing one does so unless
                // "$@" took the opening pair back.
                if (dq || !skip_close_quote_mark) {
                    bb_put(&xbuf, (char)WORD_ESC);
                    bb_put(&xbuf, '\0');
                }
                if (!dq)
                    skip_close_quote_mark = false;
            }
            p++;
            break;
        case WORD_VAR:
            p = expand_param(p, dq);
            break;
        case WORD_BACKQ:
        case WORD_BACKQ_DQ:
            command_substitution(dq || c == WORD_BACKQ_DQ);
            p++;
            break;
        case WORD_ARITH:
            p = arithmetic(p + 1, dq);
            break;
        default:
            if (dq)
                put_quoted_byte((char)c);
            else
                bb_put(&xbuf, (char)c);
            p++;
            if (!dq && (xflags & XP_ASSIGN_TILDE)) {
                // In an assignment a tilde also counts after the first '=' and after each unquoted
                // ':', so both are replaced in P=~/a:~/b. A second '=' does not count.
                if (c == ':' || (c == '=' && !seen_equals))
                    tilde_ok = true;
                if (c == '=')
                    seen_equals = true;
            }
            break;
        }
    }
}

// ---- fields ------------------------------------------------------------------

bool has_glob_magic(const char *p, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)p[i];
        // A marked byte was quoted, so a star there is no wildcard.
        if (c == WORD_ESC) {
            i++;
            continue;
        }
        if (c == '*' || c == '?' || c == '[')
            return true;
    }
    return false;
}

char *remove_marks(const char *p, size_t len)
{
    char *s = (char *)stalloc(len + 1);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c == WORD_ESC && i + 1 < len) {
            c = (unsigned char)p[++i];
            // The pair from a quote vanishes, so a field made of "" alone becomes the empty
            // string.
            if (!c)
                continue;
        }
        s[n++] = (char)c;
    }
    s[n] = '\0';
    return s;
}

// Orders by byte value, not by the rules of the locale. qsort passes pointers to the array's
// elements, hence the extra level.
int compare_strings(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

// Unlike has_glob_magic, this reads pattern text, where a backslash does the quoting.
bool pattern_has_magic(const char *p)
{
    for (; *p; p++) {
        if (*p == '\\' && p[1]) {
            p++;
            continue;
        }
        if (*p == '*' || *p == '?' || *p == '[')
            return true;
    }
    return false;
}

// Turns a pattern piece without wildcards back into the real file name.
void unescape_into(byte_buffer *b, const char *p, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (p[i] == '\\' && i + 1 < len)
            i++;
        bb_put(b, p[i]);
    }
}

void glob_dir(byte_buffer *path, const char *pattern, arglist *matches);

// Matches the rest of the pattern below the directory in path.
void glob_dir(byte_buffer *path, const char *pattern, arglist *matches)
{
    // The function calls itself for each further component, so a long pattern must not exhaust the
    // stack.
    check_depth();
    const char *slash = strchr(pattern, '/');
    size_t complen = slash ? (size_t)(slash - pattern) : strlen(pattern);
    char *comp = stsavemem(pattern, complen);
    size_t base = path->len;
    // A component without wildcards is appended without reading the directory. Whether the path
    // exists is tested once, at the end of the pattern.
    if (!pattern_has_magic(comp)) {
        unescape_into(path, comp, complen);
        if (slash) {
            bb_put(path, '/');
            const char *rest = slash + 1;
            while (*rest == '/') {
                bb_put(path, '/');
                rest++;
            }
            if (*rest)
                glob_dir(path, rest, matches);
            else {
                bb_put(path, '\0');
                struct stat st;
                // lstat lets a symbolic link count as a match even if its target is missing.
                if (lstat(path->data, &st) == 0)
                    arglist_add(matches, stsavemem(path->data, path->len - 1));
            }
        } else {
            bb_put(path, '\0');
            struct stat st;
            if (lstat(path->data, &st) == 0)
                arglist_add(matches, stsavemem(path->data, path->len - 1));
        }
        path->len = base;
        return;
    }
    bb_put(path, '\0');
    // With nothing matched so far the current directory is read, but "." does not become part of
    // the results.
    DIR *d = opendir(base ? path->data : ".");
    path->len = base;
    if (!d)
        return;
    const char *rest = slash ? slash + 1 : nullptr;
    while (rest && *rest == '/')
        rest++;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        // Hidden names need a pattern that itself starts with a dot.
        if (e->d_name[0] == '.' && comp[0] != '.')
            continue;
        if (fnmatch(comp, e->d_name, FNM_PERIOD) != 0)
            continue;
        // Takes off the previous entry's name and whatever was added behind it.
        path->len = base;
        bb_puts(path, e->d_name);
        if (slash) {
            // More path follows, so only directories can match. Links and entries of unknown type
            // may turn out to be directories and are tried.
            if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN)
                continue;
            bb_put(path, '/');
            if (*rest) {
                glob_dir(path, rest, matches);
            } else {
                bb_put(path, '\0');
                struct stat st;
                if (stat(path->data, &st) == 0 && S_ISDIR(st.st_mode))
                    arglist_add(matches, stsavemem(path->data, path->len - 1));
            }
        } else {
            arglist_add(matches, stsavemem(path->data, path->len));
        }
    }
    closedir(d);
    path->len = base;
}

void add_field(const char *p, size_t len, arglist *out)
{
    if ((xflags & XP_SPLIT_GLOB) && !optset(OPT_NOGLOB) && has_glob_magic(p, len)) {
        char *pattern = marked_to_pattern(p, len);
        arglist matches = {nullptr, 0, 0};
        byte_buffer path = {nullptr, 0, 0};
        int_off();
        glob_dir(&path, pattern, &matches);
        free(path.data);
        int_on();
        // Without a match the word is kept as written, with its marks removed, by the last line of
        // the function.
        if (matches.count) {
            qsort(matches.items, matches.count, sizeof(char *), compare_strings);
            for (int i = 0; i < matches.count; i++)
                arglist_add(out, matches.items[i]);
            return;
        }
    }
    arglist_add(out, remove_marks(p, len));
}

bool is_ifs_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Cuts the text from base on into fields. Only bytes inside a region can separate. White
// characters of IFS merge into one separator, while each other character of IFS ends a field, even
// an empty one.
void split_fields(size_t base, arglist *out)
{
    const char *ifs = ifs_value;
    // Nothing in the loop appends to xbuf, so this pointer stays good.
    const char *data = xbuf.data;
    size_t end = xbuf.len;
    int r = 0;
    byte_buffer field = {nullptr, 0, 0};
    // Tells a field that is empty but was quoted, which counts, from no field at all.
    bool have_field = false;
    // A white separator just closed a field, so a following non-white one belongs to the same
    // border: with IFS " :" the value "a : b" gives two fields, not three.
    bool after_white_sep = false;
    int_off();
    for (size_t i = base; i < end;) {
        // Regions of an enclosing expansion end at or before base, so they are passed over here
        // too.
        while (r < nregions && regions[r].end <= i)
            r++;
        bool in_region = r < nregions && regions[r].start <= i;
        unsigned char c = (unsigned char)data[i];
        if (c == WORD_ESC && i + 1 < end) {
            // Mark and byte go into the field together, because add_field still needs to know what
            // was quoted.
            bb_put(&field, (char)c);
            bb_put(&field, data[i + 1]);
            have_field = true;
            after_white_sep = false;
            i += 2;
            continue;
        }
        if (in_region) {
            bool sep = false, white = false;
            // Handled before the lookup in ifs, since strchr would find a NUL at the end of that
            // string.
            if (c == '\0') {
                sep = true;
                white = !regions[r].nul_only;
                if (regions[r].nul_only) {
                    // Added even when empty: with the parameters a, "" and b, the middle one must
                    // remain a field of "$@".
                    add_field(field.data ? field.data : "", field.len, out);
                    field.len = 0;
                    have_field = false;
                    after_white_sep = false;
                    i++;
                    continue;
                }
            } else if (!regions[r].nul_only && strchr(ifs, c)) {
                sep = true;
                white = is_ifs_white((char)c);
            }
            if (sep) {
                if (white) {
                    // Leading white separators, and any after the first, find no open field and
                    // add nothing.
                    if (have_field) {
                        add_field(field.data, field.len, out);
                        field.len = 0;
                        have_field = false;
                        after_white_sep = true;
                    }
                } else {
                    // With IFS ":" the value "a::b" reaches the second colon with no field open
                    // and no white before it, which gives the empty middle field.
                    if (!after_white_sep || have_field)
                        add_field(field.data ? field.data : "", field.len, out);
                    field.len = 0;
                    have_field = false;
                    after_white_sep = false;
                }
                i++;
                continue;
            }
        }
        bb_put(&field, (char)c);
        have_field = true;
        after_white_sep = false;
        i++;
    }
    // A separator at the very end has already closed the last field, so "a:" gives one field, not
    // two.
    if (have_field)
        add_field(field.data, field.len, out);
    free(field.data);
    int_on();
}

// Sets up the shared state without saving it; a caller that may run inside another expansion must
// save it first.
void start_expansion(node *word, int flags)
{
    cur_backq = word->word.backq;
    xflags = flags;
    marked = (flags & (XP_SPLIT_GLOB | XP_CASE_PATTERN)) != 0;
    skip_close_quote_mark = false;
}

} // namespace

// With XP_SPLIT_GLOB a word can add no field, one or several; otherwise it adds exactly one. The
// shared state is saved and put back, so one expansion can start while another is under way.
void expand_word(node *word, arglist *out, int flags)
{
    size_t base = xbuf.len;
    int saved_regions = nregions;
    nodelist *saved_backq = cur_backq;
    int saved_flags = xflags;
    bool saved_marked = marked;
    start_expansion(word, flags);
    expand_text(word->word.text, false, true);
    if (flags & XP_SPLIT_GLOB) {
        split_fields(base, out);
    } else {
        arglist_add(out, marked ? remove_marks(xbuf.data + base, xbuf.len - base)
                                : stsavemem(xbuf.data + base, xbuf.len - base));
    }
    xbuf.len = base;
    nregions = saved_regions;
    cur_backq = saved_backq;
    xflags = saved_flags;
    marked = saved_marked;
}

char *expand_single(node *word, int flags)
{
    arglist out = {nullptr, 0, 0};
    // Splitting is masked out, so exactly one item is added and items[0] exists even for an empty
    // word.
    expand_word(word, &out, flags & ~XP_SPLIT_GLOB);
    return out.items[0];
}

bool case_match(node *pattern, const char *subject)
{
    size_t base = xbuf.len;
    int saved_regions = nregions;
    start_expansion(pattern, XP_TILDE | XP_CASE_PATTERN);
    expand_text(pattern->word.text, false, true);
    // Quoted wildcards become literal here. fnmatch runs without flags, so a star also matches
    // slashes and leading dots.
    char *pat = marked_to_pattern(xbuf.data + base, xbuf.len - base);
    xbuf.len = base;
    nregions = saved_regions;
    return fnmatch(pat, subject, 0) == 0;
}

char *expand_heredoc_body(node *word)
{
    size_t base = xbuf.len;
    start_expansion(word, 0);
    // Expanded as if in double quotes and not at a word start, so no tilde is replaced; with no
    // flags set, no marks are written either.
    expand_text(word->word.text, true, false);
    char *s = stsavemem(xbuf.data + base, xbuf.len - base);
    xbuf.len = base;
    return s;
}

void expand_redirections(node *redirs)
{
    for (node *r = redirs; r; r = r->file.next) {
        if (r->kind == REDIR_HEREDOC || r->kind == REDIR_HEREDOC_EXPAND)
            continue;
        if ((r->kind == REDIR_TO_FD || r->kind == REDIR_FROM_FD)) {
            // Only -2 leaves the descriptor to be found by expanding the target.
            if (r->file.dupfd != -2)
                continue;
            arglist out = {nullptr, 0, 0};
            expand_word(r->file.target, &out, XP_SPLIT_GLOB | XP_TILDE);
            if (out.count == 0)
                sh_error("redir error");
            const char *t = out.items[0];
            // Exactly one field is allowed, either a single digit or "-", so "10" is refused.
            if (out.count != 1 || !((t[0] >= '0' && t[0] <= '9' && !t[1]) || (t[0] == '-' && !t[1])))
                sh_error("Bad fd number");
            r->file.expanded = out.items[0];
            continue;
        }
        // No splitting or matching for file names: a value with spaces names one file.
        r->file.expanded = expand_single(r->file.target, XP_TILDE | XP_REDIR_TARGET);
    }
}
