// SPDX-License-Identifier: BSD-2-Clause
// Flushing standard output and remembering why it failed, so that a run
// whose lines were lost ends with an error instead of status 0.
#pragma once

#include <cstdio>

// Flushes out; the errno of the first failure is kept.
void flush_output(std::FILE* out);

// 0 while everything written to out reached it; otherwise the errno of the
// first failure seen (EIO when only the stream's error flag tells).
int output_failure(std::FILE* out);

// A stream that takes whatever is written to it and keeps none of it, made
// once for the whole process (nullptr if it cannot be).
std::FILE* discard_stream();
