// SPDX-License-Identifier: BSD-2-Clause
// The kept frequency: the line's strict reader and its writer, the start
// (hand back, keep, or ignore), and the saves. The keeper's state is the
// run's; the file is reached only through state_store.h.
#include "freq_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel_clock.h"
#include "messages.h"
#include "state_store.h"
#include "text_view.h"

namespace {

// One keeper for the process, handed out by process_keeper(). The keep_ functions work on it and
// need keep_start first, which resets it and fills in the boot ID and path that the saves write
// with.
freq_keeper keeper;   // the run's: set by -k, used by the probe loop and at the end

constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Lower case only: a boot ID with A to F is refused, in the saved line and in the boot ID text
// alike.
constexpr bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

// The integer at the start of text as the file writes one: "0", or digits
// without a leading zero, a minus sign before them or none. Its length in
// used (0: none); value is set only when the number has at most 9 digits.
struct number_text {
    // Counts the minus sign, which digits does not: "-250 x" gives used 4 and digits 3.
    std::size_t used = 0;
    std::size_t digits = 0;
    bool negative = false;
    // Stays 0 for a longer number, so digits must be looked at before value.
    std::int64_t value = 0;
};

// Takes the sign and the run of digits, then refuses the whole for a spelling that %d does not
// write: "-", "007" and "-0" give used 0. What follows the digits is left to the caller, so "12x"
// gives used 2.
number_text read_number(std::string_view text)
{
    number_text n;
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') {
        n.negative = true;
        ++at;
    }
    const std::size_t first = at;
    while (at < text.size() && is_digit(text[at]))
        ++at;
    n.digits = at - first;
    const bool none = n.digits == 0;
    const bool leading_zero = n.digits > 1 && text[first] == '0';
    const bool minus_zero = n.negative && n.digits == 1 && text[first] == '0';
    if (none || leading_zero || minus_zero)
        return {};
    n.used = at;
    if (n.digits <= 9) {   // 999999999 fits: anything longer is beyond the limit anyway
        for (std::size_t i = first; i < at; ++i)
            n.value = n.value * 10 + (text[i] - '0');
        if (n.negative)
            n.value = -n.value;
    }
    return n;
}

bool all_hex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), is_hex);
}

// What the start did, in one line: the file ignored (and why), the
// kernel's value kept, or the saved one handed back.
void tell_start(const freq_keeper& k, const line_reading& r, const char* unreadable_why,
                std::int32_t kernel, std::FILE* err)
{
    if (unreadable_why != nullptr || r.verdict != line_verdict::ok) {
        // A number beyond the limit gets the "garbled" text here too; the test on the verdict
        // below replaces it with the number itself.
        const char* plain = unreadable_why;
        if (plain == nullptr)
            plain = r.verdict == line_verdict::empty ? "empty" : "garbled (not \"FREQUENCY BOOT_ID\")";
        char why[96];
        const int digits = static_cast<int>(r.digits.size());
        if (unreadable_why == nullptr && r.verdict == line_verdict::beyond)
            (void)std::snprintf(why, sizeof why, "%.*s is beyond 500 ppm either way (%d)", digits,
                                r.digits.data(), kept_freq_limit);
        else
            (void)std::snprintf(why, sizeof why, "%s", plain);
        say(err, priority::warning,
            "vorlok: %s: %s: ignored; live mode starts from the kernel's frequency %d\n", k.path,
            why, kernel);
    } else if (r.saved.boot == k.boot) {
        say(err, priority::info,
            "vorlok: restart within one boot: the kernel's frequency %d stays (saved: %d)\n",
            kernel, r.saved.freq);
    } else {
        say(err, priority::notice,
            "vorlok: handing back the frequency %d saved before this boot (-f %d)\n",
            r.saved.freq, r.saved.freq);
    }
}

