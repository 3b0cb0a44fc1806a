// Signal names, indexed by this platform's own signal numbers.
#include "fileprocs.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// The longest name, "VTALRM", has 6 characters, so 7 bytes leave room for its terminator.
enum { SIGNAME_SLOTS = 32, SIGNAME_LEN = 7 };

struct named_signal {
    int number;
    const char *name;
};

// Number 0 is the shell's exit pseudo-signal.
constexpr named_signal known_signals[] = {
    {0, "EXIT"},         {SIGHUP, "HUP"},     {SIGINT, "INT"},       {SIGQUIT, "QUIT"},
    {SIGILL, "ILL"},     {SIGTRAP, "TRAP"},   {SIGABRT, "ABRT"},     {SIGFPE, "FPE"},
    {SIGKILL, "KILL"},   {SIGBUS, "BUS"},     {SIGSEGV, "SEGV"},     {SIGSYS, "SYS"},
    {SIGPIPE, "PIPE"},   {SIGALRM, "ALRM"},   {SIGTERM, "TERM"},     {SIGUSR1, "USR1"},
    {SIGUSR2, "USR2"},   {SIGCHLD, "CHLD"},   {SIGPWR, "PWR"},       {SIGWINCH, "WINCH"},
    {SIGURG, "URG"},     {SIGPOLL, "POLL"},   {SIGSTOP, "STOP"},     {SIGTSTP, "TSTP"},
    {SIGCONT, "CONT"},   {SIGTTIN, "TTIN"},   {SIGTTOU, "TTOU"},     {SIGVTALRM, "VTALRM"},
    {SIGPROF, "PROF"},   {SIGXCPU, "XCPU"},   {SIGXFSZ, "XFSZ"},
};

// An empty string marks a number without a name; the lookups test the first character for that.
struct signame_table {
    char slot[SIGNAME_SLOTS][SIGNAME_LEN];
};

// Runs at compile time. The table starts zeroed and only the characters are copied, so the
// terminators and the unnamed slots are the zeros left over.
constexpr signame_table build_signame_table()
{
    signame_table table{};
    for (const named_signal &s : known_signals) {
        for (int i = 0; s.name[i]; i++)
            table.slot[s.number][i] = s.name[i];
    }
    return table;
}

// Two names on one number would be written over each other in the same slot, so a duplicate stops
// the build just as a number outside 0 to 31 does.
constexpr bool numbers_fit_and_differ()
{
    bool used[SIGNAME_SLOTS] = {};
    for (const named_signal &s : known_signals) {
        if (s.number < 0 || s.number >= SIGNAME_SLOTS || used[s.number])
            return false;
        used[s.number] = true;
    }
    return true;
}
static_assert(numbers_fit_and_differ(), "every named signal needs a slot of its own below 32");

constexpr signame_table signames = build_signame_table();

} // namespace

// Accepts a number or a name in either case, with or without "SIG"; gives -1 for anything else.
// Numbers are not checked against the table: "40" gives 40.
int get_signum(const char *name)
{
    if (name[0] >= '0' && name[0] <= '9') {
        char *end;
        unsigned long n = strtoul(name, &end, 10);
        return (*end || n > 0x7fffffff) ? -1 : (int)n;
    }
    if (strncasecmp(name, "SIG", 3) == 0)
        name += 3;
    for (int i = 0; i < SIGNAME_SLOTS; i++) {
        // Unnamed slots must be skipped, or "SIG", which leaves an empty name, would match the
        // first of them.
        if (signames.slot[i][0] && strcasecmp(name, signames.slot[i]) == 0)
            return i;
    }
    return -1;
}

// A number without a name comes back as decimal text in itoa's static buffer, valid until the next
// itoa call.
const char *get_signame(int number)
{
    if (number >= 0 && number < SIGNAME_SLOTS && signames.slot[number][0])
        return signames.slot[number];
    return itoa(number);
}

// Starts at 1 to leave out the EXIT pseudo-signal.
void print_signames()
{
    for (int i = 1; i < SIGNAME_SLOTS; i++) {
        if (signames.slot[i][0])
            puts(signames.slot[i]);
    }
}
