// SPDX-License-Identifier: BSD-2-Clause
// A recording fake of the metrics file layer: what was written where, what
// a read finds, and the errors to give.
#pragma once

#include <string>
#include <vector>

struct fake_file_system {
    std::vector<std::string> paths;      // every replace_file, in order
    std::vector<std::string> contents;   // what each wrote
    int replace_error = 0;               // non-zero: replace_file fails with it
    std::string read_text;               // what read_small_file finds
    int read_error = 0;                  // non-zero: read_small_file fails with it
    std::string read_path;               // the last path read
};

extern fake_file_system files;

void reset_files();
