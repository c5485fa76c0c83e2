// SPDX-License-Identifier: BSD-2-Clause
// Exact "%.1f" and "%.3f" without the general printf machinery: the
// discipline prints a few such numbers for every sample, and replay of a
// long log spends much of its time there otherwise. The digits are those of
// printf in the default rounding mode: the exact binary value rounded to
// the nearest, ties to even.
#pragma once

#include <cstddef>

// Appends |v| (with a leading '-' when its sign bit is set) with precision
// 1 or 3 at out, gives the count of characters written, at most 24, or 0
// when v is not a number, infinite or 2^53 or more in magnitude (then the
// caller prints with printf).
std::size_t put_fixed(char* out, double v, int precision);
