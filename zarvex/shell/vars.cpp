// Shell variables: the table, assignment rules, the environment of
// programs, listings, and the saving and restoring that local variables and
// assignments in front of builtins need.
#include "shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Stores each shell variable as one name=value text in a hash table and reports changes of IFS,
// PATH, MAIL, MAILPATH and OPTIND through hooks. set_var builds the text and hands it to
// set_var_text, which environment imports and restores use too. Local scopes and temporary
// assignments work alike: old text and flags go on a stack, the variable is changed, and the saved
// copies come back newest first. init_variables must run first and once, since it links in the
// records that carry the hooks.
const char *ifs_value = " \t\n";
const char *path_value = "/sbin:/usr/sbin:/bin:/usr/bin";

void mail_changed(const char *value);
void optind_changed(const char *value);

namespace {

enum { VAR_BUCKETS = 39 };
var *var_table[VAR_BUCKETS];

void ifs_changed(const char *value)
{
    ifs_value = value ? value : " \t\n";
}

void path_hook(const char *value)
{
    path_changed(value ? value : "");
}

struct initial_var {
    const char *text;
    int flags;
    void (*hook)(const char *);
};

var static_vars[8];

// Stops at '=' or the end, so a bare name and a whole name=value text land in the same bucket: a
// and a=1 both give (97*16 + 97) % 39 = 11.
unsigned hash_name(const char *p)
{
    unsigned h = (unsigned char)*p << 4;
    while (*p && *p != '=')
        h += (unsigned char)*p++;
    return h % VAR_BUCKETS;
}

// The '=' test keeps PA from matching PATH=/bin. It relies on stored texts having '=' after the
// name even when the variable is unset.
bool same_name(const char *a, const char *b, size_t len)
{
    return strncmp(a, b, len) == 0 && a[len] == '=';
}

void free_text(var *v)
{
    if (!(v->flags & (VAR_STATIC_TEXT | VAR_STACK_TEXT)))
        free((void *)v->text);
}

void call_hook(var *v)
{
    if (v->hook && !(v->flags & VAR_NOHOOK))
        v->hook((v->flags & VAR_UNSET) ? nullptr : var_value(v));
}

// ---- saved copies for local scopes and temporary assignments ----------------

struct saved_var {
    saved_var *next;
    char *name;
    char *text;   // previous text, null when the variable did not exist
    int flags;
    bool options; // "local -": the option settings
    char opts[NUM_OPTIONS];
};

struct scope {
    scope *prev;
    saved_var *saved;
};

scope *local_scope;
scope *temp_scope;

// The length is given because name may be a whole name=value text. An existing but unset variable
// is saved with text x= and VAR_UNSET, unlike one that does not exist, whose text stays null.
saved_var *save_variable(const char *name, size_t len)
{
    saved_var *s = (saved_var *)sh_malloc(sizeof(saved_var));
    memset(s, 0, sizeof *s);
    s->name = (char *)sh_malloc(len + 1);
    memcpy(s->name, name, len);
    s->name[len] = '\0';
    var *v = find_var(name, len);
    if (v) {
        s->text = sh_xstrdup(v->text);
        s->flags = v->flags;
    }
    return s;
}

void restore_saved(saved_var *s)
{
    if (s->options) {
        memcpy(option_value, s->opts, sizeof option_value);
        apply_options();
    } else if (!s->text) {
        var *v = find_var(s->name, strlen(s->name));
        if (v) {
            v->flags &= ~VAR_READONLY;
            unset_var(s->name);
        }
    } else {
        var *v = find_var(s->name, strlen(s->name));
        // A variable made read-only since the save would make set_var_text raise an error in the
        // middle of the restore.
        if (v)
            v->flags &= ~VAR_READONLY;
        v = set_var_text(s->text, 0);
        if (v) {
            // The storage flags describe the current record and its new heap text, so they must
            // not come from the save; the saved static flag would keep that text from being freed.
            v->flags = (v->flags & (VAR_STATIC_RECORD | VAR_STATIC_TEXT)) |
                       (s->flags & ~(VAR_STATIC_RECORD | VAR_STATIC_TEXT | VAR_STACK_TEXT));
            // set_var_text has already called the hook, but before VAR_UNSET was back: an unset
            // MAIL is reported as an empty value first and as null now.
            call_hook(v);
        }
    }
    free(s->text);
    free(s->name);
    free(s);
}

void restore_scope(scope *sc)
{
    int_off();
    // Newest first, so with a=1 a=2 in front of a builtin the copy from before both assignments is
    // put back last.
    while (sc->saved) {
        saved_var *s = sc->saved;
        sc->saved = s->next;
        restore_saved(s);
    }
    int_on();
}

} // namespace

