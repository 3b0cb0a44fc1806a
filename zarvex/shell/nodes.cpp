// Trees beyond one command: function bodies copied to memory of their own
// (freed when the last user is gone), and the command text of a tree as shown
// for jobs.
#include "shell.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Copies a parsed function body into heap memory that outlives the command, and turns a tree back
// into readable command text. Copying walks the tree twice through the same functions: the first
// walk adds up sizes, the second fills one chunk of that size. The walks share the file-level
// variables for the current copy, so only one copy can be in progress. The body is freed as a
// whole when its reference count reaches zero. Text output is a separate recursive walk that
// appends to a byte buffer and decodes words as it goes.
struct chunk {
    chunk *next;
    size_t used, size;
    alignas(8) char space[];
};

struct body_header {
    int refcount;
    chunk *chunks;
};

// Set only while copy_function_body runs; perm_alloc takes its memory from the chunks of this
// header.
body_header *copying;
// The copy is made twice: first only measured, then into one block of the
// measured size.
bool measuring;
size_t measured;
// In the measuring pass every node is written here, each over the one before. It must therefore be
// at least as large as the largest node struct, and copy_tree must read children from the source
// node, never from its copy.
alignas(8) char scratch[128];

// Hands out memory from the newest chunk, or only counts while measuring. Sizes are rounded up to
// 8 (13 becomes 16) to keep the next piece aligned, and both passes must round alike or the
// measured size would not fit.
void *perm_alloc(size_t size)
{
    size = (size + 7) & ~(size_t)7;
    if (measuring) {
        measured += size;
        return scratch;
    }
    chunk *c = copying->chunks;
    if (!c || c->size - c->used < size) {
        // only when the measured size was too small
        size_t want = size > 256 ? size : 256;
        c = (chunk *)sh_malloc(sizeof(chunk) + want);
        c->size = want;
        c->used = 0;
        // The new chunk goes to the front, where the next allocation looks, and stays linked so
        // that release frees it too.
        c->next = copying->chunks;
        copying->chunks = c;
    }
    void *p = c->space + c->used;
    c->used += size;
    return p;
}

char *perm_str(const char *s)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    // Strings are counted but not copied while measuring, since one may be longer than the scratch
    // buffer.
    if (measuring) {
        measured += (len + 7) & ~(size_t)7;
        return nullptr;
    }
    return (char *)memcpy(perm_alloc(len), s, len);
}

node *copy_tree(node *n);

// Keeps the order by appending through tail. While measuring, the links all land in scratch and
// the returned list is meaningless.
nodelist *copy_list(nodelist *l)
{
    nodelist *head = nullptr, **tail = &head;
    for (; l; l = l->next) {
        nodelist *c = (nodelist *)perm_alloc(sizeof(nodelist));
        c->n = copy_tree(l->n);
        c->next = nullptr;
        *tail = c;
        tail = &c->next;
    }
    return head;
}

