// SPDX-License-Identifier: BSD-2-Clause
// Host addresses of either family as the socket layer hands them over: the
// record, its "Source:" line, the test that a datagram comes from the
// server, and the text of an IPv6 literal given to -h. No system calls here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int family_inet = 2;    // AF_INET on Linux
constexpr int family_inet6 = 10;  // AF_INET6 on Linux

// A host and port of either family, as on the wire: port and addresses in
// network byte order. Only the fields of the family named are meaningful.
struct datagram_source {
    int family = 0;
    std::uint16_t port_be = 0;             // the two bytes after the family, whatever it is
    std::uint32_t addr_be = 0;             // IPv4
    std::array<std::uint8_t, 16> addr6{};  // IPv6
    std::uint32_t scope_id = 0;            // IPv6 zone: the interface index, 0 for none
};

// The port in host order.
std::uint16_t port_of(const datagram_source& src);

// "Source: INET Port P host A.B.C.D", "Source: INET6 Port P host TEXT" (the
// compressed form of inet_ntop) or "Source: Address family N".
void print_source(std::FILE* out, const datagram_source& src);

// The same host: the same family and the same address in that family (for
// IPv6 the zone too). Ports are not looked at.
bool same_host(const datagram_source& a, const datagram_source& b);

// The datagram comes from the server: the server's port (123, unless an NTS
// key exchange named another) and the server's host.
bool from_server(const datagram_source& src, const datagram_source& server);

// The host as the "Source:" line shows it: "A.B.C.D", the compressed IPv6
// form (no zone), or "family N" for any other family.
constexpr std::size_t address_text_bytes = 48;
void address_text(const datagram_source& src, std::array<char, address_text_bytes>& out);

// Room for the longest IPv6 literal with a zone: 45 characters of address,
// '%' and an interface name of up to 15 characters (or a zone number).
constexpr std::size_t literal_bytes = 64;

// The text of an IPv6 literal as -h may give it, with the brackets taken
// off ("[::1]" and "::1" both give "::1", a zone "%eth0" kept). False for a
// text that cannot be one: no colon inside, an unmatched bracket, or too
// long. Whether the address itself is well formed is left to the parser.
[[nodiscard]] bool ipv6_literal_text(const char* host, std::array<char, literal_bytes>& out);

// Whether -h names a host rather than giving its address: false for an
// IPv4 address in numbers-and-dots notation (digits and dots, not ending in
// a dot: a dotted quad, or a shorter form such as "127.1", which the C
// library reads without a lookup) and for an IPv6 literal (brackets and a
// zone allowed). Only a name is ever looked up again.
[[nodiscard]] bool host_is_name(const char* host);
