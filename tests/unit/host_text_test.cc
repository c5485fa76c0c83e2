// SPDX-License-Identifier: BSD-2-Clause
// The -h text: dotted quads, IPv6 literals with brackets and zones, and
// names, as the socket layer is handed them. Expected bytes are written out
// by hand; a seeded random run also holds the readers to the C library's
// inet_pton, the parser the program used before.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include <arpa/inet.h>

#include "host_text.h"
#include "seed.h"

namespace {

using bytes16 = std::array<std::uint8_t, 16>;

bytes16 v6(std::initializer_list<std::uint16_t> groups)
{
    bytes16 b{};
    std::size_t i = 0;
    for (const std::uint16_t g : groups) {
        b[i++] = static_cast<std::uint8_t>(g >> 8);
        b[i++] = static_cast<std::uint8_t>(g & 0xFF);
    }
    return b;
}

}  // namespace

TEST(read_ipv4_text, four_numbers_of_one_byte_and_nothing_else)
{
    struct {
        const char* text;
        bool ok;
        std::array<std::uint8_t, 4> addr;
    } cases[] = {
        {"192.0.2.1", true, {192, 0, 2, 1}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"256.0.0.1", false, {}},        // beyond a byte
        {"1.2.3", false, {}},            // three parts
        {"1.2.3.4.5", false, {}},        // five
        {"1.2.3.4.", false, {}},         // a dot at the end
        {".1.2.3.4", false, {}},         // and at the start
        {"1..2.3", false, {}},           // an empty part
        {"01.2.3.4", false, {}},         // a leading zero (octal to inet_aton)
        {"1.2.3.0377", false, {}},       // four digits
        {"1.2.3.4 ", false, {}},         // a blank after it
        {"0x7f.0.0.1", false, {}},       // hex is the resolver's business
        {"127.1", false, {}},            // so is the short form
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::array<std::uint8_t, 4> got{9, 9, 9, 9};
        EXPECT_EQ(read_ipv4_text(c.text, got), c.ok);
        if (c.ok) {
            EXPECT_EQ(got, c.addr);
        }
    }
}

TEST(read_ipv6_text, the_text_forms_of_an_address)
{
    struct {
        const char* text;
        bool ok;
        bytes16 addr;
    } cases[] = {
        {"::1", true, v6({0, 0, 0, 0, 0, 0, 0, 1})},
        {"::", true, bytes16{}},
        {"2001:db8::123", true, v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x123})},
        {"1:2:3:4:5:6:7:8", true, v6({1, 2, 3, 4, 5, 6, 7, 8})},
        {"FE80::A:b", true, v6({0xfe80, 0, 0, 0, 0, 0, 0xa, 0xb})},    // either case
        {"0001:0:0:0:0:0:0:0", true, v6({1, 0, 0, 0, 0, 0, 0, 0})},   // leading zeros
        {"1::", true, v6({1, 0, 0, 0, 0, 0, 0, 0})},
        {"1:2:3:4:5:6:7::", true, v6({1, 2, 3, 4, 5, 6, 7, 0})},      // "::" for one group
        {"::2:3:4:5:6:7:8", true, v6({0, 2, 3, 4, 5, 6, 7, 8})},
        {"::ffff:192.0.2.1", true, v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201})},
        {"1:2:3:4:5:6:1.2.3.4", true, v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
        {"::1.2.3.4", true, v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304})},
        {"1:2:3:4:5:6:7:8:9", false, {}},    // nine groups
        {"1:2:3:4:5:6:7", false, {}},        // seven, no "::"
        {"1:2:3:4::5:6:7:8", false, {}},     // "::" for no group at all
        {"::1:2:3:4:5:6:7:8", false, {}},
        {"1::2::3", false, {}},              // two gaps
        {":::", false, {}},
        {":1::", false, {}},                 // a single colon at the start
        {"1::2:", false, {}},                // and at the end
        {"12345::", false, {}},              // five hex digits
        {"g::", false, {}},
        {"1.2.3.4::", false, {}},            // a quad before the end
        {"1:2:3:4:5:6:7:1.2.3.4", false, {}},   // a quad where one group is left
        {"::01.2.3.4", false, {}},           // the quad's own rules
        {"::1.2.3", false, {}},
        {"1.2.3.4", false, {}},              // a quad alone is not IPv6
        {"::1%eth0", false, {}},             // zones are read before this
        {"[::1]", false, {}},                // and brackets taken off
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        bytes16 got{};
        got.fill(0xAA);
        EXPECT_EQ(read_ipv6_text(c.text, got), c.ok);
        if (c.ok) {
            EXPECT_EQ(got, c.addr);
        }
    }
}

