// The DNS stub resolver of the network applets. It asks only the gateway's
// own DNS relay on the loopback address (IPv4 and IPv6), answers IPv6 queries
// only while IPv6 is on, and decodes replies with every read bounded by the
// message, so a broken or hostile relay cannot drive it past the buffer or
// into a loop.
#include "transfer.h"

#include "fileprocs.h"
#include "libzv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

// In host byte order; query_once converts it for each socket address, so a change takes effect
// with the next query.
unsigned zv_dns_port = 53;
const char *zv_ipv6_enable_file = "/proc/sys/net/ipv6/conf/all/enable";
// The wait applies to each attempt. With two servers and two attempts each, a lookup that gets no
// reply at all takes about 4 * 2000 ms, or 8 seconds.
int zv_dns_wait_ms = 2000;

namespace {

enum {
    DNS_HEADER_SIZE = 12,
    DNS_CLASS_IN = 1,
    DNS_FLAG_RD = 0x0100,
    DNS_FLAG_QR = 0x8000,
    DNS_MAX_NAME = 255,
    DNS_MAX_POINTER_HOPS = 64,
    ENTRY_AREA_SIZE = 472,
    // 472 / 4 gives 118, the upper bound for IPv4 addresses. The name shares the area, so the
    // space left in it sets the real limit.
    MAX_ADDRESSES = ENTRY_AREA_SIZE / 4,
    ATTEMPTS_PER_SERVER = 2,
};

// The static host entry: canonical name and addresses packed into one area.
struct host_entry_storage {
    struct hostent entry;
    char *aliases[1];
    char *addresses[MAX_ADDRESSES + 1];
    // The base is aligned so that an offset rounded up within the area is also an aligned address
    // in memory.
    alignas(8) char area[ENTRY_AREA_SIZE];
};
// Every lookup, literals included, returns pointers into this one object, so a result holds only
// until the next lookup. A caller that needs it longer has to copy it.
host_entry_storage storage;

uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

void put16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Reads the (possibly compressed) name at *pos into out as dotted text and
// moves *pos past it. -1 for a name that leaves the message, loops, or is
// longer than DNS_MAX_NAME.
int read_name(const uint8_t *msg, size_t len, size_t *pos, char *out, size_t out_size)
{
    size_t p = *pos;
    size_t written = 0;
    // Zero can stand for "no pointer seen" because a real value is at least 2.
    size_t resume = 0; // where the record goes on after the first pointer
    int hops = 0;
    for (;;) {
        if (p >= len)
            return -1;
        unsigned label = msg[p];
        if (label == 0) {
            p++;
            break;
        }
        if ((label & 0xC0) == 0xC0) {
            // Pointers may lead forwards or backwards, so it is the hop count that ends a loop:
            // two pointers to each other are given up at the 65th hop.
            if (p + 1 >= len || ++hops > DNS_MAX_POINTER_HOPS)
                return -1;
            // Only the first pointer sets this. Later ones are met elsewhere in the message and
            // say nothing about where the current record continues.
            if (!resume)
                resume = p + 2;
            // The low 14 bits are an offset from the start of the message: 0xC00C leads to 12. The
            // check at the top of the loop catches an offset beyond the end.
            p = (label & 0x3F) << 8 | msg[p + 1];
            continue;
        }
        if (label & 0xC0)
            return -1; // reserved label types
        if (p + 1 + label > len)
            return -1;
        // Length of the text once this label is added, with a dot before every label but the
        // first. For "files.test" it is 5, then 5 + 1 + 4 = 10. The check below adds one more byte
        // for the terminating zero.
        size_t need = written + (written ? 1 : 0) + label;
        if (need > DNS_MAX_NAME || need + 1 > out_size)
            return -1;
        if (written)
            out[written++] = '.';
        memcpy(out + written, msg + p + 1, label);
        written += label;
        p += 1 + label;
    }
    out[written] = '\0';
    *pos = resume ? resume : p;
    return 0;
}

// Copies the canonical name and the first address into the area.
struct area_cursor {
    size_t used;
    int count;
};

bool area_add(area_cursor *cur, const void *data, size_t size, size_t align)
{
    // Rounds up to a multiple of align, which must be a power of two. After "files.test" with its
    // zero, used is 11, so an address aligned to 4 starts at (11 + 3) & ~3 = 12.
    size_t start = (cur->used + align - 1) & ~(align - 1);
    if (start + size > sizeof(storage.area))
        return false;
    memcpy(storage.area + start, data, size);
    cur->used = start + size;
    return true;
}

// Starts a new entry with one address; dns_decode_reply appends further ones behind it. Neither
// name nor addr may point into storage, which is cleared before they are copied. Null when the
// name and the address do not fit the area together.
struct hostent *entry_for_address(const char *name, int family, const void *addr, int addr_len)
{
    // The clearing also ends both lists: aliases[0] stays null, and so does the slot after the
    // last address that is filled in.
    memset(&storage, 0, sizeof(storage));
    area_cursor cur = {0, 0};
    size_t name_len = strlen(name) + 1;
    if (!area_add(&cur, name, name_len, 1))
        return nullptr;
    if (!area_add(&cur, addr, addr_len, 4))
        return nullptr;
    storage.entry.h_name = storage.area;
    storage.entry.h_aliases = storage.aliases;
    storage.entry.h_addrtype = family;
    storage.entry.h_length = addr_len;
    // The cursor stands right behind the address, so stepping back by its length finds the start
    // whatever padding came after the name.
    storage.addresses[0] = storage.area + cur.used - addr_len;
    storage.entry.h_addr_list = storage.addresses;
    return &storage.entry;
}

uint16_t random_query_id()
{
    uint16_t id;
    if (getrandom(&id, sizeof(id), 0) != sizeof(id))
        id = (uint16_t)(time(nullptr) + 1); // no entropy source: the clock still gives an id
    return id;
}

// Sends one query to server and reads the reply into reply. Its length, or
// -1; -2 when the bind address cannot be used (the lookup stops).
int query_once(const char *server, const char *bind_address, const uint8_t *query, int query_len,
               uint8_t *reply)
{
    sized_sockaddr to;
    memset(&to, 0, sizeof(to));
    // A colon occurs only in IPv6 literals, so it is enough to tell the two families apart.
    int family = strchr(server, ':') ? AF_INET6 : AF_INET;
    if (family == AF_INET6) {
        to.len = sizeof(to.u.sin6);
        to.u.sin6.sin6_family = AF_INET6;
        to.u.sin6.sin6_port = htons(zv_dns_port);
        inet_pton(AF_INET6, server, &to.u.sin6.sin6_addr);
    } else {
        to.len = sizeof(to.u.sin);
        to.u.sin.sin_family = AF_INET;
        to.u.sin.sin_port = htons(zv_dns_port);
        inet_pton(AF_INET, server, &to.u.sin.sin_addr);
    }
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result = -1;
    if (bind_address) {
        sized_sockaddr from;
        memset(&from, 0, sizeof(from));
        // The bind address must be of the server's family. Otherwise from.len stays 0 and the
        // lookup stops with -2. The port is left 0, which lets the kernel choose one.
        if (family == AF_INET6 && inet_pton(AF_INET6, bind_address, &from.u.sin6.sin6_addr) == 1) {
            from.len = sizeof(from.u.sin6);
            from.u.sin6.sin6_family = AF_INET6;
        } else if (family == AF_INET && inet_pton(AF_INET, bind_address, &from.u.sin.sin_addr) == 1) {
            from.len = sizeof(from.u.sin);
            from.u.sin.sin_family = AF_INET;
        }
        if (!from.len || bind(fd, &from.u.sa, from.len) < 0) {
            close(fd);
            return -2;
        }
    }
    // Connecting a datagram socket sends nothing, but it makes the kernel deliver only datagrams
    // from this server's address and port.
    if (connect(fd, &to.u.sa, to.len) == 0 && send(fd, query, query_len, 0) == query_len) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // A timeout, or an error event without input, leaves result at -1, and the caller goes on
        // to its next attempt.
        if (safe_poll(&pfd, 1, zv_dns_wait_ms) > 0 && (pfd.revents & POLLIN))
            result = recv(fd, reply, DNS_MSG_SIZE, 0);
    }
    close(fd);
    return result;
}