var *find_var(const char *name, size_t len)
{
    // name must end at len with '=' or a null byte, since the hash takes no length. Unset records
    // are found too, so callers test VAR_UNSET where it matters.
    for (var *v = var_table[hash_name(name)]; v; v = v->next)
        if (same_name(v->text, name, len))
            return v;
    return nullptr;
}

// Links the static records without calling hooks, so ifs_value and path_value have to start with
// the same defaults. A second call would link records that are already in a chain and make it
// circular.
void init_variables()
{
    static const initial_var init[] = {
        {"IFS= \t\n", 0, ifs_changed},
        {"MAIL", VAR_UNSET, mail_changed},
        {"MAILPATH", VAR_UNSET, mail_changed},
        {"PATH=/sbin:/usr/sbin:/bin:/usr/bin", 0, path_hook},
        {"PS1=$ ", 0, nullptr},
        {"PS2=> ", 0, nullptr},
        {"PS4=+ ", 0, nullptr},
        {"OPTIND=1", 0, optind_changed},
    };
    for (size_t i = 0; i < sizeof init / sizeof *init; i++) {
        var *v = &static_vars[i];
        v->text = init[i].text;
        v->flags = init[i].flags | VAR_STATIC_RECORD | VAR_STATIC_TEXT;
        v->hook = init[i].hook;
        if (init[i].flags & VAR_UNSET) {
            // an unset variable keeps its name followed by '='
            v->text = i == 1 ? "MAIL=" : "MAILPATH=";
        }
        unsigned h = hash_name(v->text);
        v->next = var_table[h];
        var_table[h] = v;
    }
    if (geteuid() == 0)
        static_vars[4].text = "PS1=# ";
}

void import_environment(char **envp)
{
    // Runs after init_variables so that PATH reaches the static record and its hook; a record
    // created here would have none. When a name occurs twice the last entry wins.
    for (char **e = envp; *e; e++)
        if (strchr(*e, '='))
            set_var_text(*e, VAR_EXPORT);
}

const char *lookup_variable(const char *name)
{
    var *v = find_var(name, strlen(name));
    if (!v || (v->flags & VAR_UNSET))
        return nullptr;
    return var_value(v);
}

// Sets a variable from its whole text (name=value). Names from the
// environment are taken as they come; the callers check names they build.
var *set_var_text(const char *text, int flags)
{
    const char *eq = strchr(text, '=');
    size_t len = eq ? (size_t)(eq - text) : strlen(text);
    var *v = find_var(text, len);
    if (v && (v->flags & VAR_READONLY)) {
        if (flags & VAR_NOSET)
            return v;
        sh_error("%.*s: is read only", (int)len, text);
    }
    char *copy;
    if (eq) {
        copy = sh_xstrdup(text);
    } else {
        copy = (char *)sh_malloc(len + 2);
        memcpy(copy, text, len);
        copy[len] = '=';
        copy[len + 1] = '\0';
        flags |= VAR_UNSET;
    }
    int_off();
    if (!v) {
        v = (var *)sh_malloc(sizeof(var));
        v->flags = 0;
        v->hook = nullptr;
        unsigned h = hash_name(text);
        v->next = var_table[h];
        var_table[h] = v;
    } else {
        free_text(v);
        // Only flags tied to the old text go; an exported variable stays exported after a plain
        // assignment.
        v->flags &= ~(VAR_STATIC_TEXT | VAR_STACK_TEXT | VAR_UNSET);
    }
    v->text = copy;
    v->flags |= flags & ~(VAR_NOSET | VAR_NOHOOK);
    if (optset(OPT_ALLEXPORT))
        v->flags |= VAR_EXPORT;
    int_on();
    if (!(flags & VAR_NOHOOK))
        call_hook(v);
    return v;
}

var *set_var(const char *name, const char *value, int flags)
{
    size_t nlen = strlen(name);
    if (!is_valid_name(name))
        sh_error("%.*s: bad variable name", (int)nlen, name);
    if (!value)
        value = "";
    size_t vlen = strlen(value);
    char *text = (char *)stalloc(nlen + vlen + 2);
    memcpy(text, name, nlen);
    text[nlen] = '=';
    memcpy(text + nlen + 1, value, vlen + 1);
    return set_var_text(text, flags);
}

