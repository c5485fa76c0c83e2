// SPDX-License-Identifier: BSD-2-Clause
// vorlok --status: what the kernel says about the clock and, when a run
// keeps a metrics file, what it last measured, as "key: value" lines for
// people and scripts alike. Reads only: no privilege needed. The kernel,
// the clock and the file (a regular file, not through a link) are reached
// through their platform headers.
#pragma once

#include <cstdio>

// Where the service keeps its metrics file, and so where --status looks
// unless it is given another.
constexpr const char default_metrics_path[] = "/run/vorlok/metrics.prom";

// Status 0 when the kernel says the clock is synchronised, 1 when not, 2
// when the kernel cannot be read or the metrics file is there but cannot be
// read as one (the report on err).
int print_status(std::FILE* out, std::FILE* err, const char* metrics_path);

// A Unix time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC, milliseconds cut), into
// out (at least 32 bytes).
void format_iso8601(double unix_s, char* out, std::size_t size);