bool ipv6_switched_off()
{
    char text[16];
    ssize_t n = open_read_close(zv_ipv6_enable_file, text, sizeof(text) - 1);
    if (n < 0)
        return false; // no such setting here: IPv6 stays usable
    text[n] = '\0';
    // Only the value 1 counts as on; 0, an empty file or text that is not a number all switch IPv6
    // queries off.
    return atoi(text) != 1;
}

} // namespace

// Writes the header, the name as length-prefixed labels, then type and class, and returns the
// total length. "files.test" becomes 5 "files" 4 "test" 0. A name that cannot be encoded or does
// not fit gives -1, and msg may then be partly written.
int dns_build_query(uint8_t *msg, size_t size, const char *name, int qtype, uint16_t id)
{
    if (size < DNS_HEADER_SIZE)
        return -1;
    memset(msg, 0, DNS_HEADER_SIZE);
    put16(msg, id);
    put16(msg + 2, DNS_FLAG_RD);
    put16(msg + 4, 1);
    size_t pos = DNS_HEADER_SIZE;
    const char *label = name;
    while (*label) {
        const char *dot = strchr(label, '.');
        size_t n = dot ? (size_t)(dot - label) : strlen(label);
        // The size check counts the length byte, the label, the closing zero and the 4 bytes of
        // type and class. Labels end at 63 because the two top bits of the length byte mark
        // pointers. An empty label, as in "a..b", is refused, but one trailing dot passes, since
        // the loop ends before looking behind it.
        if (n == 0 || n > 63 || pos + 1 + n + 1 + 4 > size)
            return -1;
        msg[pos++] = (uint8_t)n;
        memcpy(msg + pos, label, n);
        pos += n;
        if (!dot)
            break;
        label = dot + 1;
    }
    // pos has not moved when the name was empty.
    if (pos == DNS_HEADER_SIZE || pos + 1 + 4 > size)
        return -1;
    msg[pos++] = 0;
    put16(msg + pos, qtype);
    put16(msg + pos + 2, DNS_CLASS_IN);
    return (int)(pos + 4);
}

