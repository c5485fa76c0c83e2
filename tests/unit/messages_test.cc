// SPDX-License-Identifier: BSD-2-Clause
#include "messages.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "capture.h"

namespace {

// Puts the prefix back as it was, whatever a test did.
struct prefix_guard {
    bool was = journal_prefix();
    ~prefix_guard() { set_journal_prefix(was); }
};

TEST(say, prefix_only_under_the_journal)
{
    prefix_guard keep;
    capture plain;
    set_journal_prefix(false);
    say(plain.f, priority::warning, "vorlok: %s %d\n", "no reply for", 3);
    EXPECT_EQ(plain.text(), "vorlok: no reply for 3\n");

    capture journal;
    set_journal_prefix(true);
    say(journal.f, priority::warning, "vorlok: %s\n", "late");
    say(journal.f, priority::err, "x\n");
    say(journal.f, priority::info, "y\n");
    EXPECT_EQ(journal.text(), "<4>vorlok: late\n<3>x\n<6>y\n");
}

TEST(say_errno, writes_what_perror_writes_and_keeps_errno)
{
    prefix_guard keep;
    capture c;
    set_journal_prefix(true);
    errno = ECONNREFUSED;
    say_errno(c.f, priority::err, "recvfrom");
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(c.text(), "<3>recvfrom: Connection refused\n");
}

struct stream_case {
    const char* value;
    bool match;   // against device 2049, inode 123456
};

const stream_case stream_cases[] = {
    {"2049:123456", true},
    {"2049:123457", false},             // another stream of the same device
    {"2050:123456", false},
    {"2049:123456 ", false},            // trailing text
    {":123456", false},                 // no device
    {"2049:", false},                   // no inode
    {"2049123456", false},              // no colon
    {"-2049:123456", false},
    {"2049:18446744073709551616", false},   // beyond 64 bits: no wrap to a match
    {"", false},
    {nullptr, false},                   // not set
};

TEST(journal_stream_names, device_and_inode_exactly)
{
    for (const stream_case& c : stream_cases)
        EXPECT_EQ(journal_stream_names(c.value, 2049, 123456), c.match)
            << (c.value != nullptr ? c.value : "(unset)");
    EXPECT_TRUE(journal_stream_names("18446744073709551615:0", ~0ULL, 0));
}

}  // namespace
