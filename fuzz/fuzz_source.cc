// SPDX-License-Identifier: BSD-2-Clause
// The sender of a datagram, of either family or any other, through its
// "Source:" line and the check that it is the server; and a -h text through
// the reading that the socket layer does before any resolver is asked (a
// dotted quad, an IPv6 literal with its zone, or a name), held to the C
// library's inet_pton and strtoul as the socket layer used them before.
// Plain functions only: no socket here.
//
// Input: the sender's record (28 bytes), the server's record (28 bytes),
// then the -h text (up to the first NUL byte). A record: byte 0 the family
// (0 IPv4, 1 IPv6, anything else that number), byte 1 unused, bytes 2-3 the
// port as on the wire, 4-7 the IPv4 address as on the wire, 8-23 the IPv6
// address, 24-27 the zone (big-endian). Missing bytes read as 0.
#include <algorithm>
#include <cerrno>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>

#include "address.h"
#include "host_text.h"

namespace {

constexpr std::size_t record_bytes = 28;

[[noreturn]] void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "fuzz_source: %s\n--- %s\n", what, detail.c_str());
    std::abort();
}

std::uint8_t byte_at(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    return at < size ? data[at] : 0;
}

datagram_source read_record(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    std::array<std::uint8_t, record_bytes> r{};
    for (std::size_t i = 0; i < record_bytes; ++i)
        r[i] = byte_at(data, size, at + i);
    datagram_source s;
    s.family = r[0] == 0 ? family_inet : r[0] == 1 ? family_inet6 : r[0];
    std::memcpy(&s.port_be, &r[2], 2);
    std::memcpy(&s.addr_be, &r[4], 4);
    std::copy_n(r.begin() + 8, 16, s.addr6.begin());
    s.scope_id = std::uint32_t{r[24]} << 24 | std::uint32_t{r[25]} << 16 |
                 std::uint32_t{r[26]} << 8 | r[27];
    return s;
}

std::string source_line(const datagram_source& s)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    if (out == nullptr)
        std::abort();
    print_source(out, s);
    std::fclose(out);
    std::string line(text, size);
    std::free(text);
    return line;
}

// The line names the family, the port in host order and an address that
// reads back as the record's own.
void check_line(const datagram_source& s)
{
    const std::string line = source_line(s);
    const unsigned port = ntohs(s.port_be);
    char want[96];
    if (s.family == family_inet) {
        const auto* a = reinterpret_cast<const std::uint8_t*>(&s.addr_be);
        std::snprintf(want, sizeof want, "Source: INET Port %u host %u.%u.%u.%u\n", port, a[0],
                      a[1], a[2], a[3]);
        if (line != want)
            fail("IPv4 Source line", line);
        return;
    }
    if (s.family != family_inet6) {
        std::snprintf(want, sizeof want, "Source: Address family %d\n", s.family);
        if (line != want)
            fail("Source line of another family", line);
        return;
    }
    std::snprintf(want, sizeof want, "Source: INET6 Port %u host ", port);
    const std::size_t head = std::strlen(want);
    if (line.compare(0, head, want) != 0 || line.back() != '\n')
        fail("IPv6 Source line", line);
    const std::string text = line.substr(head, line.size() - head - 1);
    std::array<std::uint8_t, 16> back{};
    if (text.size() > 45 || inet_pton(AF_INET6, text.c_str(), back.data()) != 1 ||
        back != s.addr6)
        fail("IPv6 address text does not read back as the address", line);
}

void check_filter(const datagram_source& src, const datagram_source& server)
{
    // The server's port: 123, unless an NTS key exchange named another.
    bool want = src.port_be == server.port_be && src.family == server.family;
    if (src.family == family_inet)
        want = want && src.addr_be == server.addr_be;
    else if (src.family == family_inet6)
        want = want && src.addr6 == server.addr6 && src.scope_id == server.scope_id;
    else
        want = false;   // the server is never of another family
    if (from_server(src, server) != want)
        fail(want ? "the server's datagram dropped" : "a stranger's datagram taken",
             source_line(src) + source_line(server));
}

void check_literal(const std::string& host)
{
    std::array<char, literal_bytes> out{};
    out.fill('#');
    const bool literal = ipv6_literal_text(host.c_str(), out);
    std::string inner = host;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']')
        inner = inner.substr(1, inner.size() - 2);
    const bool could_be = inner.find(':') != std::string::npos &&
                          inner.find_first_of("[]") == std::string::npos &&
                          inner.size() < literal_bytes;
    if (literal != could_be)
        fail("IPv6 literal text accepted or refused wrongly", host);
    if (literal && inner != out.data())
        fail("IPv6 literal text is not the host without its brackets", host);
}

