// SPDX-License-Identifier: BSD-2-Clause
// The kept frequency (-k FILE) against the in-memory state layer and the
// fake kernel: the line's strict reader, the start after a reboot, after a
// restart and with every kind of bad file, and the saves while the run goes
// on and at its end; and the probe loop's stop.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "capture.h"
#include "fake_kernel.h"
#include "fake_random.h"
#include "fake_socket.h"
#include "fake_stop.h"
#include "fake_store.h"
#include "freq_file.h"
#include "probe_loop.h"

namespace {

// In the file this ID stands for a value saved before a reboot, while fake_boot stands for one
// saved in the running boot. That difference decides whether the saved value or the kernel's wins.
constexpr const char saved_boot[] = "5a1e5a1e5a1e5a1e5a1e5a1e5a1e5a1e";   // an earlier boot
constexpr const char path[] = "/var/lib/vorlok/frequency";
// Unlike any frequency the tests save, so a result shows whether it came from the kernel or from
// the file.
constexpr std::int32_t kernel0 = -4242;   // the fake kernel's frequency at a start
// In microseconds, the unit of store.now_us.
constexpr std::int64_t minute = 60LL * 1000000;

// Builds the file's format, number, blank, boot ID and line end; the end can be replaced to make
// an unfinished line, a CRLF or a second line.
std::string line(long freq, const char* boot, const char* end = "\n")
{
    return std::to_string(freq) + " " + boot + end;
}

// The span carries the size, so a NUL byte inside the text reaches the reader instead of ending
// it.
line_reading read_text(const std::string& s)
{
    return read_freq_line(std::span<const char>{s.data(), s.size()});
}

// The keeper is the process-wide one, which probe_loop uses without being handed it. It outlives a
// test, so it is put back to its default state both before and after each one, as are the stops.
class kept_frequency : public ::testing::Test {
protected:
    capture err;
    freq_keeper& k = process_keeper();
    void SetUp() override
    {
        reset_fake();
        reset_store();
        stops = {};
        // Set after reset_fake(), so that the reset cannot undo it.
        fake.freq = kernel0;
        k = freq_keeper{};
    }
    void TearDown() override
    {
        k = freq_keeper{};
        stops = {};
    }
    // Stands for a program start with this file in place; what keep_start says goes to err.
    void start(const std::string& content)
    {
        store.files[path] = content;
        keep_start(k, path, err.f);
    }
    // Asks count() first, because indexing alone would add an empty entry and make a missing file
    // look like an empty one.
    std::string written() { return store.files.count(path) ? store.files[path] : "<none>"; }
};

}  // namespace

