// Option parsing for the applets: an option-letter string plus a string of
// complementary rules give one 32-bit mask, with argument counts, implied,
// exclusive, counted and list-valued options checked here so that applets
// only look at bits.
#include "libzv.h"

#include <getopt.h>
#include <string.h>
#include <unistd.h>

const char *opt_complementary;
uint32_t option_mask32;

namespace {

enum { MAX_OPTIONS = 32 };

struct option_record {
    char letter;
    bool is_list;
    uint32_t switch_on;
    uint32_t switch_off;
    uint32_t excludes;
    uint32_t requires_one_of;
    void **value;  // char ** or llist_t **, for letters that take an argument
    int *counter;
};

struct parser_state {
    option_record records[MAX_OPTIONS];
    int count;
    uint32_t mask;
    uint32_t required;     // at least one of these must be given
    int min_args;
    int max_args;          // -1: no maximum
    bool first_arg_is_options;
    bool leftovers_are_options;
};

option_record *find_record(parser_state *st, int letter)
{
    for (int i = 0; i < st->count; i++)
        if (st->records[i].letter == (char)letter)
            return &st->records[i];
    return nullptr;
}

void read_optstring(parser_state *st, const char *s, va_list *ap)
{
    if (*s == '+' || *s == '-')
        s++;
    while (*s && st->count < MAX_OPTIONS) {
        option_record *rec = &st->records[st->count];
        rec->letter = *s;
        rec->switch_on = 1u << st->count;
        st->count++;
        s++;
        if (*s == ':') {
            rec->value = va_arg(*ap, void **);
            while (*s == ':')
                s++;
        }
    }
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads one group that starts with an option letter; returns the position of
// the group's last character.
const char *read_letter_group(parser_state *st, const char *s, va_list *ap)
{
    option_record *rec = find_record(st, *s);
    char next = s[1];

    if (next == ':' && s[2] == ':') {
        if (rec)
            rec->is_list = true;
        return s + 2;
    }
    if (next == ':' || next == '\0') {
        if (rec)
            st->required |= rec->switch_on;
        return s;
    }
    if (next == '-' && (s[2] == ':' || s[2] == '\0')) {
        if (rec) {
            st->mask |= rec->switch_on;
            rec->excludes |= rec->switch_on;
        }
        return s + 1;
    }
    if (next == *s) {
        // Counted: the destination is taken even for a letter we do not know,
        // so that the following counters stay in step.
        int *counter = va_arg(*ap, int *);
        if (rec)
            rec->counter = counter;
        s++;
    }
    uint32_t *target = rec ? &rec->switch_on : nullptr;
    for (s++; *s && *s != ':'; s++) {
        if (!rec)
            continue;
        if (*s == '?') {
            target = &rec->requires_one_of;
        } else if (*s == '-') {
            target = target == &rec->switch_off ? &rec->excludes : &rec->switch_off;
        } else {
            for (int i = 0; i < st->count; i++)
                if (st->records[i].letter == *s)
                    *target |= st->records[i].switch_on;
        }
    }
    return s - 1;
}

void read_complementary(parser_state *st, const char *s, va_list *ap)
{
    for (; s && *s; s++) {
        char c = *s;
        char next = s[1];
        if (c == ':')
            continue;
        if (c == '?') {
            if (is_digit(next)) {
                st->max_args = next - '0';
                s++;
            }
            continue;
        }
        if (c == '-') {
            if (is_digit(next)) {
                st->min_args = next - '0';
                s++;
            } else if (next == '-') {
                st->first_arg_is_options = true;
                s++;
            } else {
                st->leftovers_are_options = true;
            }
            continue;
        }
        if (c == '=') {
            if (is_digit(next)) {
                st->min_args = st->max_args = next - '0';
                s++;
            }
            continue;
        }
        s = read_letter_group(st, s, ap);
    }
}

// Exclusion check, counting and the mask update shared by both ways an
// option letter can be met.
option_record *apply_option(parser_state *st, int letter)
{
    option_record *rec = find_record(st, letter);
    if (!rec || (st->mask & rec->excludes))
        zv_show_usage();
    if (rec->counter)
        (*rec->counter)++;
    uint32_t both = rec->switch_on & rec->switch_off;
    uint32_t only_on = rec->switch_on & ~rec->switch_off;
    uint32_t only_off = rec->switch_off & ~rec->switch_on;
    st->mask = ((st->mask | only_on) & ~only_off) ^ both;
    return rec;
}

void store_value(option_record *rec, char *value)
{
    if (!rec->value)
        return;
    if (rec->is_list)
        llist_add_to_end(reinterpret_cast<llist_t **>(rec->value), value);
    else
        *reinterpret_cast<char **>(rec->value) = value;
}

void check_final(const parser_state *st, int argc)
{
    for (int i = 0; i < st->count; i++) {
        const option_record *rec = &st->records[i];
        if (rec->requires_one_of && (rec->switch_on & st->mask) && !(rec->requires_one_of & st->mask))
            zv_show_usage();
    }
    if (st->required && !(st->required & st->mask))
        zv_show_usage();
    int remaining = argc - optind;
    if (remaining < st->min_args || (st->max_args >= 0 && remaining > st->max_args))
        zv_show_usage();
}

}  // namespace

uint32_t getopt32(char **argv, const char *optstring, ...)
{
    parser_state st;
    memset(&st, 0, sizeof st);
    st.max_args = -1;

    int argc = 0;
    while (argv[argc])
        argc++;

    va_list ap;
    va_start(ap, optstring);
    read_optstring(&st, optstring, &ap);
    read_complementary(&st, opt_complementary, &ap);
    va_end(ap);

    if (st.first_arg_is_options && argv[1] && argv[1][0] && argv[1][0] != '-')
        argv[1] = xasprintf("-%s", argv[1]);

    // optind = 0 rather than 1 makes glibc reinitialise its scanner completely
    // (ordering mode from the new string, no half-read option cluster left
    // over), which matters when one process parses options more than once.
    optind = 0;
    int c;
    while ((c = getopt(argc, argv, optstring)) != -1) {
        option_record *rec = apply_option(&st, c);
        store_value(rec, optarg);
    }

    if (st.leftovers_are_options) {
        for (int i = optind; i < argc; i++)
            for (const char *letter = argv[i]; *letter; letter++)
                apply_option(&st, *letter);
    }

    check_final(&st, argc);
    option_mask32 = st.mask;
    return st.mask;
}

void llist_add_to_end(llist_t **list_head, void *data)
{
    llist_t *item = static_cast<llist_t *>(xzalloc(sizeof(llist_t)));
    item->data = static_cast<char *>(data);
    while (*list_head)
        list_head = &(*list_head)->link;
    *list_head = item;
}
