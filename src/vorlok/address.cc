// SPDX-License-Identifier: BSD-2-Clause
// Address records: printing, comparing, the -h text of an IPv6 literal, and
// whether -h is a name. inet_ntop is the C library's formatter, no system
// call; IPv6 literals are read by host_text.h, as the socket layer reads them.
#include "address.h"

#include <cstring>
#include <string_view>

#include <arpa/inet.h>

#include "host_text.h"
#include "text_view.h"

// address.h spells the family numbers out and includes no socket header; where the platform's AF_
// values differ, the build stops here.
static_assert(AF_INET == family_inet);
static_assert(AF_INET6 == family_inet6);
// That is 45 characters and the terminating zero. literal_bytes rests on it: 45, 1 for '%', 15 and
// 1 for the zero make 62, within 64.
static_assert(INET6_ADDRSTRLEN == 46);

std::uint16_t port_of(const datagram_source& src)
{
    // Read byte by byte, so the host's byte order plays no part: 0x00 0x7b gives 0 << 8 | 123,
    // port 123.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&src.port_be);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

void address_text(const datagram_source& src, std::array<char, address_text_bytes>& out)
{
    static_assert(address_text_bytes >= INET6_ADDRSTRLEN);
    if (src.family == family_inet) {
        const auto* a = reinterpret_cast<const std::uint8_t*>(&src.addr_be);
        (void)std::snprintf(out.data(), out.size(), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    } else if (src.family == family_inet6) {
        // If inet_ntop fails, its result being dropped, the text is then empty and not the
        // caller's old bytes.
        out[0] = '\0';
        (void)inet_ntop(AF_INET6, src.addr6.data(), out.data(),
                        static_cast<socklen_t>(out.size()));   // always fits
    } else {
        (void)std::snprintf(out.data(), out.size(), "family %d", src.family);
    }
}

void print_source(std::FILE* out, const datagram_source& src)
{
    const int port = port_of(src);
    std::array<char, address_text_bytes> host{};
    address_text(src, host);
    if (src.family == family_inet)
        std::fprintf(out, "Source: INET Port %d host %s\n", port, host.data());
    else if (src.family == family_inet6)
        std::fprintf(out, "Source: INET6 Port %d host %s\n", port, host.data());
    else
        std::fprintf(out, "Source: Address family %d\n", src.family);
}

bool same_host(const datagram_source& a, const datagram_source& b)
{
    const bool same_family = a.family == b.family;
    const bool same_v4 = a.addr_be == b.addr_be;
    const bool same_v6 = a.addr6 == b.addr6 && a.scope_id == b.scope_id;
    if (!same_family)
        return false;
    if (a.family == family_inet)
        return same_v4;
    // Two records of another family are unequal even when every field matches, so a default record
    // (family 0) does not equal itself.
    return a.family == family_inet6 && same_v6;   // no other family is ever the server
}

bool from_server(const datagram_source& src, const datagram_source& server)
{
    const bool server_port = port_of(src) == port_of(server);   // 123 unless NTS names another
    return server_port && same_host(src, server);
}

bool ipv6_literal_text(const char* host, std::array<char, literal_bytes>& out)
{
    std::string_view text{host};
    // The size test comes first because front() and back() are undefined on empty text. "[]" is
    // stripped to nothing and refused below for want of a colon.
    const bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
    if (bracketed)
        text = std::string_view{text.data() + 1, text.size() - 2};
    const bool fits = text.size() < out.size();   // with the terminating zero
    // At most one outer pair has been taken off, so "[::1" and "[[::1]]" still show a bracket
    // here.
    const bool stray_bracket = text.find_first_of("[]") != std::string_view::npos;
    const bool has_colon = text.find(':') != std::string_view::npos;
    if (!fits || stray_bracket || !has_colon)
        return false;
    std::memcpy(out.data(), text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

bool host_is_name(const char* host)
{
    const std::string_view text{host};
    const bool digits_and_dots =
        !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
    // "127.1" is an address; "127.1." falls through, has no colon, and so counts as a name.
    if (digits_and_dots && text.front() != '.' && text.back() != '.')
        return false;   // an IPv4 address, however short its form
    std::array<char, literal_bytes> literal{};
    if (!ipv6_literal_text(host, literal))
        return true;
    const std::string_view inner{literal.data()};
    std::array<std::uint8_t, 16> v6{};
    // Only the part before the zone is parsed, "fe80::1" of "fe80::1%eth0"; a text the parser
    // refuses counts as a name.
    return !read_ipv6_text(view_first(inner, inner.find('%')), v6);
}
