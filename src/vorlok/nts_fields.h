// SPDX-License-Identifier: BSD-2-Clause
// NTP extension fields for NTS (RFC 7822, RFC 8915 section 5): the fields
// a request carries after its 48-byte header, and the reader that checks a
// reply's fields and takes the cookies it carries encrypted. Plain code;
// the cipher is reached through nts_crypto.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nts_crypto.h"
#include "nts_records.h"

constexpr std::uint16_t field_uid = 0x0104;           // Unique Identifier
constexpr std::uint16_t field_cookie = 0x0204;        // NTS Cookie
constexpr std::uint16_t field_placeholder = 0x0304;   // NTS Cookie Placeholder
constexpr std::uint16_t field_auth = 0x0404;          // Authenticator and Encrypted Fields

constexpr std::size_t uid_bytes = 32;
constexpr std::size_t nonce_bytes = 16;
using nts_uid = std::array<std::uint8_t, uid_bytes>;
using nts_nonce = std::array<std::uint8_t, nonce_bytes>;

// The longest request: header, UID, a cookie and seven placeholders of the
// longest cookie, and the authenticator with an empty text.
constexpr std::size_t nts_request_max =
    48 + (4 + uid_bytes) + cookie_slots * (4 + cookie_max) + (8 + nonce_bytes + siv_tag_bytes);

// Writes the fields after the 48-byte header at the start of buf: the UID,
// the cookie, placeholders of its size, and the authenticator over all of
// that, sealed with the client-to-server key. Gives the request's length,
// or 0 when the cipher fails.
std::size_t seal_request(std::span<std::uint8_t, nts_request_max> buf, const nts_uid& uid,
                         const nts_cookie& cookie, std::size_t placeholders,
                         const std::array<std::uint8_t, siv_key_bytes>& c2s,
                         const nts_nonce& nonce);

// What a reply is, as far as NTS goes.
enum class nts_verdict {
    authentic,         // our UID, and authenticated with the server-to-client key
    unauthenticated,   // no extension field at all: a plain NTP reply
    malformed,         // fields that do not add up
    uid_mismatch,      // no UID, or not the one of the request that is waiting
    nak,               // a Kiss-o'-Death NTSN with our UID
    no_authenticator,  // our UID, no authenticator
    bad_authenticator, // our UID, and the authenticator does not check out
};

// The text of the rejection line's reason.
const char* nts_verdict_text(nts_verdict v);

// The cookies that an authentic reply carried.
struct reply_cookies {
    std::array<nts_cookie, cookie_slots> cookies{};
    std::size_t n = 0;
};

// Reads the fields of a whole datagram (its 48-byte header included).
// uid is the waiting request's, or nullptr when none is waiting. Cookies
// are filled only for an authentic reply.
nts_verdict open_reply(std::span<const std::uint8_t> datagram, const nts_uid* uid,
                       const std::array<std::uint8_t, siv_key_bytes>& s2c, reply_cookies& out);
