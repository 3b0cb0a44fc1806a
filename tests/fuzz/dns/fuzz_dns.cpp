// DNS replies of any shape through the resolver's decoder: truncated
// headers and records, compression pointers that loop or point outside the
// message, names longer than a name may be, more addresses than the entry
// holds. The first byte picks the query type; the reply's own id is taken
// as the query's so that the decoder looks past the header. A decoded entry
// must be complete: a terminated name and addresses of the family's length.
#include "fuzz_support.h"
#include "transfer.h"

#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > DNS_MSG_SIZE + 1)
        return 0;
    const int qtype = data[0] & 1 ? DNS_TYPE_AAAA : DNS_TYPE_A;
    const uint8_t *msg = data + 1;
    size_t len = size - 1;
    // A copy of exactly the received length, so that any read past it is seen.
    uint8_t *reply = static_cast<uint8_t *>(malloc(len));
    memcpy(reply, msg, len);
    uint16_t id = (uint16_t)(reply[0] << 8 | reply[1]);
    struct hostent *entry = nullptr;
    if (dns_decode_reply(reply, len, id, qtype, &entry) == 0) {
        if (!entry || !entry->h_name || !entry->h_addr_list || !entry->h_addr_list[0])
            abort();
        int want = qtype == DNS_TYPE_AAAA ? 16 : 4;
        if (entry->h_length != want || entry->h_addrtype != (want == 16 ? AF_INET6 : AF_INET))
            abort();
        if (strlen(entry->h_name) > 1024)
            abort();
        for (char **a = entry->h_addr_list; *a; a++) {
            volatile char first = (*a)[0], last = (*a)[want - 1];
            (void)first;
            (void)last;
        }
    }
    free(reply);
    return 0;
}
