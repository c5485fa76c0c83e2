// SPDX-License-Identifier: BSD-2-Clause
// The frequency kept across reboots (-k FILE). The file holds one line,
// "FREQUENCY BOOT_ID": the kernel frequency in ppm * 65536 and the boot it
// was read in. At start it is read strictly, in one small read; a value
// saved in an earlier boot goes back to the kernel, one saved in this boot
// stays unused (the kernel's own value is newer), and a bad file is ignored
// with one message. While the run goes on, the kernel's frequency is saved
// when it has changed, at most every 15 minutes, and once more at the end.
// The file, the boot ID and the clock are reached through state_store.h,
// the kernel through kernel_clock.h: no system calls here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

// 500 ppm in ppm * 65536: the kernel's bound on its frequency offset.
constexpr std::int32_t kept_freq_limit = 32768000;

// A boot ID as systemd's %b writes it: 32 lowercase hex digits.
constexpr std::size_t boot_id_chars = 32;
using boot_id = std::array<char, boot_id_chars>;

// The one read of the file: a saved line has 43 bytes at most
// ("-32768000", a blank, the boot ID, a newline), so 64 bytes or more is
// never one.
constexpr std::size_t freq_line_bytes = 64;

// Two saves while the run goes on are at least this far apart.
constexpr std::int64_t save_spacing_us = 900LL * 1000000;

struct saved_frequency {
    std::int32_t freq = 0;   // ppm * 65536
    boot_id boot{};
};

constexpr bool operator==(const saved_frequency& a, const saved_frequency& b)
{
    return a.freq == b.freq && a.boot == b.boot;
}

// What a file's bytes say.
enum class line_verdict { ok, empty, garbled, beyond };

struct line_reading {
    line_verdict verdict = line_verdict::garbled;
    saved_frequency saved;     // for ok
    std::string_view digits;   // for beyond: the number as written, in the bytes read
};

// The bytes read from the file (freq_line_bytes at most). ok: exactly
// "FREQUENCY BOOT_ID", a newline after it or not: FREQUENCY a decimal
// integer with a minus sign or none, no leading zero, not "-0", within
// +-kept_freq_limit; one blank; the boot ID. empty: no bytes, or a newline
// alone. beyond: that shape, but a number outside the limit. Anything else
// (a NUL byte, a second line, blanks or a carriage return, a full read) is
// garbled.
line_reading read_freq_line(std::span<const char> bytes);

// The kernel's text of a boot ID, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
// in lowercase hex with a newline after it or not, as 32 hex digits.
[[nodiscard]] bool read_boot_id(std::span<const char> text, boot_id& out);

// "FREQUENCY BOOT_ID\n" into out; its length.
std::size_t format_freq_line(const saved_frequency& s, std::span<char, freq_line_bytes> out);

// A path's folder and the name in it ("a/b" gives "a" and "b", "b" gives
// "." and "b", "/b" gives "/" and "b"), the folder NUL-terminated in dir.
// False for an empty path, one that ends in '/' (no name) or a folder too
// long for dir.
[[nodiscard]] bool split_path(std::string_view path, std::span<char> dir, std::string_view& name);

// The name of a new file beside name: ".NAME." and 12 hex digits of the 6
// random bytes, NAME cut to 200 bytes so that the whole stays within a
// file name's 255; NUL-terminated in out.
void temp_name(std::string_view name, std::span<const std::uint8_t, 6> random,
               std::span<char, 256> out);

// What the run keeps, and what it knows of the file.
struct freq_keeper {
    const char* path = nullptr;   // -k FILE; nullptr: nothing is kept
    boot_id boot{};               // this boot's
    bool disk_known = false;      // the file holds disk (as read or as last written)
    saved_frequency disk;
    bool tried = false;           // a save was tried in this run, at last_try_us
    std::int64_t last_try_us = 0;
    bool failure_told = false;    // a failed save was told, and none has succeeded since
};

// The run's keeper, for main and the probe loop.
freq_keeper& process_keeper();

constexpr bool keeping(const freq_keeper& k)
{
    return k.path != nullptr;
}

// -k FILE: reads this boot's ID, the kernel's frequency and the file, hands
// a value saved before this boot back to the kernel (set_freq), and says on
// err what it did: handed back, kept the kernel's value after a restart, or
// ignored the file and why. Without a boot ID nothing is kept, and err is
// told so. A refused frequency write ends the process (kernel_clock.h).
void keep_start(freq_keeper& k, const char* path, std::FILE* err);

// Once every pass of the probe loop: a save, when the last one tried is
// save_spacing_us behind and the kernel's frequency (or the boot) is not
// what the file holds. A failure is told once, until a save succeeds.
void keep_on_schedule(freq_keeper& k, std::FILE* err);

// At the end of the run, however it ended: the same save, whenever the
// last one was.
void keep_at_end(freq_keeper& k, std::FILE* err);