// Each case copies the whole struct for its plain fields and then replaces every pointer with a
// copy. A pointer field missed here would still refer to the stack memory of the command, which is
// released after it has run. Null gives null, so optional parts need no test by the caller.
node *copy_tree(node *n)
{
    if (!n)
        return nullptr;
    check_depth();
    node *c;
    switch (n->kind) {
    case NODE_SIMPLE:
        c = (node *)perm_alloc(sizeof(nsimple));
        c->simple = n->simple;
        c->simple.assigns = copy_tree(n->simple.assigns);
        c->simple.args = copy_tree(n->simple.args);
        c->simple.redirs = copy_tree(n->simple.redirs);
        break;
    case NODE_PIPE:
        c = (node *)perm_alloc(sizeof(npipe));
        c->pipe = n->pipe;
        c->pipe.cmds = copy_list(n->pipe.cmds);
        break;
    // These kinds share the nredir layout, as the binary kinds below share nbinary, so one case
    // serves them all.
    case NODE_REDIR:
    case NODE_BACKGROUND:
    case NODE_SUBSHELL:
        c = (node *)perm_alloc(sizeof(nredir));
        c->redir = n->redir;
        c->redir.cmd = copy_tree(n->redir.cmd);
        c->redir.redirs = copy_tree(n->redir.redirs);
        break;
    case NODE_AND:
    case NODE_OR:
    case NODE_SEQ:
    case NODE_WHILE:
    case NODE_UNTIL:
        c = (node *)perm_alloc(sizeof(nbinary));
        c->binary = n->binary;
        c->binary.left = copy_tree(n->binary.left);
        c->binary.right = copy_tree(n->binary.right);
        break;
    case NODE_IF:
        c = (node *)perm_alloc(sizeof(nif));
        c->ifn = n->ifn;
        c->ifn.test = copy_tree(n->ifn.test);
        c->ifn.then_part = copy_tree(n->ifn.then_part);
        c->ifn.else_part = copy_tree(n->ifn.else_part);
        break;
    case NODE_FOR:
        c = (node *)perm_alloc(sizeof(nfor));
        c->forn = n->forn;
        c->forn.words = copy_tree(n->forn.words);
        c->forn.body = copy_tree(n->forn.body);
        c->forn.var = perm_str(n->forn.var);
        break;
    case NODE_CASE:
        c = (node *)perm_alloc(sizeof(ncase));
        c->casen = n->casen;
        c->casen.subject = copy_tree(n->casen.subject);
        c->casen.items = copy_tree(n->casen.items);
        break;
    case NODE_CASE_ITEM:
        c = (node *)perm_alloc(sizeof(ncaseitem));
        c->item = n->item;
        c->item.next = copy_tree(n->item.next);
        c->item.patterns = copy_tree(n->item.patterns);
        c->item.body = copy_tree(n->item.body);
        break;
    case NODE_FUNCDEF:
        c = (node *)perm_alloc(sizeof(nfuncdef));
        c->func = n->func;
        c->func.name = perm_str(n->func.name);
        c->func.body = copy_tree(n->func.body);
        break;
    case NODE_WORD:
        c = (node *)perm_alloc(sizeof(nword));
        c->word = n->word;
        c->word.next = copy_tree(n->word.next);
        c->word.text = perm_str(n->word.text);
        c->word.backq = copy_list(n->word.backq);
        break;
    case NODE_NOT:
        c = (node *)perm_alloc(sizeof(nnot));
        c->notn.kind = NODE_NOT;
        c->notn.cmd = copy_tree(n->notn.cmd);
        break;
    // Every kind without a case above is taken for an nfile, so a new kind of node with another
    // layout needs its own case.
    default: // redirections
        c = (node *)perm_alloc(sizeof(nfile));
        c->file = n->file;
        c->file.next = copy_tree(n->file.next);
        c->file.target = copy_tree(n->file.target);
        break;
    }
    return c;
}

// ---- command text ------------------------------------------------------------

void text_of(byte_buffer *b, node *n);

