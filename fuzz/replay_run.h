// SPDX-License-Identifier: BSD-2-Clause
// One replay of a fuzz input in the fuzzer's own process: the input as
// standard input, standard output and error kept in memory, and what every
// replay must end with, whichever discipline it runs: status 0 with nothing
// on standard error, or status 2 with exactly "Replay input error". The
// target resets its discipline's state before the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

struct run_result {
    int status = 0;
    std::vector<char> out;
};

// replay: replay_samples or replay_samples_adaptive; fail: the target's
// report of a finding, which does not return.
template <typename Replay>
run_result replay_in_memory(const std::uint8_t* data, std::size_t size, Replay replay,
                            void (*fail)(const char*))
{
    std::vector<char> copy(data, data + size);
    // fmemopen wants a buffer of at least one byte.
    std::FILE* in = size == 0 ? std::fopen("/dev/null", "r") : fmemopen(copy.data(), size, "r");
    char* out_text = nullptr;
    std::size_t out_size = 0;
    char* err_text = nullptr;
    std::size_t err_size = 0;
    std::FILE* out = open_memstream(&out_text, &out_size);
    std::FILE* err = open_memstream(&err_text, &err_size);
    if (in == nullptr || out == nullptr || err == nullptr)
        fail("cannot open the streams");
    run_result r;
    r.status = replay(in, out, err);
    std::fflush(out);
    std::fflush(err);
    if (r.status == 0) {
        if (err_size != 0)
            fail("status 0 with something on standard error");
    } else if (r.status == 2) {
        if (err_size != 19 || std::memcmp(err_text, "Replay input error\n", 19) != 0)
            fail("status 2 without the one line \"Replay input error\"");
    } else {
        fail("an exit status other than 0 and 2");
    }
    r.out.assign(out_text, out_text + out_size);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    std::free(out_text);
    std::free(err_text);
    return r;
}
