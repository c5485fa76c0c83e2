// SPDX-License-Identifier: BSD-2-Clause
// The NTS platform layer of a build without the TLS library: nothing works,
// and -n says so before anything is sent.
#include <cstdio>

#include "nts_crypto.h"

bool nts_built_in()
{
    return false;
}

bool nts_load(std::span<char> why)
{
    (void)std::snprintf(why.data(), why.size(), "this vorlok was built without NTS");
    return false;
}

bool run_key_exchange(const ke_target& target, ke_answer& answer, nts_keys& keys,
                      std::span<char> why)
{
    (void)target;
    (void)answer;
    (void)keys;
    (void)std::snprintf(why.data(), why.size(), "this vorlok was built without NTS");
    return false;
}

bool siv_seal(std::span<const std::uint8_t, siv_key_bytes> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
              std::span<std::uint8_t> out)
{
    (void)key, (void)nonce, (void)ad, (void)plain, (void)out;
    return false;
}

bool siv_open(std::span<const std::uint8_t, siv_key_bytes> key, std::span<const std::uint8_t> nonce,
              std::span<const std::uint8_t> ad, std::span<const std::uint8_t> sealed,
              std::span<std::uint8_t> plain)
{
    (void)key, (void)nonce, (void)ad, (void)sealed, (void)plain;
    return false;
}
