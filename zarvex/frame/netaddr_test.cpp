// Network address helpers: host-text parsing, address printing and the
// route-table name rules with their cache. Failing helpers are run in a child
// so their exit and message can be checked.
#include "netaddr.h"

#include "libzv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Checks how host texts become addresses, how addresses are printed and which port or name is
// chosen. Calls expected to die go through in_child, which forks, captures stderr and returns the
// exit status with the text; the rest run in the test process. The helpers dotted and rresolve
// copy an allocated result into a std::string and free it, so the case tables compare plain
// values. The route-table test replaces the reverse lookup with a counting fake, which makes a
// cache hit visible as an unchanged count.
struct child_result {
    int status;
    std::string err;
};

// Runs fn in a child with stderr captured.
template <typename F> child_result in_child(F fn)
{
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        applet_name = "t";
        // Set in the child only. Status 7 shows that the helper left through the configured error
        // status, while a normal return ends in 0.
        xfunc_error_retval = 7;
        fn();
        _exit(0);
    }
    // While the parent held this end open, the read loop below would never see end of file.
    close(pipefd[1]);
    std::string err;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
        err.append(buf, n);
    close(pipefd[0]);
    int status;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which matches no expected status.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

std::string dotted(const sized_sockaddr *a)
{
    char *t = xmalloc_sockaddr2dotted(&a->u.sa);
    // A std::string must not be built from a null pointer, so a failed conversion gets a visible
    // text; free accepts the null.
    std::string s = t ? t : "(null)";
    free(t);
    return s;
}

TEST(HostToSockaddr, PortFromTextOverridesDefault)
{
    struct {
        const char *text;
        const char *expect;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1:80"},
        {"192.0.2.1:21", "192.0.2.1:21"},
        {"[::1]:21", "[::1]:21"},
        {"::1", "[::1]:80"},
        {"2001:db8::7", "[2001:db8::7]:80"},
        {"127.0.0.1:0", "127.0.0.1:0"},
    };
    for (auto &c : cases) {
        // 80 should show only where the text has no port. The last row proves that an explicit
        // port 0 also counts as given.
        sized_sockaddr *a = xdotted2sockaddr(c.text, 80);
        EXPECT_EQ(dotted(a), c.expect) << c.text;
        EXPECT_EQ(a->len, a->u.sa.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        free(a);
    }
}

TEST(HostToSockaddr, MalformedOrUnknownDies)
{
    // The first three fail on their bracket form. The other two pass the split and are refused by
    // getaddrinfo as non-numeric, without a name lookup.
    const char *bad[] = {"[::1]", "[::1", "[::1]x21", "localhost.invalid.", "not-a-number"};
    for (const char *text : bad) {
        child_result r = in_child([&] { xdotted2sockaddr(text, 80); });
        EXPECT_EQ(r.status, 7) << text;
        EXPECT_EQ(r.err, std::string("t: bad address '") + text + "'\n") << text;
    }
    child_result r = in_child([] { xdotted2sockaddr("192.0.2.1:70000", 80); });
    EXPECT_EQ(r.status, 7);
    // This failure comes from the port parser rather than the address code, so only the offending
    // number is checked, not the wording.
    EXPECT_NE(r.err.find("70000"), std::string::npos) << r.err;
}

TEST(LookupPort, NumbersServicesAndDefault)
{
    EXPECT_EQ(zv_lookup_port("8080", "tcp", 1), htons(8080));
    EXPECT_EQ(zv_lookup_port("ftp", "tcp", 1), htons(21));
    // Too large for a port and not a service name either, so the default is used.
    EXPECT_EQ(zv_lookup_port("70000", "tcp", 99), htons(99));
    EXPECT_EQ(zv_lookup_port(nullptr, "tcp", 99), htons(99));
    EXPECT_EQ(zv_lookup_port("no-such-service", "tcp", 42), htons(42));
    // The failing lookup that follows must leave this value in place.
    errno = EIO;
    zv_lookup_port("no-such-service", "tcp", 42);
    EXPECT_EQ(errno, EIO);
}

TEST(SockaddrText, NumericForms)
{
    // The port in the text replaces the 0 passed in; the form without a port then prints the
    // address without brackets.
    sized_sockaddr *a = xdotted2sockaddr("[2001:db8::1]:443", 0);
    char *t = xmalloc_sockaddr2dotted_noport(&a->u.sa);
    EXPECT_STREQ(t, "2001:db8::1");
    free(t);
    free(a);
    struct sockaddr bogus;
    memset(&bogus, 0, sizeof(bogus));
    // getnameinfo does not know this family, so the result is null instead of some text.
    bogus.sa_family = AF_UNIX + 200;
    EXPECT_EQ(xmalloc_sockaddr2dotted(&bogus), nullptr);
}

int lookups;
// Knows a single address. Any other gets a nonzero result, which makes INET_rresolve fall back to
// the dotted text.
int fake_reverse(const struct sockaddr_in *sin, char *name, size_t size)
{
    lookups++;
    if (sin->sin_addr.s_addr == htonl(0xC0000201)) { // 192.0.2.1
        snprintf(name, size, "gw.example");
        return 0;
    }
    return 1;
}

sockaddr_in v4(const char *text)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin.sin_addr);
    return sin;
}

