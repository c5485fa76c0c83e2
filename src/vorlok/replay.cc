// Replay of measurement lines through the discipline, with the frequency
// changes it asks for simulated in the offsets. No system calls here.
#include "replay.h"

#include <cmath>
#include <cstdint>

#include "phaselock.h"

namespace {

constexpr int line_buffer_bytes = 100;   // one read takes at most 99 characters

// Reads at most 99 characters, up to and including a newline; gives the
// count (0 at the end of input or on a read error).
int read_piece(std::FILE* in, char (&buf)[line_buffer_bytes])
{
    int n = 0;
    while (n < line_buffer_bytes - 1) {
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
// infinities have no integer part and give 0.
std::uint32_t whole_seconds_mod32(float second)
{
    if (!std::isfinite(second))
        return 0;
    double m = std::fmod(std::trunc(static_cast<double>(second)), 4294967296.0);   // exact
    if (m < 0)
        m += 4294967296.0;
    return static_cast<std::uint32_t>(m);
}

}  // namespace

bool replay_line(replay_state& st, const char* line, std::size_t len, std::FILE* out)
{
    int day = 0;
    float second = 0, elapsed = 0, stall = 0, dispersion = 0;
    double skew = 0;
    int freq = 0;
    if (std::sscanf(line, "%d %f %f %f %lf %f %d", &day, &second, &elapsed, &stall, &skew,
                    &dispersion, &freq) < 7)
        return false;
    (void)std::fwrite(line, 1, len, out);   // the line exactly as read
    const std::uint32_t t = static_cast<std::uint32_t>(day) * 86400u + whole_seconds_mod32(second);
    const float bar = elapsed + dispersion;   // single precision, as recorded
    const double errorbar = static_cast<double>(bar);
    if (debug != 0)
        std::fprintf(out, "contemplate %u %.1f %.1f %d\n", t, skew, errorbar, freq);
    if (st.prev_time == 0)
        st.fake_freq = freq;
    // Recorded minus simulated frequency, exact in 64 bits whatever the values.
    const std::int64_t dfreq = std::int64_t{freq} - std::int64_t{st.fake_freq};
    const std::uint32_t step = t - st.prev_time;   // modulo 2^32
    st.fake_phase_us += static_cast<double>(dfreq) * static_cast<double>(step) / 65536.0;
    if (debug != 0)
        std::fprintf(out, "fake %f %d \n", st.fake_phase_us, st.fake_freq);
    st.prev_time = t;
    st.fake_freq = contemplate_data(t, st.fake_freq, skew + st.fake_phase_us, errorbar);
    return true;
}

int replay_samples(std::FILE* in, std::FILE* out, std::FILE* err)
{
    replay_state st;
    char buf[line_buffer_bytes];
    for (;;) {
        const int n = read_piece(in, buf);
        if (n == 0)
            return 0;   // end of input, or a failed read
        if (!replay_line(st, buf, static_cast<std::size_t>(n), out)) {
            std::fputs("Replay input error\n", err);
            return 2;
        }
    }
}
