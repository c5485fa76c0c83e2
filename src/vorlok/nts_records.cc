// SPDX-License-Identifier: BSD-2-Clause
// NTS key-exchange records: the request bytes and the reader of the answer.
// No system calls here.
#include "nts_records.h"

#include <algorithm>
#include <cstring>

namespace {

// Both p[0] and p[1] must be readable; callers check the length first. Bytes 0x80 0x04 give
// 0x8004.
constexpr std::uint16_t load_be16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// A host name or an address literal: printable, no blank, no control.
bool plain_host_text(std::span<const std::uint8_t> body)
{
    // The upper limit leaves one byte of ke_answer::server for the terminator. An empty body is
    // refused because an empty server text there means that none was named.
    const bool fits = !body.empty() && body.size() <= server_name_max;
    // A zero byte fails this test too, so the stored name cannot end early when read as a C
    // string.
    return fits && std::all_of(body.begin(), body.end(),
                               [](std::uint8_t c) { return c > ' ' && c < 0x7f; });
}

// A list of 16-bit identifiers names the one wanted.
bool names(std::span<const std::uint8_t> body, std::uint16_t wanted)
{
    // With an odd length, the last load_be16 below would read one byte past the body.
    if (body.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < body.size(); i += 2)
        if (load_be16(&body[i]) == wanted)
            return true;
    return false;
}

// One record's effect on the answer; false when it ends the reading.
bool take_record(std::uint16_t type, bool critical, std::span<const std::uint8_t> body,
                 ke_answer& out, bool& ntpv4, bool& siv)
{
    switch (type) {
    case ke_next_protocol:
        // Once NTPv4 has been named, a later record without it does not take that back.
        ntpv4 = ntpv4 || names(body, protocol_ntpv4);
        return true;
    case ke_aead:
        siv = siv || names(body, aead_siv_cmac_256);
        return true;
    case ke_error:
    case ke_warning:
        out.failure = type == ke_error ? ke_failure::error_record : ke_failure::warning_record;
        // An error or warning ends the reading whatever its body; 0xFFFF stands in for a code that
        // is not exactly two bytes long.
        out.code = body.size() == 2 ? load_be16(body.data()) : 0xFFFFu;
        return false;
    case ke_new_cookie:
        // n_cookies counts only what is stored, so an answer whose cookies are all empty or too
        // long ends as no_cookie.
        if (!body.empty() && body.size() <= cookie_max && out.n_cookies < cookie_slots) {
            nts_cookie& c = out.cookies[out.n_cookies++];
            std::memcpy(c.bytes.data(), body.data(), body.size());
            c.size = body.size();
        }
        return true;   // a cookie too long for us, or a ninth, is left unused
    case ke_server:
        if (!plain_host_text(body)) {
            out.failure = ke_failure::bad_server;
            return false;
        }
        // A second server record overwrites the first; the terminator cuts off what is left of a
        // longer earlier name.
        std::memcpy(out.server.data(), body.data(), body.size());
        out.server[body.size()] = '\0';
        return true;
    case ke_port:
        if (body.size() != 2 || load_be16(body.data()) == 0) {
            out.failure = ke_failure::malformed;
            return false;
        }
        out.port = load_be16(body.data());
        return true;
    default:
        if (!critical)
            return true;   // not understood and not critical: ignored
        out.failure = ke_failure::unknown_critical;
        out.code = type;
        return false;
    }
}

}  // namespace

std::array<std::uint8_t, ke_request_bytes> ke_request()
{
    // Each record is a two-byte type, a two-byte body length and the body: 6 + 6 + 4 = 16 bytes.
    // The leading 0x80 is the high byte of ke_critical.
    return {0x80, ke_next_protocol, 0, 2, 0, protocol_ntpv4,
            0x80, ke_aead,          0, 2, 0, aead_siv_cmac_256,
            0x80, ke_end_of_message, 0, 0};
}

void read_ke_answer(std::span<const std::uint8_t> bytes, ke_answer& out)
{
    // Each call starts afresh, so a caller can pass the same bytes again with more appended and no
    // cookie is counted twice.
    out = ke_answer{};
    bool ntpv4 = false;
    bool siv = false;
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const std::uint16_t head = load_be16(&bytes[at]);
        const std::size_t len = load_be16(&bytes[at + 2]);
        // The loop condition keeps this subtraction from wrapping. With 10 bytes and at = 0, a
        // body of 6 fits exactly and one of 7 is incomplete.
        if (len > bytes.size() - at - 4) {
            out.failure = ke_failure::incomplete;   // the body has not all come yet
            return;
        }
        const auto body = bytes.subspan(at + 4, len);
        at += 4 + len;
        const auto type = static_cast<std::uint16_t>(head & ~ke_critical);
        if (type == ke_end_of_message) {
            if (len != 0) {
                out.failure = ke_failure::malformed;
                return;
            }
            out.used = at;
            // The first fault found is the one reported: trailing bytes hide a missing protocol,
            // algorithm or cookie.
            if (at != bytes.size())
                out.failure = ke_failure::trailing;
            else if (!ntpv4)
                out.failure = ke_failure::no_ntpv4;
            else if (!siv)
                out.failure = ke_failure::no_aead;
            else if (out.n_cookies == 0)
                out.failure = ke_failure::no_cookie;
            else
                out.failure = ke_failure::none;
            return;
        }
        // take_record has already set the failure, so a refusal is final even before the end of
        // message has come.
        if (!take_record(type, (head & ke_critical) != 0, body, out, ntpv4, siv))
            return;
    }
    // Fewer than four bytes remain, too few for a record header; an empty span ends here too.
    out.failure = ke_failure::incomplete;
}

const char* ke_failure_text(ke_failure f)
{
    switch (f) {
    case ke_failure::none: return "ok";
    case ke_failure::incomplete: return "the answer ended before its end-of-message record";
    case ke_failure::malformed: return "malformed records";
    case ke_failure::error_record: return "the server sent an error record";
    case ke_failure::warning_record: return "the server sent a warning record";
    case ke_failure::unknown_critical: return "the server sent a critical record of unknown type";
    case ke_failure::no_ntpv4: return "the server does not offer NTPv4";
    case ke_failure::no_aead: return "no common AEAD algorithm (AES-SIV-CMAC-256)";
    case ke_failure::no_cookie: return "the server sent no usable cookie";
    case ke_failure::bad_server: return "the server named an unusable NTP server";
    case ke_failure::trailing: return "bytes after the end-of-message record";
    }
    return "?";
}
