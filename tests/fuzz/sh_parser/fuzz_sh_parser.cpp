// Script text through the shell's parser, command by command, each tree
// printed back as command text (what job listings show). Syntax errors are
// ordinary outcomes; crashes, over-reads and runaway recursion are not.
#include "fuzz_shell.h"
#include "fuzz_support.h"

#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_shell_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    fuzz_shell_run(text.c_str(), [&] {
        for (int n = 0; n < 10000; n++) {
            node *tree = parse_command_line(false);
            if (tree == NODE_EOF)
                break;
            if (tree)
                node_to_text(tree);
        }
    });
    return 0;
}
