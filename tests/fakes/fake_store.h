// SPDX-License-Identifier: BSD-2-Clause
// An in-memory stand-in for the state layer: files by path, the boot ID,
// the time since boot, and failures on request. Tests set what it gives
// and read what the code under test wrote.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "state_store.h"

struct fake_state_store {
    std::map<std::string, std::string> files;   // path -> content
    std::map<std::string, file_read> refusals;  // path -> what reading it finds instead
    std::string boot_id_text = "0123abcd-4567-89ef-0123-456789abcdef\n";
    bool boot_id_readable = true;
    std::int64_t now_us = 1000000;              // what since_boot_us gives
    int write_error = 0;                        // non-zero: every replace_file fails so
    bool write_not_regular = false;             // every replace_file finds no regular file
    std::vector<std::string> writes;            // "path|content" of every replace_file call
    unsigned last_mode = 0;                     // the mode of the last replace_file
    int reads = 0;                              // calls of read_small_file
    std::size_t largest_read = 0;               // the largest buffer it was given
};

extern fake_state_store store;

// The boot ID of boot_id_text's default, as the file writes it.
constexpr const char fake_boot[] = "0123abcd456789ef0123456789abcdef";

void reset_store();
