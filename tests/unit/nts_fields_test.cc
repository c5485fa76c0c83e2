// SPDX-License-Identifier: BSD-2-Clause
// NTS extension fields: the request's layout, and the reply reader against
// every kind of reply an attacker or a broken server can send. The cipher
// is the toy of fake_nts.cc, which any changed byte breaks as AES-SIV would.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fake_nts.h"
#include "nts_fields.h"

namespace {

using bytes = std::vector<std::uint8_t>;

void put16(bytes& b, std::size_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

void field(bytes& b, std::uint16_t type, const bytes& body)
{
    put16(b, type);
    put16(b, 4 + body.size());
    b.insert(b.end(), body.begin(), body.end());
}

std::uint16_t get16(const bytes& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

const nts_uid uid = [] {
    nts_uid u{};
    for (std::size_t i = 0; i < u.size(); ++i)
        u[i] = static_cast<std::uint8_t>(0xA0 + i);
    return u;
}();

// A server reply: header, UID, authenticator sealing n cookies with the
// server-to-client key. kiss: a NAK's header.
bytes reply(std::size_t n_cookies, const nts_uid& with_uid = uid, bool kiss = false)
{
    reset_fake_ke();
    bytes h(48, 0);
    h[0] = 0x24;   // v4, server
    h[1] = kiss ? 0 : 2;
    if (kiss) {
        h[12] = 'N'; h[13] = 'T'; h[14] = 'S'; h[15] = 'N';
    }
    return nts_reply(h, with_uid, n_cookies);
}

nts_verdict open(const bytes& d, const nts_uid* u = &uid)
{
    reply_cookies c;
    return open_reply(d, u, ke.keys.s2c, c);
}

}  // namespace

TEST(seal_request, lays_out_uid_cookie_placeholders_and_authenticator)
{
    reset_fake_ke();
    std::array<std::uint8_t, nts_request_max> buf{};
    buf[0] = 0x23;
    const ke_answer a = answer_with_cookies(1, 102);   // not a multiple of 4: padded
    nts_nonce nonce{};
    nonce.fill(9);
    const std::size_t len = seal_request(buf, uid, a.cookies[0], 3, ke.keys.c2s, nonce);
    const bytes b(buf.begin(), buf.begin() + static_cast<long>(len));
    // 48 header, 36 UID, 3 + 1 times 4 + 104 cookie and placeholders, 40 authenticator.
    ASSERT_EQ(len, 48u + 36u + 4u * 108u + 40u);
    EXPECT_EQ(get16(b, 48), field_uid);
    EXPECT_EQ(get16(b, 50), 36u);
    EXPECT_TRUE(std::equal(uid.begin(), uid.end(), b.begin() + 52));
    EXPECT_EQ(get16(b, 84), field_cookie);
    EXPECT_EQ(get16(b, 86), 108u);
    EXPECT_EQ(b[88 + 101], 1);    // the cookie's last byte
    EXPECT_EQ(b[88 + 102], 0);    // padding
    for (std::size_t p = 0; p < 3; ++p) {
        const std::size_t at = 84 + 108 * (p + 1);
        EXPECT_EQ(get16(b, at), field_placeholder);
        EXPECT_EQ(get16(b, at + 2), 108u);   // as long as the cookie
        EXPECT_TRUE(std::all_of(b.begin() + static_cast<long>(at) + 4,
                                b.begin() + static_cast<long>(at) + 108, [](auto x) { return x == 0; }));
    }
    const std::size_t auth = 84 + 4 * 108;
    EXPECT_EQ(get16(b, auth), field_auth);
    EXPECT_EQ(get16(b, auth + 2), 40u);
    EXPECT_EQ(get16(b, auth + 4), 16u);   // nonce length
    EXPECT_EQ(get16(b, auth + 6), 16u);   // the tag alone: nothing encrypted
    // The tag seals everything before the authenticator, header included.
    const bytes ad(b.begin(), b.begin() + static_cast<long>(auth));
    std::array<std::uint8_t, 0> none{};
    const std::span<const std::uint8_t> tag{b.data() + auth + 24, 16};
    EXPECT_TRUE(siv_open(ke.keys.c2s, nonce, ad, tag, none));
    bytes other = ad;
    other[47] ^= 1;   // the transmit field
    EXPECT_FALSE(siv_open(ke.keys.c2s, nonce, other, tag, none));
}

TEST(open_reply, takes_the_cookies_of_an_authentic_reply)
{
    const bytes r = reply(3);
    reply_cookies c;
    ASSERT_EQ(open_reply(r, &uid, ke.keys.s2c, c), nts_verdict::authentic);
    ASSERT_EQ(c.n, 3u);
    EXPECT_EQ(c.cookies[2].size, 100u);
    EXPECT_EQ(c.cookies[2].bytes[0], 3);
}

TEST(open_reply, refuses_every_byte_changed)
{
    const bytes good = reply(2);
    for (std::size_t i = 0; i < good.size(); ++i) {
        bytes bad = good;
        bad[i] ^= 0x20;
        EXPECT_NE(open(bad), nts_verdict::authentic) << "byte " << i;
    }
}

struct verdict_case {
    const char* what;
    bytes datagram;
    bool waiting;
    nts_verdict want;
};

TEST(open_reply, names_what_is_wrong)
{
    nts_uid other = uid;
    other[0] ^= 1;
    bytes no_auth(48, 0);
    no_auth[0] = 0x24;
    field(no_auth, field_uid, bytes(uid.begin(), uid.end()));
    bytes trailing = reply(1);
    field(trailing, 0x7777, bytes(12, 1));   // after the authenticator: not read
    bytes bad_length = reply(1);
    bad_length[50] = 0;
    bad_length[51] = 37;   // not a multiple of 4
    bytes padded = reply(1);
    bytes two_uids = reply(1);
    two_uids.insert(two_uids.begin() + 48, two_uids.begin() + 48, two_uids.begin() + 84);
    // Four bytes of padding at the end of the authenticator: zero passes,
    // anything else could be changed unseen and is refused.
    bytes zero_pad = reply(1);
    const std::size_t auth_at = zero_pad.size() - (4 + 4 + 16 + 16 + 104);
    zero_pad[auth_at + 3] = static_cast<std::uint8_t>(zero_pad[auth_at + 3] + 4);
    zero_pad.insert(zero_pad.end(), 4, 0);
    bytes bad_pad = zero_pad;
    bad_pad.back() = 1;
    const verdict_case cases[] = {
        {"zero padding after the sealed text", zero_pad, true, nts_verdict::authentic},
        {"padding that is not zero", bad_pad, true, nts_verdict::bad_authenticator},
        {"a plain NTP reply", bytes(48, 0), true, nts_verdict::unauthenticated},
        {"another request's UID", reply(1, other), true, nts_verdict::uid_mismatch},
        {"no request waiting", reply(1), false, nts_verdict::uid_mismatch},
        {"a NAK for us", reply(0, uid, true), true, nts_verdict::nak},
        {"a NAK for another request", reply(0, other, true), true, nts_verdict::uid_mismatch},
        {"our UID, no authenticator", no_auth, true, nts_verdict::no_authenticator},
        {"a field after the authenticator is ignored", trailing, true, nts_verdict::authentic},
        {"a field length not a multiple of 4", bad_length, true, nts_verdict::malformed},
        {"two UIDs", two_uids, true, nts_verdict::malformed},
        {"a datagram beyond the buffer", bytes(1301, 0), true, nts_verdict::malformed},
    };
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_fake_ke();
        EXPECT_EQ(open(c.datagram, c.waiting ? &uid : nullptr), c.want);
    }
}