// Needs the id and type of the query. *entry is set only on success, but the static entry may
// already be overwritten when a later record makes the reply fail.
int dns_decode_reply(const uint8_t *msg, size_t len, uint16_t id, int qtype, struct hostent **entry)
{
    if (len < DNS_HEADER_SIZE || get16(msg) != id)
        return -1;
    unsigned flags = get16(msg + 2);
    // The low four bits are the response code; flags of 0x8183, for example, carry code 3 and are
    // refused.
    if (!(flags & DNS_FLAG_QR) || (flags & 0x000F) != 0)
        return -1;
    unsigned questions = get16(msg + 4);
    unsigned answers = get16(msg + 6);
    if (answers == 0)
        return -1;

    char name[DNS_MAX_NAME + 1];
    size_t pos = DNS_HEADER_SIZE;
    // The questions are read to find where the answers begin; their names are overwritten by those
    // of the records.
    for (unsigned i = 0; i < questions; i++) {
        if (read_name(msg, len, &pos, name, sizeof(name)) < 0 || pos + 4 > len)
            return -1;
        pos += 4;
    }

    int addr_len = qtype == DNS_TYPE_AAAA ? 16 : 4;
    int family = qtype == DNS_TYPE_AAAA ? AF_INET6 : AF_INET;
    struct hostent *result = nullptr;
    int count = 0;
    unsigned aliases = 0;
    for (unsigned i = 0; i < answers; i++) {
        // The 10 bytes after the owner name are type (2), class (2), time to live (4) and rdlength
        // (2).
        if (read_name(msg, len, &pos, name, sizeof(name)) < 0 || pos + 10 > len)
            return -1;
        unsigned type = get16(msg + pos);
        unsigned rdlength = get16(msg + pos + 8);
        pos += 10;
        if (pos + rdlength > len)
            return -1;
        const uint8_t *rdata = msg + pos;
        // pos moves on before the record is judged, so each continue below leaves it at the next
        // record.
        pos += rdlength;
        if (type == DNS_TYPE_CNAME)
            aliases++;
        // The length is checked along with the type because the copies below take exactly addr_len
        // bytes.
        if (type != (unsigned)qtype || (int)rdlength != addr_len)
            continue;
        // The entry takes its name from the owner of the first matching address. Behind an alias
        // that is the canonical name, not the one asked for.
        if (!result) {
            result = entry_for_address(name, family, rdata, addr_len);
            if (!result)
                return -1;
            count = 1;
            continue;
        }
        // The free space starts where the last address ends. With "multi.test" (11 bytes with its
        // zero) the first address lies at 12, the next ones at 16 and 20.
        char *last = storage.addresses[count - 1];
        size_t used = last + addr_len - storage.area;
        // The count limit keeps the last slot of the list null. With IPv4 the area normally fills
        // first: after "many.test" addresses start at 12, so (472 - 12) / 4 = 115 fit and the
        // 116th fails the reply.
        if (count >= MAX_ADDRESSES || used + addr_len > sizeof(storage.area))
            return -1; // the answer does not fit the entry
        memcpy(storage.area + used, rdata, addr_len);
        storage.addresses[count++] = storage.area + used;
    }
    if (!result || (qtype == DNS_TYPE_AAAA && answers == 1 && aliases == 1))
        return -1;
    *entry = result;
    return 0;
}

