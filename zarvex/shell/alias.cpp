// Aliases: the table, expansion support for the lexer, alias and unalias.
#include "shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// One table entry. It owns name and value, which free_alias releases together with it.
struct alias {
    alias *next;
    char *name;
    char *value;
    int flags;
};
enum { ALIAS_IN_USE = 1, ALIAS_DEAD = 2 };

namespace {

enum { ALIAS_BUCKETS = 39 };
alias *alias_table[ALIAS_BUCKETS];

// The first character counts twice, once times 16. For "ll" that is 108 * 16 + 108 + 108 = 1944,
// which falls in bucket 33.
unsigned hash_alias(const char *p)
{
    unsigned h = (unsigned char)*p << 4;
    while (*p)
        h += (unsigned char)*p++;
    return h % ALIAS_BUCKETS;
}

// Returns the link that points to the alias, or the null link ending its chain, so the result
// itself is never null. Having the link lets remove_alias unhook an entry without searching for
// its predecessor.
alias **find_alias(const char *name)
{
    alias **pp = &alias_table[hash_alias(name)];
    for (; *pp; pp = &(*pp)->next)
        if (strcmp((*pp)->name, name) == 0)
            break;
    return pp;
}

void free_alias(alias *ap)
{
    free(ap->name);
    free(ap->value);
    free(ap);
}

// Takes the alias out of the table; one being expanded is freed when its
// text has been read.
void remove_alias(alias **pp)
{
    alias *ap = *pp;
    *pp = ap->next;
    if (ap->flags & ALIAS_IN_USE)
        ap->flags |= ALIAS_DEAD;
    else
        free_alias(ap);
}

void print_alias(alias *ap)
{
    printf("%s=", ap->name);
    print_quoted(ap->value);
    putchar('\n');
}

} // namespace

alias *lookup_alias_for_expansion(const char *name)
{
    alias *ap = *find_alias(name);
    if (!ap || (ap->flags & ALIAS_IN_USE) || !*ap->value)
        return nullptr;
    return ap;
}

const char *alias_value(alias *ap)
{
    return ap->value;
}

// Unlike lookup_alias_for_expansion, this also reports empty values and aliases in use. The text
// still belongs to the table entry.
const char *alias_text_for(const char *name)
{
    alias *ap = *find_alias(name);
    return ap ? ap->value : nullptr;
}

void release_alias(alias *ap);

namespace {
alias *deferred[16];
int ndeferred;
} // namespace

void defer_alias_release(alias *ap)
{
    // With all 16 slots taken, the alias is released at once rather than dropped from the queue.
    if (ndeferred == (int)(sizeof deferred / sizeof *deferred)) {
        release_alias(ap);
        return;
    }
    deferred[ndeferred++] = ap;
}

void release_deferred_aliases()
{
    // The count drops before the call, so the slot is already given up when its alias may be
    // freed.
    while (ndeferred > 0)
        release_alias(deferred[--ndeferred]);
}

void release_alias(alias *ap)
{
    // An alias still in the table only loses its mark; one removed meanwhile is freed here, and
    // the caller must not touch it again.
    ap->flags &= ~ALIAS_IN_USE;
    if (ap->flags & ALIAS_DEAD)
        free_alias(ap);
}

int alias_builtin(int, char **argv)
{
    if (!argv[1]) {
        // a is a copy of the bucket head, so walking the chain leaves the table alone.
        for (alias *a : alias_table)
            for (; a; a = a->next)
                print_alias(a);
        return 0;
    }
    int status = 0;
    for (int i = 1; argv[i]; i++) {
        const char *arg = argv[i];
        const char *eq = strchr(arg, '=');
        // An argument starting with '=' has no name to define, so it is looked up as it stands.
        if (!eq || eq == arg) {
            alias *ap = *find_alias(arg);
            if (ap) {
                print_alias(ap);
            } else {
                flush_stdout();
                fprintf(stderr, "%s: %s not found\n", "alias", arg);
                status = 1;
            }
            continue;
        }
        // The first '=' divides: "a=b=c" defines a as "b=c".
        char *name = stsavemem(arg, eq - arg);
        int_off();
        alias **pp = find_alias(name);
        // A redefinition drops the old entry and builds a new one, because the old text may still
        // be needed while its in-use flag is set.
        if (*pp)
            remove_alias(pp);
        alias *ap = (alias *)sh_malloc(sizeof(alias));
        ap->name = sh_xstrdup(name);
        ap->value = sh_xstrdup(eq + 1);
        ap->flags = 0;
        ap->next = alias_table[hash_alias(name)];
        alias_table[hash_alias(name)] = ap;
        int_on();
    }
    return status;
}

int unalias_builtin(int, char **)
{
    int c;
    while ((c = nextopt("a")) != 0) {
        int_off();
        // head must be a reference: remove_alias moves the bucket itself on to the next entry,
        // which ends the inner loop.
        for (alias *&head : alias_table)
            while (head)
                remove_alias(&head);
        int_on();
        // -a finishes the command, so names after it are not looked at.
        return 0;
    }
    int status = 0;
    // A missing name sets the status but does not stop the remaining names from being removed.
    for (; *argptr; argptr++) {
        alias **pp = find_alias(*argptr);
        if (*pp) {
            int_off();
            remove_alias(pp);
            int_on();
        } else {
            flush_stdout();
            fprintf(stderr, "%s: %s not found\n", "unalias", *argptr);
            status = 1;
        }
    }
    return status;
}
