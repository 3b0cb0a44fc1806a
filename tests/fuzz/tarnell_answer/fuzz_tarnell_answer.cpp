// One AT transaction with a stick that answers anything: the command and
// the prefix a client asked for, then the stick's output in reads of any
// size. Lines are assembled across reads (CR, LF, CR LF split anywhere,
// NUL bytes, lines longer than the accumulator), sorted into answer lines,
// a final result and unsolicited reports, and the stick hangs up at the
// end. Input: flags byte, command line, prefix line, then the chunks
// separated by NUL bytes. The answer must be a terminated text that fits
// its field, with a result the clients know.
#include "fuzz_tarnell.h"

#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_tarnell_world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_close_new_fds();
    if (size < 1 || size > 32 * 1024)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t nl1 = text.find('\n');
    size_t nl2 = nl1 == std::string::npos ? std::string::npos : text.find('\n', nl1 + 1);
    if (nl2 == std::string::npos)
        return 0;
    std::string cmd = text.substr(0, nl1);
    std::string expect = text.substr(nl1 + 1, nl2 - nl1 - 1);

    struct at_msg_record record;
    memset(&record, 0, sizeof record);
    record.msg_type = 5;
    record.drop_matches = data[0] & 1;
    record.timeout_ticks = data[0] >> 1;
    strncpy(record.body.req.cmd, cmd.c_str(), sizeof record.body.req.cmd);
    strncpy(record.body.req.expect, expect.c_str(), sizeof record.body.req.expect);

    fuzz_tarnell_reset();
    fuzz_tarnell_port(fuzz_tarnell_chunks(text.substr(nl2 + 1)));
    int err = 0;
    at_send_normal_cmd_msg(&record, &err);
    const at_msg_response &rsp = record.body.rsp;
    if (rsp.result < AT_RESULT_PORT_GONE || rsp.result > AT_RESULT_TOO_MANY_PARAMETERS)
        abort();
    if (strnlen(rsp.data, sizeof rsp.data) == sizeof rsp.data ||
        strnlen(rsp.expect, sizeof rsp.expect) == sizeof rsp.expect)
        abort();
    return 0;
}
