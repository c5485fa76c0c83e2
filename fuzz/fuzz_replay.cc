// Any bytes as the standard input of replay: lines of any length, NUL bytes,
// numbers that overflow, "nan" and "inf", times out of order. Replay feeds
// the discipline, whose state lives as long as the process, so each input
// runs as two whole runs, each in a child process of its own: `vorlok -r`
// and `vorlok -d -r` on that input. The input file is the standard input
// itself, so any corpus entry replays with the binary as it stands.
// Before that, in this process (it keeps no state), every piece that replay
// reads is scanned both by scan_measurement and by the sscanf format it
// stands for, and the two must agree to the bit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "phaselock.h"
#include "replay.h"
#include "session.h"

namespace {

constexpr std::size_t piece_bytes = 99;   // what one read of replay takes at most

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_replay: %s\n", what);
    std::abort();
}

template <typename T>
bool same_bits(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void compare_scans(const char* piece)
{
    line_fields fast;
    const bool fast_ok = scan_measurement(piece, fast);
    line_fields ref;
    const bool ref_ok = std::sscanf(piece, "%d %f %f %f %lf %f %d", &ref.day, &ref.second,
                                    &ref.elapsed, &ref.stall, &ref.skew, &ref.dispersion,
                                    &ref.freq) == 7;
    if (fast_ok != ref_ok)
        fail("scan_measurement and sscanf disagree on whether the line reads");
    if (fast_ok &&
        !(same_bits(fast.day, ref.day) && same_bits(fast.second, ref.second) &&
          same_bits(fast.elapsed, ref.elapsed) && same_bits(fast.stall, ref.stall) &&
          same_bits(fast.skew, ref.skew) && same_bits(fast.dispersion, ref.dispersion) &&
          same_bits(fast.freq, ref.freq)))
        fail("scan_measurement and sscanf read different values");
}

// The input cut as replay reads it: at most 99 bytes, up to and including a
// newline, each piece NUL-terminated in a buffer of its own size.
void compare_all_pieces(const std::uint8_t* data, std::size_t size)
{
    for (std::size_t at = 0; at < size;) {
        std::size_t n = 0;
        while (n < piece_bytes && at + n < size) {
            ++n;
            if (data[at + n - 1] == '\n')
                break;
        }
        std::vector<char> piece(data + at, data + at + n);
        piece.push_back('\0');
        compare_scans(piece.data());
        at += n;
    }
}

// The input as a stream; fmemopen wants a buffer of at least one byte.
std::FILE* open_input(std::vector<char>& copy, std::size_t size)
{
    if (size == 0)
        return std::fopen("/dev/null", "r");
    return fmemopen(copy.data(), size, "r");
}

void run_replay(const std::uint8_t* data, std::size_t size, int debug_level)
{
    debug = debug_level;
    std::vector<char> copy(data, data + size);
    std::FILE* in = open_input(copy, size);
    char* out_text = nullptr;
    std::size_t out_size = 0;
    char* err_text = nullptr;
    std::size_t err_size = 0;
    std::FILE* out = open_memstream(&out_text, &out_size);
    std::FILE* err = open_memstream(&err_text, &err_size);
    if (in == nullptr || out == nullptr || err == nullptr)
        fail("cannot open the streams");
    const int status = replay_samples(in, out, err);
    std::fflush(out);
    std::fflush(err);
    if (status == 0) {
        if (err_size != 0)
            fail("status 0 with something on standard error");
    } else if (status == 2) {
        if (err_size != 19 || std::memcmp(err_text, "Replay input error\n", 19) != 0)
            fail("status 2 without the one line \"Replay input error\"");
    } else {
        fail("an exit status other than 0 and 2");
    }
    // Without debug, replay's own output is its echo: the input exactly when
    // it all read as measurement lines, a proper prefix of it otherwise.
    if (debug_level == 0) {
        const bool echo_is_prefix =
            out_size <= size && (out_size == 0 || std::memcmp(out_text, data, out_size) == 0);
        if (!echo_is_prefix || (status == 0) != (out_size == size))
            fail("the echo is not the input as read");
    }
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    std::free(out_text);
    std::free(err_text);
}

}  // namespace

void session_body(const std::uint8_t* data, std::size_t size, unsigned variant)
{
    run_replay(data, size, static_cast<int>(variant));
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    start_session_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    compare_all_pieces(data, size);
    run_session(data, size, 0);   // vorlok -r
    run_session(data, size, 1);   // vorlok -d -r
    return 0;
}
