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
    const std::uint64_t scale = precision == 3 ? 1000 : 10;
    const std::uint64_t n = m * scale;   // below 2^63
    const int shift = -exp2;
    std::uint64_t q = 0;
    if (shift == 0) {
        q = n;
    } else if (shift < 64) {
        q = n >> shift;
        const std::uint64_t rest = n & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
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
