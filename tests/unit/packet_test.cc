// SPDX-License-Identifier: BSD-2-Clause
// The request bytes and the reply decoder.
#include <gtest/gtest.h>

#include <algorithm>

#include "packet.h"

TEST(build_request, every_byte)
{
    auto req = build_request();
    // All eight bytes differ, so swapped words or a reversed byte order would show in the last
    // eight bytes of the request.
    set_transmit(req, {0x01020304u, 0xA0B0C0D0u});
    const std::array<std::uint8_t, 48> want = {
        0x1B, 0, 4, 0xFA, 0, 1, 0, 0, 0, 1, 0, 0,   // mode/version, poll, precision, delay, dispersion
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,         // refid, reference
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,         // originate, receive
        0, 0, 0, 0, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
    EXPECT_EQ(req, want);
}

// The first four bytes of a packet and the values they must decode to; precision alone is signed.
struct first_word_case {
    const char* what;
    std::array<std::uint8_t, 4> bytes;
    unsigned leap, version, mode, stratum, poll;
    int precision;
};
// The first byte splits 2-3-3 bits from the top: 0xdc is 11 011 100, so leap 3, version 3, mode 4.
// The fourth is two's complement: 0xec is 236 - 256 = -20.
constexpr first_word_case first_word_cases[] = {
    {"v3 client request", {0x1b, 0, 4, 0xfa}, 0, 3, 3, 0, 4, -6},
    {"v4 server in sync", {0x24, 2, 6, 0xec}, 0, 4, 4, 2, 6, -20},
    {"alarm, v3 server, top values", {0xdc, 255, 255, 0x7f}, 3, 3, 4, 255, 255, 127},
    {"every bit set", {0xff, 0xff, 0xff, 0x80}, 3, 7, 7, 255, 255, -128},
};

TEST(decode_header, splits_the_first_word)
{
    for (const auto& c : first_word_cases) {
        SCOPED_TRACE(c.what);
        std::array<std::uint8_t, 48> raw{};
        std::copy(c.bytes.begin(), c.bytes.end(), raw.begin());
        ntp_header h;
        ASSERT_TRUE(decode_header(raw, h));
        EXPECT_EQ(h.leap, c.leap);
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.mode, c.mode);
        EXPECT_EQ(h.stratum, c.stratum);
        EXPECT_EQ(h.poll, c.poll);
        EXPECT_EQ(h.precision, c.precision);
    }
}

TEST(decode_header, big_endian_fields_at_their_offsets)
{
    std::array<std::uint8_t, 48> raw{};
    // Each byte holds its own offset, so a field read from the wrong place or in the wrong byte
    // order gives a different number. The first word stays zero here.
    for (std::size_t i = 4; i < 48; ++i)
        raw[i] = static_cast<std::uint8_t>(i);
    raw[4] = 0xFF;   // a negative root delay
    ntp_header h;
    ASSERT_TRUE(decode_header(raw, h));
    EXPECT_EQ(h.root_delay, static_cast<std::int32_t>(0xFF050607u));
    EXPECT_EQ(h.root_dispersion, 0x08090A0B);
    EXPECT_EQ(h.refid, 0x0C0D0E0Fu);
    EXPECT_EQ(h.reference, (ntp_stamp{0x10111213u, 0x14151617u}));
    EXPECT_EQ(h.originate, (ntp_stamp{0x18191A1Bu, 0x1C1D1E1Fu}));
    EXPECT_EQ(h.receive, (ntp_stamp{0x20212223u, 0x24252627u}));
    EXPECT_EQ(h.transmit, (ntp_stamp{0x28292A2Bu, 0x2C2D2E2Fu}));
}

TEST(decode_header, refuses_a_short_datagram)
{
    // One byte less than the 48 the other tests decode.
    std::array<std::uint8_t, 47> raw{};
    ntp_header h;
    // The buffer is all zeros, so a decoder that wrote stratum before checking the length would
    // leave 0 here.
    h.stratum = 99;
    EXPECT_FALSE(decode_header(raw, h));
    EXPECT_EQ(h.stratum, 99u);   // untouched
}
