// SPDX-License-Identifier: BSD-2-Clause
// Address records: printing, comparing, and the -h text of an IPv6 literal.
// inet_ntop is the C library's formatter, no system call.
#include "address.h"

#include <cstring>
#include <string_view>

#include <arpa/inet.h>

static_assert(AF_INET == family_inet);
static_assert(AF_INET6 == family_inet6);
static_assert(INET6_ADDRSTRLEN == 46);

std::uint16_t port_of(const datagram_source& src)
{
    const auto* b = reinterpret_cast<const std::uint8_t*>(&src.port_be);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

void print_source(std::FILE* out, const datagram_source& src)
{
    const int port = port_of(src);
    if (src.family == family_inet) {
        const auto* a = reinterpret_cast<const std::uint8_t*>(&src.addr_be);
        std::fprintf(out, "Source: INET Port %d host %u.%u.%u.%u\n", port, a[0], a[1], a[2],
                     a[3]);
    } else if (src.family == family_inet6) {
        char text[INET6_ADDRSTRLEN] = "";
        (void)inet_ntop(AF_INET6, src.addr6.data(), text, sizeof text);   // always fits
        std::fprintf(out, "Source: INET6 Port %d host %s\n", port, text);
    } else {
        std::fprintf(out, "Source: Address family %d\n", src.family);
    }
}

bool from_server(const datagram_source& src, const datagram_source& server)
{
    const bool server_port = port_of(src) == port_of(server);   // 123 unless NTS names another
    const bool same_family = src.family == server.family;
    const bool same_v4 = src.addr_be == server.addr_be;
    const bool same_v6 = src.addr6 == server.addr6 && src.scope_id == server.scope_id;
    if (!server_port || !same_family)
        return false;
    if (src.family == family_inet)
        return same_v4;
    return src.family == family_inet6 && same_v6;   // no other family is ever the server
}

bool ipv6_literal_text(const char* host, std::array<char, literal_bytes>& out)
{
    std::string_view text{host};
    const bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
    if (bracketed)
        text = std::string_view{text.data() + 1, text.size() - 2};
    const bool fits = text.size() < out.size();   // with the terminating zero
    const bool stray_bracket = text.find_first_of("[]") != std::string_view::npos;
    const bool has_colon = text.find(':') != std::string_view::npos;
    if (!fits || stray_bracket || !has_colon)
        return false;
    std::memcpy(out.data(), text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}
