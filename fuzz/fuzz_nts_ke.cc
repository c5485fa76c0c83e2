// SPDX-License-Identifier: BSD-2-Clause
// The NTS key exchange's answer, as the TLS stream delivers it, through the
// record reader. Plain code over bytes: nothing here connects anywhere.
//
// Input: the answer's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "nts_records.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_nts_ke: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> in{data, size};
    static ke_answer a;
    read_ke_answer(in, a);
    if (a.n_cookies > cookie_slots)
        fail("more cookies than slots");
    for (std::size_t i = 0; i < a.n_cookies; ++i)
        if (a.cookies[i].size == 0 || a.cookies[i].size > cookie_max)
            fail("a cookie of a size not kept");
    if (a.server[server_name_max] != '\0')
        fail("server name not ended");
    for (const char* p = a.server.data(); *p != '\0'; ++p)
        if (*p <= ' ' || *p >= 0x7f)
            fail("a server name that is not plain text");
    const bool ended = a.failure == ke_failure::none || a.failure == ke_failure::trailing ||
                       a.failure == ke_failure::no_ntpv4 || a.failure == ke_failure::no_aead ||
                       a.failure == ke_failure::no_cookie;
    if (ended && (a.used == 0 || a.used > size))
        fail("an end of message outside the input");
    if (a.failure == ke_failure::none && (a.used != size || a.n_cookies == 0))
        fail("a usable answer that is not the whole input, or without a cookie");
    if (a.failure == ke_failure::trailing) {
        // The same answer without what follows its end is read as such.
        static ke_answer b;
        read_ke_answer(in.first(a.used), b);
        if (b.failure == ke_failure::trailing || b.failure == ke_failure::incomplete)
            fail("the answer up to its end reads differently");
    }
    if (a.failure == ke_failure::none) {
        // No end of message before the end: every shorter piece is incomplete.
        static ke_answer b;
        for (const std::size_t cut : {size - 1, size / 2}) {
            read_ke_answer(in.first(cut), b);
            if (b.failure != ke_failure::incomplete)
                fail("a piece of a usable answer is not incomplete");
        }
    }
    return 0;
}
