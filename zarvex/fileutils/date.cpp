// date [OPTION]... [MMDDhhmm[[CC]YY][.ss]] [+FORMAT]: shows or sets the time.
#include "applets.h"
#include "fileprocs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// Works out one moment in time, sets the system clock to it if asked, and prints it. The base is
// the present or a reference file's modification time; a date text then overwrites only the fields
// it names, so missing ones come from that base. parse_date picks the parser by the hint or by a
// colon in the text and turns the fields into a time_t. The result is broken down again before it
// is printed in the given or default format.
enum { OPT_R = 1, OPT_s = 2, OPT_u = 4, OPT_d = 8, OPT_r = 16, OPT_I = 32, OPT_D = 64 };

// MMDDhhmm[[CC]YY][.ss]
bool parse_digits_form(const char *text, struct tm *tm)
{
    int mon, day, hour, min, year, used = -1, used_year = -1;
    // The %n items store positions and are not counted in n. For "031514302024.05" the first four
    // fields end at used = 8, the year 2024 ends at used_year = 12, n is 5, and ".05" is left for
    // the seconds.
    int n = sscanf(text, "%2d%2d%2d%2d%n%d%n", &mon, &day, &hour, &min, &used, &year, &used_year);
    if (n < 4)
        return false;
    const char *rest = text + (n == 5 ? used_year : used);
    if (*rest == '.') {
        int sec, used_sec = -1;
        if (sscanf(rest + 1, "%2d%n", &sec, &used_sec) != 1 || rest[1 + used_sec] != '\0')
            return false;
        tm->tm_sec = sec;
    } else if (*rest) {
        return false;
    }
    tm->tm_mon = mon - 1;
    tm->tm_mday = day;
    tm->tm_hour = hour;
    tm->tm_min = min;
    // Without a year in the text, the one already in tm stays.
    if (n == 5)
        tm->tm_year = year >= 1900 ? year - 1900 : year;
    return true;
}

// hh:mm[:ss], MM.DD-hh:mm[:ss], YYYY.MM.DD-hh:mm[:ss]: the first form that
// takes the whole text. The fields of a form are a run of year, month, day,
// hour, minute, second.
bool parse_colon_form(const char *text, struct tm *tm)
{
    static const struct {
        const char *format;
        int first, count;
    } forms[] = {
        {"%d:%d:%d%n", 3, 3},          {"%d:%d%n", 3, 2},       {"%d.%d-%d:%d:%d%n", 1, 5},
        {"%d.%d-%d:%d%n", 1, 4},       {"%d.%d.%d-%d:%d:%d%n", 0, 6}, {"%d.%d.%d-%d:%d%n", 0, 5},
    };
    for (const auto &form : forms) {
        // The first count pointers lead to the form's own fields and the next one catches %n; the
        // spare ones also point at used. For "%d.%d-%d:%d%n", first 1 and count 4 fill v[1] to
        // v[4]. Since used starts at -1, a form whose tail was not reached is told apart from a
        // full match.
        int v[6] = {0, 0, 0, 0, 0, 0}, used = -1;
        int *p[7];
        for (int i = 0; i < 7; i++)
            p[i] = i < form.count ? &v[form.first + i] : &used;
        if (sscanf(text, form.format, p[0], p[1], p[2], p[3], p[4], p[5], p[6]) != form.count || used < 0 ||
            text[used])
            continue;
        if (form.first == 0)
            tm->tm_year = v[0] - 1900;
        if (form.first <= 1) {
            tm->tm_mon = v[1] - 1;
            tm->tm_mday = v[2];
        }
        tm->tm_hour = v[3];
        tm->tm_min = v[4];
        // Only forms whose run reaches index 5 contain seconds; the others keep the 0 set by
        // parse_date.
        if (form.first + form.count == 6)
            tm->tm_sec = v[5];
        return true;
    }
    return false;
}

