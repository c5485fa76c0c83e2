// SPDX-License-Identifier: BSD-2-Clause
// Exact "%.1f", "%.3f" and "%.4f" without the general printf machinery:
// the disciplines print a few such numbers for every sample, and replay of
// a long log spends much of its time there otherwise. The digits are those
// of printf in the default rounding mode: the exact binary value rounded to
// the nearest, ties to even.
#pragma once

#include <cstddef>
#include <cstdint>

// Appends |v| (with a leading '-' when its sign bit is set) with precision
// 1, 3 or 4 at out, gives the count of characters written, at most 24, or
// 0 when v is not a number, infinite or 2^53 or more in magnitude (then the
// caller prints with printf).
std::size_t put_fixed(char* out, double v, int precision);

// Appends text without its terminating zero; gives its length. The lines
// built with these are counted, not terminated: they go out with fwrite.
std::size_t put_text(char* out, const char* text);

// Appends v in decimal, as "%lld" prints it; gives the count.
std::size_t put_int64(char* out, std::int64_t v);

// A piece of a line: a text, then a number with the given precision.
struct fixed_part {
    const char* before;
    double value;
    int precision;
};

// Appends each part at out + len; gives the new length, or 0 when a value
// is one that put_fixed leaves to printf (the caller then prints the whole
// line with printf).
std::size_t put_parts(char* out, std::size_t len, const fixed_part* parts, std::size_t count);

template <std::size_t n>
std::size_t put_parts(char* out, std::size_t len, const fixed_part (&parts)[n])
{
    return put_parts(out, len, parts, n);
}
