// SPDX-License-Identifier: BSD-2-Clause
// Following a server name that moves: when the server has sent no accepted
// reply for a number of intervals in a row, the name is looked up again,
// and a different address becomes the server. The schedule is a plain
// record with pure functions; follow_name is the glue that asks the socket
// layer and says what happened on standard error.
#pragma once

#include <cstdint>
#include <cstdio>

#include "address.h"
#include "vorlok.h"

// Silent intervals before the first lookup. Two or three lost requests are
// ordinary packet loss; eight in a row are a server that has gone away. At
// the default interval of 600 s they are 80 minutes, half of what the
// discipline's ring of 16 samples spans (2 h 40 min); at the shortest
// interval of a run that goes on (15 s) they are 2 minutes, which is also
// the shortest time between two lookups.
constexpr std::int32_t first_relookup_wait = 8;

// A lookup that brought no other address doubles the wait before the next
// one, up to an hour (but never below first_relookup_wait intervals): a
// broken resolver or a dead pool is asked at most once an hour in the long
// run, and a pool that comes back is found within the hour.
constexpr std::int32_t relookup_cap_s = 3600;

struct relookup_schedule {
    bool on = false;               // a name, in a run that goes on
    bool answered = false;         // an accepted reply since the last request
    std::int32_t silent = 0;       // intervals in a row without an accepted reply
    std::int32_t next_at = first_relookup_wait;   // the value of silent that looks up
    std::int32_t wait = first_relookup_wait;      // intervals from one lookup to the next
    std::int32_t cap = first_relookup_wait;       // the longest wait, in intervals
};

// On for a name (host_is_name) in a run without a count (-c), which goes
// on until it is stopped; off for an address and for every run with -c,
// which behave as if there were no such thing.
relookup_schedule start_relookup(const probe_config& cfg);

// An accepted reply: the server is there.
constexpr void reply_accepted(relookup_schedule& s)
{
    s.answered = true;
}

// An interval has ended (the timer ran out with a request outstanding).
// True when the name is to be looked up now.
constexpr bool interval_ended(relookup_schedule& s)
{
    if (s.answered) {
        s = relookup_schedule{.on = s.on, .cap = s.cap};   // from the start again
        return false;
    }
    if (s.silent < INT32_MAX)
        ++s.silent;
    return s.on && s.silent >= s.next_at;
}

// What a lookup brought.
enum class lookup_outcome {
    moved,    // another address, now connected: a new server
    stayed,   // the same address, or nothing usable: the server stays
};

// After a lookup: a new server gets a full first wait of its own; one that
// stayed is asked again after twice the last wait, up to the cap.
constexpr void lookup_done(relookup_schedule& s, lookup_outcome o)
{
    if (o == lookup_outcome::moved) {
        s = relookup_schedule{.on = s.on, .cap = s.cap};
        return;
    }
    s.wait = s.wait > s.cap / 2 ? s.cap : s.wait * 2;
    s.next_at = s.silent > INT32_MAX - s.wait ? INT32_MAX : s.silent + s.wait;
}

// At the end of every interval, before the next request: looks the name up
// when the schedule says so, and connects to a different address when the
// name gives one, saying so on err (the new address, with the old one), or
// saying that the lookup failed. server is the record the sender check
// compares with; it follows the switch. Allocates only inside the C
// library's resolver, and only after first_relookup_wait silent intervals.
void follow_name(int& sock, const probe_config& cfg, relookup_schedule& s,
                 datagram_source& server, std::FILE* err);
