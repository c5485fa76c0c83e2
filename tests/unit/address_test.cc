// SPDX-License-Identifier: BSD-2-Clause
// Address records of both families: the Source line, the sender check, and
// the -h text of an IPv6 literal.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include <arpa/inet.h>

#include "address.h"
#include "capture.h"

namespace {

// Takes the port in host order and stores it in network order, as a socket address would hold it.
// A text that inet_pton refuses fails the calling test and shows the text, but the record is still
// returned, so the rows after it run too. EXPECT is needed here because the ASSERT macros return
// without a value and would not compile in this function.
datagram_source v4(const char* text, std::uint16_t port = 123)
{
    datagram_source s;
    s.family = family_inet;
    s.port_be = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text, &s.addr_be), 1) << text;
    return s;
}

// The zone travels as a number of its own, because inet_pton takes no "%2" after an address. Scope
// 0, the default, stands for no zone.
datagram_source v6(const char* text, std::uint16_t port = 123, std::uint32_t scope = 0)
{
    datagram_source s;
    s.family = family_inet6;
    s.port_be = htons(port);
    s.scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, text, s.addr6.data()), 1) << text;
    return s;
}

// Returns everything print_source wrote, newline included, so a missing newline or an extra line
// fails the comparison as surely as a wrong address.
std::string source_line(const datagram_source& s)
{
    capture out;
    print_source(out.f, s);
    return out.text();
}

}  // namespace

// Port 40000 would come out as -25536 if it passed through a signed 16-bit value. Port 123 is
// 0x007b and would show as 31488 (0x7b00) if its bytes were left swapped.
TEST(print_source, one_line_per_family)
{
    datagram_source unix_socket;
    unix_socket.family = 1;
    unix_socket.addr_be = 0x04030201u;   // not looked at for another family
    struct {
        const char* what;
        datagram_source src;
        const char* line;
    } cases[] = {
        {"IPv4 as ever", v4("192.0.2.1"), "Source: INET Port 123 host 192.0.2.1\n"},
        {"IPv6 loopback", v6("::1"), "Source: INET6 Port 123 host ::1\n"},
        {"port in host order, unsigned", v6("2001:db8::123", 40000),
         "Source: INET6 Port 40000 host 2001:db8::123\n"},
        {"the longest run of zeros is the one cut", v6("2001:db8:0:1:0:0:0:1"),
         "Source: INET6 Port 123 host 2001:db8:0:1::1\n"},
        {"of two equal runs, the first", v6("2001:db8:0:0:1:0:0:1"),
         "Source: INET6 Port 123 host 2001:db8::1:0:0:1\n"},
        {"a lone zero stays", v6("2001:db8:0:1:1:1:1:1"),
         "Source: INET6 Port 123 host 2001:db8:0:1:1:1:1:1\n"},
        {"all zero", v6("::"), "Source: INET6 Port 123 host ::\n"},
        {"IPv4-mapped", v6("::ffff:192.0.2.1"), "Source: INET6 Port 123 host ::ffff:192.0.2.1\n"},
        {"the zone is not printed", v6("fe80::1", 123, 2), "Source: INET6 Port 123 host fe80::1\n"},
        {"another family", unix_socket, "Source: Address family 1\n"},
        {"no family", datagram_source{}, "Source: Address family 0\n"},
    };
    for (const auto& c : cases) {
        // Names the table row in a failure message, since all rows share one assertion.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(source_line(c.src), c.line);
    }
}