// The verdicts separate a file with nothing in it, one of the wrong shape, and a well-formed line
// whose number lies outside the limit. The limit is 500 ppm in the kernel's unit of 1/65536 ppm:
// 500 * 65536 = 32768000, itself still allowed.
TEST(read_freq_line, exactly_one_line_of_a_number_and_a_boot_id)
{
    const std::string b = saved_boot;
    // The case with a NUL byte gives its length, 8, by hand: two digits, the NUL, four digits and
    // a blank. Without it the string would end at the NUL and the case would test something else.
    struct {
        const char* what;
        std::string bytes;
        line_verdict verdict;
        std::int32_t freq;
    } cases[] = {
        {"a saved line", line(1198150, saved_boot), line_verdict::ok, 1198150},
        {"negative", line(-1245184, saved_boot), line_verdict::ok, -1245184},
        {"zero", line(0, saved_boot), line_verdict::ok, 0},
        {"+500 ppm", line(32768000, saved_boot), line_verdict::ok, 32768000},
        {"-500 ppm", line(-32768000, saved_boot), line_verdict::ok, -32768000},
        {"last line unfinished", line(1198150, saved_boot, ""), line_verdict::ok, 1198150},
        {"no bytes", "", line_verdict::empty, 0},
        {"a blank line", "\n", line_verdict::empty, 0},
        {"no boot ID", "1198150\n", line_verdict::garbled, 0},
        {"not a number", "11x8150 " + b + "\n", line_verdict::garbled, 0},
        {"a NUL byte in the number", std::string("11\0" "9150 ", 8) + b + "\n",
         line_verdict::garbled, 0},
        {"a leading zero", "010 " + b + "\n", line_verdict::garbled, 0},
        {"minus zero", "-0 " + b + "\n", line_verdict::garbled, 0},
        {"a plus sign", "+1198150 " + b + "\n", line_verdict::garbled, 0},
        {"a blank first", " 1198150 " + b + "\n", line_verdict::garbled, 0},
        {"a short boot ID", "1198150 5a1e\n", line_verdict::garbled, 0},
        {"a boot ID in capitals", "1198150 5A1E5A1E5A1E5A1E5A1E5A1E5A1E5A1E\n",
         line_verdict::garbled, 0},
        {"a dashed boot ID", "1198150 5a1e5a1e-5a1e-5a1e-5a1e-5a1e5a1e5a1e\n",
         line_verdict::garbled, 0},
        {"two blanks", "1198150  " + b + "\n", line_verdict::garbled, 0},
        {"a carriage return", line(1198150, saved_boot, "\r\n"), line_verdict::garbled, 0},
        {"a second line", line(1198150, saved_boot) + line(7, saved_boot),
         line_verdict::garbled, 0},
        {"an empty second line", line(1198150, saved_boot, "\n\n"), line_verdict::garbled, 0},
        {"500 ppm + 1", line(32768001, saved_boot), line_verdict::beyond, 0},
        {"-500 ppm - 1", line(-32768001, saved_boot), line_verdict::beyond, 0},
        {"nine digits", line(999999999, saved_boot), line_verdict::beyond, 0},
        // 2^64 + 1000 would wrap to 1000 in 64 bits.
        {"2^64 + 1000", "18446744073709552616 " + b + "\n", line_verdict::beyond, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const line_reading r = read_text(c.bytes);
        EXPECT_EQ(r.verdict, c.verdict);
        // Number and boot ID are compared only for a good line; for the other verdicts the freq
        // column is just a filler.
        if (c.verdict == line_verdict::ok) {
            EXPECT_EQ(r.saved.freq, c.freq);
            EXPECT_EQ(std::string(r.saved.boot.data(), r.saved.boot.size()), b);
        }
    }
    // The digits come back as text, sign included, so a message can quote a number that fits no
    // 64-bit integer.
    EXPECT_EQ(read_text("18446744073709552616 " + b).digits, "18446744073709552616");
    EXPECT_EQ(read_text(line(-32768001, saved_boot)).digits, "-32768001");
    // A full read (64 bytes) is never a line: the file may go on. Here the
    // 64 bytes have the shape of a line whose number is beyond the limit.
    const std::string full = std::string(31, '9') + " " + b;
    // 31 nines, a blank and 32 ID characters make 64. The two checks below mean something only at
    // exactly this size, hence the ASSERT.
    ASSERT_EQ(full.size(), freq_line_bytes);
    EXPECT_EQ(read_text(full).verdict, line_verdict::garbled);
    // One nine fewer gives 63 bytes, so the read was not full, the line is known to be complete,
    // and its number is judged.
    EXPECT_EQ(read_text(full.substr(1)).verdict, line_verdict::beyond);
}

// The kernel writes the ID with dashes in groups of 8, 4, 4, 4 and 12 digits, while the saved line
// holds the 32 digits alone. The line end may be missing, but nothing may follow the last digit
// except that one newline.
TEST(read_boot_id, the_kernels_dashed_form_only)
{
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"5a1e5a1e-5a1e-5a1e-5a1e-5a1e5a1e5a1e\n", true},
        {"5a1e5a1e-5a1e-5a1e-5a1e-5a1e5a1e5a1e", true},
        {"5a1e5a1e5a1e5a1e5a1e5a1e5a1e5a1e\n", false},       // no dashes
        {"5a1e5a1e-5a1e5-a1e-5a1e-5a1e5a1e5a1e\n", false},   // a dash out of place
        {"5A1E5A1E-5A1E-5A1E-5A1E-5A1E5A1E5A1E\n", false},   // capitals
        {"5a1e5a1e-5a1e-5a1e-5a1e-5a1e5a1e5a1g\n", false},
        {"5a1e5a1e-5a1e-5a1e-5a1e-5a1e5a1e5a1e0\n", false},  // a digit too many
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        boot_id id{};
        const std::string t = c.text;
        EXPECT_EQ(read_boot_id(std::span<const char>{t.data(), t.size()}, id), c.ok);
        if (c.ok) {
            // The dashes are dropped, so the result can be compared directly with the ID in a
            // saved line.
            EXPECT_EQ(std::string(id.data(), id.size()), saved_boot);
        }
    }
}

