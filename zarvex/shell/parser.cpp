// The parser: builds the tree of one command line from the tokens, by
// recursive descent over lists, and-or lists, pipelines and commands.
#include "lexer.h"

#include <stdlib.h>
#include <string.h>

// Turns the tokens of one command line into a tree. parse_command_line handles end of file and
// blank lines, then control descends from parse_list through parse_andor and parse_pipeline to
// parse_command, which calls back into parse_list for the bodies of compound commands. Each level
// reads one token too many to see where it ends, and hands it back with push_back_token for its
// caller. The text of a word passes through the shared lex record, so it must be picked up before
// the next read_token. Nodes come from the stack allocator, and a syntax error leaves through
// sh_error without returning.
node parse_eof_marker;

namespace {

// Indexed by node kind, so the entries must stay in the order of the NODE_ and REDIR_ enum in
// shell.h; a kind added there needs its size at the same place here. The element type limits a
// node struct to 255 bytes.
const unsigned char node_sizes[] = {
    sizeof(nsimple), sizeof(npipe), sizeof(nredir), sizeof(nredir), sizeof(nredir),
    sizeof(nbinary), sizeof(nbinary), sizeof(nbinary), sizeof(nif), sizeof(nbinary),
    sizeof(nbinary), sizeof(nfor), sizeof(ncase), sizeof(ncaseitem), sizeof(nfuncdef),
    sizeof(nword), sizeof(nfile), sizeof(nfile), sizeof(nfile), sizeof(nfile), sizeof(nfile),
    sizeof(nfile), sizeof(nfile), sizeof(nfile), sizeof(nfile), sizeof(nnot),
};

// The first byte of a token's name is a flag: \1 marks a token that ends a command list.
bool is_end_token(int t)
{
    return token_names[t][0] == '\1';
}

// Skips the flag byte. Tokens numbered below TOK_SEMI are classes such as a word or a newline and
// are returned bare; the others are literal text and are put in quotes in buf, which must hold the
// name, two quotes and the terminator.
const char *quoted_token_name(int t, char *buf)
{
    const char *name = token_names[t] + 1;
    if (t < TOK_SEMI)
        return name;
    strcpy(buf, "\"");
    strcat(buf, name);
    strcat(buf, "\"");
    return buf;
}

node *parse_list(bool top, bool allow_empty);
node *parse_andor();
node *parse_command();

// Newlines before the wanted token are skipped, so "then", "do" or "done" may stand on a later
// line.
void expect(int token)
{
    int t = read_token(RT_KEYWORD | RT_SKIP_NL);
    if (t != token)
        syntax_error_unexpected(t, token);
}

node *make_binary(int kind, node *left, node *right)
{
    node *n = new_node(kind);
    n->binary.left = left;
    n->binary.right = right;
    return n;
}

// Takes over the pointers of the word just read without copying the text, so it must run before
// another token is read.
node *make_word()
{
    node *w = new_node(NODE_WORD);
    w->word.next = nullptr;
    w->word.text = lex.word;
    w->word.backq = lex.word_backq;
    return w;
}

// Marks a command as run in the background with as few nodes as possible: a pipeline has its own
// flag, a redirected command is relabelled, and anything else gets a wrapper.
node *make_background(node *n)
{
    if (n->kind == NODE_PIPE) {
        n->pipe.background = 1;
        return n;
    }
    if (n->kind == NODE_REDIR) {
        // NODE_REDIR and NODE_BACKGROUND both use nredir, so changing the kind in place keeps cmd
        // and redirs valid.
        n->kind = NODE_BACKGROUND;
        return n;
    }
    node *b = new_node(NODE_BACKGROUND);
    b->redir.cmd = n;
    b->redir.redirs = nullptr;
    return b;
}

// The rest of a word list: a trailing ;/& ends the list at top level only at
// a newline or end of file.
node *parse_list(bool top, bool allow_empty)
{
    node *result = nullptr;
    for (;;) {
        // At top level a newline ends the command line and has to be seen; inside a compound
        // command it is only a separator.
        int t = read_token(RT_KEYWORD | RT_ALIAS | (top ? 0 : RT_SKIP_NL));
        if (top && t == TOK_NEWLINE)
            return result;
        if (top && t == TOK_EOF) {
            // The end of file goes back so that the next parse_command_line meets it and returns
            // NODE_EOF.
            push_back_token();
            return result;
        }
        if (is_end_token(t) || (!top && t == TOK_EOF)) {
            // An empty list is an error unless the caller allows it. End of file is let through,
            // because the caller then reads it again and can name the token it was waiting for, as
            // parse_if does with "fi".
            if (!result && !allow_empty && t != TOK_EOF)
                syntax_error_unexpected(t, -1);
            push_back_token();
            return result;
        }
        push_back_token();
        node *n = parse_andor();
        t = read_token(0);
        // The & covers just the and-or list before it: "a; b & c" puts only b in the background.
        if (t == TOK_AMP)
            n = make_background(n);
        // Sequences lean to the left: "a; b; c" becomes SEQ(SEQ(a, b), c).
        result = result ? make_binary(NODE_SEQ, result, n) : n;
        if (t == TOK_AMP || t == TOK_SEMI)
            continue;
        if (t == TOK_NEWLINE) {
            if (top)
                return result;
            continue;
        }
        push_back_token();
        // At top level nothing may follow a complete command without a separator, so a stray ")"
        // is refused here. A nested list leaves the token for its caller, which expects a
        // particular one.
        if (top && t != TOK_EOF)
            syntax_error_unexpected(t, -1);
        return result;
    }
}

// A "!" negates the whole pipeline, not its first command: "! a | b" becomes NOT(PIPE(a, b)). A
// single command is returned as it is, without a NODE_PIPE around it.
node *parse_pipeline()
{
    bool negate = false;
    int t = read_token(RT_KEYWORD | RT_ALIAS);
    if (t == TOK_NOT)
        negate = true;
    else
        push_back_token();
    node *first = parse_command();
    t = read_token(0);
    node *result = first;
    if (t == TOK_PIPE) {
        node *p = new_node(NODE_PIPE);
        p->pipe.background = 0;
        nodelist *head = (nodelist *)stalloc(sizeof(nodelist));
        head->n = first;
        head->next = nullptr;
        nodelist *tail = head;
        do {
            // Reading and handing back one token swallows the newlines after "|", so the next
            // command may start on a following line.
            read_token(RT_SKIP_NL);
            push_back_token();
            nodelist *l = (nodelist *)stalloc(sizeof(nodelist));
            l->n = parse_command();
            l->next = nullptr;
            tail->next = l;
            tail = l;
            t = read_token(0);
        } while (t == TOK_PIPE);
        p->pipe.cmds = head;
        result = p;
    }
    push_back_token();
    if (negate) {
        node *n = new_node(NODE_NOT);
        n->notn.cmd = result;
        return n;
    }
    return result;
}

// && and || have equal rank and group to the left, so "a && b || c" becomes OR(AND(a, b), c).
node *parse_andor()
{
    node *left = parse_pipeline();
    for (;;) {
        int t = read_token(0);
        if (t != TOK_AND && t != TOK_OR) {
            push_back_token();
            return left;
        }
        read_token(RT_SKIP_NL);
        push_back_token();
        node *right = parse_pipeline();
        left = make_binary(t == TOK_AND ? NODE_AND : NODE_OR, left, right);
    }
}

// The target of the redirection token just read; here-documents are queued.
void parse_redirection_target(node *r)
{
    int t = read_token(0);
    if (t != TOK_WORD)
        syntax_error_unexpected(t, -1);
    // A here-document arrives as REDIR_HEREDOC_EXPAND. Its word is the end marker, not a file
    // name, and is decoded to plain text here.
    if (r->kind == REDIR_HEREDOC_EXPAND) {
        const char *w = lex.word;
        size_t len = strlen(w);
        // The marker must be 1 to 79 encoded bytes long and free of substitutions, as it is
        // matched as text and not expanded.
        bool bad = len == 0 || len >= 80 || lex.word_backq;
        byte_buffer delim = {nullptr, 0, 0};
        for (const char *p = w; *p && !bad; p++) {
            unsigned char c = (unsigned char)*p;
            if (c == WORD_VAR || c == WORD_BACKQ || c == WORD_BACKQ_DQ || c == WORD_ARITH)
                bad = true;
            else if (c == WORD_ESC)
                bb_put(&delim, *++p);
            else if (c != WORD_QUOTEMARK)
                bb_put(&delim, (char)c);
        }
        if (bad) {
            // sh_error does not return, so the heap buffer has to be released first.
            free(delim.data);
            sh_error("syntax error: %s", "Illegal eof marker for << redirection");
        }
        bb_put(&delim, '\0');
        // Quoting in the marker means the body is taken literally, hence the change of kind.
        if (lex.word_quoted)
            r->kind = REDIR_HEREDOC;
        heredoc_entry *h = (heredoc_entry *)stalloc(sizeof(heredoc_entry));
        h->next = nullptr;
        h->redir = r;
        h->delim = stsavestr(delim.data);
        free(delim.data);
        // A dupfd of -3 is the request to strip tabs. It is moved to the queue entry and then
        // cleared, since negative values of dupfd mean something else later.
        h->strip_tabs = r->file.dupfd == -3;
        r->file.dupfd = -2;
        r->file.target = nullptr;
        // New entries go to the end of the queue, because the bodies follow in the input in the
        // order of their operators.
        heredoc_entry **tail = &pending_heredocs;
        while (*tail)
            tail = &(*tail)->next;
        *tail = h;
        return;
    }
    r->file.target = make_word();
    // One digit or "-" is settled now: "2>&1" gives dupfd 1 and ">&-" gives -1, which means close.
    // Other text, such as a variable, gets -2.
    if (r->kind == REDIR_TO_FD || r->kind == REDIR_FROM_FD) {
        const char *w = lex.word;
        if (w[0] >= '0' && w[0] <= '9' && !w[1])
            r->file.dupfd = w[0] - '0';
        else if (w[0] == '-' && !w[1])
            r->file.dupfd = -1;
        else
            r->file.dupfd = -2; // expanded when the command runs
    }
}

// Collects redirections in the order written, which matters because they are applied one after
// another. Returns null when there are none.
node *parse_trailing_redirections()
{
    node *head = nullptr, **tail = &head;
    for (;;) {
        int t = read_token(0);
        if (t != TOK_REDIR) {
            push_back_token();
            return head;
        }
        node *r = lex.redir;
        r->file.next = nullptr;
        parse_redirection_target(r);
        *tail = r;
        tail = &r->file.next;
    }
}

// True for a name directly followed by "=": "a1=x" passes, "1a=x" and "=x" do not. An encoded
// control byte inside the name, such as a quote mark, is no name character and makes the word an
// ordinary argument.
bool is_assignment_word(const char *w)
{
    if (!is_name_start((unsigned char)*w))
        return false;
    const char *p = w + 1;
    while (is_name_char((unsigned char)*p))
        p++;
    return *p == '=';
}

// Sorts the words into three chains, each with a pointer to its last link so that order is kept.
// "x=1 cmd y=2 >f" gives the assignment x=1, the arguments cmd and y=2, and one redirection.
node *parse_simple_command()
{
    node *assigns = nullptr, **atail = &assigns;
    node *args = nullptr, **argtail = &args;
    node *redirs = nullptr, **rtail = &redirs;
    int nargs = 0;
    // Taken before any token is read, so a command that spans several lines keeps the line it
    // starts on.
    int lineno = input_lineno();
    for (;;) {
        // Aliases are looked for until the first argument is found, so they still apply after
        // leading assignments and redirections.
        int t = read_token(nargs == 0 ? RT_ALIAS : 0);
        if (t == TOK_WORD) {
            node *w = make_word();
            if (nargs == 0 && is_assignment_word(lex.word)) {
                *atail = w;
                atail = &w->word.next;
            } else {
                *argtail = w;
                argtail = &w->word.next;
                nargs++;
            }
        } else if (t == TOK_REDIR) {
            node *r = lex.redir;
            r->file.next = nullptr;
            parse_redirection_target(r);
            *rtail = r;
            rtail = &r->file.next;
        } else if (t == TOK_LPAREN && nargs == 1 && !assigns && !redirs) {
            // One plain word followed by "(" starts a function definition; an assignment or
            // redirection before it rules that out.
            t = read_token(0);
            if (t != TOK_RPAREN)
                syntax_error_unexpected(t, TOK_RPAREN);
            const char *name = args->word.text;
            const builtin_entry *b = find_builtin(name);
            // A function may not take the name of a special builtin, nor one that is not a valid
            // variable name.
            if (!is_valid_name(name) || (b && (builtin_class(b) & BI_SPECIAL)))
                sh_error("syntax error: %s", "Bad function name");
            read_token(RT_SKIP_NL);
            push_back_token();
            node *f = new_node(NODE_FUNCDEF);
            f->func.name = args->word.text;
            // The body is any single command. Redirections written after it are parsed by the same
            // call and so belong to the body, not to the definition.
            f->func.body = parse_command();
            return f;
        } else {
            push_back_token();
            break;
        }
    }
    if (!nargs && !assigns && !redirs)
        syntax_error_unexpected(lex.last_token, -1);
    node *n = new_node(NODE_SIMPLE);
    n->simple.lineno = lineno;
    n->simple.assigns = assigns;
    n->simple.args = args;
    n->simple.redirs = redirs;
    return n;
}

// Called with "if" or "elif" already read. Each "elif" becomes a nested NODE_IF in else_part: "if
// a; then b; elif c; then d; fi" gives IF(a, b, IF(c, d, null)).
node *parse_if()
{
    node *n = new_node(NODE_IF);
    n->ifn.test = parse_list(false, false);
    expect(TOK_THEN);
    n->ifn.then_part = parse_list(false, false);
    int t = read_token(RT_KEYWORD | RT_SKIP_NL);
    if (t == TOK_ELIF) {
        // The nested call consumes the one "fi" that closes the whole chain, so none may be
        // expected here.
        n->ifn.else_part = parse_if();
        return n;
    }
    if (t == TOK_ELSE) {
        n->ifn.else_part = parse_list(false, false);
        expect(TOK_FI);
    } else if (t == TOK_FI) {
        n->ifn.else_part = nullptr;
    } else {
        syntax_error_unexpected(t, TOK_FI);
    }
    return n;
}

node *parse_for()
{
    int t = read_token(0);
    if (t != TOK_WORD || lex.word_quoted || !is_valid_name(lex.word))
        sh_error("syntax error: %s", "Bad for loop variable");
    node *n = new_node(NODE_FOR);
    n->forn.var = lex.word;
    t = read_token(RT_KEYWORD | RT_SKIP_NL);
    if (t == TOK_IN) {
        node *words = nullptr, **tail = &words;
        for (;;) {
            t = read_token(0);
            if (t != TOK_WORD)
                break;
            node *w = make_word();
            *tail = w;
            tail = &w->word.next;
        }
        if (t != TOK_NEWLINE && t != TOK_SEMI)
            syntax_error_unexpected(t, -1);
        // "for x in;" leaves words null, which differs from a missing "in" part, handled below.
        n->forn.words = words;
    } else {
        // No list: all positional parameters, as a double-quoted $@.
        static char all_args[] = {(char)WORD_QUOTEMARK, (char)WORD_VAR,
                                  (char)(SUB_PLAIN | SUB_IN_DQUOTES), '@', '=',
                                  (char)WORD_ENDVAR, (char)WORD_QUOTEMARK, 0};
        node *w = new_node(NODE_WORD);
        w->word.next = nullptr;
        // The text is static and shared by every loop of this form, so it must not be changed
        // through the node.
        w->word.text = all_args;
        w->word.backq = nullptr;
        n->forn.words = w;
        // "for x; do" has a semicolon to drop; in "for x do" the token is already "do" and goes
        // back for expect.
        if (t != TOK_SEMI)
            push_back_token();
    }
    expect(TOK_DO);
    n->forn.body = parse_list(false, false);
    expect(TOK_DONE);
    return n;
}

// Reads items until "esac". The "(" before a pattern is optional, and the last item may omit its
// ";;".
node *parse_case()
{
    int t = read_token(0);
    if (t != TOK_WORD)
        syntax_error_unexpected(t, TOK_WORD);
    node *n = new_node(NODE_CASE);
    n->casen.subject = make_word();
    expect(TOK_IN);
    node *items = nullptr, **tail = &items;
    for (;;) {
        t = read_token(RT_KEYWORD | RT_SKIP_NL);
        if (t == TOK_ESAC)
            break;
        if (t != TOK_LPAREN)
            push_back_token();
        node *item = new_node(NODE_CASE_ITEM);
        node *pats = nullptr, **ptail = &pats;
        for (;;) {
            // Keywords are not asked for here, so a pattern such as "(esac)" is an ordinary word,
            // while a bare "esac" was caught above.
            t = read_token(0);
            if (t != TOK_WORD)
                syntax_error_unexpected(t, TOK_WORD);
            node *w = make_word();
            *ptail = w;
            ptail = &w->word.next;
            t = read_token(0);
            if (t == TOK_RPAREN)
                break;
            if (t != TOK_PIPE)
                syntax_error_unexpected(t, TOK_RPAREN);
        }
        item->item.patterns = pats;
        item->item.next = nullptr;
        // An empty body is allowed, as in "a) ;;", and is stored as null.
        item->item.body = parse_list(false, true);
        *tail = item;
        tail = &item->item.next;
        t = read_token(RT_KEYWORD | RT_SKIP_NL);
        if (t == TOK_ESAC)
            break;
        if (t != TOK_ENDCASE)
            syntax_error_unexpected(t, TOK_ESAC);
    }
    n->casen.items = items;
    return n;
}

// Parses one command of any form. Every nested construct passes through here, so this is where the
// depth is checked and counted.
node *parse_command()
{
    check_depth();
    // Each normal return must undo this. An error skips that, which is why parse_command_line sets
    // the counter back to 0.
    parser_depth++;
    node *n;
    int t = read_token(RT_KEYWORD | RT_ALIAS);
    switch (t) {
    case TOK_IF:
        n = parse_if();
        break;
    case TOK_WHILE:
    case TOK_UNTIL: {
        n = new_node(t == TOK_WHILE ? NODE_WHILE : NODE_UNTIL);
        n->binary.left = parse_list(false, false);
        expect(TOK_DO);
        n->binary.right = parse_list(false, false);
        expect(TOK_DONE);
        break;
    }
    case TOK_FOR:
        n = parse_for();
        break;
    case TOK_CASE:
        n = parse_case();
        break;
    case TOK_LPAREN: {
        n = new_node(NODE_SUBSHELL);
        n->redir.cmd = parse_list(false, false);
        expect(TOK_RPAREN);
        // The subshell node has its own redirs field, so it returns early instead of getting the
        // NODE_REDIR wrapper below.
        n->redir.redirs = parse_trailing_redirections();
        parser_depth--;
        return n;
    }
    case TOK_BEGIN:
        // Braces leave no node of their own; the result is the list between them.
        n = parse_list(false, false);
        expect(TOK_END);
        break;
    case TOK_WORD:
    case TOK_REDIR:
        push_back_token();
        n = parse_simple_command();
        parser_depth--;
        return n;
    default:
        syntax_error_unexpected(t, -1);
    }
    node *redirs = parse_trailing_redirections();
    // Other compound nodes have no place for redirections, so they are wrapped when some follow.
    if (redirs) {
        node *r = new_node(NODE_REDIR);
        r->redir.cmd = n;
        r->redir.redirs = redirs;
        n = r;
    }
    parser_depth--;
    return n;
}

} // namespace

