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

struct fake_ke {
    std::vector<ke_answer> answers;   // one per exchange, in order; then failures
    std::size_t next = 0;
    nts_keys keys;                    // what each successful exchange derives
    std::string failure = "connect: Connection refused";   // the reason of a failure
    std::vector<ke_target> targets;   // every exchange asked for
    bool built_in = true;
};

extern fake_ke ke;

void reset_fake_ke();

// An answer of n cookies, cookie i being size bytes of the value i + 1.
ke_answer answer_with_cookies(std::size_t n, std::size_t size = 100);
