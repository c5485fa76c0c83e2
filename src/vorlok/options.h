// SPDX-License-Identifier: BSD-2-Clause
// Reading the command line: a POSIX-mode option scanner that stops at the
// first operand, the number rules, the derived settings, the usage text
// and the configuration dump. No system calls here.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vorlok.h"

constexpr const char option_letters[] = "c:df:g:h:i:lp:q:rst";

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

// The effect of one option letter other than -f and -r, which main acts on.
void apply_option(probe_config& cfg, int letter, const char* arg);

// -s alone makes one probe; a run of more than one probe waits 15 s at least.
void derive_settings(probe_config& cfg);

void print_usage(std::FILE* out, const char* progname);
void print_config(std::FILE* out, const probe_config& cfg);