// A row is taken only when family, port and address match, and for IPv6 the zone as well. Each
// refused row with a known family differs from its server in one respect, so a failure points to
// the comparison that is missing.
TEST(from_server, port_family_address_and_zone)
{
    const datagram_source server4 = v4("192.0.2.1");
    const datagram_source server6 = v6("2001:db8::123");
    const datagram_source link_local = v6("fe80::1", 123, 2);
    datagram_source v4_with_junk = v4("192.0.2.1");
    v4_with_junk.addr6[0] = 0xff;   // the other family's field is not compared
    v4_with_junk.scope_id = 7;
    // This record is later compared with itself and must still be refused: equal bytes are not
    // enough when the family is neither IPv4 nor IPv6.
    datagram_source unknown = v4("192.0.2.1");
    unknown.family = 1;
    struct {
        const char* what;
        datagram_source src, server;
        bool taken;
    } cases[] = {
        {"IPv4 server", server4, server4, true},
        {"IPv4, other port", v4("192.0.2.1", 124), server4, false},
        {"IPv4, other address", v4("192.0.2.2"), server4, false},
        {"IPv4, other family's fields ignored", v4_with_junk, server4, true},
        {"IPv6 server", server6, server6, true},
        {"IPv6, other port", v6("2001:db8::123", 12345), server6, false},
        {"IPv6, other address", v6("2001:db8::124"), server6, false},
        {"IPv6, last byte of the address", v6("2001:db8::122"), server6, false},
        {"IPv6 link-local, same zone", link_local, link_local, true},
        {"IPv6 link-local, other zone", v6("fe80::1", 123, 3), link_local, false},
        {"IPv6 link-local, no zone", v6("fe80::1"), link_local, false},
        {"IPv4-mapped sender, IPv4 server", v6("::ffff:192.0.2.1"), server4, false},
        {"IPv4 sender, IPv6 server", v4("0.0.0.0"), v6("::"), false},
        {"another family, same bytes", unknown, unknown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(from_server(c.src, c.server), c.taken);
    }
}

TEST(ipv6_literal_text, brackets_off_zone_kept)
{
    // Must outlive the table below, which keeps only the pointer from c_str().
    const std::string long_zone = "fe80::1%" + std::string(60, 'x');   // 68 characters
    struct {
        const char* what;
        const char* host;
        const char* text;   // nullptr: no literal
    } cases[] = {
        {"plain", "::1", "::1"},
        {"bracketed", "[::1]", "::1"},
        {"full form", "2001:db8:0:0:0:0:0:123", "2001:db8:0:0:0:0:0:123"},
        {"zone by name", "fe80::1%eth0", "fe80::1%eth0"},
        {"zone in brackets", "[fe80::1%2]", "fe80::1%2"},
        {"malformed, left to the parser", "1::2::3", "1::2::3"},
        {"a dotted quad", "192.0.2.1", nullptr},
        {"a name", "ntp.example.net", nullptr},
        {"a bracketed name", "[ntp.example.net]", nullptr},
        {"opening bracket only", "[::1", nullptr},
        {"closing bracket only", "::1]", nullptr},
        {"brackets twice", "[[::1]]", nullptr},
        {"with a port", "[::1]:123", nullptr},
        {"empty brackets", "[]", nullptr},
        {"empty", "", nullptr},
        {"longer than any literal", long_zone.c_str(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<char, literal_bytes> out{};
        // The initialiser leaves zeros that would hide a missing terminator; with '#' everywhere,
        // the text ends correctly only if the function wrote the zero itself.
        out.fill('#');
        const bool is_literal = ipv6_literal_text(c.host, out);
        // ASSERT, because the text comparison below makes sense only when the result matches the
        // row. A mismatch ends the whole test, so later rows are not tried.
        ASSERT_EQ(is_literal, c.text != nullptr);
        // For a refused host only the return value is checked; what the buffer then holds is left
        // open.
        if (is_literal) {
            EXPECT_STREQ(out.data(), c.text);
        }
    }
    // The longest that fits: 63 characters and the terminating zero.
    const std::string longest = "fe80::1%" + std::string(55, 'x');
    std::array<char, literal_bytes> out{};
    ASSERT_TRUE(ipv6_literal_text(longest.c_str(), out));
    EXPECT_EQ(std::string(out.data()), longest);
    // One more character makes 64, which would need 65 bytes with the terminator. The answer has
    // to be a refusal, not a shortened zone, which could name another interface.
    EXPECT_FALSE(ipv6_literal_text((longest + "x").c_str(), out));
}

// The short forms follow inet_aton's arithmetic: in 127.1 the last number fills the remaining 24
// bits, and 3221225985 is 192 * 2^24 + 2 * 256 + 1. A colon alone does not make an address:
// 1::2::3 passes ipv6_literal_text as a literal, yet counts as a name here.
TEST(host_is_name, only_names_are_looked_up_again)
{
    struct {
        const char* host;
        bool name;
    } cases[] = {
        {"ntp.example.net", true},
        {"pool.ntp.org", true},
        {"localhost", true},
        {"192.0.2.1", false},        // a dotted quad
        {"127.1", false},            // the C library's short form: 127.0.0.1
        {"3221225985", false},       // one number: 192.0.2.1
        {"192.0.2.1.", true},        // a trailing dot: the C library looks it up
        {".1", true},
        {"0x7f000001", true},        // not digits and dots: the C library looks it up
        {"1.example", true},         // digits first, a name all the same
        {"::1", false},
        {"[2001:db8::123]", false},
        {"fe80::1%eth0", false},     // a zone by name
        {"[fe80::1%2]", false},
        {"1::2::3", true},           // not an address: it never got past the start anyway
        {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(host_is_name(c.host), c.name);
    }
}

// For an unknown family the text is just "family 1", without the "Address" that print_source puts
// before it.
TEST(address_text, as_the_source_line_shows_it)
{
    datagram_source other;
    other.family = 1;
    struct {
        datagram_source src;
        const char* text;
    } cases[] = {
        {v4("192.0.2.1"), "192.0.2.1"},
        {v6("fe80::1", 123, 2), "fe80::1"},   // no zone, as on the Source line
        // The longest text inet_ntop makes: it fits.
        {v6("1111:2222:3333:4444:5555:6666:7777:8888"), "1111:2222:3333:4444:5555:6666:7777:8888"},
        {other, "family 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::array<char, address_text_bytes> out{};
        out.fill('#');
        address_text(c.src, out);
        // The longest row has eight groups of four digits and seven colons, 39 characters, so
        // address_text_bytes must be at least 40.
        EXPECT_STREQ(out.data(), c.text);
    }
}