// The reading the socket layer once did with the C library: inet_pton for
// a dotted quad and, brackets and zone off, for an IPv6 address; a zone of
// digits that strtoul reads whole within 32 bits is an interface index.
host_text reference_host(const std::string& host)
{
    host_text h;
    if (inet_pton(AF_INET, host.c_str(), h.addr4.data()) == 1) {
        h.what = host_text::kind::ipv4;
        return h;
    }
    std::array<char, literal_bytes> literal{};
    if (!ipv6_literal_text(host.c_str(), literal))
        return {};
    char* zone = std::strchr(literal.data(), '%');
    if (zone != nullptr)
        *zone++ = '\0';
    if (inet_pton(AF_INET6, literal.data(), h.addr6.data()) != 1)
        return {};
    if (zone != nullptr) {
        if (zone[0] == '\0')
            return {};
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(zone, &end, 10);
        if (zone[0] >= '0' && zone[0] <= '9' && *end == '\0' && errno == 0 && n <= 0xFFFFFFFFul) {
            h.zone = host_text::zone_kind::index;
            h.zone_index = static_cast<std::uint32_t>(n);
        } else {
            h.zone = host_text::zone_kind::name;
            std::strcpy(h.zone_name.data(), zone);   // shorter than the literal
        }
    }
    h.what = host_text::kind::ipv6;
    return h;
}

bool same_host(const host_text& a, const host_text& b)
{
    return a.what == b.what && a.addr4 == b.addr4 && a.addr6 == b.addr6 && a.zone == b.zone &&
           a.zone_index == b.zone_index &&
           std::strcmp(a.zone_name.data(), b.zone_name.data()) == 0;
}

// Whether the text is a name, as the C library tells: not digits and dots
// (a numbers-and-dots IPv4 address), not an IPv6 literal.
bool reference_name(const std::string& host)
{
    const bool digits_and_dots =
        !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    if (digits_and_dots && host.front() != '.' && host.back() != '.')
        return false;
    std::array<char, literal_bytes> literal{};
    if (!ipv6_literal_text(host.c_str(), literal))
        return true;
    char* zone = std::strchr(literal.data(), '%');
    if (zone != nullptr)
        *zone = '\0';
    std::array<std::uint8_t, 16> v6{};
    return inet_pton(AF_INET6, literal.data(), v6.data()) != 1;
}

void check_host(const std::string& host)
{
    if (!same_host(read_host_text(host.c_str()), reference_host(host)))
        fail("the -h text is read otherwise than with inet_pton", host);
    if (host_is_name(host.c_str()) != reference_name(host))
        fail("a name taken for an address, or an address for a name", host);
    // The two readers on any text, whole, as inet_pton reads it.
    std::array<std::uint8_t, 4> ours4{};
    std::array<std::uint8_t, 4> theirs4{};
    const bool ok4 = read_ipv4_text(host, ours4);
    if (ok4 != (inet_pton(AF_INET, host.c_str(), theirs4.data()) == 1) || ours4 != theirs4)
        fail("a dotted quad read otherwise than by inet_pton", host);
    std::array<std::uint8_t, 16> ours6{};
    std::array<std::uint8_t, 16> theirs6{};
    const bool ok6 = read_ipv6_text(host, ours6);
    if (ok6 != (inet_pton(AF_INET6, host.c_str(), theirs6.data()) == 1) || ours6 != theirs6)
        fail("an IPv6 address read otherwise than by inet_pton", host);
}

// Every address inet_ntop writes (compressed, with a dotted quad where it
// uses one) reads back as itself.
void check_round_trip(const datagram_source& s)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET6, s.addr6.data(), text, sizeof text) == nullptr)
        fail("inet_ntop failed", "");
    std::array<std::uint8_t, 16> back{};
    if (!read_ipv6_text(text, back) || back != s.addr6)
        fail("an IPv6 address does not read back from its text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const datagram_source src = read_record(data, size, 0);
    const datagram_source server = read_record(data, size, record_bytes);
    check_line(src);
    check_filter(src, server);
    // The server itself, from its port, is always taken (unless its family
    // is neither IPv4 nor IPv6).
    const datagram_source own = server;
    const bool known = server.family == family_inet || server.family == family_inet6;
    if (from_server(own, server) != known)
        fail("the server's own address is not recognised", source_line(own));
    std::string host;
    for (std::size_t i = 2 * record_bytes; i < size && data[i] != 0; ++i)
        host.push_back(static_cast<char>(data[i]));
    check_literal(host);
    check_host(host);
    check_round_trip(src);
    return 0;
}
