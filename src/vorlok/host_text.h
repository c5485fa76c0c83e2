// SPDX-License-Identifier: BSD-2-Clause
// What a -h text says before any resolver is asked: a dotted quad, an IPv6
// literal (brackets and a zone allowed), or a name. Plain text reading, no
// system calls here: the socket layer turns a zone name into an interface
// index and hands names to the resolver.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "address.h"

// A dotted quad as inet_pton reads one: four decimal numbers of 0 to 255,
// no leading zero (but "0" itself), separated by single dots; the bytes in
// network order.
[[nodiscard]] bool read_ipv4_text(std::string_view text, std::array<std::uint8_t, 4>& out);

// An IPv6 address in the text forms of RFC 4291 as inet_pton reads them:
// eight groups of 1 to 4 hex digits (either case), one "::" standing for at
// least one group of zeros, and the last 32 bits optionally a dotted quad.
// No zone, no brackets.
[[nodiscard]] bool read_ipv6_text(std::string_view text, std::array<std::uint8_t, 16>& out);

// The -h text, read as the socket layer reads it: a dotted quad first; then
// an IPv6 literal (one pair of brackets off, the address before the first
// '%', the zone after it: a decimal number up to 2^32 - 1 is an interface
// index, anything else an interface name, an empty zone nothing); otherwise
// a name for the resolver.
struct host_text {
    enum class kind { name, ipv4, ipv6 };
    enum class zone_kind { none, index, name };
    kind what = kind::name;
    std::array<std::uint8_t, 4> addr4{};    // network order
    std::array<std::uint8_t, 16> addr6{};
    zone_kind zone = zone_kind::none;
    std::uint32_t zone_index = 0;                    // for zone_kind::index
    std::array<char, literal_bytes> zone_name{};     // for zone_kind::name, NUL-terminated
};

host_text read_host_text(const char* host);
