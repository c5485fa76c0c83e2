// SPDX-License-Identifier: BSD-2-Clause
// Command-line reading: the scanner, the number rules, the derived
// settings, the usage text and the dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture.h"
#include "fake_kernel.h"
#include "options.h"
#include "phaselock.h"

namespace {

// Scans argv and renders what the scanner gave: "c=5 d ?" and so on.
struct scan_result {
    std::string events;
    std::string complaints;
    // The cursor's index once the scan has ended, which is where a caller would look for operands.
    int stopped_at = 0;
};

scan_result scan(std::vector<const char*> words)
{
    std::vector<char*> argv;
    // The cast only gives the words the type of main's argv; they are string literals, so a
    // scanner that wrote to them would be undefined behaviour.
    for (const char* w : words)
        argv.push_back(const_cast<char*>(w));
    // A null pointer ends the array as it does for main. It is not in the count passed on, which
    // comes from words.
    argv.push_back(nullptr);
    capture err;
    scan_result r;
    option_cursor cur;
    const char* arg = nullptr;
    // Runs until the scanner returns -1. A bad option comes back as '?' and does not end the scan
    // by itself, so it is recorded like a letter, with its message in err.
    for (int c; (c = next_option(cur, static_cast<int>(words.size()), argv.data(), arg, err.f)) != -1;) {
        if (!r.events.empty())
            r.events += ' ';
        r.events += static_cast<char>(c);
        // A flag leaves arg null, which is how "-dc 7" renders as "d c=7".
        if (arg != nullptr)
            r.events += std::string("=") + arg;
    }
    r.complaints = err.text();
    r.stopped_at = cur.index;
    return r;
}

}  // namespace

