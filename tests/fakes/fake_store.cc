// SPDX-License-Identifier: BSD-2-Clause
// Linked in place of state_store.cc: files live in a map.
#include "fake_store.h"

#include <algorithm>
#include <cerrno>

// Serves file reads, writes and the boot clock from one global object that tests fill beforehand
// and inspect afterwards. What replace_file stores under a path is what a later read_small_file of
// it returns. Settings and records carry over from test to test until reset_store runs.
fake_state_store store;

void reset_store()
{
    store = fake_state_store{};
}

file_read read_small_file(const char* path, std::span<char> buf, std::size_t& got)
{
    ++store.reads;
    store.largest_read = std::max(store.largest_read, buf.size());
    got = 0;
    // A refusal wins even when the path also has content.
    if (const auto r = store.refusals.find(path); r != store.refusals.end())
        return r->second;
    const auto f = store.files.find(path);
    if (f == store.files.end())
        return file_read::missing;
    // Longer content is cut without an error: 10 bytes into a buffer of 4 give got = 4 and ok.
    got = std::min(buf.size(), f->second.size());
    std::copy_n(f->second.begin(), got, buf.begin());
    return file_read::ok;
}

bool read_boot_id_text(std::span<char> buf, std::size_t& got)
{
    got = 0;
    if (!store.boot_id_readable)
        return false;
    got = std::min(buf.size(), store.boot_id_text.size());
    std::copy_n(store.boot_id_text.begin(), got, buf.begin());
    return true;
}

file_write replace_file(const char* path, std::span<const char> bytes, unsigned mode)
{
    const std::string content(bytes.begin(), bytes.end());
    store.last_mode = mode;
    // Recorded before the failure checks, so failed writes are listed too.
    store.writes.push_back(std::string(path) + "|" + content);
    if (store.write_not_regular)
        return file_write::not_regular;
    if (store.write_error != 0) {
        errno = store.write_error;
        return file_write::failed;
    }
    store.files[path] = content;
    return file_write::done;
}

std::int64_t since_boot_us()
{
    return store.now_us;
}
