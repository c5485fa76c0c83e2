// SPDX-License-Identifier: BSD-2-Clause
// The key exchange's records: the request as the RFC lays it out, and the
// reader of answers, good and bad.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nts_records.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Lays out one record: the critical flag in the top bit of the first byte, the type in the other
// 15 bits, the body's length in two bytes, high byte first, then the body. So rec(1, {0, 0}) is 80
// 01 00 02 00 00. The length is taken from the body, so a record that is cut short has to be
// spelled out by hand.
bytes rec(std::uint16_t type, bytes body, bool critical = true)
{
    bytes r{static_cast<std::uint8_t>((critical ? 0x80 : 0) | type >> 8),
            static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(body.size() >> 8),
            static_cast<std::uint8_t>(body.size())};
    for (const std::uint8_t b : body)
        r.push_back(b);
    return r;
}

// Joins records in the order given and adds nothing between or after them, so a case decides for
// itself whether an end of message is there and what follows it.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The four records of a usual answer: protocol 0 is NTPv4 and AEAD 15 is AES-SIV-CMAC-256. The
// cookie is 100 bytes and not critical; the end of message has an empty body.
const bytes ntpv4 = rec(1, {0, 0});
const bytes siv = rec(4, {0, 15});
const bytes cookie = rec(5, bytes(100, 7), false);
const bytes eom = rec(0, {});

// Starts each reading from a fresh answer and gives back what was filled in. The outcome is judged
// by the answer's failure field alone.
ke_answer read(const bytes& b)
{
    ke_answer a;
    read_ke_answer(b, a);
    return a;
}

}  // namespace

TEST(ke_request, asks_for_ntpv4_and_siv_with_every_record_critical)
{
    // Next protocol {NTPv4}, AEAD {15}, end of message (RFC 8915, 4).
    const bytes want{0x80, 1, 0, 2, 0, 0, 0x80, 4, 0, 2, 0, 15, 0x80, 0, 0, 0};
    const auto got = ke_request();
    EXPECT_EQ(bytes(got.begin(), got.end()), want);
}

struct answer_case {
    const char* what;
    bytes answer;
    ke_failure failure;
    // Left out in most cases, which then also check that the code stays 0 when the failure has no
    // number to give.
    std::uint16_t code = 0;
};

TEST(read_ke_answer, tells_each_failure)
{
    const answer_case cases[] = {
        {"the usual answer", cat({ntpv4, siv, cookie, eom}), ke_failure::none},
        {"order does not matter", cat({cookie, siv, ntpv4, eom}), ke_failure::none},
        {"a non-critical unknown record is skipped", cat({rec(99, {1}, false), ntpv4, siv, cookie, eom}),
         ke_failure::none},
        {"a critical unknown record ends it", cat({rec(99, {1}), ntpv4, siv, cookie, eom}),
         ke_failure::unknown_critical, 99},
        {"an error record", cat({rec(2, {0, 1}), eom}), ke_failure::error_record, 1},
        {"a warning record", cat({rec(3, {0, 7}), ntpv4, siv, cookie, eom}),
         ke_failure::warning_record, 7},
        {"no NTPv4 among the protocols", cat({rec(1, {0, 5}), siv, cookie, eom}),
         ke_failure::no_ntpv4},
        {"no AEAD record", cat({ntpv4, cookie, eom}), ke_failure::no_aead},
        {"another AEAD only", cat({ntpv4, rec(4, {0, 1}), cookie, eom}), ke_failure::no_aead},
        {"no cookie", cat({ntpv4, siv, eom}), ke_failure::no_cookie},
        {"a cookie too long for us is not kept", cat({ntpv4, siv, rec(5, bytes(193, 1)), eom}),
         ke_failure::no_cookie},
        {"no end of message yet", cat({ntpv4, siv, cookie}), ke_failure::incomplete},
        {"a body cut short", cat({ntpv4, siv, bytes{0, 5, 0, 100, 1, 2}}), ke_failure::incomplete},
        {"a header cut short", cat({ntpv4, siv, cookie, bytes{0x80}}), ke_failure::incomplete},
        {"bytes after the end", cat({ntpv4, siv, cookie, eom, bytes{0}}), ke_failure::trailing},
        {"an end of message with a body", cat({ntpv4, siv, cookie, rec(0, {0, 0})}),
         ke_failure::malformed},
        {"a port of three bytes", cat({rec(7, {0, 123, 0}), ntpv4, siv, cookie, eom}),
         ke_failure::malformed},
        {"port 0", cat({rec(7, {0, 0}), ntpv4, siv, cookie, eom}), ke_failure::malformed},
        {"an odd protocol list", cat({rec(1, {0, 0, 0}), siv, cookie, eom}), ke_failure::no_ntpv4},
        {"a server name with a blank", cat({rec(6, {'a', ' ', 'b'}), ntpv4, siv, cookie, eom}),
         ke_failure::bad_server},
        {"an empty server name", cat({rec(6, {}), ntpv4, siv, cookie, eom}), ke_failure::bad_server},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.what);
        const ke_answer a = read(c.answer);
        EXPECT_EQ(a.failure, c.failure);
        // The code is the type of an unknown critical record, such as 99, or the number in the
        // body of an error or a warning: {0, 7} gives 7.
        EXPECT_EQ(a.code, c.code);
    }
}

TEST(read_ke_answer, keeps_eight_cookies_the_server_and_the_port)
{
    bytes b = cat({ntpv4, siv, rec(6, {'n', 't', 'p', '.', 'x'}), rec(7, {0x12, 0x34})});
    // Ten cookies, each with its own length, 60 to 69, and filled with its own index, so a kept
    // cookie shows which one it was. They are critical here, unlike the usual one, and are taken
    // all the same.
    for (int i = 0; i < 10; ++i) {
        const bytes c = rec(5, bytes(static_cast<std::size_t>(60 + i), static_cast<std::uint8_t>(i)));
        b.insert(b.end(), c.begin(), c.end());
    }
    b.insert(b.end(), eom.begin(), eom.end());
    const ke_answer a = read(b);
    ASSERT_EQ(a.failure, ke_failure::none);
    ASSERT_EQ(a.n_cookies, 8u);   // the ninth and tenth are left
    // The eighth cookie has i = 7: 60 + 7 = 67 bytes, the last of them at index 66 and equal to 7.
    EXPECT_EQ(a.cookies[7].size, 67u);
    EXPECT_EQ(a.cookies[7].bytes[66], 7);
    EXPECT_STREQ(a.server.data(), "ntp.x");
    // The port's two bytes come high byte first: 0x12, 0x34 is 4660.
    EXPECT_EQ(a.port, 0x1234);
    // The two cookies that found no room still count as read, so used reaches the end of the
    // message.
    EXPECT_EQ(a.used, b.size());
}

TEST(read_ke_answer, never_reads_past_the_bytes_given)
{
    // Every prefix of a good answer is incomplete, never a misread.
    const bytes good = cat({ntpv4, siv, cookie, eom});
    // The answer has 6 + 6 + 104 + 4 = 120 bytes, so n runs from 0 to 119. At 116 each record
    // present is whole and only the end of message is lacking, which must still read as
    // incomplete.
    for (std::size_t n = 0; n < good.size(); ++n) {
        // A copy of exactly n bytes, not a view into the good answer, so the reader cannot find
        // the missing bytes just behind the end.
        const bytes part(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_EQ(read(part).failure, ke_failure::incomplete) << n;
    }
}
