// Memory of the shell: the stack allocator that holds the nodes and words of
// one command (released together after it has run), growing byte buffers,
// and heap helpers that turn exhaustion into a shell error.
#include "shell.h"

#include <stdlib.h>
#include <string.h>

namespace {

struct stack_block {
    stack_block *prev;
    size_t size;
    size_t used;
    alignas(8) char space[];
};

enum { MIN_BLOCK = 504 };

stack_block *top_block;

} // namespace

void *sh_malloc(size_t size)
{
    void *p = malloc(size ? size : 1);
    if (!p)
        sh_error("out of memory");
    return p;
}

void *sh_realloc(void *p, size_t size)
{
    void *q = realloc(p, size ? size : 1);
    if (!q)
        sh_error("out of memory");
    return q;
}

char *sh_xstrdup(const char *text)
{
    size_t len = strlen(text) + 1;
    return (char *)memcpy(sh_malloc(len), text, len);
}

void *stalloc(size_t size)
{
    size = (size + 7) & ~(size_t)7;
    stack_block *b = top_block;
    if (!b || b->size - b->used < size) {
        size_t want = size > (size_t)MIN_BLOCK ? size : (size_t)MIN_BLOCK;
        // Blocks grow with use so that a big command does not make many small ones.
        if (b && want < b->size * 2 && b->size < 65536)
            want = b->size * 2;
        int_off();
        stack_block *nb = (stack_block *)malloc(sizeof(stack_block) + want);
        if (!nb) {
            int_on();
            sh_error("out of memory");
        }
        nb->prev = b;
        nb->size = want;
        nb->used = 0;
        top_block = nb;
        int_on();
        b = nb;
    }
    void *p = b->space + b->used;
    b->used += size;
    return p;
}

char *stsavemem(const char *text, size_t len)
{
    char *p = (char *)stalloc(len + 1);
    memcpy(p, text, len);
    p[len] = '\0';
    return p;
}

char *stsavestr(const char *text)
{
    return stsavemem(text, strlen(text));
}

stack_mark set_stack_mark()
{
    stack_mark m;
    m.block = top_block;
    m.used = top_block ? top_block->used : 0;
    return m;
}

void pop_stack_mark(stack_mark mark)
{
    int_off();
    while (top_block && top_block != mark.block) {
        stack_block *prev = top_block->prev;
        // Keep one big block around: loops pop and push the same amount again.
        if (!prev && !mark.block) {
            top_block->used = 0;
            break;
        }
        free(top_block);
        top_block = prev;
    }
    if (top_block && top_block == mark.block)
        top_block->used = mark.used;
    int_on();
}

void bb_grow(byte_buffer *b, size_t more)
{
    size_t need = b->len + more;
    if (need <= b->cap)
        return;
    size_t cap = b->cap ? b->cap * 2 : 256;
    while (cap < need)
        cap *= 2;
    b->data = (char *)sh_realloc(b->data, cap);
    b->cap = cap;
}

void bb_append(byte_buffer *b, const char *text, size_t len)
{
    if (!len)
        return;
    bb_grow(b, len);
    memcpy(b->data + b->len, text, len);
    b->len += len;
}

void bb_puts(byte_buffer *b, const char *text)
{
    bb_append(b, text, strlen(text));
}

void arglist_add(arglist *list, char *text)
{
    if (list->count + 1 >= list->cap) {
        int cap = list->cap ? list->cap * 2 : 16;
        char **items = (char **)stalloc(sizeof(char *) * cap);
        if (list->count)
            memcpy(items, list->items, sizeof(char *) * list->count);
        list->items = items;
        list->cap = cap;
    }
    list->items[list->count++] = text;
    list->items[list->count] = nullptr;
}
