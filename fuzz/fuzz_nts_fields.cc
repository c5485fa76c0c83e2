// SPDX-License-Identifier: BSD-2-Clause
// A received datagram through the NTS extension-field reader, with the toy
// cipher of tests/fakes/fake_nts.cc in place of AES-SIV (so that an input
// can authenticate at all) and fixed keys and UID.
//
// Input: byte 0 bit 0 set when a request is waiting for its answer; then
// the datagram, up to 1400 bytes (the reader refuses more than the receive
// buffer's 1300).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fake_nts.h"
#include "nts_fields.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_nts_fields: %s\n", what);
    std::abort();
}

constexpr std::size_t max_datagram = 1400;

bool holds_uid(std::span<const std::uint8_t> d, const nts_uid& uid)
{
    for (std::size_t at = 48; at + 4 + uid_bytes <= d.size(); ++at)
        if (std::memcmp(&d[at + 4], uid.data(), uid_bytes) == 0 && d[at] == 0x01 && d[at + 1] == 0x04)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    reset_fake_ke();
    nts_uid uid{};
    uid.fill(0xA5);
    const bool waiting = (data[0] & 1u) != 0;
    const std::span<const std::uint8_t> d{data + 1, std::min(size - 1, max_datagram)};
    static reply_cookies c;
    const nts_verdict v = open_reply(d, waiting ? &uid : nullptr, ke.keys.s2c, c);
    if (v != nts_verdict::authentic && c.n != 0)
        fail("cookies taken from a reply that is not authentic");
    if (c.n > cookie_slots)
        fail("more cookies than slots");
    for (std::size_t i = 0; i < c.n; ++i)
        if (c.cookies[i].size == 0 || c.cookies[i].size > cookie_max)
            fail("a cookie of a size not kept");
    const bool ours = v == nts_verdict::authentic || v == nts_verdict::nak ||
                      v == nts_verdict::no_authenticator || v == nts_verdict::bad_authenticator;
    if (ours && !(waiting && holds_uid(d, uid)))
        fail("a reply taken as ours without the waiting request's UID");
    if (v == nts_verdict::nak && (d.size() < 48 || d[1] != 0 || std::memcmp(&d[12], "NTSN", 4) != 0))
        fail("a NAK that is not a kiss-o'-death NTSN");
    static reply_cookies again;
    if (open_reply(d, waiting ? &uid : nullptr, ke.keys.s2c, again) != v || again.n != c.n)
        fail("the same datagram read twice gives two answers");
    return 0;
}
