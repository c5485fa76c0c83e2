// SPDX-License-Identifier: BSD-2-Clause
// A scripted stand-in for the NTS platform layer: key exchanges that give
// the answers and keys a test sets, and a toy cipher with a 16-byte tag
// that any change of key, nonce, associated data or text breaks. Not
// cryptography: only the shape of AES-SIV, for the code above the seam.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "nts_crypto.h"
#include "nts_fields.h"

struct fake_ke {
    std::vector<ke_answer> answers;   // one per exchange, in order; then failures
    std::size_t next = 0;
    nts_keys keys;                    // what each successful exchange derives
    std::string failure = "connect: Connection refused";   // the reason of a failure
    std::vector<ke_target> targets;   // every exchange asked for
    int fail_first = 0;               // exchanges that fail before the answers are used
};

extern fake_ke ke;

void reset_fake_ke();

// An answer of n cookies, cookie i being size bytes of the value i + 1.
ke_answer answer_with_cookies(std::size_t n, std::size_t size = 100);

// A server's NTS reply: the 48 header bytes, the UID field, and an
// authenticator sealing n cookies of 100 bytes (cookie i filled with
// i + 1) with ke.keys.s2c.
std::vector<std::uint8_t> nts_reply(std::span<const std::uint8_t> header, const nts_uid& uid,
                                    std::size_t n_cookies);

// The UID that every request carries under the fake random source: its
// 8 bytes of fake_nonce, then zeros.
nts_uid fake_uid();