TEST(next_option, posix_mode_scanning)
{
    // The index shows what was used up: a lone dash is left as an operand, so "-d - -s" stops at
    // 2, while "--" is read and "-d -- -s" stops at 3. An argument is taken whatever it looks
    // like, so "-h -d" makes -d the host.
    struct {
        const char* what;
        std::vector<const char*> argv;
        const char* events;
        const char* complaints;
        int stopped_at;   // the index of the first word not read as an option
    } cases[] = {
        {"nothing", {"vorlok"}, "", "", 1},
        {"grouped flags", {"vorlok", "-dst", "-l"}, "d s t l", "", 3},
        {"argument attached and apart", {"vorlok", "-c5", "-h", "host"}, "c=5 h=host", "", 4},
        {"argument after grouped flags", {"vorlok", "-dc", "7"}, "d c=7", "", 3},
        {"-b takes an argument", {"vorlok", "-lb1000000", "-b", "-5"}, "l b=1000000 b=-5", "", 4},
        {"an option word taken as the argument", {"vorlok", "-h", "-d"}, "h=-d", "", 3},
        {"operand stops the scan", {"vorlok", "word", "-h", "host"}, "", "", 1},
        {"lone dash stops the scan", {"vorlok", "-d", "-", "-s"}, "d", "", 2},
        {"double dash stops the scan, and is read", {"vorlok", "-d", "--", "-s"}, "d", "", 3},
        {"operand after the options is left", {"vorlok", "-h", "x", "extra", "-d"}, "h=x", "", 3},
        {"unknown letter", {"vorlok", "-x"}, "?", "vorlok: invalid option -- 'x'\n", 2},
        {"colon is no letter", {"vorlok", "-:"}, "?", "vorlok: invalid option -- ':'\n", 2},
        {"missing argument", {"vorlok", "-d", "-c"}, "d ?",
         "vorlok: option requires an argument -- 'c'\n", 3},
        {"program name as typed", {"./bin/vlk", "-z"}, "?", "./bin/vlk: invalid option -- 'z'\n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const scan_result r = scan(c.argv);
        EXPECT_EQ(r.events, c.events);
        EXPECT_EQ(r.complaints, c.complaints);
        EXPECT_EQ(r.stopped_at, c.stopped_at);
    }
}

TEST(read_int32, strtol_rules_clamped_to_32_bits)
{
    // Blanks and a sign may lead, and reading stops at the first character that is no decimal
    // digit: "+9x" is 9, and "0x10" is 0 because only its first 0 counts. The longest case
    // overflows 64 bits too, so it must be clamped and not wrapped. The lowest value is written as
    // a difference because 2147483648 does not fit an int.
    struct { const char* text; std::int32_t value; } cases[] = {
        {"42", 42}, {"  -17", -17}, {"+9x", 9}, {"abc", 0}, {"", 0}, {"0x10", 0},
        {"2147483647", 2147483647}, {"2147483648", 2147483647},
        {"-2147483649", -2147483647 - 1}, {"99999999999999999999999", 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_int32(c.text), c.value) << c.text;
}

TEST(apply_option, port_keeps_the_low_16_bits_as_signed)
{
    // Numbers are reduced modulo 65536 and read as signed: 70000 - 65536 is 4464, and 65535
    // becomes -1. Ports from 32768 up are therefore held as negative values.
    struct { const char* text; std::int16_t port; } cases[] = {
        {"123", 123}, {"32767", 32767}, {"32768", -32768}, {"65535", -1}, {"65536", 0},
        {"70000", 4464}, {"-1", -1},
    };
    for (const auto& c : cases) {
        probe_config cfg;
        apply_option(cfg, 'p', c.text);
        EXPECT_EQ(cfg.local_port, c.port) << c.text;
    }
}

TEST(derive_settings, count_and_interval)
{
    // Members a case leaves out keep their defaults, among them a count of 0, which means no
    // limit, and an interval of 600. Designated initializers have to follow the order in which the
    // members are declared.
    struct {
        const char* what;
        probe_config in;
        std::int32_t count, interval;
    } cases[] = {
        {"-s alone makes one probe, keeps 600", {.set_clock = 1}, 1, 600},
        {"-s -g keeps no limit, raises the interval", {.goodness = 500, .interval = 5, .set_clock = 1}, 0, 15},
        {"-s -l keeps no limit", {.interval = 3, .live = 1, .set_clock = 1}, 0, 15},
        {"-c 3 -i 5 raised", {.probe_count = 3, .interval = 5}, 3, 15},
        {"-c 1 -i 5 kept", {.probe_count = 1, .interval = 5}, 1, 5},
        {"-c 1 -i -3 kept", {.probe_count = 1, .interval = -3}, 1, -3},
        {"-i 0 raised", {.interval = 0}, 0, 15},
        {"-i -7 raised", {.interval = -7}, 0, 15},
        {"-i 15 kept", {.interval = 15}, 0, 15},
        {"-s -i 5 makes one probe and keeps 5", {.interval = 5, .set_clock = 1}, 1, 5},
    };
    // Taken by value because derive_settings changes the configuration in place.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        // The count is settled first, since the interval depends on it: below 15 it is raised to
        // 15 unless just one probe is made. So -s with -i 5 becomes a single probe and keeps 5,
        // while -s -l with -i 3 has no limit and gets 15.
        derive_settings(c.in);
        EXPECT_EQ(c.in.probe_count, c.count);
        EXPECT_EQ(c.in.interval, c.interval);
    }
}

TEST(print_usage, exact_text)
{
    capture out;
    // The text is compared byte for byte, the tab of the second line included. -b is not in it,
    // though the scanner takes that option.
    print_usage(out.f, "vorlok");
    EXPECT_EQ(out.text(),
              "Usage: vorlok [-c count] [-d] [-f frequency] [-g goodness] -h hostname\n"
              "\t[-i interval] [-l] [-p port] [-q min_delay] [-r] [-s] [-t]\n");
}

TEST(print_config, shows_derived_values_and_the_x_label)
{
    // Both are globals that outlive the configuration, so they are put back at the end for the
    // tests that follow. The dump's 2 for two -d also counts on debug being 0 on entry.
    const int saved_debug = debug;
    const double saved_min_delay = min_delay;
    probe_config cfg;
    for (const char* a : {"-d", "-d"})
        apply_option(cfg, a[1], nullptr);
    apply_option(cfg, 'h', "ntp.example");
    apply_option(cfg, 's', nullptr);
    apply_option(cfg, 't', nullptr);
    // Shown as -25536 in the dump, that is 40000 - 65536.
    apply_option(cfg, 'p', "40000");
    // Text that is no number is read as 0, not refused, and shows as 0.000000.
    apply_option(cfg, 'q', "abc");
    apply_option(cfg, 'b', "1000000");   // not in the dump, which stays as it was
    // Has to come before the dump: it is what turns the count from 0 into the 1 expected for -s.
    derive_settings(cfg);
    capture out;
    print_config(out.f, cfg);
    EXPECT_EQ(out.text(),
              "Configuration:\n"
              "  -c probe_count 1\n"
              "  -d (debug)     2\n"
              "  -g goodness    0\n"
              "  -h hostname    ntp.example\n"
              "  -i interval    600\n"
              "  -l live        0\n"
              "  -p local_port  -25536\n"
              "  -q min_delay   0.000000\n"
              "  -s set_clock   1\n"
              "  -x cross_check 0\n");
    debug = saved_debug;
    min_delay = saved_min_delay;
}

TEST(first_long_word, whole_words_as_the_first_argument_only)
{
    struct {
        std::vector<const char*> argv;
        long_word what;
    } cases[] = {
        {{"vorlok", "--help"}, long_word::help},
        {{"vorlok", "--version", "-d"}, long_word::version},
        {{"vorlok", "--print-frequency"}, long_word::print_frequency},
        {{"vorlok", "--print-frequency=1"}, long_word::none},   // no value is taken
        {{"vorlok", "--helpx"}, long_word::none},        // a longer word is no match
        {{"vorlok", "--hel"}, long_word::none},          // nor a shorter one
        {{"vorlok", "-d", "--help"}, long_word::none},   // not the first argument
        {{"vorlok", "--"}, long_word::none},
        {{"vorlok"}, long_word::none},
        {{}, long_word::none},                           // argc 0
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const char* w : c.argv)
            argv.push_back(const_cast<char*>(w));
        // With no words at all this null is the only entry, and with the program name alone it is
        // argv[1]. The function has to go by argc before it compares anything.
        argv.push_back(nullptr);
        EXPECT_EQ(first_long_word(static_cast<int>(c.argv.size()), argv.data()), c.what)
            << (c.argv.size() > 1 ? c.argv[1] : "(none)");
    }
}

