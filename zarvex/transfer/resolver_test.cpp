// The DNS message builder and the reply decoder: well-formed answers, and the
// broken and hostile replies a relay could send (every read must stay inside
// the message; compression loops must end).
#include "transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void put16(bytes &b, unsigned v)
{
    b.push_back(v >> 8);
    b.push_back(v & 0xFF);
}

// Encodes without compression or length checks: "dual.test" becomes 4 "dual" 4 "test" 0, 11 bytes
// in all.
void put_name(bytes &b, const std::string &name)
{
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        b.push_back(dot - start);
        b.insert(b.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    b.push_back(0);
}

// A reply header with one question for name.
bytes reply_head(uint16_t id, unsigned flags, unsigned answers, const std::string &name, int qtype)
{
    // The fields are id, flags and the four counts: questions, answers, authority and additional
    // records. The answer count is written as given, whatever records are added later, so a test
    // can make the two disagree.
    bytes b;
    put16(b, id);
    put16(b, flags);
    put16(b, 1);
    put16(b, answers);
    put16(b, 0);
    put16(b, 0);
    put_name(b, name);
    put16(b, qtype);
    put16(b, 1);
    return b;
}

// An answer record whose owner is a pointer to the question name (offset 12).
void put_record(bytes &b, int type, const bytes &rdata)
{
    // The two top bits mark a pointer and the rest is the offset: 0xC000 | 12.
    put16(b, 0xC00C);
    put16(b, type);
    put16(b, 1);
    // The time to live is 32 bits wide, so it takes two calls: 0 and 60 make 60 seconds.
    put16(b, 0);
    put16(b, 60);
    put16(b, rdata.size());
    b.insert(b.end(), rdata.begin(), rdata.end());
}

bytes v4(const char *text)
{
    uint8_t a[4];
    inet_pton(AF_INET, text, a);
    return bytes(a, a + 4);
}

bytes v6(const char *text)
{
    uint8_t a[16];
    inet_pton(AF_INET6, text, a);
    return bytes(a, a + 16);
}

int decode(const bytes &b, uint16_t id, int qtype, hostent **e)
{
    return dns_decode_reply(b.data(), b.size(), id, qtype, e);
}

TEST(DnsQuery, LayoutOfTheMessage)
{
    uint8_t msg[DNS_MSG_SIZE];
    int n = dns_build_query(msg, sizeof(msg), "files.test", DNS_TYPE_AAAA, 0xBEEF);
    // Id, flags with only recursion desired (0x0100), one question and three zero counts, spelled
    // out as bytes so that the builder is checked against fixed values.
    bytes expect = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    put_name(expect, "files.test");
    put16(expect, 28);
    put16(expect, 1);
    ASSERT_EQ(n, (int)expect.size());
    EXPECT_EQ(bytes(msg, msg + n), expect);
}

TEST(DnsQuery, NamesThatDoNotFit)
{
    uint8_t msg[DNS_MSG_SIZE];
    // One more than the 63 characters a label may have.
    std::string long_label(64, 'a');
    EXPECT_EQ(dns_build_query(msg, sizeof(msg), long_label.c_str(), DNS_TYPE_A, 1), -1);
    EXPECT_EQ(dns_build_query(msg, sizeof(msg), "a..b", DNS_TYPE_A, 1), -1);
    EXPECT_EQ(dns_build_query(msg, sizeof(msg), "", DNS_TYPE_A, 1), -1);
    // Each label has 40 characters and is valid alone, so only the total can be refused: 20 * 41 +
    // 3 = 823 characters of text.
    std::string huge;
    for (int i = 0; i < 20; i++)
        huge += std::string(40, 'x') + ".";
    huge += "end";
    EXPECT_EQ(dns_build_query(msg, sizeof(msg), huge.c_str(), DNS_TYPE_A, 1), -1);
    // The final dot adds no empty label, so unlike "a..b" this name is accepted.
    EXPECT_GT(dns_build_query(msg, sizeof(msg), "trailing.dot.", DNS_TYPE_A, 1), 0);
}

TEST(DnsReply, AcceptsAddressesOfTheAskedType)
{
    bytes b = reply_head(7, 0x8180, 4, "multi.test", DNS_TYPE_A);
    put_record(b, DNS_TYPE_A, v4("192.0.2.1"));
    put_record(b, DNS_TYPE_AAAA, v6("2001:db8::1")); // other types are passed over
    put_record(b, DNS_TYPE_A, v4("192.0.2.2"));
    put_record(b, DNS_TYPE_A, v4("192.0.2.3"));
    hostent *e = nullptr;
    ASSERT_EQ(decode(b, 7, DNS_TYPE_A, &e), 0);
    EXPECT_STREQ(e->h_name, "multi.test");
    EXPECT_EQ(e->h_addrtype, AF_INET);
    EXPECT_EQ(e->h_length, 4);
    std::vector<std::string> got;
    // Walking to the null pointer also checks that the list is ended right after the third
    // address.
    for (char **a = e->h_addr_list; *a; a++) {
        char t[16];
        inet_ntop(AF_INET, *a, t, sizeof(t));
        got.push_back(t);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
}

TEST(DnsReply, AliasThenAddressNamesTheAddressOwner)
{
    bytes b = reply_head(9, 0x8180, 2, "alias.test", DNS_TYPE_AAAA);
    // CNAME alias.test -> dual.test, then dual.test AAAA.
    bytes target;
    put_name(target, "dual.test");
    put_record(b, DNS_TYPE_CNAME, target);
    // Offset of the alias target in the message. The header takes 12 bytes, the question 12 + 4
    // and the fixed part of the record 12, so it is 40 and the next owner becomes the pointer
    // 0xC028.
    size_t cname_rdata = b.size() - target.size();
    put16(b, 0xC000 | cname_rdata);
    put16(b, DNS_TYPE_AAAA);
    put16(b, 1);
    put16(b, 0);
    put16(b, 60);
    put16(b, 16);
    bytes a = v6("2001:db8::77");
    b.insert(b.end(), a.begin(), a.end());
    hostent *e = nullptr;
    ASSERT_EQ(decode(b, 9, DNS_TYPE_AAAA, &e), 0);
    // The entry must be named after the owner of the address, which the decoder can find only by
    // following the pointer into the alias record.
    EXPECT_STREQ(e->h_name, "dual.test");
    EXPECT_EQ(e->h_length, 16);
    EXPECT_EQ(memcmp(e->h_addr_list[0], a.data(), 16), 0);
}

TEST(DnsReply, RefusedReplies)
{
    hostent *e = nullptr;
    // id is the one the decoder is told to expect: the first message carries 1 but is decoded with
    // 2.
    struct {
        const char *why;
        bytes msg;
        uint16_t id;
    } cases[] = {
        {"wrong id", reply_head(1, 0x8180, 0, "x.test", DNS_TYPE_A), 2},
        {"not a response", reply_head(1, 0x0100, 0, "x.test", DNS_TYPE_A), 1},
        {"error code", reply_head(1, 0x8183, 0, "x.test", DNS_TYPE_A), 1},
        {"no answers", reply_head(1, 0x8180, 0, "x.test", DNS_TYPE_A), 1},
        {"short", bytes{0, 1, 0x81}, 1},
    };
    // Give the no-answer-count cases a record so only the field under test fails.
    for (auto &c : cases) {
        // The size test leaves out the "short" message, which has no complete header to change.
        if (c.msg.size() > 12 && std::string(c.why) != "no answers") {
            // Low byte of the answer count, which occupies offsets 6 and 7 of the header.
            c.msg[7] = 1;
            put_record(c.msg, DNS_TYPE_A, v4("192.0.2.1"));
        }
        EXPECT_EQ(decode(c.msg, c.id, DNS_TYPE_A, &e), -1) << c.why;
    }

    // An alias without an address is well formed but gives the caller nothing to connect to, so it
    // counts as a failure.
    bytes only_alias = reply_head(3, 0x8180, 1, "a.test", DNS_TYPE_AAAA);
    bytes target;
    put_name(target, "b.test");
    put_record(only_alias, DNS_TYPE_CNAME, target);
    EXPECT_EQ(decode(only_alias, 3, DNS_TYPE_AAAA, &e), -1);

    // The record is skipped for its type, and with no other answer the reply ends without a
    // result.
    bytes other_type = reply_head(3, 0x8180, 1, "a.test", DNS_TYPE_A);
    put_record(other_type, DNS_TYPE_AAAA, v6("2001:db8::1"));
    EXPECT_EQ(decode(other_type, 3, DNS_TYPE_A, &e), -1);
}

TEST(DnsReply, HostileLayoutsStayInsideTheMessage)
{
    hostent *e = nullptr;
    // A name pointer to itself.
    bytes loop = reply_head(5, 0x8180, 1, "l.test", DNS_TYPE_A);
    // The record starts here, at 12 + 8 + 4 = 24, so the pointer 0xC018 leads to itself. The rest
    // of the record is valid, which leaves the loop as the one reason to refuse it.
    size_t at = loop.size();
    put16(loop, 0xC000 | at);
    put16(loop, DNS_TYPE_A);
    put16(loop, 1);
    put16(loop, 0);
    put16(loop, 0);
    put16(loop, 4);
    bytes a = v4("192.0.2.9");
    loop.insert(loop.end(), a.begin(), a.end());
    EXPECT_EQ(decode(loop, 5, DNS_TYPE_A, &e), -1);

    // Two pointers to each other.
    bytes pair = reply_head(5, 0x8180, 1, "l.test", DNS_TYPE_A);
    at = pair.size();
    // The first pointer leads to the second and the second back to the first, so neither points at
    // itself.
    put16(pair, 0xC000 | (at + 2));
    put16(pair, 0xC000 | at);
    EXPECT_EQ(decode(pair, 5, DNS_TYPE_A, &e), -1);

    // rdlength past the end, pointer past the end, label past the end.
    bytes past = reply_head(5, 0x8180, 1, "p.test", DNS_TYPE_A);
    put_record(past, DNS_TYPE_A, v4("192.0.2.1"));
    // The last 4 bytes are the address and the one before them is the low byte of rdlength, so the
    // length goes from 4 to 200.
    past[past.size() - 5] = 200;
    EXPECT_EQ(decode(past, 5, DNS_TYPE_A, &e), -1);
    bytes far = reply_head(5, 0x8180, 1, "p.test", DNS_TYPE_A);
    // Points to offset 0x1FF = 511 in a message of 26 bytes.
    put16(far, 0xC1FF);
    EXPECT_EQ(decode(far, 5, DNS_TYPE_A, &e), -1);
    bytes label = reply_head(5, 0x8180, 1, "p.test", DNS_TYPE_A);
    // The length byte promises 63 characters, but one follows.
    label.push_back(63);
    label.push_back('x');
    EXPECT_EQ(decode(label, 5, DNS_TYPE_A, &e), -1);

    // Every truncation of a good reply is refused, never read past.
    bytes good = reply_head(6, 0x8180, 1, "t.test", DNS_TYPE_A);
    put_record(good, DNS_TYPE_A, v4("192.0.2.4"));
    ASSERT_EQ(decode(good, 6, DNS_TYPE_A, &e), 0);
    // The cuts run from an empty message to one that lacks just the last byte of the address.
    for (size_t n = 0; n < good.size(); n++) {
        bytes cut(good.begin(), good.begin() + n);
        EXPECT_EQ(decode(cut, 6, DNS_TYPE_A, &e), -1) << n;
    }
}

TEST(DnsReply, MutatedRepliesNeverReadOutside)
{
    // Random byte changes of a good reply, kept in a buffer of exactly its
    // size (a sanitizer build reports any read past it).
    bytes good = reply_head(6, 0x8180, 2, "mut.test", DNS_TYPE_A);
    put_record(good, DNS_TYPE_A, v4("192.0.2.4"));
    put_record(good, DNS_TYPE_A, v4("192.0.2.5"));
    // A fixed seed gives the same changes on every run, so a failing one can be repeated.
    uint32_t seed = 12345;
    // The shift drops the low bits, which repeat after short periods in a generator of this kind.
    auto next = [&] { return seed = seed * 1103515245 + 12345, seed >> 8; };
    for (int i = 0; i < 20000; i++) {
        bytes m = good;
        // Counting down to 0 inclusive makes one to four changes per round.
        for (int k = next() % 4; k >= 0; k--)
            m[next() % m.size()] = (uint8_t)next();
        // Cuts off up to two bytes, so changed contents also meet a message that ends early.
        size_t len = m.size() - next() % 3;
        std::vector<uint8_t> exact(m.begin(), m.begin() + len);
        hostent *e = nullptr;
        // A changed reply may still be valid, so either outcome is fine; a success must come with
        // at least one address.
        if (decode(exact, 6, DNS_TYPE_A, &e) == 0) {
            ASSERT_NE(e, nullptr);
            ASSERT_NE(e->h_addr_list[0], nullptr);
        }
    }
}

TEST(DnsReply, NamesLongerThan255AreRefused)
{
    // A chain of pointers, each adding a 60-byte label: over 255 in total.
    bytes b = reply_head(8, 0x8180, 1, "n.test", DNS_TYPE_A);
    std::vector<size_t> labels;
    size_t prev = 12;
    for (int i = 0; i < 5; i++) {
        size_t at = b.size();
        b.push_back(60);
        b.insert(b.end(), 60, 'a' + i);
        put16(b, 0xC000 | prev);
        prev = at;
    }
    put16(b, 0xC000 | prev);
    put16(b, DNS_TYPE_A);
    put16(b, 1);
    put16(b, 0);
    put16(b, 0);
    put16(b, 4);
    bytes a = v4("192.0.2.5");
    b.insert(b.end(), a.begin(), a.end());
    hostent *e = nullptr;
    EXPECT_EQ(decode(b, 8, DNS_TYPE_A, &e), -1);
}

TEST(DnsReply, TooManyAddressesForTheEntry)
{
    // 200 addresses need 800 bytes, more than the 472 of the area. The whole reply is refused
    // rather than cut down to those that fit.
    bytes b = reply_head(4, 0x8180, 200, "many.test", DNS_TYPE_A);
    for (int i = 0; i < 200; i++)
        put_record(b, DNS_TYPE_A, bytes{192, 0, 2, (uint8_t)i});
    hostent *e = nullptr;
    EXPECT_EQ(decode(b, 4, DNS_TYPE_A, &e), -1);
}

TEST(TransHostname2IP, LiteralsNeedNoQuery)
{
    // The port is a global shared with the other tests, so it is set back to 53 at the end.
    zv_dns_port = 1; // nothing answers there: a query would fail
    char out[64];
    int v6flag = -1;
    ASSERT_EQ(VESK_TransHostname2IP("192.0.2.8", out, sizeof(out), &v6flag), 1);
    EXPECT_STREQ(out, "192.0.2.8");
    EXPECT_EQ(v6flag, 0);
    ASSERT_EQ(VESK_TransHostname2IP("2001:db8::8", out, sizeof(out), &v6flag), 1);
    EXPECT_STREQ(out, "2001:db8::8");
    EXPECT_EQ(v6flag, 1);
    // A null name is refused before anything is looked up.
    EXPECT_EQ(VESK_TransHostname2IP(nullptr, out, sizeof(out), &v6flag), 0);
    hostent *e = VESK_GPL_Gethostbyname("198.51.100.3", AF_INET, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->h_addrtype, AF_INET);
    // A family other than IPv4 or IPv6 is turned away before a query is built.
    EXPECT_EQ(VESK_GPL_Gethostbyname("x", 99, nullptr), nullptr);
    zv_dns_port = 53;
}

} // namespace
