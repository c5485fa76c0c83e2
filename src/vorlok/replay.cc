// SPDX-License-Identifier: BSD-2-Clause
// Replay of measurement lines through the discipline, with the frequency
// changes it asks for simulated in the offsets. No system calls here.
#include "replay.h"

#include <bit>

#include "adaptive_hook.h"
#include "discipline.h"
#include "messages.h"

namespace {

constexpr int line_buffer_bytes = 100;   // one read takes at most 99 characters
// The adaptive replay also reads the adaptive discipline's own lines, which
// are longer.
constexpr int adaptive_line_bytes = 256;

// Reads at most size - 1 characters (99 for the specified replay), up to and
// including a newline; gives the count (0 at the end of input or on a read
// error).
int read_piece(std::FILE* in, char* buf, int size)
{
    int n = 0;
    while (n < size - 1) {
        const int c = getc_unlocked(in);
        if (c == EOF)
            break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n;
}

// A float cut toward zero to an integer, modulo 2^32. Not-a-number and the
// infinities have no integer part and give 0; so does any float of 2^63 or
// more in magnitude, which is a multiple of 2^40.
std::uint32_t whole_seconds_mod32(float second)
{
    const bool representable = second > -9223372036854775808.0f && second < 9223372036854775808.0f;
    if (!representable)
        return 0;
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(second));   // exact, then mod 2^32
}

constexpr double exact_powers_of_ten[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

bool is_scan_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips the white space before a field and its sign; true for a minus.
bool skip_to_digits(const char*& p)
{
    while (is_scan_space(*p))
        ++p;
    const bool neg = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    return neg;
}

// Whether a field ends here, as the fast path wants it to.
bool field_ends(char c)
{
    return is_scan_space(c) || c == '\0';
}

// The fast path reads only the plain forms that measurement lines use: an
// optional sign, at most 9 digits for an integer, at most 15 digits with an
// optional point for a number, each ending at white space or the end of
// the line. Anything else is left to sscanf, which reads those forms the
// same way.
bool fast_int(const char*& p, int& out)
{
    const bool neg = skip_to_digits(p);
    int v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 9)
            return false;
        v = v * 10 + (*p - '0');
    }
    if (digits == 0 || !field_ends(*p))
        return false;
    out = neg ? -v : v;
    return true;
}

bool fast_double(const char*& p, double& out)
{
    const bool neg = skip_to_digits(p);
    std::uint64_t mant = 0;
    int digits = 0;
    int after_point = 0;
    bool point = false;
    for (;; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (++digits > 15)
                return false;
            mant = mant * 10 + static_cast<std::uint64_t>(*p - '0');
            after_point += point ? 1 : 0;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0 || !field_ends(*p))
        return false;
    // Both operands are exact (mant < 10^15 < 2^53, and 10^k for k <= 15),
    // so the one division is correctly rounded, as strtod's result is.
    const double v = static_cast<double>(mant) / exact_powers_of_ten[after_point];
    out = neg ? -v : v;
    return true;
}

// A float from the correctly rounded double: the same as rounding the
// decimal straight to float unless the double fell exactly on the midpoint
// of two floats, which is left to sscanf.
bool fast_float(const char*& p, float& out)
{
    double d = 0;
    if (!fast_double(p, d))
        return false;
    const auto f = static_cast<float>(d);
    const auto back = static_cast<double>(f);
    if (back != d) {
        // The float on the other side of d: one step in magnitude away from f.
        const auto f_bits = std::bit_cast<std::uint32_t>(f);
        const bool outward = (back < d) == (f > 0);
        const float other = std::bit_cast<float>(outward ? f_bits + 1 : f_bits - 1);
        if ((back + static_cast<double>(other)) * 0.5 == d)   // exact: 25 bits
            return false;
    }
    out = f;
    return true;
}

}  // namespace

bool scan_measurement(const char* line, line_fields& v)
{
    const char* p = line;
    if (fast_int(p, v.day) && fast_float(p, v.second) && fast_float(p, v.elapsed) &&
        fast_float(p, v.stall) && fast_double(p, v.skew) && fast_float(p, v.dispersion) &&
        fast_int(p, v.freq))
        return true;
    // The line's reading rules are this scan's by definition, and the count
    // of conversions is its only check.
    return std::sscanf(  // NOLINT(cert-err34-c)
               line, "%d %f %f %f %lf %f %d", &v.day, &v.second, &v.elapsed, &v.stall, &v.skew,
               &v.dispersion, &v.freq) == 7;
}

bool replay_line(replay_state& st, discipline_state& ds, const char* line, std::size_t len,
                 std::FILE* out)
{
    line_fields v;
    if (!scan_measurement(line, v))
        return false;
    (void)std::fwrite(line, 1, len, out);   // the line exactly as read
    const std::uint32_t t =
        static_cast<std::uint32_t>(v.day) * 86400u + whole_seconds_mod32(v.second);
    const float bar = v.elapsed + v.dispersion;   // single precision, as recorded
    const auto errorbar = static_cast<double>(bar);
    if (debug != 0)
        std::fprintf(out, "contemplate %u %.1f %.1f %d\n", t, v.skew, errorbar, v.freq);
    if (st.prev_time == 0)
        st.fake_freq = v.freq;
    // Recorded minus simulated frequency, exact in 64 bits whatever the values.
    const std::int64_t dfreq = std::int64_t{v.freq} - std::int64_t{st.fake_freq};
    const std::uint32_t step = t - st.prev_time;   // modulo 2^32
    st.fake_phase_us += static_cast<double>(dfreq) * static_cast<double>(step) / 65536.0;
    if (debug != 0)
        std::fprintf(out, "fake %f %d \n", st.fake_phase_us, st.fake_freq);
    st.prev_time = t;
    st.fake_freq = contemplate(ds, trace{out, debug != 0}, min_delay, t, st.fake_freq,
                               v.skew + st.fake_phase_us, errorbar);
    return true;
}

namespace {

// The loop of both replays: each piece read through the discipline asked for.
int run_replay(std::FILE* in, std::FILE* out, std::FILE* err, bool adaptive)
{
    replay_state st;
    discipline_state& ds = process_discipline();
    adaptive_state& ad = process_adaptive();
    char buf[adaptive_line_bytes];
    const int size = adaptive ? adaptive_line_bytes : line_buffer_bytes;
    for (;;) {
        const int n = read_piece(in, buf, size);
        if (n == 0)
            return 0;   // end of input, or a failed read
        const auto len = static_cast<std::size_t>(n);
        const bool read = adaptive ? replay_line_adaptive(st, ad, buf, len, out)
                                   : replay_line(st, ds, buf, len, out);
        if (!read) {
            say(err, priority::err, "Replay input error\n");
            return 2;
        }
    }
}

}  // namespace

int replay_samples(std::FILE* in, std::FILE* out, std::FILE* err)
{
    return run_replay(in, out, err, false);
}

int replay_samples_adaptive(std::FILE* in, std::FILE* out, std::FILE* err)
{
    return run_replay(in, out, err, true);
}