TEST(print_help, usage_then_a_row_for_every_option)
{
    capture out;
    print_help(out.f, "./vlk");
    const std::string text = out.text();
    const std::string usage =
        "Usage: ./vlk [-c count] [-d] [-f frequency] [-g goodness] -h hostname\n"
        "\t[-i interval] [-l] [-p port] [-q min_delay] [-r] [-s] [-t]\n\n";
    // Stops the test on a mismatch, because the rows are cut out starting at the length of this
    // usage text.
    ASSERT_EQ(text.substr(0, usage.size()), usage);
    // The option column of each row, as the option string implies it.
    std::vector<std::string> expected;
    // The expected rows come from the option string itself, so an option added there without a
    // help row, or in another order, fails here.
    for (const char* p = option_letters; *p != '\0'; ++p) {
        if (*p == ':')
            continue;
        // A colon after a letter marks an argument. At the last letter p[1] is the string's
        // closing null, so the look ahead stays inside it.
        const bool takes_argument = p[1] == ':';
        // The blank stands before the argument's name, so the row of an option with an argument
        // cannot pass for that of a plain flag.
        expected.push_back(std::string("-") + *p + (takes_argument ? " " : ""));
    }
    expected.emplace_back("--help");
    expected.emplace_back("--version");
    expected.emplace_back("--print-frequency");
    expected.emplace_back("--status");
    std::vector<std::string> rows;
    for (std::size_t at = usage.size(); at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // Without this stop a last row lacking its line end would give npos, and end + 1 would
        // take the loop back to 0.
        ASSERT_NE(end, std::string::npos);
        rows.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // The loop below uses one index for both lists, so it may run only if they are equally long.
    ASSERT_EQ(rows.size(), expected.size()) << text;
    std::size_t column = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& row = rows[i];
        SCOPED_TRACE(row);
        EXPECT_EQ(row.rfind("  " + expected[i], 0), 0u);
        // The search begins at 2 to get past the row's own indent, which is two blanks as well.
        const std::size_t gap = row.find("  ", 2);   // two blanks end the option
        ASSERT_NE(gap, std::string::npos);
        const std::size_t text_at = row.find_first_not_of(' ', gap);
        // The first row sets the column for the others. A word too wide for it pushes its text
        // out: --print-frequency has 17 characters, so its text can start no earlier than 2 + 17 +
        // 2 = 21.
        if (i == 0)
            column = text_at;
        // Every text starts in the same column, but for a whole word wider
        // than the column, which two blanks follow.
        EXPECT_EQ(text_at, std::max(column, 2 + expected[i].size() + 2));
        EXPECT_LE(row.size(), 79u);   // one line on a terminal of 80 columns
    }
}

TEST(privilege_suffices, refuses_before_the_run_only_what_the_run_would_change)
{
    struct {
        const char* what;
        probe_config cfg;
        // Kept beside the configuration because debug is a global, not a member of it. It matters
        // here: with debug on, -l writes no frequency and needs no privilege, but -s still does.
        int debug;
        bool may_change;   // CAP_SYS_TIME held
        bool ok;
        // The message names the call that would be refused: clock_settime for -s, adjtimex for -l.
        // With both set only the first to be reached is named.
        const char* err;
    } cases[] = {
        {"a query changes nothing", {}, 0, false, true, ""},
        {"-s", {.set_clock = 1}, 0, false, false, "clock_settime: Operation not permitted\n"},
        {"-s with -d still sets the clock", {.set_clock = 1}, 1, false, false,
         "clock_settime: Operation not permitted\n"},
        {"-l", {.live = 1}, 0, false, false, "adjtimex: Operation not permitted\n"},
        {"-d -l writes no frequency", {.live = 1}, 1, false, true, ""},
        {"-l -s: the clock is set before the discipline runs", {.live = 1, .set_clock = 1}, 0,
         false, false, "clock_settime: Operation not permitted\n"},
        {"-s with the privilege", {.set_clock = 1}, 0, true, true, ""},
        {"-l with the privilege", {.live = 1}, 0, true, true, ""},
        // -b needs the privilege only for a step, which the replies may
        // never call for: not refused before the run.
        {"-b alone", {.boot_step = 1000000}, 0, false, true, ""},
        {"-b with -d -l", {.live = 1, .boot_step = 1000000}, 1, false, true, ""},
    };
    const int saved_debug = debug;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_fake();
        // Set after the reset, so that each case starts from a fresh fake kernel and then gets its
        // own privilege.
        fake.may_change = c.may_change;
        debug = c.debug;
        capture err;
        EXPECT_EQ(privilege_suffices(c.cfg, err.f), c.ok);
        // Checked for the accepted cases too: a run that may go on has to be silent.
        EXPECT_EQ(err.text(), c.err);
    }
    debug = saved_debug;
    // Keeps the last case's settings from reaching later tests that use the same fake kernel.
    reset_fake();
}
