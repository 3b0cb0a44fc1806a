// The HTTP client's text parsers on their own: URLs, header lines, the end
// of the header block, and the Authorization answer to a challenge (Basic,
// Digest with any parameter list). Input: URL, header line, challenge, user
// and password, separated by NUL bytes. A malformed challenge ends the
// applet with status 244 (caught); every answer must fit its buffer.
#include "fuzz_support.h"
#include "http.h"
#include "libzv.h"
#include "transfer.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    logmode = LOGMODE_NONE;
    die_sleep = 0;
    applet_name = "wget";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<std::string> parts;
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    for (int i = 0; i < 5; i++) {
        size_t nul = all.find('\0', start);
        parts.push_back(all.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        start = nul == std::string::npos ? all.size() : nul + 1;
    }

    http_url url;
    memset(&url, 0, sizeof url);
    bool parsed = false;
    fuzz_catch_exit([&] { parsed = parse_url(parts[0].c_str(), &url); });  // a bad port dies
    if (parsed) {
        if (!url.host || !url.path || (url.path[0] != '/' && url.path[0] != '?' && url.path[0] != '#'))
            abort();
        free(url.host);
        free(url.path);
        free(url.user);
    }

    std::string line = parts[1];
    char *name, *value;
    if (split_header_line(line.data(), &name, &value)) {
        if (!name || !value || strpbrk(value, "\r\n"))
            abort();
    }
    is_header_end(parts[1].c_str());

    char out[HTTP_AUTH_VALUE_SIZE + 64];
    memset(out, 0, sizeof out);
    xfunc_error_retval = TRANSFER_EXIT_OTHER;
    int status = fuzz_catch_exit([&] {
        build_authorization(out, parts[2].c_str(), parts[3].c_str(), parts[4].c_str(), "GET", "/index.html");
    });
    if (status < 0 && strnlen(out, HTTP_AUTH_VALUE_SIZE) >= HTTP_AUTH_VALUE_SIZE)
        abort();
    if (status >= 0 && status != TRANSFER_EXIT_AUTH)
        abort();
    for (size_t i = HTTP_AUTH_VALUE_SIZE; i < sizeof out; i++)
        if (out[i])
            abort();
    return 0;
}
