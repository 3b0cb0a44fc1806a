// Script text through the shell's token reader alone: every token up to the
// end, with the reading flags chosen by the first byte. A syntax error is
// an ordinary outcome; a crash, an over-read or a word that is not a
// terminated string of the encoded form is not.
#include "fuzz_shell.h"
#include "fuzz_support.h"

#include <stdlib.h>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_shell_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    const int flags = data[0] & (RT_SKIP_NL | RT_KEYWORD | RT_ALIAS);
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    fuzz_shell_run(text.c_str(), [&] {
        for (int n = 0; n < 100000; n++) {
            int t = read_token(flags);
            if (t == TOK_EOF)
                break;
            if (t < TOK_EOF || t > TOK_END)
                abort();
            if (t == TOK_WORD && !lex.word)
                abort();
        }
    });
    return 0;
}