// Guards the pair of writer and reader: a line the program writes must be one it accepts at the
// next start, even at the lowest frequency allowed.
TEST(format_freq_line, writes_what_the_reader_takes_back)
{
    saved_frequency s;
    s.freq = -32768000;
    // Copies the 32 characters without the closing NUL; the ID is a fixed array and not a C
    // string, which is why it is read with its size everywhere.
    std::copy_n(saved_boot, boot_id_chars, s.boot.begin());
    std::array<char, freq_line_bytes> out{};
    const std::size_t n = format_freq_line(s, out);
    EXPECT_EQ(std::string(out.data(), n), line(-32768000, saved_boot));
    // 9 characters for -32768000, a blank, 32 for the ID and the newline. This stays below the 64
    // bytes of one read, so a read that fills the buffer cannot be a line written here.
    EXPECT_EQ(n, 43u);   // the longest line
    const line_reading back = read_freq_line(std::span<const char>{out.data(), n});
    EXPECT_EQ(back.verdict, line_verdict::ok);
    EXPECT_TRUE(back.saved == s);
}

// The folder is copied out as a C string and the name returned as a view. A bare name gets the
// folder ".", and a file directly under the root keeps "/" instead of an empty folder.
TEST(split_path, folder_and_name)
{
    struct {
        const char* path;
        bool ok;
        const char* dir;
        const char* name;
    } cases[] = {
        {"/var/lib/vorlok/frequency", true, "/var/lib/vorlok", "frequency"},
        {"frequency", true, ".", "frequency"},
        {"/frequency", true, "/", "frequency"},
        {"state/f", true, "state", "f"},
        {"state/", false, "", ""},   // no name to replace
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::array<char, 64> dir{};
        std::string_view name;
        EXPECT_EQ(split_path(c.path, dir, name), c.ok);
        if (c.ok) {
            EXPECT_STREQ(dir.data(), c.dir);
            EXPECT_EQ(name, c.name);
        }
    }
    // "/a/long/folder" needs 14 characters and a NUL. The call has to fail here, since a folder
    // cut to fit would name a different place.
    std::array<char, 8> small{};
    std::string_view name;
    EXPECT_FALSE(split_path("/a/long/folder/f", small, name));   // the folder does not fit
}

