// SPDX-License-Identifier: BSD-2-Clause
// Looking the server's name up again once it has gone silent. Reaches the
// resolver and the socket only through probe_socket.h.
#include "relookup.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "messages.h"
#include "probe_socket.h"

namespace {

// The longest wait between two lookups, in intervals: an hour's worth,
// rounded up, and never less than the first wait.
std::int32_t cap_of(std::int32_t interval_s)
{
    if (interval_s <= 0)
        return first_relookup_wait;
    const std::int32_t hour = (relookup_cap_s + interval_s - 1) / interval_s;
    return hour > first_relookup_wait ? hour : first_relookup_wait;
}

}  // namespace

relookup_schedule start_relookup(const probe_config& cfg)
{
    relookup_schedule s;
    s.on = cfg.probe_count == 0 && cfg.hostname != nullptr && host_is_name(cfg.hostname);
    s.cap = cap_of(cfg.interval);
    return s;
}

void follow_name(int& sock, const probe_config& cfg, relookup_schedule& s,
                 datagram_source& server, std::FILE* err)
{
    if (!interval_ended(s))
        return;
    std::array<char, address_text_bytes> old_text{};
    address_text(server, old_text);
    const std::int32_t silent = s.silent;
    datagram_source found;
    const char* why = nullptr;
    if (!look_up_server(cfg.hostname, found, why)) {
        lookup_done(s, lookup_outcome::stayed);
        say(err, priority::warning,
            "vorlok: %s: looking it up again failed: %s (no reply from %s for %d intervals; "
            "next try after %d more)\n",
            cfg.hostname, why, old_text.data(), silent, s.wait);
        return;
    }
    if (same_host(found, server)) {
        lookup_done(s, lookup_outcome::stayed);   // nothing changes, nothing to say
        return;
    }
    std::array<char, address_text_bytes> new_text{};
    address_text(found, new_text);
    if (!connect_server(sock, cfg.local_port, found)) {
        const int why_connect = errno;
        lookup_done(s, lookup_outcome::stayed);
        say(err, priority::warning,
            "vorlok: %s: connect to %s failed: %s (no reply from %s for %d intervals; "
            "next try after %d more)\n",
            cfg.hostname, new_text.data(), std::strerror(why_connect), old_text.data(), silent,
            s.wait);
        return;
    }
    // The discipline goes on with the samples of the new server. (A
    // discipline that treats a change of server as a step of the server's
    // clock is told here.)
    server = found;
    lookup_done(s, lookup_outcome::moved);
    say(err, priority::warning, "vorlok: %s moved from %s to %s (no reply for %d intervals)\n",
        cfg.hostname, old_text.data(), new_text.data(), silent);
}
