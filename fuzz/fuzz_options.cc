// SPDX-License-Identifier: BSD-2-Clause
// Any argument vector through the option scanner, the option effects, the
// derived settings and the configuration dump, as main runs them, with the
// platform's getopt in its POSIX mode as the reference for the scanner.
// -f is only read as a number, -k's file is not read and -r only ends the
// scan: nothing here reaches the network, the clock, the kernel frequency
// or a file.
//
// Input: the arguments, argv[0] first, each ended by a NUL byte (the last
// one need not be); an empty input is argc 0.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "options.h"
#include "phaselock.h"
#include "vorlok.h"

namespace {

// The program's option string behind a '+': stop at the first operand.
constexpr auto posix_letters = [] {
    std::array<char, sizeof option_letters + 1> s{'+'};
    for (std::size_t i = 0; i < sizeof option_letters; ++i)
        s[i + 1] = option_letters[i];
    return s;
}();

struct memory_file {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);

    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    memory_file() = default;
    ~memory_file()
    {
        std::fclose(f);
        std::free(text);
    }
    const char* str()
    {
        std::fflush(f);
        return text;
    }
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_options: %s\n", what);
    std::abort();
}

// getopt on the same vector, its complaint caught in a memory stream.
int reference_option(int argc, char* argv[], std::FILE* err)
{
    std::FILE* const saved = stderr;
    stderr = err;
    const int c = getopt(argc, argv, posix_letters.data());
    stderr = saved;
    return c;
}

void compare_with_getopt(int c, const char* arg, const option_cursor& cur, int argc,
                         char* argv[], memory_file& ours)
{
    memory_file theirs;
    const int g = reference_option(argc, argv, theirs.f);
    if (c != g)
        fail("a different option letter than getopt");
    if (arg != optarg)
        fail("a different option argument than getopt");
    if (argc > 0 && cur.index != optind)   // glibc leaves optind alone for argc 0
        fail("a different argument index than getopt");
    const char* a = ours.str();
    const char* b = theirs.str();
    if (std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") != 0)
        fail("a different complaint than getopt");
}

// main's option loop; false when it would have ended the program (usage).
bool scan(int argc, char* argv[], probe_config& cfg, std::FILE* out)
{
    option_cursor cur;
    optind = 0;   // glibc: start a fresh scan
    const char* arg = nullptr;
    // Every call moves on by a letter or an argument: more calls than that
    // is a scan that does not end.
    std::size_t budget = static_cast<std::size_t>(argc) + 1;
    for (int i = 0; i < argc; ++i)
        budget += std::strlen(argv[i]);
    for (std::size_t calls = 0;; ++calls) {
        if (calls > budget)
            fail("the option scan does not end");
        memory_file err;
        const int c = next_option(cur, argc, argv, arg, err.f);
        compare_with_getopt(c, arg, cur, argc, argv, err);
        if (c == -1)
            return true;
        if (c == 'f') {
            (void)read_int32(arg);   // main writes this to the kernel: not here
        } else if (c == 'k') {
            continue;                // main reads the file at once: not here
        } else if (c == 'r') {
            return false;            // main enters replay: not here
        } else if (c == '?') {
            print_usage(out, argc > 0 ? argv[0] : "vorlok");
            return false;
        } else {
            apply_option(cfg, c, arg);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    debug = 0;   // process-wide settings: back to their start values
    min_delay = 800.0;
    // The strings on the heap, each exactly as long as it is, so ASan sees
    // any read past an argument's end.
    std::vector<char*> argv;
    for (std::size_t at = 0; at < size;) {
        std::size_t end = at;
        while (end < size && data[end] != 0)
            ++end;
        char* s = static_cast<char*>(std::malloc(end - at + 1));
        std::memcpy(s, data + at, end - at);
        s[end - at] = '\0';
        argv.push_back(s);
        at = end + 1;
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    memory_file out;
    // main looks for a whole word first; the scan below is what the same
    // words give anywhere else, so it runs (and must agree with getopt) too.
    if (first_long_word(argc, argv.data()) == long_word::help)
        print_help(out.f, argc > 0 ? argv[0] : "vorlok");
    probe_config cfg;
    if (scan(argc, argv.data(), cfg, out.f) && cfg.hostname != nullptr) {
        derive_settings(cfg);
        // A run of more than one probe never asks a server more often than every 15 s.
        if (cfg.probe_count != 1 && cfg.interval < 15)
            fail("more than one probe at an interval below 15 s");
        print_config(out.f, cfg);
    }
    for (char* s : argv)
        std::free(s);
    return 0;
}