// The kernel's frequency with this boot's ID into the file, unless the
// file holds just that.
void save_if_changed(freq_keeper& k, std::int64_t now_us, std::FILE* err)
{
    // The boot ID is part of the comparison: 1200 saved under an earlier boot differs from 1200
    // now, and is written again so that a restart within this boot is recognised.
    const saved_frequency now{read_freq(), k.boot};
    if (k.disk_known && now == k.disk)
        return;   // nothing new: nothing written, and the spacing not restarted
    // Set before the write, so a failed attempt starts the spacing as well and a failing disk is
    // not tried on each call of keep_on_schedule.
    k.tried = true;
    k.last_try_us = now_us;
    std::array<char, freq_line_bytes> line{};
    const std::size_t len = format_freq_line(now, line);
    const file_write w = replace_file(k.path, std::span<const char>{line.data(), len});
    if (w == file_write::done) {
        k.disk = now;
        k.disk_known = true;
        // A failure is told once until a save succeeds; the next one after that is told again.
        k.failure_told = false;
        return;
    }
    const char* why = w == file_write::not_regular ? "not a regular file" : std::strerror(errno);
    k.disk_known = false;   // whatever it holds, the next save writes it again
    if (!k.failure_told)
        say(err, priority::warning, "vorlok: cannot save the frequency in %s: %s\n", k.path, why);
    k.failure_told = true;
}

}  // namespace

// Judges the line from the outside in: empty, too long, shape, then range. "-1200", a space, 32
// hex digits and a newline give ok with freq -1200; the newline may be absent, but a second one
// makes the length wrong.
line_reading read_freq_line(std::span<const char> bytes)
{
    std::string_view text{bytes.data(), bytes.size()};
    line_reading r;
    if (text.empty() || text == "\n") {
        r.verdict = line_verdict::empty;
        return r;
    }
    if (bytes.size() >= freq_line_bytes)
        return r;   // a full read: longer than any saved line
    if (text.back() == '\n')
        text.remove_suffix(1);
    const number_text n = read_number(text);
    const std::string_view rest = view_from(text, n.used);
    // The length is exact, so trailing text is refused, and it is tested before rest[0], which
    // does not exist when the number ends the text.
    const bool shaped = n.used > 0 && rest.size() == 1 + boot_id_chars && rest[0] == ' ' &&
                        all_hex(view_from(rest, 1));
    if (!shaped)
        return r;
    // The digit count comes first: "1234567890" has value 0 and would otherwise pass the range.
    const bool within = n.digits <= 9 && n.value >= -kept_freq_limit && n.value <= kept_freq_limit;
    if (!within) {
        r.verdict = line_verdict::beyond;
        r.digits = view_first(text, n.used);
        return r;
    }
    r.verdict = line_verdict::ok;
    r.saved.freq = static_cast<std::int32_t>(n.value);
    std::memcpy(r.saved.boot.data(), rest.data() + 1, boot_id_chars);
    return r;
}

bool read_boot_id(std::span<const char> text, boot_id& out)
{
    std::string_view t{text.data(), text.size()};
    if (!t.empty() && t.back() == '\n')
        t.remove_suffix(1);
    constexpr std::size_t dashes[] = {8, 13, 18, 23};   // 8-4-4-4-12
    // 36 characters less the 4 dashes is 32, so with each dash in its place n ends at
    // boot_id_chars and id cannot overflow.
    if (t.size() != boot_id_chars + 4)
        return false;
    boot_id id{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const bool dash_here = i == dashes[0] || i == dashes[1] || i == dashes[2] || i == dashes[3];
        if (dash_here ? t[i] != '-' : !is_hex(t[i]))
            return false;
        if (!dash_here)
            id[n++] = t[i];
    }
    out = id;
    return true;
}

std::size_t format_freq_line(const saved_frequency& s, std::span<char, freq_line_bytes> out)
{
    // The precision bounds the read, so boot needs no terminating zero.
    const int n = std::snprintf(out.data(), out.size(), "%d %.*s\n", s.freq,
                                static_cast<int>(boot_id_chars), s.boot.data());
    return n > 0 ? static_cast<std::size_t>(n) : 0;   // 43 at most: always fits
}