void unset_var(const char *name)
{
    size_t len = strlen(name);
    unsigned h = hash_name(name);
    for (var **pp = &var_table[h]; *pp; pp = &(*pp)->next) {
        var *v = *pp;
        if (!same_name(v->text, name, len))
            continue;
        int_off();
        // A static record stays in the table, marked unset and with a fresh NAME= text, so its
        // hook still works for a later assignment. Export and read-only marks are dropped.
        if (v->flags & VAR_STATIC_RECORD) {
            free_text(v);
            char *t = (char *)sh_malloc(len + 2);
            memcpy(t, name, len);
            t[len] = '=';
            t[len + 1] = '\0';
            v->text = t;
            v->flags = (v->flags & VAR_STATIC_RECORD) | VAR_UNSET;
            call_hook(v);
        } else {
            *pp = v->next;
            free_text(v);
            free(v);
        }
        int_on();
        return;
    }
}

int unset_var_checked(const char *name)
{
    var *v = find_var(name, strlen(name));
    if (v && (v->flags & VAR_READONLY))
        return 1;
    unset_var(name);
    return 0;
}

char **build_environment()
{
    int n = 0;
    // Both passes must use the same test, or the count would not fit the array. The entries point
    // at the variables' own texts, so the array is valid only until one of them changes.
    for (int i = 0; i < VAR_BUCKETS; i++)
        for (var *v = var_table[i]; v; v = v->next)
            if ((v->flags & (VAR_EXPORT | VAR_UNSET)) == VAR_EXPORT)
                n++;
    char **env = (char **)stalloc(sizeof(char *) * (n + 1));
    n = 0;
    for (int i = 0; i < VAR_BUCKETS; i++)
        for (var *v = var_table[i]; v; v = v->next)
            if ((v->flags & (VAR_EXPORT | VAR_UNSET)) == VAR_EXPORT)
                env[n++] = (char *)v->text;
    env[n] = nullptr;
    return env;
}

// The environment of a program with assignments in front of it.
char **build_environment_with(arglist *assigns)
{
    if (!assigns->count)
        return build_environment();
    char **base = build_environment();
    int n = 0;
    while (base[n])
        n++;
    char **env = (char **)stalloc(sizeof(char *) * (n + assigns->count + 1));
    int k = 0;
    for (int i = 0; i < n; i++) {
        const char *eq = strchr(base[i], '=');
        size_t len = eq - base[i];
        bool replaced = false;
        // Comparing len + 1 bytes includes the '=', so PATHX=1 does not replace PATH.
        for (int a = 0; a < assigns->count && !replaced; a++)
            replaced = strncmp(assigns->items[a], base[i], len + 1) == 0;
        if (!replaced)
            env[k++] = base[i];
    }
    for (int a = 0; a < assigns->count; a++)
        env[k++] = assigns->items[a];
    env[k] = nullptr;
    return env;
}

void append_quoted(byte_buffer *b, const char *text)
{
    if (!*text) {
        bb_puts(b, "''");
        return;
    }
    // Runs of single quotes go inside double quotes and the rest inside single ones: it's becomes
    // 'it'"'"'s', which reads back as the same word.
    while (*text) {
        if (*text == '\'') {
            bb_put(b, '"');
            while (*text == '\'')
                bb_put(b, *text++);
            bb_put(b, '"');
        } else {
            bb_put(b, '\'');
            while (*text && *text != '\'')
                bb_put(b, *text++);
            bb_put(b, '\'');
        }
    }
}

void print_quoted(const char *text)
{
    byte_buffer b = {nullptr, 0, 0};
    append_quoted(&b, text);
    fwrite(b.data, 1, b.len, stdout);
    free(b.data);
}

// Counts '=' as the end of the name, so A=x sorts before A1=x; by plain bytes '1' is 49 and '=' is
// 61, which would reverse them.
static int compare_texts(const void *a, const void *b)
{
    const char *x = *(const char *const *)a, *y = *(const char *const *)b;
    for (;; x++, y++) {
        int cx = *x == '=' ? 0 : (unsigned char)*x;
        int cy = *y == '=' ? 0 : (unsigned char)*y;
        if (cx != cy || !cx)
            return cx - cy;
    }
}