// Decodes one encoded word into shell syntax. backq points to the caller's cursor in the list of
// command substitutions: each marker takes the next entry, and the recursion for a nested word
// carries on where the outer one stopped.
void word_text(byte_buffer *b, const char *p, nodelist **backq)
{
    bool in_dq = false;
    while (*p) {
        unsigned char c = (unsigned char)*p++;
        switch (c) {
        // The byte after the escape is literal even if it equals a marker, so it skips the switch;
        // it still gets a backslash if the shell would treat it specially.
        case WORD_ESC:
            c = (unsigned char)*p++;
            goto plain;
        case WORD_QUOTEMARK:
            in_dq = !in_dq;
            bb_put(b, '"');
            break;
        case WORD_VAR: {
            // The byte after the marker holds the substitution type and the colon flag; the
            // variable name follows, ended by '='.
            int sub = (unsigned char)*p++;
            int type = sub & SUB_TYPE_MASK;
            bb_puts(b, type == SUB_LENGTH ? "${#" : "${");
            while (*p != '=')
                bb_put(b, *p++);
            p++;
            if (sub & SUB_COLON)
                bb_put(b, ':');
            // Indexed by the substitution type, so the order must match the SUB_ constants. The
            // plain type gets its closing brace from here, the others after their word: x with the
            // colon flag, operator "-" and word y gives ${x:-y}.
            static const char *const ops[] = {"", "}", "-", "+", "?", "=", "%", "%%", "#", "##", ""};
            if (type <= SUB_LENGTH)
                bb_puts(b, ops[type]);
            int depth = 0;
            if (type != SUB_PLAIN) {
                // the word of the substitution, up to its end marker
                const char *start = p;
                // Nested substitutions raise depth so that their end markers do not end this one.
                // An escaped byte is stepped over because it may look like a marker.
                while (*p && !(*p == (char)WORD_ENDVAR && depth == 0)) {
                    if (*p == (char)WORD_ESC && p[1])
                        p++;
                    else if (*p == (char)WORD_VAR)
                        depth++;
                    else if (*p == (char)WORD_ENDVAR)
                        depth--;
                    p++;
                }
                // word_text stops at a null byte, so the inner part needs a terminated copy of its
                // own.
                char *inner = stsavemem(start, p - start);
                word_text(b, inner, backq);
                bb_put(b, '}');
            }
            // Steps over the end marker, unless the word ended without one.
            if (*p)
                p++;
            break;
        }
        case WORD_BACKQ:
        case WORD_BACKQ_DQ:
            bb_puts(b, "$(");
            // If the list has run out, the text is just $().
            if (*backq) {
                text_of(b, (*backq)->n);
                *backq = (*backq)->next;
            }
            bb_put(b, ')');
            break;
        case WORD_ARITH:
            // The byte following the marker is not part of the expression and is left out.
            if (*p)
                p++;
            bb_puts(b, "$((");
            break;
        case WORD_ENDARITH:
            bb_puts(b, "))");
            break;
        default:
        plain:
            if (c == '"' || c == '$' || c == '\'' || c == '\\')
                bb_put(b, '\\');
            bb_put(b, (char)c);
            break;
        }
    }
    (void)in_dq;
}

void words_text(byte_buffer *b, node *w, const char *sep)
{
    for (bool first = true; w; w = w->word.next, first = false) {
        if (!first)
            bb_puts(b, sep);
        // A local cursor is advanced, not the list head in the node, so the tree stays unchanged
        // and can be printed again.
        nodelist *bq = w->word.backq;
        word_text(b, w->word.text, &bq);
    }
}

void redirs_text(byte_buffer *b, node *r)
{
    // Indexed by kind minus REDIR_TO, so those kinds must stay consecutive and in this order.
    // Here-documents are handled before the lookup and have no entry.
    static const char *const ops[] = {">", ">|", "<", "<>", ">>", ">&", "<&"};
    for (; r; r = r->file.next) {
        bb_put(b, ' ');
        bb_put(b, (char)('0' + r->file.fd));
        if (r->kind == REDIR_HEREDOC || r->kind == REDIR_HEREDOC_EXPAND) {
            bb_puts(b, "<<...");
            continue;
        }
        bb_puts(b, ops[r->kind - REDIR_TO]);
        // A dupfd of -2 means the descriptor is given by the target word; any other negative value
        // prints as a close. With fd 2, dupfd 1 gives 2>&1 and dupfd -1 gives 2>&-.
        if ((r->kind == REDIR_TO_FD || r->kind == REDIR_FROM_FD) && r->file.dupfd != -2) {
            if (r->file.dupfd < 0)
                bb_put(b, '-');
            else
                bb_put(b, (char)('0' + r->file.dupfd));
        } else if (r->file.target) {
            nodelist *bq = r->file.target->word.backq;
            word_text(b, r->file.target->word.text, &bq);
        }
    }
}