// "/var/lib/freq" splits into "/var/lib" and "freq", "/freq" into "/" and "freq", and plain "freq"
// into "." and "freq". name points into path, so path must outlive it. On false, dir and name are
// untouched.
bool split_path(std::string_view path, std::span<char> dir, std::string_view& name)
{
    if (path.empty() || path.back() == '/')
        return false;
    const std::size_t slash = path.rfind('/');
    std::string_view folder = ".";
    if (slash == 0)
        folder = "/";
    else if (slash != std::string_view::npos)
        folder = view_first(path, slash);
    if (folder.size() >= dir.size())
        return false;
    std::memcpy(dir.data(), folder.data(), folder.size());
    dir[folder.size()] = '\0';
    name = slash == std::string_view::npos ? path : view_from(path, slash + 1);
    return true;
}

void temp_name(std::string_view name, std::span<const std::uint8_t, 6> random,
               std::span<char, 256> out)
{
    // A dot, 200 characters, a dot, 12 hex digits and the zero come to 215 bytes, within the 256
    // of out.
    constexpr std::size_t name_cut = 200;
    const std::string_view kept = view_first(name, name_cut);
    const int n = std::snprintf(out.data(), out.size(), ".%.*s.", static_cast<int>(kept.size()),
                                kept.data());
    auto at = static_cast<std::size_t>(n > 0 ? n : 0);
    constexpr char hex[] = "0123456789abcdef";
    for (const std::uint8_t b : random) {
        // High half first: 0x4f becomes "4f".
        out[at++] = hex[b >> 4];
        out[at++] = hex[b & 15u];
    }
    out[at] = '\0';
}

freq_keeper& process_keeper()
{
    return keeper;
}

void keep_start(freq_keeper& k, const char* path, std::FILE* err)
{
    k = freq_keeper{};
    std::array<char, freq_line_bytes> id_text{};
    std::size_t id_len = 0;
    if (!read_boot_id_text(id_text, id_len) ||
        !read_boot_id(std::span<const char>{id_text.data(), id_len}, k.boot)) {
        say(err, priority::warning, "vorlok: no boot ID (%s): the frequency is not kept\n",
            boot_id_path);
        return;
    }
    k.path = path;
    const std::int32_t kernel = read_freq();
    std::array<char, freq_line_bytes> bytes{};
    std::size_t got = 0;
    const file_read found = read_small_file(path, bytes, got);
    const char* unreadable = nullptr;
    if (found == file_read::missing)
        unreadable = "no such file";
    else if (found == file_read::not_regular)
        unreadable = "not a regular file";
    else if (found == file_read::unreadable)
        unreadable = "cannot be read";
    const line_reading r = unreadable != nullptr
                               ? line_reading{}
                               : read_freq_line(std::span<const char>{bytes.data(), got});
    tell_start(k, r, unreadable, kernel, err);
    if (unreadable != nullptr || r.verdict != line_verdict::ok)
        return;
    k.disk = r.saved;
    k.disk_known = true;
    // Within one boot the kernel still has its frequency, which may be newer than the saved one,
    // so it is not overwritten.
    if (!(r.saved.boot == k.boot))
        (void)set_freq(r.saved.freq);
}

void keep_on_schedule(freq_keeper& k, std::FILE* err)
{
    if (!keeping(k))
        return;
    const std::int64_t now = since_boot_us();
    // While nothing has been tried there is no wait; after that the spacing runs from the last
    // attempt, done or failed.
    if (k.tried && now - k.last_try_us < save_spacing_us)
        return;
    save_if_changed(k, now, err);
}

void keep_at_end(freq_keeper& k, std::FILE* err)
{
    // No spacing test here: the final value is written even moments after a scheduled save, unless
    // the file is known to hold it already.
    if (keeping(k))
        save_if_changed(k, since_boot_us(), err);
}