time_t parse_date(const char *text, const char *hint, struct tm *tm)
{
    // Cleared first because a text may leave out seconds, which must not come from the base time.
    tm->tm_sec = tm->tm_min = tm->tm_hour = 0;
    bool ok;
    if (hint)
        ok = strptime(text, hint, tm) != nullptr;
    else if (strchr(text, ':'))
        ok = parse_colon_form(text, tm);
    else
        ok = parse_digits_form(text, tm);
    if (!ok)
        zv_error_msg_and_die(zv_msg_invalid_date, text);
    // Daylight saving is decided for the new date, not carried over from the base date.
    tm->tm_isdst = -1;
    time_t t = mktime(tm);
    // mktime reports failure as -1, so times before 1970 are refused along with it.
    if (t < 0)
        zv_error_msg_and_die(zv_msg_invalid_date, text);
    return t;
}

// precision indexes parts and must be 0 to 3. The doubled percent signs leave single ones for
// strftime: precision 2 with -u gives "%Y-%m-%dT%H:%M%Z". A date alone gets no zone. The result
// may point into buf, which must outlive its use.
const char *default_format(uint32_t opts, int precision, char *buf, size_t size)
{
    const char *zone = (opts & OPT_u) ? "%Z" : "%z";
    if (opts & OPT_I) {
        static const char *const parts[] = {"", "T%H", "T%H:%M", "T%H:%M:%S"};
        snprintf(buf, size, "%%Y-%%m-%%d%s%s", parts[precision], precision ? zone : "");
    } else if (opts & OPT_R) {
        snprintf(buf, size, "%%a, %%d %%b %%Y %%H:%%M:%%S %s", zone);
    } else {
        return "%a %b %e %H:%M:%S %Z %Y";
    }
    return buf;
}

} // namespace

int date_main(int, char **argv)
{
    const char *date_text = nullptr, *date_text_d = nullptr, *reference = nullptr;
    const char *precision_word = nullptr, *hint = nullptr;
    opt_complementary = "d--s:s--d:R--I:I--R";
    // The option bits follow the order of these letters, so the enum must change along with the
    // string.
    uint32_t opts = getopt32(argv, "Rs:ud:r:I::D:", &date_text, &date_text_d, &reference, &precision_word, &hint);
    argv += optind;
    if (opts & OPT_d)
        date_text = date_text_d;
    bool set_clock = opts & OPT_s;

    // Has to precede the first localtime and mktime. putenv keeps the pointer itself, which a
    // string literal allows.
    if (opts & OPT_u)
        putenv((char *)"TZ=UTC0");
    int precision = 0;
    if ((opts & OPT_I) && precision_word) {
        // The word order matches parts in default_format, from 0 for date to 3 for seconds.
        precision = index_in_strings("date\0hours\0minutes\0seconds\0", precision_word);
        if (precision < 0)
            zv_show_usage();
    }
    const char *format = nullptr;
    if (*argv && argv[0][0] == '+') {
        format = argv[0] + 1;
    } else if (*argv && !date_text) {
        // A bare date operand sets the clock, unlike -d, which only shows the time.
        date_text = *argv++;
        set_clock = true;
        if (*argv && argv[0][0] == '+')
            format = argv[0] + 1;
    }

    time_t t;
    if (reference) {
        struct stat st;
        xstat(reference, &st);
        t = st.st_mtime;
    } else {
        t = time(nullptr);
    }
    // Copied, because localtime reuses its storage on the next call.
    struct tm tm = *localtime(&t);
    if (date_text) {
        t = parse_date(date_text, (opts & OPT_D) ? hint : nullptr, &tm);
        if (set_clock) {
            struct timespec ts = {t, 0};
            if (clock_settime(CLOCK_REALTIME, &ts) != 0)
                zv_perror_msg("cannot set date");
        }
        tm = *localtime(&t);
    }

    char format_buf[64];
    if (!format)
        format = default_format(opts, precision, format_buf, sizeof(format_buf));
    if (strncmp(format, "%f", 2) == 0)
        format = "%Y.%m.%d-%H:%M:%S";
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so an empty
    // line is printed instead.
    if (!*format || strftime(zv_common_bufsiz1, sizeof(zv_common_bufsiz1), format, &tm) == 0)
        zv_common_bufsiz1[0] = '\0';
    puts(zv_common_bufsiz1);
    return 0;
}
