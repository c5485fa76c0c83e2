// One fuzz input as one whole run of the program. The discipline keeps its
// ring for the life of the process, so an input that reaches it runs in a
// fresh process of its own and starts from the zero state that every run
// of the program starts from.
//
// The fresh processes come from a small fork server, started before the
// fuzzer has grown (a fork copies the page tables of the whole process, and
// libFuzzer's are large). Each session's coverage counters are handed back
// to the fuzzer, which so still learns what the input reached.
#pragma once

#include <cstddef>
#include <cstdint>

// Defined by each target that runs sessions: one whole run on the input.
// variant tells the target which of its runs this is (a debug level, say).
void session_body(const std::uint8_t* data, std::size_t size, unsigned variant);

// Starts the fork server; call it from LLVMFuzzerInitialize. run_session
// starts it itself when it is not running yet.
void start_session_server();

// Runs session_body(data, size, variant) in a fresh process with standard
// output going to /dev/null and waits for it. A session that does not end
// normally (a sanitizer report, a failed check, a signal, its 10 s alarm)
// aborts this process, so the fuzzer reports the input as a crash.
void run_session(const std::uint8_t* data, std::size_t size, unsigned variant);
