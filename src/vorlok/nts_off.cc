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

bool run_key_exchange(const ke_target&, ke_answer&, nts_keys&, std::span<char> why)
{
    (void)std::snprintf(why.data(), why.size(), "this vorlok was built without NTS");
    return false;
}

bool siv_seal(std::span<const std::uint8_t, siv_key_bytes>, std::span<const std::uint8_t>,
              std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::span<std::uint8_t>)
{
    return false;
}

bool siv_open(std::span<const std::uint8_t, siv_key_bytes>, std::span<const std::uint8_t>,
              std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::span<std::uint8_t>)
{
    return false;
}
