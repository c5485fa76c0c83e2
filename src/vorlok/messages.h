// SPDX-License-Identifier: BSD-2-Clause
// Messages on standard error with their syslog priority. When a service
// manager connects standard error to the journal (JOURNAL_STREAM names that
// stream's device and inode), each message line starts with "<N>", which
// the journal takes as the line's priority and strips; anywhere else the
// lines are plain, exactly as before. No system calls here: whether
// standard error is the journal is asked once, at start, of the platform
// layer (stderr_is_journal).
#pragma once

#include <cstdio>

// The syslog numbers.
enum class priority : int { err = 3, warning = 4, notice = 5, info = 6 };

// Whether message lines carry the priority prefix. main sets it once.
void set_journal_prefix(bool on);
bool journal_prefix();

// One message: the prefix when it is on, then the formatted text, which
// ends with its own newline.
void say(std::FILE* err, priority p, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// What perror(call) writes, "call: <text of errno>\n", with the prefix.
void say_errno(std::FILE* err, priority p, const char* call);

// Whether a JOURNAL_STREAM value ("DEVICE:INODE", both decimal) names the
// stream with this device and inode number. Anything else is no match.
[[nodiscard]] bool journal_stream_names(const char* value, unsigned long long dev,
                                        unsigned long long ino);

// Platform layer (stream_probe.cc): JOURNAL_STREAM names standard error.
bool stderr_is_journal();

// Platform layer: a process started with standard input, output or error
// closed gets /dev/null there, so that the next file or socket it opens
// never takes descriptor 2 and receives what is meant for standard error.
void keep_standard_streams_open();