std::string rresolve(const char *addr, int numeric, const char *mask)
{
    sockaddr_in sin = v4(addr);
    uint32_t m;
    // inet_pton leaves the mask in network order, the order INET_rresolve needs to compare it with
    // the address.
    inet_pton(AF_INET, mask, &m);
    char *t = INET_rresolve(&sin, numeric, m);
    std::string s = t ? t : "(null)";
    free(t);
    return s;
}

TEST(InetRresolve, RouteTableRules)
{
    // The pointer is global and is not put back, so later calls in this process use the fake as
    // well.
    zv_inet_reverse_lookup = fake_reverse;
    lookups = 0;
    struct {
        const char *addr;
        int numeric;
        const char *mask;
        const char *expect;
    } cases[] = {
        {"0.0.0.0", 0x8000, "0.0.0.0", "default"},
        {"0.0.0.0", 0, "0.0.0.0", "*"},
        {"0.0.0.0", 1, "0.0.0.0", "0.0.0.0"},
        {"192.0.2.1", 1, "255.255.255.255", "192.0.2.1"},
        {"192.0.2.0", 0, "255.255.255.0", "192.0.2.0"},     // a network: no lookup
        {"192.0.2.1", 0, "255.255.255.0", "gw.example"},    // bits outside the mask: a host
        {"192.0.2.0", 0x4000, "255.255.255.0", "192.0.2.0"}, // forced host, no name found
    };
    for (auto &c : cases)
        EXPECT_EQ(rresolve(c.addr, c.numeric, c.mask), c.expect) << c.addr << " " << c.numeric;
    // Only the "gw.example" row and the forced host row reach the fake; wildcard, numeric and
    // network rows are answered without it.
    EXPECT_EQ(lookups, 2);
    // Cached: the same host again makes no further lookup.
    EXPECT_EQ(rresolve("192.0.2.1", 0, "255.255.255.0"), "gw.example");
    // The full mask leaves no host bits, but 0x4000 sets the host flag, so the key equals the
    // cached one.
    EXPECT_EQ(rresolve("192.0.2.1", 0x4000, "255.255.255.255"), "gw.example");
    EXPECT_EQ(lookups, 2);

    sockaddr_in6 six;
    memset(&six, 0, sizeof(six));
    six.sin6_family = AF_INET6;
    errno = 0;
    // The family is checked before the address is read, so passing the IPv6 structure through the
    // cast ends in null and EAFNOSUPPORT.
    EXPECT_EQ(INET_rresolve((sockaddr_in *)&six, 0, 0), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(InetResolve, DefaultAndDottedQuad)
{
    sockaddr_in sin;
    EXPECT_EQ(INET_resolve("default", &sin), 1);
    EXPECT_EQ(sin.sin_addr.s_addr, 0u);
    EXPECT_EQ(INET_resolve("198.51.100.9", &sin), 0);
    EXPECT_EQ(sin.sin_addr.s_addr, htonl(0xC6336409));
    EXPECT_EQ(sin.sin_family, AF_INET);
}

TEST(Inet6Rresolve, NumericAndUnspecified)
{
    sockaddr_in6 six;
    // All zeros is the unspecified address, which the two following calls print as a word or a
    // star.
    memset(&six, 0, sizeof(six));
    six.sin6_family = AF_INET6;
    char *t = INET6_rresolve(&six, 0x8000);
    EXPECT_STREQ(t, "default");
    free(t);
    t = INET6_rresolve(&six, 0);
    EXPECT_STREQ(t, "*");
    free(t);
    inet_pton(AF_INET6, "2001:db8::5", &six.sin6_addr);
    t = INET6_rresolve(&six, 1);
    EXPECT_STREQ(t, "2001:db8::5");
    free(t);
    // The address bytes are still valid; the family alone makes the call fail, even in numeric
    // form.
    six.sin6_family = AF_INET;
    EXPECT_EQ(INET6_rresolve(&six, 1), nullptr);
}

TEST(ConnectStream, RefusedPortGivesFixedText)
{
    // A loopback port nobody listens on: bind one, then close it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port, and getsockname then writes the chosen one into
    // sin.
    sockaddr_in sin = v4("127.0.0.1");
    ASSERT_EQ(bind(s, (sockaddr *)&sin, sizeof(sin)), 0);
    socklen_t len = sizeof(sin);
    getsockname(s, (sockaddr *)&sin, &len);
    // The number is known and nothing listens on it any more, so the connect is refused at once.
    close(s);
    sized_sockaddr a;
    memset(&a, 0, sizeof(a));
    a.len = sizeof(sin);
    a.u.sin = sin;
    child_result r = in_child([&] { xconnect_stream(&a); });
    EXPECT_EQ(r.status, 7);
    // The IPv4 form names the address but not the port, so the text is the same whichever port was
    // picked.
    EXPECT_EQ(r.err, "t: cannot connect to remote host (127.0.0.1): Connection refused\n");
}

} // namespace