// Allocates just the bytes of the struct that belongs to kind, not a whole union node. Fields of a
// larger variant must not be touched, and copying a node by value would read past its end. The
// memory is zeroed, so pointers not set later are null.
node *new_node(int kind)
{
    node *n = (node *)stalloc(node_sizes[kind]);
    memset(n, 0, node_sizes[kind]);
    n->kind = kind;
    return n;
}

void syntax_error_unexpected(int token, int expected)
{
    // Two buffers, because both names can be in use in the same message.
    char a[32], b[32];
    if (expected >= 0)
        sh_error("syntax error: %s unexpected (expecting %s)", quoted_token_name(token, a),
                 quoted_token_name(expected, b));
    sh_error("syntax error: %s unexpected", quoted_token_name(token, a));
}

// The list of a command substitution, up to its closing parenthesis (or the
// end of the back-quoted text).
node *parse_list_until_close(bool backquoted)
{
    int t = read_token(RT_KEYWORD | RT_ALIAS | RT_SKIP_NL);
    push_back_token();
    node *n = nullptr;
    // An empty substitution such as "$()" gives a null tree. The closing token is consumed below
    // in either case.
    if (!(backquoted ? t == TOK_EOF : t == TOK_RPAREN))
        n = parse_list(false, true);
    t = read_token(RT_SKIP_NL);
    if (backquoted ? t != TOK_EOF : t != TOK_RPAREN)
        syntax_error_unexpected(t, backquoted ? -1 : TOK_RPAREN);
    return n;
}