// Lists the variables whose flags contain mask (all set ones for 0), sorted,
// each line starting with prefix (or nothing).
void list_variables(int mask, const char *prefix)
{
    int n = 0;
    for (int i = 0; i < VAR_BUCKETS; i++)
        for (var *v = var_table[i]; v; v = v->next)
            n++;
    const char **texts = (const char **)stalloc(sizeof(char *) * (n + 1));
    int flags[1];
    (void)flags;
    n = 0;
    for (int i = 0; i < VAR_BUCKETS; i++)
        for (var *v = var_table[i]; v; v = v->next) {
            if (mask ? !(v->flags & mask) : (v->flags & VAR_UNSET))
                continue;
            texts[n++] = v->text;
        }
    qsort(texts, n, sizeof(char *), compare_texts);
    for (int i = 0; i < n; i++) {
        const char *eq = strchr(texts[i], '=');
        var *v = find_var(texts[i], eq - texts[i]);
        if (prefix)
            printf("%s ", prefix);
        printf("%.*s", (int)(eq - texts[i]), texts[i]);
        // Unset but marked ones print as a bare name, which keeps them apart from an empty value
        // shown as ''.
        if (!(v->flags & VAR_UNSET)) {
            putchar('=');
            print_quoted(eq + 1);
        }
        putchar('\n');
    }
}

// ---- local variables ---------------------------------------------------------

local_frame *begin_local_scope()
{
    scope *sc = (scope *)sh_malloc(sizeof(scope));
    sc->prev = local_scope;
    sc->saved = nullptr;
    local_scope = sc;
    return (local_frame *)sc->prev;
}

void end_local_scope(local_frame *saved)
{
    // The loop can close several scopes, as when an error skipped the inner ends; a null saved
    // closes all of them.
    while (local_scope && local_scope != (scope *)saved) {
        scope *sc = local_scope;
        restore_scope(sc);
        local_scope = sc->prev;
        free(sc);
    }
}

void make_local(const char *arg)
{
    if (!local_scope || !function_depth)
        sh_error("not in a function");
    saved_var *s;
    if (arg[0] == '-' && !arg[1]) {
        s = (saved_var *)sh_malloc(sizeof(saved_var));
        memset(s, 0, sizeof *s);
        s->options = true;
        memcpy(s->opts, option_value, sizeof option_value);
    } else {
        const char *eq = strchr(arg, '=');
        size_t len = eq ? (size_t)(eq - arg) : strlen(arg);
        char *name = stsavemem(arg, len);
        if (!is_valid_name(name))
            sh_error("%s: bad variable name", name);
        // A repeated local in the same scope keeps the first saved copy, which holds the value to
        // return to, and only assigns.
        for (saved_var *o = local_scope->saved; o; o = o->next)
            if (!o->options && strcmp(o->name, name) == 0) {
                if (eq)
                    set_var_text(arg, 0);
                return;
            }
        s = save_variable(arg, len);
        // Without '=' an existing variable keeps its current value inside the scope, and a missing
        // one is created unset.
        if (eq)
            set_var_text(arg, 0);
        else if (!s->text)
            set_var_text(name, 0); // created unset
    }
    s->next = local_scope->saved;
    local_scope->saved = s;
}

// ---- assignments seen only by a regular builtin ------------------------------

void push_temporary_vars(arglist *assigns)
{
    scope *sc = (scope *)sh_malloc(sizeof(scope));
    sc->prev = temp_scope;
    sc->saved = nullptr;
    // The scope is linked before the first assignment, and each copy before its own, so if a
    // read-only name raises an error the earlier ones can still be undone.
    temp_scope = sc;
    for (int i = 0; i < assigns->count; i++) {
        const char *a = assigns->items[i];
        const char *eq = strchr(a, '=');
        saved_var *s = save_variable(a, eq - a);
        s->next = sc->saved;
        sc->saved = s;
        set_var_text(a, VAR_EXPORT);
    }
}

void pop_temporary_vars()
{
    scope *sc = temp_scope;
    if (!sc)
        return;
    restore_scope(sc);
    temp_scope = sc->prev;
    free(sc);
}

void reset_temporary_vars()
{
    // Several levels can be open when an error cuts commands short; all of them are restored.
    while (temp_scope)
        pop_temporary_vars();
}
