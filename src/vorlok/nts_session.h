// SPDX-License-Identifier: BSD-2-Clause
// Network Time Security for the probe loop (-n): when to run a key
// exchange, the cookies held, the request's fields, and the check of each
// reply before it is evaluated. The state belongs to this unit and lives
// for the run; the platform is reached through nts_crypto.h (TLS, cipher),
// random_source.h (UIDs and nonces) and probe_socket.h (a server the key
// exchange names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "address.h"
#include "vorlok.h"

// Whether a run with -n can start: false when the TLS library cannot be
// loaded (or in a build without it), after saying so on err.
[[nodiscard]] bool nts_can_run(std::FILE* err);

// What the probe loop does at an expiry.
enum class nts_go {
    send,      // the request goes out with its NTS fields
    skip,      // live mode: the key exchange failed, no request this time
    give_up,   // without live mode: the key exchange failed, the run ends (status 1)
};

// Before a request: a key exchange when there are no keys or no cookies
// left, when the last request met an NTS NAK or replies with its UID
// that did not authenticate and got no authentic reply by now (RFC 8915,
// 5.7), or when the last two requests got no authentic reply at all. A failure is said on err (a failure said already is not said
// again while it lasts); live mode tries again with a growing back-off.
// A server or port that the exchange names becomes the NTP server (and a
// name given to -h is looked up again): the socket is connected there,
// perhaps as a new socket of the other family, and server follows.
nts_go nts_before_request(int& sock, const probe_config& cfg, datagram_source& server,
                          std::FILE* out, std::FILE* err);

// The request's bytes: its header (already holding its transmit field)
// followed by a fresh UID, a cookie, placeholders and the authenticator.
// The UID becomes the one a reply must carry. Empty when the cipher fails:
// such a request is not sent.
std::span<const std::uint8_t> nts_seal_request(std::span<const std::uint8_t, 48> header);

// Whether a datagram from the server is an authentic answer to the waiting
// request; its cookies are kept. Otherwise prints the rejection line
// "DAY SECOND.MS  rejected NTS packet: REASON" on out and gives false; a
// NAK or a failed authenticator with the right UID is remembered for the
// next expiry.
[[nodiscard]] bool nts_accepts(std::span<const std::uint8_t> datagram, ntp_stamp arrival,
                               std::FILE* out);

// For tests: back to the state of a new run.
void nts_reset();
// For tests and debugging: cookies held now.
std::size_t nts_cookies_held();
