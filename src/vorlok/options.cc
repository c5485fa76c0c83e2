// SPDX-License-Identifier: BSD-2-Clause
// Command-line reading and the settings it derives. Defines debug, the
// diagnostics level shared by the whole program. No system calls here.
#include "options.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "phaselock.h"

int debug = 0;

namespace {

// What the letter needs: 0 not an option, 1 a flag, 2 takes an argument.
int option_kind(int letter)
{
    if (letter == ':' || letter == '\0')
        return 0;
    const char* at = std::strchr(option_letters, letter);
    if (at == nullptr)
        return 0;
    return at[1] == ':' ? 2 : 1;
}

}  // namespace

int next_option(option_cursor& cur, int argc, char* const argv[], const char*& arg,
                std::FILE* err)
{
    arg = nullptr;
    if (cur.pos == 0) {
        if (cur.index >= argc || argv[cur.index] == nullptr)
            return -1;
        const char* word = argv[cur.index];
        if (word[0] != '-' || word[1] == '\0')
            return -1;   // an operand, or "-" alone, ends the options
        if (std::strcmp(word, "--") == 0) {
            ++cur.index;
            return -1;
        }
        cur.pos = 1;
    }
    const char* word = argv[cur.index];
    const auto letter = static_cast<unsigned char>(word[cur.pos]);
    ++cur.pos;
    const bool word_done = word[cur.pos] == '\0';
    const char* progname = argv[0] != nullptr ? argv[0] : "";
    switch (option_kind(letter)) {
    case 1:
        if (word_done) {
            ++cur.index;
            cur.pos = 0;
        }
        return letter;
    case 2:
        if (!word_done) {
            arg = word + cur.pos;   // -c5
        } else if (cur.index + 1 < argc && argv[cur.index + 1] != nullptr) {
            arg = argv[++cur.index];   // -c 5
        } else {
            ++cur.index;
            cur.pos = 0;
            std::fprintf(err, "%s: option requires an argument -- '%c'\n", progname, letter);
            return '?';
        }
        ++cur.index;
        cur.pos = 0;
        return letter;
    default:
        if (word_done) {
            ++cur.index;
            cur.pos = 0;
        }
        std::fprintf(err, "%s: invalid option -- '%c'\n", progname, letter);
        return '?';
    }
}

std::int32_t read_int32(const char* text)
{
    const long v = std::strtol(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

double read_double(const char* text)
{
    return std::strtod(text, nullptr);
}

void apply_option(probe_config& cfg, int letter, const char* arg)
{
    switch (letter) {
    case 'c': cfg.probe_count = read_int32(arg); break;
    case 'd': ++debug; break;
    case 'g': cfg.goodness = read_int32(arg); break;
    case 'h': cfg.hostname = arg; break;
    case 'i': cfg.interval = read_int32(arg); break;
    case 'l': ++cfg.live; break;
    case 'p':
        // The low 16 bits of the value, read as a signed 16-bit number.
        cfg.local_port = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(static_cast<std::uint32_t>(read_int32(arg)) & 0xFFFFu));
        break;
    case 'q': min_delay = read_double(arg); break;
    case 's': ++cfg.set_clock; break;
    case 't': cfg.cross_check = 0; break;
    default: break;
    }
}

void derive_settings(probe_config& cfg)
{
    if (cfg.set_clock != 0 && cfg.live == 0 && cfg.probe_count == 0 && cfg.goodness == 0)
        cfg.probe_count = 1;   // a run that only sets the clock makes one probe
    else if (cfg.probe_count != 1 && cfg.interval < 15)
        cfg.interval = 15;     // a single probe keeps any interval: its reply timeout
}

void print_usage(std::FILE* out, const char* progname)
{
    std::fprintf(out,
                 "Usage: %s [-c count] [-d] [-f frequency] [-g goodness] -h hostname\n"
                 "\t[-i interval] [-l] [-p port] [-q min_delay] [-r] [-s] [-t]\n",
                 progname);
}

void print_config(std::FILE* out, const probe_config& cfg)
{
    std::fprintf(out,
                 "Configuration:\n"
                 "  -c probe_count %d\n"
                 "  -d (debug)     %d\n"
                 "  -g goodness    %d\n"
                 "  -h hostname    %s\n"
                 "  -i interval    %d\n"
                 "  -l live        %d\n"
                 "  -p local_port  %d\n"
                 "  -q min_delay   %f\n"
                 "  -s set_clock   %d\n"
                 "  -x cross_check %d\n",
                 cfg.probe_count, debug, cfg.goodness, cfg.hostname, cfg.interval, cfg.live,
                 static_cast<int>(cfg.local_port), min_delay, cfg.set_clock, cfg.cross_check);
}
