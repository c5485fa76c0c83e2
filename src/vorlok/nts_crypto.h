// SPDX-License-Identifier: BSD-2-Clause
// The platform seam of NTS: the TLS key exchange and the AEAD cipher, both
// from the TLS library. nts_tls.cc defines them with GnuTLS; unit tests
// and fuzz targets link a scripted fake. A build without GnuTLS links none
// of the NTS code (nts_off.cc). Nothing above this header includes the
// library's own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "nts_records.h"

constexpr std::size_t siv_key_bytes = 32;   // AEAD_AES_SIV_CMAC_256
constexpr std::size_t siv_tag_bytes = 16;   // the synthetic IV in front of the text

// The two keys that the TLS exporter derives for the NTP exchange.
struct nts_keys {
    std::array<std::uint8_t, siv_key_bytes> c2s{};   // client to server
    std::array<std::uint8_t, siv_key_bytes> s2c{};   // server to client
};

// Where and how to run one key exchange.
struct ke_target {
    const char* host = nullptr;     // -h: the name the certificate must carry
    std::uint16_t port = 4460;
    const char* ca_file = nullptr;  // -C, or nullptr for the system's trust store
    int timeout_ms = 10000;         // for the whole exchange: connect, TLS, records
};

// Loads the TLS library for a run that asks for NTS; false, with the
// loader's reason in why, when it is not there.
[[nodiscard]] bool nts_load(std::span<char> why);

// Connects over TCP, runs TLS 1.3 with ALPN "ntske/1", checks the server's
// certificate against the trust store and the host, sends the request
// records, reads the answer and derives the keys. False on any failure,
// with a short reason (no newline) in why; answer.failure tells a record
// failure apart from a connection or TLS one.
[[nodiscard]] bool run_key_exchange(const ke_target& target, ke_answer& answer,
                                    nts_keys& keys, std::span<char> why);

// AES-SIV-CMAC-256 with one associated data and a nonce (RFC 5297):
// out is the tag followed by the cipher text, plain.size() + 16 bytes.
[[nodiscard]] bool siv_seal(std::span<const std::uint8_t, siv_key_bytes> key,
                            std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> ad,
                            std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);

// The reverse: false unless sealed authenticates; plain gets
// sealed.size() - 16 bytes.
[[nodiscard]] bool siv_open(std::span<const std::uint8_t, siv_key_bytes> key,
                            std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> ad,
                            std::span<const std::uint8_t> sealed, std::span<std::uint8_t> plain);
