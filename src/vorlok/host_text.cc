// SPDX-License-Identifier: BSD-2-Clause
// Reading a -h text into a dotted quad, an IPv6 literal with its zone, or a
// name. Character by character over the text given, nothing allocated and
// no system call: the interface name of a zone is looked up by the socket
// layer.
#include "host_text.h"

#include <cstddef>
#include <cstring>

#include "text_view.h"

namespace {

constexpr std::size_t ipv6_groups = 8;
using group_list = std::array<std::uint16_t, ipv6_groups>;

constexpr int digit_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

constexpr int hex_value(char c)
{
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return digit_value(c);
}

// One field of 1 to 4 hex digits.
bool read_hex_group(std::string_view field, std::uint16_t& out)
{
    if (field.empty() || field.size() > 4)
        return false;
    unsigned value = 0;
    for (const char c : field) {
        const int v = hex_value(c);
        if (v < 0)
            return false;
        value = value << 4 | static_cast<unsigned>(v);
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

// The groups of one side of a "::" (or of a whole address without one):
// fields separated by single colons, so an empty field (a colon at either
// end, or two in a row) is refused. The last field may be a dotted quad,
// two groups, where quad_allowed: only at the end of the whole address.
bool read_groups(std::string_view piece, bool quad_allowed, group_list& groups, std::size_t& n)
{
    n = 0;
    if (piece.empty())
        return true;
    std::size_t at = 0;
    for (;;) {
        const std::size_t colon = piece.find(':', at);
        const bool last = colon == std::string_view::npos;
        const std::string_view field = last ? view_from(piece, at) : view_first(view_from(piece, at), colon - at);
        if (last && quad_allowed && field.find('.') != std::string_view::npos) {
            std::array<std::uint8_t, 4> quad{};
            if (n + 2 > ipv6_groups || !read_ipv4_text(field, quad))
                return false;
            groups[n++] = static_cast<std::uint16_t>(quad[0] << 8 | quad[1]);
            groups[n++] = static_cast<std::uint16_t>(quad[2] << 8 | quad[3]);
            return true;
        }
        std::uint16_t value = 0;
        if (n == ipv6_groups || !read_hex_group(field, value))
            return false;
        groups[n++] = value;
        if (last)
            return true;
        at = colon + 1;
    }
}

// A zone that is an interface index: decimal digits only, at most 2^32 - 1
// (leading zeros allowed). Anything else is an interface name.
bool zone_number(std::string_view zone, std::uint32_t& out)
{
    std::uint64_t value = 0;
    for (const char c : zone) {
        const int d = digit_value(c);
        if (d < 0)
            return false;
        value = value * 10 + static_cast<std::uint64_t>(d);
        if (value > 0xFFFFFFFFu)
            return false;
    }
    out = static_cast<std::uint32_t>(value);
    return !zone.empty();
}

}  // namespace

bool read_ipv4_text(std::string_view text, std::array<std::uint8_t, 4>& out)
{
    std::array<std::uint8_t, 4> bytes{};
    std::size_t at = 0;
    for (std::size_t part = 0; part < bytes.size(); ++part) {
        if (part > 0) {
            if (at == text.size() || text[at] != '.')
                return false;
            ++at;
        }
        const std::size_t start = at;
        unsigned value = 0;
        // Three digits at most: a fourth makes 1000 or more, or follows a
        // leading zero; either is refused below.
        while (at < text.size() && at - start < 4 && digit_value(text[at]) >= 0)
            value = value * 10 + static_cast<unsigned>(digit_value(text[at++]));
        const std::size_t digits = at - start;
        const bool leading_zero = digits > 1 && text[start] == '0';
        if (digits == 0 || leading_zero || value > 255)
            return false;
        bytes[part] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size())
        return false;
    out = bytes;
    return true;
}

bool read_ipv6_text(std::string_view text, std::array<std::uint8_t, 16>& out)
{
    const std::size_t gap = text.find("::");
    const bool has_gap = gap != std::string_view::npos;
    if (has_gap && text.find("::", gap + 1) != std::string_view::npos)
        return false;   // a second "::" (":::" included): the gap would be ambiguous
    group_list head{};
    group_list tail{};
    std::size_t n_head = 0;
    std::size_t n_tail = 0;
    if (!has_gap) {
        if (!read_groups(text, true, head, n_head) || n_head != ipv6_groups)
            return false;
    } else {
        const bool sides = read_groups(view_first(text, gap), false, head, n_head) &&
                           read_groups(view_from(text, gap + 2), true, tail, n_tail);
        // "::" stands for one group of zeros at least.
        if (!sides || n_head + n_tail >= ipv6_groups)
            return false;
    }
    group_list all{};
    for (std::size_t i = 0; i < n_head; ++i)
        all[i] = head[i];
    for (std::size_t i = 0; i < n_tail; ++i)
        all[ipv6_groups - n_tail + i] = tail[i];
    for (std::size_t i = 0; i < ipv6_groups; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xFFu);
    }
    return true;
}

host_text read_host_text(const char* host)
{
    host_text h;
    if (read_ipv4_text(host, h.addr4)) {
        h.what = host_text::kind::ipv4;
        return h;
    }
    std::array<char, literal_bytes> literal{};
    if (!ipv6_literal_text(host, literal))
        return {};
    const std::string_view text{literal.data()};
    const std::size_t percent = text.find('%');
    if (!read_ipv6_text(view_first(text, percent), h.addr6))
        return {};
    if (percent != std::string_view::npos) {
        const std::string_view zone = view_from(text, percent + 1);
        if (zone.empty())
            return {};
        if (zone_number(zone, h.zone_index)) {
            h.zone = host_text::zone_kind::index;
        } else {
            h.zone = host_text::zone_kind::name;
            std::memcpy(h.zone_name.data(), zone.data(), zone.size());   // fits: from literal
        }
    }
    h.what = host_text::kind::ipv6;
    return h;
}