TEST(read_host_text, quad_literal_zone_or_name)
{
    using kind = host_text::kind;
    using zone = host_text::zone_kind;
    struct {
        const char* text;
        kind what;
        zone z;
        std::uint32_t index;
        const char* zone_name;
    } cases[] = {
        {"127.0.0.1", kind::ipv4, zone::none, 0, ""},
        {"::1", kind::ipv6, zone::none, 0, ""},
        {"[2001:db8::123]", kind::ipv6, zone::none, 0, ""},
        {"fe80::1%eth0", kind::ipv6, zone::name, 0, "eth0"},
        {"[fe80::1%2]", kind::ipv6, zone::index, 2, ""},
        {"fe80::1%0", kind::ipv6, zone::index, 0, ""},
        {"fe80::1%007", kind::ipv6, zone::index, 7, ""},            // leading zeros
        {"fe80::1%4294967295", kind::ipv6, zone::index, 4294967295u, ""},
        {"fe80::1%4294967296", kind::ipv6, zone::name, 0, "4294967296"},   // beyond an index
        {"fe80::1%2x", kind::ipv6, zone::name, 0, "2x"},
        {"fe80::1%a%b", kind::ipv6, zone::name, 0, "a%b"},          // the first '%' splits
        {"fe80::1%", kind::name, zone::none, 0, ""},                // an empty zone
        {"fe80::1%%", kind::ipv6, zone::name, 0, "%"},
        {"[::1", kind::name, zone::none, 0, ""},                    // an unmatched bracket
        {"[[::1]]", kind::name, zone::none, 0, ""},                 // brackets twice
        {"[127.0.0.1]", kind::name, zone::none, 0, ""},
        {"::g", kind::name, zone::none, 0, ""},                     // not an address: a name
        {"ntp.example.net", kind::name, zone::none, 0, ""},
        {"localhost", kind::name, zone::none, 0, ""},
        {"", kind::name, zone::none, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const host_text h = read_host_text(c.text);
        EXPECT_EQ(h.what, c.what);
        EXPECT_EQ(h.zone, c.z);
        EXPECT_EQ(h.zone_index, c.index);
        EXPECT_STREQ(h.zone_name.data(), c.zone_name);
    }
    EXPECT_EQ(read_host_text("192.0.2.7").addr4, (std::array<std::uint8_t, 4>{192, 0, 2, 7}));
    EXPECT_EQ(read_host_text("[fe80::1%eth0]").addr6, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}));
}

// Texts built from the pieces addresses are made of, so that most of them
// come close to an address: both readers must say what inet_pton says.
TEST(read_ipv6_text, agrees_with_inet_pton_on_random_texts)
{
    std::mt19937 rng(test_seed("read_ipv6_text vs inet_pton"));
    const char* pieces[] = {"0", "1", "f", "ff", "fff", "ffff", "10000", "A", "::", ":", ":",
                            ".", "1.2.3.4", "255", "256", "01", "00", "9", "g", ""};
    constexpr std::size_t n_pieces = sizeof pieces / sizeof pieces[0];
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k)
            text += pieces[rng() % n_pieces];
        SCOPED_TRACE(text);
        bytes16 ours{};
        bytes16 theirs{};
        const bool ok6 = read_ipv6_text(text, ours);
        ASSERT_EQ(ok6, inet_pton(AF_INET6, text.c_str(), theirs.data()) == 1);
        if (ok6) {
            ASSERT_EQ(ours, theirs);
        }
        std::array<std::uint8_t, 4> ours4{};
        std::array<std::uint8_t, 4> theirs4{};
        const bool ok4 = read_ipv4_text(text, ours4);
        ASSERT_EQ(ok4, inet_pton(AF_INET, text.c_str(), theirs4.data()) == 1);
        if (ok4) {
            ASSERT_EQ(ours4, theirs4);
        }
    }
}
