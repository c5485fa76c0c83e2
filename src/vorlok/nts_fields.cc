// SPDX-License-Identifier: BSD-2-Clause
// NTS extension fields: building a request's, reading a reply's. No system
// calls here; the cipher is the seam's.
#include "nts_fields.h"

#include <cstring>

namespace {

constexpr std::size_t header_size = 48;
constexpr std::uint32_t kiss_ntsn = 0x4E54534Eu;   // "NTSN"
constexpr std::size_t datagram_max = 1300;          // the receive buffer's size

constexpr std::size_t padded(std::size_t n)
{
    return (n + 3) & ~std::size_t{3};
}

std::uint16_t load_be16(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void store_be16(std::span<std::uint8_t> b, std::size_t at, std::size_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// One field at at: type, then a body of size bytes padded with zeros.
// Gives the offset after it.
std::size_t put_field(std::span<std::uint8_t> b, std::size_t at, std::uint16_t type,
                      std::span<const std::uint8_t> body)
{
    const std::size_t len = 4 + padded(body.size());
    store_be16(b, at, type);
    store_be16(b, at + 2, len);
    std::memset(&b[at + 4], 0, len - 4);
    if (!body.empty())
        std::memcpy(&b[at + 4], body.data(), body.size());
    return at + len;
}

// One extension field as found in a datagram.
struct field {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> body;
    std::size_t start = 0;   // offset of its header in the datagram
};

// The field at at, or false when the bytes do not make one: a length that
// is not a multiple of 4, below the header's own or past the end.
bool next_field(std::span<const std::uint8_t> d, std::size_t at, field& f)
{
    if (d.size() - at < 4)
        return false;
    const std::size_t len = load_be16(d, at + 2);
    if (len < 4 || len % 4 != 0 || len > d.size() - at)
        return false;
    f.type = load_be16(d, at);
    f.body = d.subspan(at + 4, len - 4);
    f.start = at;
    return true;
}

// The fields of the reply that matter here, and whether they add up.
struct reply_layout {
    const field* uid = nullptr;
    const field* auth = nullptr;
    std::array<field, 64> all{};
    std::size_t n = 0;
};

bool split_fields(std::span<const std::uint8_t> d, reply_layout& out)
{
    for (std::size_t at = header_size; at < d.size();) {
        if (out.n == out.all.size())
            return false;   // more fields than any reply of ours has
        field& f = out.all[out.n];
        if (!next_field(d, at, f))
            return false;
        at += 4 + f.body.size();
        ++out.n;
        if (out.auth != nullptr)
            continue;   // what follows the authenticator is not authenticated: unused
        if (f.type == field_auth)
            out.auth = &f;
        else if (f.type == field_uid && out.uid == nullptr)
            out.uid = &f;
        else if (f.type == field_uid)
            return false;   // two UIDs
    }
    return true;
}

bool is_nak(std::span<const std::uint8_t> d)
{
    const bool server_mode = (d[0] & 7u) == 4;
    const bool stratum0 = d[1] == 0;
    const std::uint32_t refid = std::uint32_t{d[12]} << 24 | std::uint32_t{d[13]} << 16 |
                                std::uint32_t{d[14]} << 8 | d[15];
    return server_mode && stratum0 && refid == kiss_ntsn;
}

// The cookies in the decrypted fields; false when they do not parse.
bool take_cookies(std::span<const std::uint8_t> plain, reply_cookies& out)
{
    out.n = 0;
    for (std::size_t at = 0; at < plain.size();) {
        if (plain.size() - at < 4)
            return false;
        const std::size_t len = load_be16(plain, at + 2);
        if (len < 4 || len % 4 != 0 || len > plain.size() - at)
            return false;
        const auto body = plain.subspan(at + 4, len - 4);
        const bool cookie = load_be16(plain, at) == field_cookie;
        if (cookie && !body.empty() && body.size() <= cookie_max && out.n < out.cookies.size()) {
            std::memcpy(out.cookies[out.n].bytes.data(), body.data(), body.size());
            out.cookies[out.n].size = body.size();
            ++out.n;
        }
        at += len;
    }
    return true;
}

// The authenticator's body: nonce length, text length, nonce, text, each
// padded to 4 bytes. False when the lengths do not fit the field.
bool split_auth(std::span<const std::uint8_t> body, std::span<const std::uint8_t>& nonce,
                std::span<const std::uint8_t>& sealed)
{
    if (body.size() < 4)
        return false;
    const std::size_t nonce_len = load_be16(body, 0);
    const std::size_t sealed_len = load_be16(body, 2);
    const bool fits = 4 + padded(nonce_len) + padded(sealed_len) <= body.size();
    if (nonce_len == 0 || sealed_len < siv_tag_bytes || !fits)
        return false;
    nonce = body.subspan(4, nonce_len);
    sealed = body.subspan(4 + padded(nonce_len), sealed_len);
    // The padding is not sealed: it must be zero, so that no byte of an
    // authentic reply can be changed unseen.
    const std::size_t sealed_end = 4 + padded(nonce_len) + sealed_len;
    for (std::size_t i = 4 + nonce_len; i < body.size(); ++i) {
        const bool padding = i < 4 + padded(nonce_len) || i >= sealed_end;
        if (padding && body[i] != 0)
            return false;
    }
    return true;
}

}  // namespace

std::size_t seal_request(std::span<std::uint8_t, nts_request_max> buf, const nts_uid& uid,
                         const nts_cookie& cookie, std::size_t placeholders,
                         const std::array<std::uint8_t, siv_key_bytes>& c2s,
                         const nts_nonce& nonce)
{
    const std::span<std::uint8_t> b{buf};
    const auto cookie_bytes = std::span<const std::uint8_t>{cookie.bytes}.first(cookie.size);
    std::size_t at = put_field(b, header_size, field_uid, uid);
    at = put_field(b, at, field_cookie, cookie_bytes);
    std::array<std::uint8_t, cookie_max> zeros{};
    for (std::size_t i = 0; i < placeholders && i + 1 < cookie_slots; ++i)
        at = put_field(b, at, field_placeholder, std::span{zeros}.first(cookie.size));
    // Authenticator: nonce length, text length, the nonce, the tag (the
    // encrypted text is empty); over everything before it.
    const std::size_t auth_at = at;
    const std::size_t len = 4 + 4 + nonce_bytes + siv_tag_bytes;
    store_be16(b, at, field_auth);
    store_be16(b, at + 2, len);
    store_be16(b, at + 4, nonce_bytes);
    store_be16(b, at + 6, siv_tag_bytes);
    std::memcpy(&b[at + 8], nonce.data(), nonce_bytes);
    const auto tag = b.subspan(at + 8 + nonce_bytes, siv_tag_bytes);
    if (!siv_seal(c2s, nonce, b.first(auth_at), {}, tag))
        return 0;
    return auth_at + len;
}

const char* nts_verdict_text(nts_verdict v)
{
    switch (v) {
    case nts_verdict::authentic: return "ok";
    case nts_verdict::unauthenticated: return "unauthenticated";
    case nts_verdict::malformed: return "malformed fields";
    case nts_verdict::uid_mismatch: return "UID!=sent";
    case nts_verdict::nak: return "NTS NAK";
    case nts_verdict::no_authenticator: return "no authenticator";
    case nts_verdict::bad_authenticator: return "bad authenticator";
    }
    return "?";
}

nts_verdict open_reply(std::span<const std::uint8_t> datagram, const nts_uid* uid,
                       const std::array<std::uint8_t, siv_key_bytes>& s2c, reply_cookies& out)
{
    out.n = 0;
    if (datagram.size() < header_size || datagram.size() > datagram_max)
        return nts_verdict::malformed;
    if (datagram.size() == header_size)
        return nts_verdict::unauthenticated;
    reply_layout l;
    if (!split_fields(datagram, l))
        return nts_verdict::malformed;
    // Ours only with the waiting request's UID; a NAK is never
    // authenticated, so this is all that tells a forged one apart.
    const bool ours = uid != nullptr && l.uid != nullptr && l.uid->body.size() == uid_bytes &&
                      std::memcmp(l.uid->body.data(), uid->data(), uid_bytes) == 0;
    if (!ours)
        return nts_verdict::uid_mismatch;
    if (is_nak(datagram))
        return nts_verdict::nak;
    if (l.auth == nullptr)
        return nts_verdict::no_authenticator;
    std::span<const std::uint8_t> nonce;
    std::span<const std::uint8_t> sealed;
    if (!split_auth(l.auth->body, nonce, sealed))
        return nts_verdict::bad_authenticator;
    std::array<std::uint8_t, datagram_max> plain{};
    const auto text = std::span{plain}.first(sealed.size() - siv_tag_bytes);
    if (!siv_open(s2c, nonce, datagram.first(l.auth->start), sealed, text))
        return nts_verdict::bad_authenticator;
    if (!take_cookies(text, out)) {
        out.n = 0;
        return nts_verdict::bad_authenticator;   // authentic bytes that make no fields
    }
    return nts_verdict::authentic;
}
