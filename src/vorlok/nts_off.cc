// SPDX-License-Identifier: BSD-2-Clause
// NTS in a build without the TLS library: the session's entry points
// alone, so that none of the NTS code is linked; -n says so before
// anything is sent, and nothing else is ever reached.
#include <cstdlib>

#include "messages.h"
#include "nts_session.h"

bool nts_can_run(std::FILE* err)
{
    say(err, priority::err, "vorlok: -n: this vorlok was built without NTS (GnuTLS)\n");
    return false;
}

nts_go nts_before_request(int& sock, const probe_config& cfg, datagram_source& server,
                          std::FILE* out, std::FILE* err)
{
    (void)sock, (void)cfg, (void)server, (void)out, (void)err;
    return nts_go::give_up;
}

std::span<const std::uint8_t> nts_seal_request(std::span<const std::uint8_t, 48> header)
{
    return header;
}

bool nts_accepts(std::span<const std::uint8_t> datagram, ntp_stamp arrival, std::FILE* out)
{
    (void)datagram, (void)arrival, (void)out;
    return false;
}

void nts_reset() {}

std::size_t nts_cookies_held()
{
    return 0;
}
