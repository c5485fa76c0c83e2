// SPDX-License-Identifier: BSD-2-Clause
// Random bits from the kernel. The definition in random_source.cc is the
// only caller of getrandom; unit tests link a scripted fake in its place.
#pragma once

#include <cstdint>
#include <span>

// Fills out with fresh random bytes; false, with errno set, when the
// kernel's random source fails.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out);