// Appends the text of one tree to b, calling itself for the parts. Null and kinds without a case
// add nothing.
void text_of(byte_buffer *b, node *n)
{
    if (!n)
        return;
    check_depth();
    switch (n->kind) {
    case NODE_SIMPLE: {
        words_text(b, n->simple.assigns, " ");
        if (n->simple.assigns && n->simple.args)
            bb_put(b, ' ');
        words_text(b, n->simple.args, " ");
        redirs_text(b, n->simple.redirs);
        break;
    }
    case NODE_PIPE:
        for (nodelist *l = n->pipe.cmds; l; l = l->next) {
            text_of(b, l->n);
            if (l->next)
                bb_puts(b, " | ");
        }
        if (n->pipe.background)
            bb_puts(b, " &");
        break;
    case NODE_REDIR:
    case NODE_BACKGROUND:
        text_of(b, n->redir.cmd);
        redirs_text(b, n->redir.redirs);
        if (n->kind == NODE_BACKGROUND)
            bb_puts(b, " &");
        break;
    case NODE_SUBSHELL:
        bb_put(b, '(');
        text_of(b, n->redir.cmd);
        bb_put(b, ')');
        redirs_text(b, n->redir.redirs);
        break;
    case NODE_AND:
    case NODE_OR:
    case NODE_SEQ:
        text_of(b, n->binary.left);
        bb_puts(b, n->kind == NODE_AND ? " && " : n->kind == NODE_OR ? " || " : "; ");
        text_of(b, n->binary.right);
        break;
    case NODE_IF:
        bb_puts(b, "if ");
        text_of(b, n->ifn.test);
        bb_puts(b, "; then ");
        text_of(b, n->ifn.then_part);
        if (n->ifn.else_part) {
            bb_puts(b, "; else ");
            text_of(b, n->ifn.else_part);
        }
        bb_puts(b, "; fi");
        break;
    case NODE_WHILE:
    case NODE_UNTIL:
        bb_puts(b, n->kind == NODE_WHILE ? "while " : "until ");
        text_of(b, n->binary.left);
        bb_puts(b, "; do ");
        text_of(b, n->binary.right);
        bb_puts(b, "; done");
        break;
    case NODE_FOR:
        bb_puts(b, "for ");
        bb_puts(b, n->forn.var);
        bb_puts(b, " in ");
        words_text(b, n->forn.words, " ");
        bb_puts(b, "; do ");
        text_of(b, n->forn.body);
        bb_puts(b, "; done");
        break;
    case NODE_CASE:
        bb_puts(b, "case ");
        words_text(b, n->casen.subject, " ");
        bb_puts(b, " in ");
        // Items are walked in a loop here, each pattern list joined with "|" and closed by ")".
        for (node *i = n->casen.items; i; i = i->item.next) {
            words_text(b, i->item.patterns, "|");
            bb_puts(b, ") ");
            text_of(b, i->item.body);
            bb_puts(b, ";; ");
        }
        bb_puts(b, "esac");
        break;
    case NODE_FUNCDEF:
        bb_puts(b, n->func.name);
        bb_puts(b, "() { ... }");
        break;
    case NODE_NOT:
        bb_put(b, '!');
        text_of(b, n->notn.cmd);
        break;
    default:
        break;
    }
}

} // namespace

// Returns a copy of n that depends on no stack memory, and passes out the address of its count,
// which starts at 1 for the caller. That reference is given back through release_function_body.
node *copy_function_body(node *n, int **refcount_out)
{
    body_header *h = (body_header *)sh_malloc(sizeof(body_header));
    h->refcount = 1;
    h->chunks = nullptr;
    // Interrupts stay off until the shared copy state is cleared again, so none can leave it half
    // set.
    int_off();
    copying = h;
    measuring = true;
    measured = 0;
    // Only the total in measured matters; the returned pointer leads into scratch and is dropped.
    copy_tree(n);
    measuring = false;
    chunk *c0 = (chunk *)sh_malloc(sizeof(chunk) + measured);
    c0->size = measured;
    c0->used = 0;
    c0->next = nullptr;
    h->chunks = c0;
    node *c = copy_tree(n);
    copying = nullptr;
    int_on();
    *refcount_out = &h->refcount;
    return c;
}

// Drops one reference and frees the header and all chunks with the last one. A null pointer is
// ignored.
void release_function_body(int *refcount)
{
    if (!refcount || --*refcount > 0)
        return;
    // The caller holds only the address of the count, so the header is found by subtracting the
    // offset of that field.
    body_header *h = (body_header *)((char *)refcount - offsetof(body_header, refcount));
    for (chunk *c = h->chunks; c;) {
        chunk *next = c->next;
        free(c);
        c = next;
    }
    free(h);
}

// Returns the text in stack memory, so it lasts only until the enclosing mark is popped. The
// static buffer is kept between calls to save allocations.
char *node_to_text(node *n)
{
    static byte_buffer b;
    // Only what is appended after base is returned, and the length is then set back, so earlier
    // contents are neither included nor lost.
    size_t base = b.len;
    text_of(&b, n);
    char *s = stsavemem(b.data + base, b.len - base);
    b.len = base;
    return s;
}
