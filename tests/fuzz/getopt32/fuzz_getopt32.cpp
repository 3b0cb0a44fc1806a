// Command lines against the option strings the applets really use. The
// first byte picks the applet's strings, the rest is split at NUL bytes into
// arguments. A usage or option error ends the applet (caught here); anything
// else must come back with every destination either untouched or pointing
// into the arguments.
#include "fuzz_support.h"
#include "libzv.h"

#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

extern const char *opt_complementary;

namespace {

struct spec {
    const char *applet;
    const char *optstring;
    const char *complementary;
};

// As the applets call getopt32 (name, option letters, complementary rules).
const spec specs[] = {
    {"top", "d:n:b", "-"},
    {"arp", "A:c:H:t:i:adnDsv", nullptr},
    {"traceroute", "FIlnrdvxt:i:m:p:q:s:w:z:f:Dg:", "x-x:g::"},
    {"route", "A:ne", nullptr},
    {"zcip", "fqr:v", "=2:vv:vf"},
    {"netstat", "laentuwxrW", nullptr},
    {"ping", "qvc:W:i:ws:I:t:46", "=1:q--v:v--q"},
    {"halt", "d:nf", nullptr},
    {"wget", "gsvu:p:r:l:P:B:A:b:e:m:ca:z:D:", "=1"},
    {"ftpget", "gsvu:p:r:l:P:B:A:b:e:m:c", "=1"},
    {"ln", "sfnbS:", nullptr},
    {"rm", "fiRr", "f-i:i-f"},
    {"mount", "o:t:rwanfvsi", nullptr},
    {"umount", "flDnravdt:i", nullptr},
    {"mknod", "m:", nullptr},
    {"fdisk", "b:C:H:lS:u", nullptr},
    {"cp", "pdRfilsarPHL", "-2:l--s:s--l:Pd:rR:apdR"},
    {"date", "Rs:ud:r:I::D:", "d--s:s--d:R--I:I--R"},
    {"chmod", "R", "-2"},
    {"mv", "fi", "-2:f-i:i-f"},
    {"chown", "Rh", "-2"},
    {"ls", "Cadil1gnsxAkL", nullptr},
    {"mkdir", "m:p", nullptr},
};
const size_t spec_count = sizeof specs / sizeof specs[0];

enum { MAX_WORDS = 64, SLOTS = 24 };

// Destinations: one pointer-sized slot per possible argument; counters use
// the low int of theirs.
void *slots[SLOTS];

// True when the letter's value is a list (a "::" group of the rules).
bool is_list_letter(const spec &s, char letter)
{
    if (!s.complementary)
        return false;
    for (const char *q = strchr(s.complementary, letter); q; q = strchr(q + 1, letter))
        if (q[1] == ':' && q[2] == ':' && (q == s.complementary || q[-1] == ':'))
            return true;
    return false;
}

bool points_into_arguments(const char *value, const std::vector<char *> &words)
{
    for (char *w : words)
        if (w && value >= w && value <= w + strlen(w))
            return true;
    return false;
}

// Checks the value destinations after a parse that came back, and frees the
// only allocations getopt32 makes: list items, and the "-" put before a
// first argument that holds options.
void check_and_free(const spec &s, const std::vector<char *> &words, const std::vector<char *> &given,
                    bool returned)
{
    int value = 0;
    for (const char *p = s.optstring; *p; p++) {
        if (*p == ':' || p[1] != ':')
            continue;
        if (is_list_letter(s, *p)) {
            llist_t *item = static_cast<llist_t *>(slots[value]);
            while (item) {
                if (returned && !points_into_arguments(item->data, words))
                    abort();
                llist_t *next = item->link;
                free(item);
                item = next;
            }
        } else if (returned && slots[value] && !points_into_arguments(static_cast<char *>(slots[value]), words)) {
            abort();
        }
        value++;
    }
    // getopt permutes the arguments; a pointer that was not given is the copy.
    for (char *w : words) {
        bool was_given = false;
        for (char *g : given)
            was_given |= g == w;
        if (!was_given)
            free(w);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    logmode = LOGMODE_NONE;
    die_sleep = 0;
    opterr = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const spec &s = specs[data[0] % spec_count];
    std::vector<std::string> args;
    args.push_back(s.applet);
    std::string current;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
            if (args.size() >= MAX_WORDS)
                break;
        } else {
            current += (char)data[i];
        }
    }
    if (!current.empty() && args.size() < MAX_WORDS)
        args.push_back(current);

    std::vector<char *> words;
    for (std::string &a : args)
        words.push_back(a.data());
    words.push_back(nullptr);
    std::vector<char *> given = words;
    memset(slots, 0, sizeof slots);

    applet_name = s.applet;
    opt_complementary = s.complementary;
    int status = fuzz_catch_exit([&] {
        getopt32(words.data(), s.optstring, &slots[0], &slots[1], &slots[2], &slots[3], &slots[4], &slots[5],
                 &slots[6], &slots[7], &slots[8], &slots[9], &slots[10], &slots[11], &slots[12], &slots[13],
                 &slots[14], &slots[15], &slots[16], &slots[17], &slots[18], &slots[19], &slots[20],
                 &slots[21], &slots[22], &slots[23]);
    });

    check_and_free(s, words, given, status < 0);
    return 0;
}
