// Path arguments of FTP commands mapped against a current directory the
// way the server resolves them, and the USB-storage rule on the result.
// Input: directory, path and home, separated by NUL bytes; the directory is
// first mapped from "/" as a CWD would leave it. A mapped path is absolute
// and holds no "." or ".." component and no empty one: whatever the
// client sends, the text cannot climb above "/".
#include "velmar.h"

#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

void check_mapped(const char *p)
{
    if (!p)
        return;
    if (p[0] != '/')
        abort();
    const char *c = p + 1;
    while (*c) {
        size_t n = strcspn(c, "/");
        if ((n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.'))
            abort();
        if (n == 0 && c[0] == '/')
            abort();
        c += n;
        if (*c)
            c++;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string all(reinterpret_cast<const char *>(data), size);
    std::string parts[3];
    size_t start = 0;
    for (std::string &part : parts) {
        size_t nul = all.find('\0', start);
        part = all.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
        start = nul == std::string::npos ? all.size() : nul + 1;
    }
    char *cwd = velmar_mappath_from("/", parts[0].c_str());
    check_mapped(cwd);
    char *mapped = velmar_mappath_from(cwd, parts[1].c_str());
    check_mapped(mapped);
    if (mapped)
        in_usb_storage(parts[2].empty() ? nullptr : parts[2].c_str(), mapped);
    free(mapped);
    free(cwd);
    return 0;
}