// The six random bytes become twelve hex digits at the end of the name, and the dot in front hides
// the file from a plain listing.
TEST(temp_name, hidden_beside_the_file_and_within_a_file_names_length)
{
    const std::array<std::uint8_t, 6> random{0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
    std::array<char, 256> out{};
    temp_name("frequency", random, out);
    EXPECT_STREQ(out.data(), ".frequency.0123456789ab");
    // A name of 255 characters is already the longest Linux file systems commonly take, so it is
    // cut to 200 before the additions: 1 + 200 + 1 + 12 = 214.
    temp_name(std::string(255, 'n'), random, out);
    EXPECT_EQ(std::string(out.data()), "." + std::string(200, 'n') + ".0123456789ab");
}

// The boot ID in the file is not the running one, so the kernel has lost the value since, and
// keep_start writes it back.
TEST_F(kept_frequency, after_a_reboot_the_saved_value_goes_back_to_the_kernel)
{
    start(line(1198150, saved_boot));
    EXPECT_EQ(err.text(),
              "vorlok: handing back the frequency 1198150 saved before this boot (-f 1198150)\n");
    // An ASSERT, since the next line reads the first entry.
    ASSERT_EQ(fake.n_writes, 1u);
    EXPECT_EQ(fake.writes[0], 1198150);
    EXPECT_TRUE(keeping(k));
    // The first pass saves it again, now with this boot's ID: a restart
    // within this boot then keeps the kernel's value.
    keep_on_schedule(k, err.f);
    EXPECT_EQ(written(), line(1198150, fake_boot));
}

// With the running boot's ID in the file the kernel still holds its own, later value. Writing the
// saved one would undo what was learned since, so the kernel is left alone and its value goes to
// the file at the first pass.
TEST_F(kept_frequency, after_a_restart_the_kernels_newer_value_stays)
{
    start(line(1198150, fake_boot));
    EXPECT_EQ(err.text(), "vorlok: restart within one boot: the kernel's frequency -4242 stays "
                          "(saved: 1198150)\n");
    EXPECT_EQ(fake.n_writes, 0u);
    keep_on_schedule(k, err.f);
    EXPECT_EQ(written(), line(kernel0, fake_boot));
}

// No kind of bad file may stop the start or touch the kernel. Each costs one message with its
// reason, and keeping goes on, so the next save repairs the file.
TEST_F(kept_frequency, a_bad_file_is_ignored_with_one_message)
{
    const std::string b = saved_boot;
    // A case has either content to be read or a refusal that the fake store answers with. A
    // missing file needs neither, only a store without the path.
    struct {
        const char* what;
        const char* content;   // nullptr: as refused
        file_read refusal;
        std::string why;
    } cases[] = {
        {"missing", nullptr, file_read::missing, "no such file"},
        {"a directory", nullptr, file_read::not_regular, "not a regular file"},
        {"unreadable", nullptr, file_read::unreadable, "cannot be read"},
        {"empty", "", file_read::ok, "empty"},
        {"garbled", "11x8150 5a1e\n", file_read::ok, "garbled (not \"FREQUENCY BOOT_ID\")"},
        {"beyond", "-32768001 5a1e5a1e5a1e5a1e5a1e5a1e5a1e5a1e\n", file_read::ok,
         "-32768001 is beyond 500 ppm either way (32768000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The store and the kernel start afresh for each case, but the keeper does not: keep_start
        // has to begin anew on one that has already saved in the case before.
        reset_store();
        reset_fake();
        fake.freq = kernel0;
        capture told;
        if (c.content != nullptr)
            store.files[path] = c.content;
        else if (c.refusal != file_read::missing)
            store.refusals[path] = c.refusal;
        keep_start(k, path, told.f);
        EXPECT_EQ(told.text(), "vorlok: /var/lib/vorlok/frequency: " + c.why +
                                   ": ignored; live mode starts from the kernel's frequency -4242\n");
        EXPECT_EQ(fake.n_writes, 0u);
        EXPECT_TRUE(keeping(k));
        // The first pass puts a good line in its place.
        store.refusals.clear();
        keep_on_schedule(k, told.f);
        EXPECT_EQ(written(), line(kernel0, fake_boot));
    }
}

// The reader takes at most 64 bytes, once, and judges the file by them, so a wrong path to
// something huge costs no more than a good one.
TEST_F(kept_frequency, a_file_of_any_size_costs_one_small_read)
{
    start(std::string(100000, '7'));   // a long first line, no blank
    EXPECT_EQ(store.reads, 1);
    EXPECT_LE(store.largest_read, freq_line_bytes);
    EXPECT_EQ(err.text(), "vorlok: /var/lib/vorlok/frequency: garbled (not \"FREQUENCY "
                          "BOOT_ID\"): ignored; live mode starts from the kernel's frequency "
                          "-4242\n");
}

// Without an ID the program could not tell a restart from a reboot at the next start, so it keeps
// nothing at all. The loop covers an ID that cannot be read and one that can be read but has the
// wrong form.
TEST_F(kept_frequency, without_a_boot_id_nothing_is_kept)
{
    for (const bool readable : {false, true}) {
        SCOPED_TRACE(readable);
        reset_store();
        capture told;
        store.boot_id_readable = readable;
        store.boot_id_text = "not a boot id\n";
        store.files[path] = line(1198150, saved_boot);
        keep_start(k, path, told.f);
        EXPECT_EQ(told.text(), "vorlok: no boot ID (/proc/sys/kernel/random/boot_id): the "
                               "frequency is not kept\n");
        EXPECT_FALSE(keeping(k));
        // The ID is checked before the file is opened, so even a good file is not read. The later
        // calls then find the keeper off and leave both the store and the kernel alone.
        EXPECT_EQ(store.reads, 0);
        keep_on_schedule(k, told.f);
        keep_at_end(k, told.f);
        EXPECT_TRUE(store.writes.empty());
        EXPECT_EQ(fake.n_writes, 0u);
        EXPECT_EQ(fake.reads, 0);
    }
}

// Two conditions must hold for a scheduled save: 15 minutes since the last one, and a value that
// differs from the one saved. The first pass is the exception to the spacing and saves right away.
TEST_F(kept_frequency, saved_when_changed_at_most_every_15_minutes)
{
    start(line(1198150, saved_boot));
    keep_on_schedule(k, err.f);   // the first pass: this boot's ID
    ASSERT_EQ(store.writes.size(), 1u);
    // The spacing counts from the last save, not from the last look. After the save at 15 minutes,
    // the pass at 31 is due but writes nothing; the one at 32 therefore saves without a further
    // wait, and the one at 33 is again too soon.
    struct {
        std::int64_t after_us;    // since the start
        std::int32_t kernel;      // what the discipline left there
        const char* file;         // the file afterwards (nullptr: the same)
    } passes[] = {
        {1 * minute, 1200000, nullptr},                  // changed, but too soon
        {14 * minute + 59999999, 1200001, nullptr},      // one microsecond short
        {15 * minute, 1200002, "1200002"},               // 15 minutes after the last save
        {31 * minute, 1200002, nullptr},                 // due, but unchanged: no write
        {32 * minute, 1200003, "1200003"},               // the change is saved at once
        {33 * minute, 1200004, nullptr},
    };
    std::string want = line(1198150, fake_boot);
    const std::int64_t t0 = store.now_us;
    for (const auto& p : passes) {
        SCOPED_TRACE(p.after_us);
        store.now_us = t0 + p.after_us;
        fake.freq = p.kernel;
        keep_on_schedule(k, err.f);
        // Where no new content is given, want keeps the line of the last save, so the file is
        // checked at every pass.
        if (p.file != nullptr)
            want = std::string(p.file) + " " + fake_boot + "\n";
        EXPECT_EQ(written(), want);
    }
    // The first pass and those at 15 and 32 minutes.
    EXPECT_EQ(store.writes.size(), 3u);
    // The end saves whatever the spacing: 1 minute after the last save.
    keep_at_end(k, err.f);
    EXPECT_EQ(written(), line(1200004, fake_boot));
    // And writes nothing when nothing changed.
    keep_at_end(k, err.f);
    // One more than before for the first end call; the second found 1200004 already saved.
    EXPECT_EQ(store.writes.size(), 4u);
    EXPECT_EQ(err.text().find("cannot"), std::string::npos);
}

// A failed save must leave the old line readable, and a disk that stays full must not fill the log
// with the same message.
TEST_F(kept_frequency, a_failed_save_keeps_the_old_file_and_is_told_once)
{
    const std::string old = line(1198150, fake_boot);
    start(old);
    store.write_error = ENOSPC;
    fake.freq = 1200000;
    keep_on_schedule(k, err.f);
    // A failed try starts the 15 minutes as well; otherwise each pass of the loop would hit the
    // full disk again.
    keep_on_schedule(k, err.f);                   // not due again yet
    store.now_us += 15 * minute;
    keep_on_schedule(k, err.f);                   // tried again, not told again
    keep_at_end(k, err.f);
    // The fake store lists failed tries too: the first pass, the one 15 minutes later and the one
    // at the end.
    EXPECT_EQ(store.writes.size(), 3u);
    EXPECT_EQ(written(), old);
    const std::string restart =
        "vorlok: restart within one boot: the kernel's frequency -4242 stays (saved: 1198150)\n";
    const std::string full = "vorlok: cannot save the frequency in /var/lib/vorlok/frequency: "
                             "No space left on device\n";
    EXPECT_EQ(err.text(), restart + full);
    // Once a save has worked, the next failure is news again.
    store.write_error = 0;
    store.now_us += 15 * minute;
    keep_on_schedule(k, err.f);
    EXPECT_EQ(written(), line(1200000, fake_boot));
    store.write_error = EACCES;
    // A new value is needed here, because the end writes nothing when the kernel's frequency is
    // the one just saved.
    fake.freq = 1200001;
    keep_at_end(k, err.f);
    EXPECT_EQ(err.text(), restart + full +
                              "vorlok: cannot save the frequency in /var/lib/vorlok/frequency: "
                              "Permission denied\n");
}

// Reading and replacing are refused separately in the fake store, so both are switched on. The
// save is tried on the schedule and at the end, but its failure is told once.
TEST_F(kept_frequency, what_is_not_a_regular_file_is_neither_read_nor_replaced)
{
    store.refusals[path] = file_read::not_regular;
    store.write_not_regular = true;
    keep_start(k, path, err.f);
    keep_on_schedule(k, err.f);
    keep_at_end(k, err.f);
    EXPECT_EQ(err.text(), "vorlok: /var/lib/vorlok/frequency: not a regular file: ignored; live "
                          "mode starts from the kernel's frequency -4242\n"
                          "vorlok: cannot save the frequency in /var/lib/vorlok/frequency: not a "
                          "regular file\n");
}

// Runs the real loop on a scripted network whose only step is a SIGTERM after two seconds. The
// loop must return 0, close its socket and have saved the frequency along the way.
TEST_F(kept_frequency, the_probe_loop_saves_at_its_first_pass_and_ends_at_a_stop)
{
    start(line(1198150, saved_boot));
    probe_config cfg;
    cfg.hostname = "127.0.0.1";
    cfg.live = 1;
    reset_random();
    net = fake_net{};
    fake_step stop;
    stop.what = fake_step::interrupted;
    stop.stop = SIGTERM;
    stop.after_us = 2000000;
    net.script = {stop};
    capture out;
    EXPECT_EQ(probe_loop(3, cfg, out.f), 0);
    // One request, then the wait that the stop cut short, and no other.
    EXPECT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.waits_us.size(), 2u);
    EXPECT_TRUE(net.closed);
    // The store notes each write as path, bar and content. A single entry means that the first
    // pass saved and that nothing was written again for an unchanged value.
    EXPECT_EQ(store.writes, (std::vector<std::string>{std::string(path) + "|" +
                                                      line(1198150, fake_boot)}));
}

// keep_start is not called, so the keeper stays in the default state from SetUp. A short run and
// the call at the end must then leave the file and the kernel's frequency alone and say nothing.
TEST_F(kept_frequency, nothing_is_read_or_written_without_k)
{
    probe_config cfg;
    cfg.hostname = "127.0.0.1";
    cfg.probe_count = 1;
    cfg.interval = 1;
    reset_random();
    net = fake_net{};
    capture out;
    (void)probe_loop(3, cfg, out.f);
    keep_at_end(k, err.f);
    EXPECT_EQ(store.reads, 0);
    EXPECT_TRUE(store.writes.empty());
    EXPECT_EQ(fake.reads, 0);
    EXPECT_EQ(err.text(), "");
}
