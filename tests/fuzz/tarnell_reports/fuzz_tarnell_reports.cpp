// The modem server's report parsers on lines of any content: final-result
// and report classification, the call-state fields of every report kind,
// SMS notifications, the field splitter of the board library, the status
// answer, the flow report, the port-probe reply and map, and the quoting of
// the board number for the status file. Input: a byte that chooses the
// parsers that write status files through the shell, which are slow (low
// four bits 1: the flow report, its four shell lines; bit 4: the status
// answer), then lines separated by LF; the text is also one idle chunk and
// one probe reply.
#include "fuzz_tarnell.h"

#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

// The word as /bin/sh reads a single-quoted word made of '...' pieces
// joined by \' : what the status file line will hold.
std::string unquote(const char *word)
{
    std::string out;
    bool quoted = false;
    for (const char *p = word; *p; p++) {
        if (quoted) {
            if (*p == '\'')
                quoted = false;
            else
                out += *p;
        } else if (*p == '\'') {
            quoted = true;
        } else if (*p == '\\' && p[1]) {
            out += *++p;
        } else {
            abort();  // a bare character: the shell would see it
        }
    }
    if (quoted)
        abort();
    return out;
}

void check_quoting(const std::string &line)
{
    char word[128];
    if (at_quote_shell_word(word, sizeof word, line.c_str()) <= 0)
        return;
    std::string expected;
    for (char c : line)
        if ((unsigned char)c >= 0x20 && c != 0x7f)
            expected += c;
    if (unquote(word) != expected)
        abort();
}

void parse_line(const std::string &line)
{
    const char *l = line.c_str();
    int code = 0, id = -1;
    atcmd_match_reslut(l, &code);
    get_vircmd_index(l, &code);
    if (Is_report_msg(l, &id, &code) == 0 && id != -1)
        update_report_msg(l, id, &code);
    unsigned char out[AT_OTHER_SIZE];
    int (*const parsers[])(const char *, unsigned char *) = {at_conf_parse,  at_cend_parse,  at_conn_parse,
                                                             at_orig_parse,  at_simst_parse, at_ccsi_parse,
                                                             at_ccsu_parse,  at_ccwa_parse,  at_clip_parse};
    for (auto parse : parsers) {
        memset(out, 0, sizeof out);
        parse(l, out);
    }
    at_sms_report_handler(l, &code, 1);
    at_sms_report_handler(l, &code, 3);
    for (const char *prefix : {"^SYSINFO", "+CMTI", "+CLIP", "^CEND", "+CSQ"}) {
        struct at_cmd_node *list = nullptr;
        if (at_cmd_parse(&list, prefix, l, 0, 0) == 0)
            for (struct at_cmd_node *n = list; n; n = n->next)
                if (n->value)
                    strlen(n->value) > 1 << 20 ? abort() : (void)0;
        free_at_cmd(list);
    }
    unsigned high, low;
    at_hex_to_uint(l);
    at_hex64_split(l, &high, &low);
    check_quoting(line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_tarnell_world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_close_new_fds();
    if (size < 1 || size > 8192)
        return 0;
    const uint8_t shell_parsers = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, strlen(text.c_str()));
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        parse_line(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }

    // The status answer as the query leaves it in the cache.
    if (shell_parsers & 0x10) {
        memset(&g_sysinfo_cache, 0, sizeof g_sysinfo_cache);
        strncpy(g_sysinfo_cache.data, text.c_str(), sizeof g_sysinfo_cache.data - 1);
        struct at_sysinfo info;
        parse_sysinfo(&info);
    }

    // One idle read (at most 511 bytes) with a flow report in it.
    if ((shell_parsers & 0x0f) == 1)
        at_update_flow_report(text.substr(0, 511).c_str());

    // A port-probe reply through the probe's own line reader, then the map.
    at_init_unknow_pid_parms();
    at_stream_prepare(&g_usbTTYX_report_stream);
    at_stream_append(&g_usbTTYX_report_stream, text.substr(0, 511).c_str());
    char reply[128] = "";
    at_parse_ttyUSBX_data("^SETPORT", reply, sizeof reply);
    char map[64];
    if (at_build_port_map(reply, map, sizeof map) >= (int)sizeof map)
        abort();
    at_build_port_map(text.c_str(), map, sizeof map);
    return 0;
}
