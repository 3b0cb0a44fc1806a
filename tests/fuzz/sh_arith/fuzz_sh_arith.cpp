// Arithmetic expressions as $(( )) hands them to the evaluator, with a few
// variables set first: input lines "NAME=VALUE" before the last line, which
// is the expression. Values are expressions themselves, so chains and
// cycles of variables are reached too. Division traps, signed overflow and
// unbounded recursion are faults (the sanitizers see them); errors are not.
#include "fuzz_shell.h"
#include "fuzz_support.h"

#include <string.h>
#include <string>
#include <vector>

namespace {

// One-letter names are what the fuzzer makes most; they are cleared before
// every run so that runs do not depend on each other.
void clear_short_names()
{
    char name[2] = {0, 0};
    for (int c = 'A'; c <= 'z'; c++) {
        if (!is_name_start(c))
            continue;
        name[0] = (char)c;
        unset_var(name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_shell_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string all(reinterpret_cast<const char *>(data), size);
    all = all.substr(0, strlen(all.c_str()));
    size_t last = all.rfind('\n');
    std::string expr = last == std::string::npos ? all : all.substr(last + 1);
    std::string assigns = last == std::string::npos ? "" : all.substr(0, last);
    // The assignments are taken apart before the shell runs: a shell error
    // leaves by longjmp, which would skip the destructors of strings made
    // inside the call.
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    while (start < assigns.size()) {
        size_t nl = assigns.find('\n', start);
        std::string line = assigns.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? assigns.size() : nl + 1;
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq != 0)
            pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    fuzz_shell_run("", [&] {
        clear_short_names();
        for (const auto &pair : pairs)
            if (is_valid_name(pair.first.c_str()))
                set_var(pair.first.c_str(), pair.second.c_str(), 0);
        eval_arith(expr.c_str());
    });
    return 0;
}
