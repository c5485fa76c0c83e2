// SPDX-License-Identifier: BSD-2-Clause
// Exact fixed-point formatting of doubles. Plain integer arithmetic.
#include "fixed_format.h"

#include <cstdint>
#include <cstring>

namespace {

// "00" to "99", two characters each.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^k; the first k at which a whole part is below it is its count of digits.
constexpr std::uint64_t powers_of_ten[20] = {
    1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u,
    10000000000u, 100000000000u, 1000000000000u, 10000000000000u, 100000000000000u,
    1000000000000000u, 10000000000000000u, 100000000000000000u, 1000000000000000000u,
    10000000000000000000u};

// The count of decimal digits of v (at least one).
int digit_count(std::uint64_t v)
{
    int digits = 1;
    while (digits < 20 && v >= powers_of_ten[digits])
        ++digits;
    return digits;
}

// Writes v's decimal digits, two at a time where there are two, so that
// the last ends just before end, with a '-' before them when negative;
// gives where they start.
char* put_digits_before(char* end, std::uint64_t v, bool negative)
{
    char* d = end;
    while (v >= 100) {
        const std::uint64_t rest = v / 100;
        d -= 2;
        std::memcpy(d, digit_pairs + 2 * (v - rest * 100), 2);
        v = rest;
    }
    if (v >= 10) {
        d -= 2;
        std::memcpy(d, digit_pairs + 2 * v, 2);
    } else {
        *--d = static_cast<char>('0' + v);
    }
    if (negative)
        *--d = '-';
    return d;
}

}  // namespace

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
    // The whole part's digits (at least one), then right to left from the
    // end: the decimals, the point, the whole part two digits at a time
    // where there are two.
    std::uint64_t whole = 0;
    std::size_t frac = 0;
    switch (precision) {
    case 4:
        whole = q / 10000;
        frac = static_cast<std::size_t>(q - whole * 10000);
        break;
    case 3:
        whole = q / 1000;
        frac = static_cast<std::size_t>(q - whole * 1000);
        break;
    default:
        whole = q / 10;
        frac = static_cast<std::size_t>(q - whole * 10);
        break;
    }
    const int decimals = precision == 4 ? 4 : (precision == 3 ? 3 : 1);
    const std::size_t len = (negative ? 1u : 0u) +
                            static_cast<std::size_t>(digit_count(whole) + 1 + decimals);
    char* d = out + len;
    switch (precision) {
    case 4:
        d -= 4;
        std::memcpy(d, digit_pairs + 2 * (frac / 100), 2);
        std::memcpy(d + 2, digit_pairs + 2 * (frac % 100), 2);
        break;
    case 3:
        d -= 3;
        d[0] = static_cast<char>('0' + frac / 100);
        std::memcpy(d + 1, digit_pairs + 2 * (frac % 100), 2);
        break;
    default:
        *--d = static_cast<char>('0' + frac);
        break;
    }
    *--d = '.';
    put_digits_before(d, whole, negative);
    return len;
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
    // The magnitude as unsigned, so that the most negative value has one.
    const std::uint64_t m =
        v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    const std::size_t len = (v < 0 ? 1u : 0u) + static_cast<std::size_t>(digit_count(m));
    put_digits_before(out + len, m, v < 0);
    return len;
}
