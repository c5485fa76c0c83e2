// SPDX-License-Identifier: BSD-2-Clause
// The records of the NTS key exchange (RFC 8915, section 4) as this client
// writes and reads them: the request it sends over TLS, and a strict,
// bounded reader of the server's answer. Plain code over bytes: no system
// calls, no TLS, no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Record types.
constexpr std::uint16_t ke_end_of_message = 0;
constexpr std::uint16_t ke_next_protocol = 1;
constexpr std::uint16_t ke_error = 2;
constexpr std::uint16_t ke_warning = 3;
constexpr std::uint16_t ke_aead = 4;
constexpr std::uint16_t ke_new_cookie = 5;
constexpr std::uint16_t ke_server = 6;
constexpr std::uint16_t ke_port = 7;
constexpr std::uint16_t ke_critical = 0x8000;

constexpr std::uint16_t protocol_ntpv4 = 0;
constexpr std::uint16_t aead_siv_cmac_256 = 15;   // AEAD_AES_SIV_CMAC_256, 256-bit key

// What a client holds: eight cookies, each of at most cookie_max bytes
// (the servers in use make them of about 100; a longer one is refused so
// that a request with its placeholders stays well inside one datagram).
constexpr std::size_t cookie_slots = 8;
constexpr std::size_t cookie_max = 192;
constexpr std::size_t server_name_max = 255;

struct nts_cookie {
    std::array<std::uint8_t, cookie_max> bytes{};
    std::size_t size = 0;
};

// The request: NTPv4, AES-SIV-CMAC-256, end of message; all critical.
constexpr std::size_t ke_request_bytes = 16;
std::array<std::uint8_t, ke_request_bytes> ke_request();

// Why an answer cannot be used. Each has its own message (ke_failure_text).
enum class ke_failure {
    none,
    incomplete,          // no end-of-message record yet: read on
    malformed,           // a record runs past the end, or a body of the wrong size
    error_record,        // the server said no; code holds its error code
    warning_record,      // a warning (none is defined, so none is understood)
    unknown_critical,    // a critical record of a type not known; code holds the type
    no_ntpv4,            // no next-protocol record naming NTPv4
    no_aead,             // no AEAD record naming AES-SIV-CMAC-256
    no_cookie,           // no usable cookie
    bad_server,          // a server record that is empty, too long or not a host name
    trailing,            // bytes after the end of the message
};

// The server's answer, read.
struct ke_answer {
    ke_failure failure = ke_failure::incomplete;
    std::uint16_t code = 0;                          // error code, or unknown record type
    std::array<nts_cookie, cookie_slots> cookies{};  // the first cookie_slots given
    std::size_t n_cookies = 0;
    std::array<char, server_name_max + 1> server{};  // NTP server named, or empty
    std::uint16_t port = 123;                        // NTP port named, or 123
    std::size_t used = 0;                            // bytes up to and with end of message
};

// Reads the records in bytes from the start. failure is none when the
// answer is complete and usable; incomplete while no end-of-message record
// has come (the caller reads more, within its bounds); anything else ends
// the exchange. Never reads past the span.
void read_ke_answer(std::span<const std::uint8_t> bytes, ke_answer& out);

// A short text for the failure, to follow "NTS key exchange with HOST: ".
const char* ke_failure_text(ke_failure f);
