// SPDX-License-Identifier: BSD-2-Clause
// Reading the command line: the whole words taken as the first argument,
// a POSIX-mode option scanner that stops at the first operand, the number
// rules, the derived settings, the privilege a run needs, the usage and
// help texts and the configuration dump. The kernel is reached only
// through kernel_clock.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vorlok.h"

constexpr const char option_letters[] = "ab:c:df:g:h:i:jk:lm:p:q:rstnC:N:";

// Whole words that main acts on when they are the first argument, before
// any option letter is read. Anywhere else they are option letters like
// any other word, and so a complaint.
enum class long_word { none, help, version, print_frequency, status };
long_word first_long_word(int argc, char* const argv[]);

// Where the scanner stands: the argument and the letter within it.
struct option_cursor {
    int index = 1;
    int pos = 0;   // 0: at the start of argv[index]
};

// The next option letter, with its argument in arg when it takes one.
// -1 once the options end (an operand, a lone "-", after "--" or the last
// argument). '?' for a letter not in the option string or one missing its
// argument, after the complaint "<argv0>: ..." has been written to err.
int next_option(option_cursor& cur, int argc, char* const argv[], const char*& arg,
                std::FILE* err);

// strtol base 10 clamped to the signed 32-bit range; no error test.
std::int32_t read_int32(const char* text);
// strtod; no error test.
double read_double(const char* text);

// The effect of one option letter other than -f, -k and -r, which main acts on.
void apply_option(probe_config& cfg, int letter, const char* arg);

// -s alone makes one probe; a run of more than one probe waits 15 s at least.
void derive_settings(probe_config& cfg);

// A run that will set the clock (-s) or write the kernel frequency (-l
// without -d) needs the privilege to, which may_change_clock() tells.
// Without it, writes to err the refusal that the run's first change would
// meet ("clock_settime: ..." for -s, "adjtimex: ..." for -l) and gives false.
[[nodiscard]] bool privilege_suffices(const probe_config& cfg, std::FILE* err);

void print_usage(std::FILE* out, const char* progname);
// The usage text, then one line per option: what it does, unit, default.
void print_help(std::FILE* out, const char* progname);
void print_config(std::FILE* out, const probe_config& cfg);
