// SPDX-License-Identifier: BSD-2-Clause
// The NTP header as this client writes and reads it: 48 bytes, big-endian
// on the wire. Decoding works on bytes, never on a cast of the buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlok.h"

constexpr std::size_t header_bytes = 48;

// The decoded reply header, fields in host order.
struct ntp_header {
    unsigned leap = 0;          // 0 to 3
    unsigned version = 0;       // 0 to 7
    unsigned mode = 0;          // 0 to 7
    unsigned stratum = 0;       // 0 to 255
    unsigned poll = 0;          // 0 to 255
    int precision = 0;          // -128 to 127
    std::int32_t root_delay = 0;        // signed 16.16 seconds, raw
    std::int32_t root_dispersion = 0;   // signed 16.16 seconds, raw
    std::uint32_t refid = 0;            // first byte on the wire is the top byte
    ntp_stamp reference;
    ntp_stamp originate;
    ntp_stamp receive;
    ntp_stamp transmit;
};

// A version 3 client request; its transmit field is written last, by
// set_transmit, right before the send.
std::array<std::uint8_t, header_bytes> build_request();
void set_transmit(std::array<std::uint8_t, header_bytes>& request, ntp_stamp sent);

// The timestamp that these 8 bytes are on the wire (seconds first,
// big-endian): set_transmit writes them back as they are.
ntp_stamp stamp_of_bytes(std::span<const std::uint8_t, 8> wire);

// Decodes the first 48 bytes; false (and out untouched) when fewer are given.
[[nodiscard]] bool decode_header(std::span<const std::uint8_t> datagram, ntp_header& out);