// Has three outcomes: NODE_EOF at the end of input, null for a blank line, and otherwise a tree.
// Callers must compare with NODE_EOF before looking into the result.
node *parse_command_line(bool interactive)
{
    if (interactive)
        set_prompt_for(1);
    // An earlier parse may have been left by an error in mid-tree, so the state starts afresh.
    parser_depth = 0;
    error_lineno = 0;
    int t = read_token(RT_KEYWORD | RT_ALIAS);
    if (t == TOK_EOF)
        return NODE_EOF;
    if (t == TOK_NEWLINE)
        return nullptr;
    push_back_token();
    return parse_list(true, false);
}

// Plain ASCII ranges keep the result independent of the locale. Bytes from 0x81 up, which encode
// words, do not match.
bool is_name_start(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(int c)
{
    return is_name_start(c) || (c >= '0' && c <= '9');
}

// Returns the first byte after the leading name, or text itself when no name starts there: for
// "ab=1" it points at "=", for "1a" at "1".
const char *end_of_name(const char *text)
{
    const char *p = text;
    if (!is_name_start((unsigned char)*p))
        return p;
    while (is_name_char((unsigned char)*p))
        p++;
    return p;
}

// The whole text must be a name; an empty string fails because end_of_name does not advance.
bool is_valid_name(const char *text)
{
    const char *p = end_of_name(text);
    return p != text && *p == '\0';
}
