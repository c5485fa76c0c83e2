// SPDX-License-Identifier: BSD-2-Clause
// The kept frequency's file, of any content, through the code that reads
// it at the start of a run (-k): the line's reader, held to a regular
// expression of the format, the start after a reboot and after a restart
// against the in-memory state layer and the fake kernel, and the first save
// read back. The same bytes also go through the reader of the kernel's boot
// ID and the split of a path into folder and name. Nothing here touches a
// file or the kernel.
//
// Input: the file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "fake_kernel.h"
#include "fake_store.h"
#include "freq_file.h"

namespace {

constexpr const char path[] = "/var/lib/vorlok/frequency";
constexpr const char other_boot[] = "0000000011111111222222223333333a";

[[noreturn]] void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "fuzz_keep: %s\n--- %s\n", what, detail.c_str());
    std::abort();
}

std::string as_text(const boot_id& b)
{
    return {b.data(), b.size()};
}

// What the file says, by the format's own words: one line, an integer
// without a plus, a leading zero or "-0", one blank, 32 lowercase hex
// digits, a newline or none; within 500 ppm either way.
line_reading reference_line(const std::string& bytes)
{
    static const std::regex shape("(0|-?[1-9][0-9]*) ([0-9a-f]{32})\n?");
    line_reading r;
    if (bytes.empty() || bytes == "\n") {
        r.verdict = line_verdict::empty;
        return r;
    }
    std::smatch m;
    if (bytes.size() >= freq_line_bytes || !std::regex_match(bytes, m, shape))
        return r;   // garbled
    const std::string number = m[1].str();
    const bool within = number.size() <= 10 && std::abs(std::stoll(number)) <= kept_freq_limit;
    if (!within) {
        r.verdict = line_verdict::beyond;
        return r;
    }
    r.verdict = line_verdict::ok;
    r.saved.freq = static_cast<std::int32_t>(std::stol(number));
    const std::string boot = m[2].str();
    std::copy(boot.begin(), boot.end(), r.saved.boot.begin());
    return r;
}

// The reader, on what the one read gives, agrees; an accepted line is what
// the writer writes for it.
line_reading check_line(const std::string& bytes)
{
    const std::string read = bytes.substr(0, freq_line_bytes);
    const line_reading got = read_freq_line(std::span<const char>{read.data(), read.size()});
    const line_reading want = reference_line(bytes);
    if (got.verdict != want.verdict)
        fail("the line's verdict differs from the format's", bytes);
    if (got.verdict == line_verdict::beyond &&
        bytes.compare(0, got.digits.size() + 1, std::string(got.digits) + " ") != 0)
        fail("the number told is not the file's", bytes);
    if (got.verdict != line_verdict::ok)
        return got;
    if (!(got.saved == want.saved))
        fail("the saved value or boot read wrongly", bytes);
    std::array<char, freq_line_bytes> out{};
    const std::size_t n = format_freq_line(got.saved, out);
    const std::string whole = bytes.back() == '\n' ? bytes : bytes + "\n";
    if (std::string(out.data(), n) != whole)
        fail("the line written back differs", bytes);
    return got;
}

void check_boot_id(const std::string& bytes)
{
    static const std::regex shape(
        "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\n?");
    boot_id id{};
    const bool ok = read_boot_id(std::span<const char>{bytes.data(), bytes.size()}, id);
    if (ok != std::regex_match(bytes, shape))
        fail("a boot ID accepted or refused wrongly", bytes);
    std::string plain;
    for (const char c : bytes)
        if (c != '-' && c != '\n')
            plain.push_back(c);
    if (ok && as_text(id) != plain)
        fail("the boot ID is not the text without its dashes", bytes);
}

// A -k path: a C string, so no NUL byte in it.
void check_split(const std::string& bytes)
{
    if (bytes.find('\0') != std::string::npos)
        return;
    std::array<char, 128> dir{};
    std::string_view name;
    if (!split_path(bytes, dir, name))
        return;
    const std::string d = dir.data();
    const bool rebuilt = (d == "." && bytes == name) || (d == "/" && bytes == "/" + std::string(name)) ||
                         bytes == d + "/" + std::string(name);
    if (name.empty() || name.find('/') != std::string_view::npos || !rebuilt)
        fail("a path split into a folder and a name that do not make it", bytes);
}

// One line ending in a newline, or nothing.
void check_told(const std::string& text, const std::string& bytes)
{
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1)
        fail("the start told something other than one line", text + "\n--- file: " + bytes);
}

// The start with the bytes as the file: told, handed back or not, then the
// first pass's save of the kernel's value with this boot, read back.
void check_start(const std::string& bytes, const line_reading& line, bool same_boot)
{
    reset_fake();
    reset_store();
    fake.freq = -4242;
    const std::string this_boot = same_boot && line.verdict == line_verdict::ok
                                      ? as_text(line.saved.boot)
                                      : std::string(other_boot);
    store.boot_id_text = this_boot.substr(0, 8) + "-" + this_boot.substr(8, 4) + "-" +
                         this_boot.substr(12, 4) + "-" + this_boot.substr(16, 4) + "-" +
                         this_boot.substr(20) + "\n";
    store.files[path] = bytes;
    freq_keeper k;
    char* told = nullptr;
    std::size_t told_size = 0;
    std::FILE* err = open_memstream(&told, &told_size);
    keep_start(k, path, err);
    std::fflush(err);
    const std::string said(told, told_size);
    check_told(said, bytes);
    const bool hand_back = line.verdict == line_verdict::ok && as_text(line.saved.boot) != this_boot;
    if (store.reads != 1 || store.largest_read > freq_line_bytes)
        fail("the file was not read in one small read", bytes);
    if (fake.n_writes != (hand_back ? 1u : 0u))
        fail("handed back when it should not, or not when it should", said);
    if (hand_back && (fake.writes[0] != line.saved.freq || said.rfind("vorlok: handing back", 0) != 0))
        fail("handed back something else than the saved value", said);
    if (line.verdict != line_verdict::ok && said.find(": ignored; ") == std::string::npos)
        fail("a bad file not ignored", said);
    const std::int32_t kernel = fake.freq;
    keep_on_schedule(k, err);
    std::fclose(err);
    std::free(told);
    const std::string& saved = store.files[path];
    const line_reading back = read_freq_line(std::span<const char>{saved.data(), saved.size()});
    if (back.verdict != line_verdict::ok || back.saved.freq != kernel ||
        as_text(back.saved.boot) != this_boot)
        fail("the first save is not the kernel's value with this boot", saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const line_reading line = check_line(bytes);
    check_start(bytes, line, false);
    if (line.verdict == line_verdict::ok)
        check_start(bytes, line, true);
    check_boot_id(bytes);
    check_split(bytes);
    return 0;
}
