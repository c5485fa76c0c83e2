// SPDX-License-Identifier: BSD-2-Clause
// Command-line reading and the settings it derives. Defines debug, the
// diagnostics level shared by the whole program. No system calls here; the
// privilege check asks kernel_clock.h.
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kernel_clock.h"
#include "messages.h"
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

struct long_option {
    const char* word;
    long_word what;
};

constexpr long_option long_options[] = {
    {"--help", long_word::help},
    {"--version", long_word::version},
    {"--print-frequency", long_word::print_frequency},
    {"--status", long_word::status},
};

// One line of the help text: the option as typed, then what it does, its
// unit and its default.
struct help_row {
    const char* option;
    const char* text;
};

constexpr help_row help_rows[] = {
    {"-a", "the adaptive discipline for -l and -r, no -q needed; before -r"},
    {"-b limit", "step once at start beyond this offset, us (default 0: off)"},
    {"-c count", "end the run after count requests (default 0: no limit)"},
    {"-d", "debug output; live mode writes no frequency (default off)"},
    {"-f frequency", "write the kernel frequency now, ppm * 65536 (default: none)"},
    {"-g goodness", "end at a reply with slop below this, us (default 0: off)"},
    {"-h hostname", "the NTP server: a name, an IPv4 or an IPv6 address (required)"},
    {"-i interval", "seconds between requests (default 600; below 15 only for -c 1)"},
    {"-j", "the measurement line alone, and -a's line (default off)"},
    {"-k file", "keep the frequency in file across reboots (default: none)"},
    {"-l", "live mode: steer the kernel frequency (default off)"},
    {"-m file", "keep metrics for Prometheus in file (default: none)"},
    {"-p port", "local UDP port to bind (default 0: any)"},
    {"-q min_delay", "the path's shortest round trip, us (default 800.0)"},
    {"-r", "replay measurement lines from standard input"},
    {"-s", "set the clock from the replies; alone: one probe (default off)"},
    {"-t", "accept replies that fail the sanity checks (default: checks on)"},
    {"-n", "Network Time Security: authenticated replies only (default off)"},
    {"-C file", "with -n: trust this CA file (default: the system's store)"},
    {"-N port", "with -n: the key exchange's TCP port (default 4460)"},
    {"--help", "print this text and exit (first argument only)"},
    {"--version", "print the version and exit (first argument only)"},
    {"--print-frequency", "print kernel frequency, ppm * 65536 (first argument only)"},
    {"--status", "print sync state, exit 0 if synchronised (first argument only)"},
};

// The option column: as wide as the widest option letter with its
// argument, two blanks after it. A longer whole word is followed by two
// blanks instead, so that the rows still fit 80 columns.
constexpr int help_column()
{
    std::size_t widest = 0;
    for (const help_row& r : help_rows)
        if (r.option[1] != '-')
            widest = std::max(widest, std::string_view{r.option}.size());
    return static_cast<int>(widest) + 2;
}

// The call that a run's first change of the clock would make, or nullptr
// for a run that changes nothing. A reply sets the clock before it feeds
// the discipline, so -s comes first; with -d the discipline writes nothing.
const char* first_change_call(const probe_config& cfg)
{
    if (cfg.set_clock != 0)
        return "clock_settime";
    if (cfg.live != 0 && debug == 0)
        return "adjtimex";
    return nullptr;
}

}  // namespace

long_word first_long_word(int argc, char* const argv[])
{
    if (argc < 2 || argv[1] == nullptr)
        return long_word::none;
    for (const long_option& o : long_options)
        if (std::strcmp(argv[1], o.word) == 0)
            return o.what;
    return long_word::none;
}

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
            say(err, priority::err, "%s: option requires an argument -- '%c'\n", progname, letter);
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
        say(err, priority::err, "%s: invalid option -- '%c'\n", progname, letter);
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
    case 'a': ++cfg.adaptive; break;
    case 'b': cfg.boot_step = read_int32(arg); break;
    case 'c': cfg.probe_count = read_int32(arg); break;
    case 'd': ++debug; break;
    case 'g': cfg.goodness = read_int32(arg); break;
    case 'h': cfg.hostname = arg; break;
    case 'i': cfg.interval = read_int32(arg); break;
    case 'j': ++cfg.one_entry; break;
    case 'l': ++cfg.live; break;
    case 'm': cfg.metrics_path = arg; break;
    case 'p':
        // The low 16 bits of the value, read as a signed 16-bit number.
        cfg.local_port = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(static_cast<std::uint32_t>(read_int32(arg)) & 0xFFFFu));
        break;
    case 'q':
        min_delay = read_double(arg);
        cfg.min_delay_given = true;
        break;
    case 's': ++cfg.set_clock; break;
    case 't': cfg.cross_check = 0; break;
    case 'n': cfg.nts = true; break;
    case 'C': cfg.nts_ca_file = arg; break;
    case 'N': {
        // The low 16 bits, as for -p; 0 is the default port.
        const auto port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(read_int32(arg)));
        cfg.nts_ke_port = port != 0 ? port : 4460;
        break;
    }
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

bool privilege_suffices(const probe_config& cfg, std::FILE* err)
{
    const char* call = first_change_call(cfg);
    if (call == nullptr || may_change_clock())
        return true;
    // As perror would report the refusal when the call is made.
    say(err, priority::err, "%s: %s\n", call, std::strerror(EPERM));
    return false;
}

void print_usage(std::FILE* out, const char* progname)
{
    std::fprintf(out,
                 "Usage: %s [-c count] [-d] [-f frequency] [-g goodness] -h hostname\n"
                 "\t[-i interval] [-l] [-p port] [-q min_delay] [-r] [-s] [-t]\n",
                 progname);
}

void print_help(std::FILE* out, const char* progname)
{
    print_usage(out, progname);
    std::fputc('\n', out);
    constexpr int column = help_column();
    for (const help_row& r : help_rows) {
        const int width = std::max(column, static_cast<int>(std::strlen(r.option)) + 2);
        std::fprintf(out, "  %-*s%s\n", width, r.option, r.text);
    }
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
