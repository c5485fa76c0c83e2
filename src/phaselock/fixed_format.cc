// SPDX-License-Identifier: BSD-2-Clause
// Exact fixed-point formatting of doubles. Plain integer arithmetic.
#include "fixed_format.h"

#include <cstdint>
#include <cstring>

std::size_t put_fixed(char* out, double v, int precision)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const auto biased = static_cast<int>((bits >> 52) & 0x7FFu);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0x7FF)
        return 0;   // not a number or infinite
    int exp2 = -1074;   // v = m * 2^exp2
    if (biased != 0) {
        m |= std::uint64_t{1} << 52;
        exp2 = biased - 1075;
    }
    if (exp2 > 0)
        return 0;   // 2^53 and more: rare, printf does it
    const std::uint64_t scale = precision == 4 ? 10000 : (precision == 3 ? 1000 : 10);
    // Exact in 128 bits: m < 2^53, so n < 2^67.
    using wide = unsigned __int128;
    const wide n = wide{m} * scale;
    const int shift = -exp2;
    std::uint64_t q = 0;
    if (shift == 0) {
        if (n >> 63 != 0)
            return 0;   // with four decimals, 2^63 / 10^4 and more: printf does it
        q = static_cast<std::uint64_t>(n);
    } else if (shift < 128) {
        if (n >> shift >> 63 != 0)
            return 0;
        q = static_cast<std::uint64_t>(n >> shift);
        const wide rest = n & ((wide{1} << shift) - 1);
        const wide half = wide{1} << (shift - 1);
        if (rest > half || (rest == half && (q & 1) != 0))
            ++q;
    }   // else below half a unit of the last digit: rounds to 0
    char digits[24];
    int nd = 0;
    for (std::uint64_t x = q; nd <= precision || x != 0; x /= 10)
        digits[nd++] = static_cast<char>('0' + x % 10);   // least significant first
    std::size_t len = 0;
    if (negative)
        out[len++] = '-';
    for (int i = nd - 1; i >= 0; --i) {
        if (i == precision - 1)
            out[len++] = '.';
        out[len++] = digits[i];
    }
    return len;
}

std::size_t put_text(char* out, const char* text)
{
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);   // NOLINT(bugprone-not-null-terminated-result)
    return n;
}

std::size_t put_parts(char* out, std::size_t len, const fixed_part* parts, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        len += put_text(out + len, parts[i].before);
        const std::size_t n = put_fixed(out + len, parts[i].value, parts[i].precision);
        if (n == 0)
            return 0;
        len += n;
    }
    return len;
}

std::size_t put_int64(char* out, std::int64_t v)
{
    char digits[20];
    int nd = 0;
    // The magnitude as unsigned, so that the most negative value has one.
    std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    do {
        digits[nd++] = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    std::size_t len = 0;
    if (v < 0)
        out[len++] = '-';
    while (nd > 0)
        out[len++] = digits[--nd];
    return len;
}