struct hostent *VESK_GPL_Gethostbyname(const char *name, int family, const char *bind_address)
{
    if (!name || (family != AF_INET && family != AF_INET6))
        return nullptr;
    if (family == AF_INET6 && ipv6_switched_off())
        return nullptr;

    unsigned char literal[16];
    // Literals are answered without a query, with the text as given for the name. inet_aton also
    // takes short forms such as "127.1", while inet_pton for IPv6 wants a complete literal.
    if (family == AF_INET && inet_aton(name, (struct in_addr *)literal))
        return entry_for_address(name, AF_INET, literal, 4);
    if (family == AF_INET6 && inet_pton(AF_INET6, name, literal) == 1)
        return entry_for_address(name, AF_INET6, literal, 16);

    int qtype = family == AF_INET6 ? DNS_TYPE_AAAA : DNS_TYPE_A;
    // One id and one message serve all attempts, so a reply is checked against the same id
    // whichever server sent it.
    uint16_t id = random_query_id();
    uint8_t query[DNS_MSG_SIZE];
    int query_len = dns_build_query(query, sizeof(query), name, qtype, id);
    if (query_len < 0)
        return nullptr;

    const char *servers[2];
    if (bind_address) {
        // A socket bound to an address of one family cannot reach a server of the other, so both
        // places get the same relay and it is asked up to four times.
        servers[0] = servers[1] = strchr(bind_address, ':') ? "::1" : "127.0.0.1";
    } else if (qtype == DNS_TYPE_A) {
        servers[0] = "127.0.0.1";
        servers[1] = "::1";
    } else {
        servers[0] = "::1";
        servers[1] = "127.0.0.1";
    }
    uint8_t reply[DNS_MSG_SIZE];
    for (const char *server : servers) {
        for (int attempt = 0; attempt < ATTEMPTS_PER_SERVER; attempt++) {
            int n = query_once(server, bind_address, query, query_len, reply);
            // An unusable bind address would fail every further attempt in the same way.
            if (n == -2)
                return nullptr;
            struct hostent *entry;
            // Testing n > 0 first keeps a negative result from turning into a huge size_t length.
            // A refused reply counts as a failed attempt.
            if (n > 0 && dns_decode_reply(reply, n, id, qtype, &entry) == 0)
                return entry;
        }
    }
    return nullptr;
}

// Returns 1 with the address as text in out, or 0 with out emptied if it was given at all.
// *is_ipv6 is written only on success and must not be null.
int VESK_TransHostname2IP(const char *name, char *out, size_t size, int *is_ipv6)
{
    if (!name || !out || !size)
        return 0;
    memset(out, 0, size);
    unsigned char addr[16];
    // The bytes in addr are not used; the calls only test whether name is already a literal, which
    // is then copied unchanged.
    if (inet_pton(AF_INET6, name, addr) == 1 || inet_pton(AF_INET, name, addr) == 1) {
        if (strlen(name) >= size)
            return 0;
        *is_ipv6 = strchr(name, ':') != nullptr;
        // The zero at the end comes from the memset above, as the length is known to be below
        // size.
        memcpy(out, name, strlen(name));
        return 1;
    }
    // IPv6 is preferred. While it is switched off this call returns null without sending anything,
    // so the IPv4 lookup follows at once.
    struct hostent *entry = VESK_GPL_Gethostbyname(name, AF_INET6, nullptr);
    int family = AF_INET6;
    if (!entry) {
        entry = VESK_GPL_Gethostbyname(name, AF_INET, nullptr);
        family = AF_INET;
    }
    // Only the first address of the entry is used. inet_ntop also fails when size is too small for
    // the text.
    if (!entry || !inet_ntop(family, entry->h_addr_list[0], out, size)) {
        memset(out, 0, size);
        return 0;
    }
    *is_ipv6 = family == AF_INET6;
    return 1;
}
