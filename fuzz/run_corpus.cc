// SPDX-License-Identifier: BSD-2-Clause
// A main for the fuzz targets built without libFuzzer: feeds each named
// file, or each file of a named directory in name order, to the target once.
// Fails when it finds no input at all, so a lost corpus does not pass.
// Reports on standard error: a target may send standard output to /dev/null.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional in a target, as under libFuzzer.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

void run_file(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "%s: cannot open\n", p.c_str());
        std::exit(1);
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
    // An exact-size heap copy, as libFuzzer gives, so ASan sees overreads.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    std::fprintf(stderr, "%s (%zu bytes)\n", p.c_str(), data.size());
    LLVMFuzzerTestOneInput(data.data(), data.size());
}

}  // namespace

int main(int argc, char* argv[])
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path p{argv[i]};
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file())
                    files.push_back(e.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(p);
        }
        for (const auto& f : files) {
            run_file(f);
            ++inputs;
        }
    }
    if (inputs == 0) {
        std::fprintf(stderr, "%s: no input found\n", argc > 0 ? argv[0] : "run_corpus");
        return 1;
    }
    std::fprintf(stderr, "%d inputs, none failed\n", inputs);
    return 0;
}
