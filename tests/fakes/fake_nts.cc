// SPDX-License-Identifier: BSD-2-Clause
// Linked in place of nts_tls.cc: scripted key exchanges and a toy cipher.
#include "fake_nts.h"

#include <cstdio>
#include <cstring>

#include "fake_random.h"

// Plays both ends of an NTS exchange from one global script. run_key_exchange hands out the
// scripted answers and keys, siv_seal and siv_open apply a keyed XOR with a hash as tag, and
// nts_reply builds a server packet sealed under the server-to-client key in that same script. Code
// under test therefore opens a reply only if it holds the keys the exchange gave. reset_fake_ke
// must run first for the keys to have their known pattern.
fake_ke ke;

namespace {

// FNV-1a over some spans, from a seed.
std::uint64_t mix(std::uint64_t h, std::span<const std::uint8_t> b)
{
    for (const std::uint8_t c : b) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // Lengths count too: moving a byte between spans changes the tag.
    h ^= b.size();
    h *= 0x100000001b3ull;
    return h;
}

std::array<std::uint8_t, siv_tag_bytes> toy_tag(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> ad,
                                                std::span<const std::uint8_t> plain)
{
    // Two 64-bit hashes over the same four spans fill the 16 bytes; seeds one apart make the
    // halves differ. The bytes lie in host order, which does no harm as sealing and opening run on
    // the same machine.
    std::array<std::uint8_t, siv_tag_bytes> tag{};
    for (std::uint64_t half = 0; half < 2; ++half) {
        std::uint64_t h = 0xcbf29ce484222325ull + half;
        for (const auto part : {key, nonce, ad, plain})
            h = mix(h, part);
        std::memcpy(tag.data() + 8 * half, &h, 8);
    }
    return tag;
}

std::uint8_t stream_byte(std::span<const std::uint8_t> key, std::size_t i)
{
    // The key repeats along the text, mixed with the low byte of i * 131: at i = 2 that is 262,
    // cut to 6. XOR undoes itself, so sealing and opening share this function.
    return static_cast<std::uint8_t>(key[i % key.size()] ^ (i * 131u));
}

}  // namespace

void reset_fake_ke()
{
    ke = fake_ke{};
    // The two keys differ in the top bit of every byte, so code that mixes up the directions fails
    // to open a reply.
    for (std::size_t i = 0; i < siv_key_bytes; ++i) {
        ke.keys.c2s[i] = static_cast<std::uint8_t>(i);
        ke.keys.s2c[i] = static_cast<std::uint8_t>(0x80 + i);
    }
}

ke_answer answer_with_cookies(std::size_t n, std::size_t size)
{
    ke_answer a;
    a.failure = ke_failure::none;
    for (std::size_t i = 0; i < n && i < cookie_slots; ++i) {
        a.cookies[i].size = size;
        // No clamp here: size must fit the slot's byte array.
        std::memset(a.cookies[i].bytes.data(), static_cast<int>(i + 1), size);
    }
    a.n_cookies = n;
    return a;
}

bool nts_load(std::span<char>)
{
    return true;
}

bool run_key_exchange(const ke_target& target, ke_answer& answer, nts_keys& keys,
                      std::span<char> why)
{
    // Recorded before the outcome is known, so failed attempts count among the targets.
    ke.targets.push_back(target);
    // Decided before the counter drops. With fail_first 1 and one answer, the first call fails
    // without using the answer, the second gets it, and the third fails because none is left.
    const bool fails = ke.fail_first > 0 || ke.next >= ke.answers.size();
    if (ke.fail_first > 0)
        --ke.fail_first;
    if (fails) {
        (void)std::snprintf(why.data(), why.size(), "%s", ke.failure.c_str());
        return false;
    }
    answer = ke.answers[ke.next++];
    keys = ke.keys;
    return true;
}

bool siv_seal(std::span<const std::uint8_t, siv_key_bytes> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
              std::span<std::uint8_t> out)
{
    if (out.size() != plain.size() + siv_tag_bytes)
        return false;
    // The tag covers the plain text, not the cipher text, and goes in front of it.
    const auto tag = toy_tag(key, nonce, ad, plain);
    std::memcpy(out.data(), tag.data(), tag.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
        out[siv_tag_bytes + i] = plain[i] ^ stream_byte(key, i);
    return true;
}

bool siv_open(std::span<const std::uint8_t, siv_key_bytes> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed,
              std::span<std::uint8_t> plain)
{
    // The length test comes first, or the subtraction would wrap around for input shorter than a
    // tag.
    if (sealed.size() < siv_tag_bytes || plain.size() != sealed.size() - siv_tag_bytes)
        return false;
    // The text must be recovered before the tag can be computed, so plain is overwritten even when
    // the result is false.
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = sealed[siv_tag_bytes + i] ^ stream_byte(key, i);
    const auto tag = toy_tag(key, nonce, ad, plain);
    return std::memcmp(tag.data(), sealed.data(), tag.size()) == 0;
}

namespace {

void put16(std::vector<std::uint8_t>& b, std::size_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

void put_field(std::vector<std::uint8_t>& b, std::uint16_t type, std::span<const std::uint8_t> body)
{
    put16(b, type);
    // The length counts the four bytes of type and length too: a 100-byte cookie gives 104.
    put16(b, 4 + body.size());
    b.insert(b.end(), body.begin(), body.end());
}

}  // namespace

std::vector<std::uint8_t> nts_reply(std::span<const std::uint8_t> header, const nts_uid& uid,
                                    std::size_t n_cookies)
{
    // The header span must hold at least 48 bytes; more are ignored.
    std::vector<std::uint8_t> b(header.begin(), header.begin() + 48);
    put_field(b, field_uid, uid);
    std::vector<std::uint8_t> plain;
    for (std::size_t i = 0; i < n_cookies; ++i)
        put_field(plain, field_cookie, std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i + 1)));
    const std::vector<std::uint8_t> nonce(16, 0x55);
    // One cookie makes 104 bytes of plain text and 120 sealed. The associated data is b as it
    // stands here, header and UID field, so the authenticator must be appended only after sealing.
    std::vector<std::uint8_t> sealed(plain.size() + siv_tag_bytes);
    (void)siv_seal(ke.keys.s2c, nonce, b, plain, sealed);
    std::vector<std::uint8_t> body;
    // Both lengths precede the nonce and the sealed text so that a reader can split them: 4 + 16 +
    // 120 = 140 bytes for one cookie.
    put16(body, nonce.size());
    put16(body, sealed.size());
    body.insert(body.end(), nonce.begin(), nonce.end());
    body.insert(body.end(), sealed.begin(), sealed.end());
    put_field(b, field_auth, body);
    return b;
}

nts_uid fake_uid()
{
    nts_uid u{};
    const auto n = wire_bytes(fake_nonce);
    std::copy(n.begin(), n.end(), u.begin());
    return u;
}
