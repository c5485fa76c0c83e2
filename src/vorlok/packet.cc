// SPDX-License-Identifier: BSD-2-Clause
// Request bytes and reply decoding. No system calls here.
#include "packet.h"

namespace {

// Converts between NTP header bytes and host-order values by shifting single bytes, so neither
// host byte order nor buffer alignment matters. A request takes two steps: build_request fills the
// fixed words, then set_transmit overwrites bytes 40 to 47. Replies go through decode_header,
// which splits the first word by bits and reads the rest as whole words.
constexpr std::uint32_t load_be32(std::span<const std::uint8_t, 4> b)
{
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
           std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
}

constexpr void store_be32(std::span<std::uint8_t, 4> b, std::uint32_t v)
{
    b[0] = static_cast<std::uint8_t>(v >> 24);
    b[1] = static_cast<std::uint8_t>(v >> 16);
    b[2] = static_cast<std::uint8_t>(v >> 8);
    b[3] = static_cast<std::uint8_t>(v);
}

// The offset is a template argument so that both subspans keep a fixed extent; an offset above 40
// does not compile.
template <std::size_t at>
ntp_stamp load_stamp(std::span<const std::uint8_t, header_bytes> h)
{
    return {load_be32(h.subspan<at, 4>()), load_be32(h.subspan<at + 4, 4>())};
}

}  // namespace

std::array<std::uint8_t, header_bytes> build_request()
{
    std::array<std::uint8_t, header_bytes> req{};   // bytes 12 to 39 stay zero
    const std::span<std::uint8_t, header_bytes> r{req};
    store_be32(r.subspan<0, 4>(), 0x1B0004FAu);    // LI 0, VN 3, client; poll 4; precision -6
    store_be32(r.subspan<4, 4>(), 0x00010000u);    // root delay 1.0 s
    store_be32(r.subspan<8, 4>(), 0x00010000u);    // root dispersion 1.0 s
    return req;
}

void set_transmit(std::array<std::uint8_t, header_bytes>& request, ntp_stamp sent)
{
    const std::span<std::uint8_t, header_bytes> r{request};
    store_be32(r.subspan<40, 4>(), sent.seconds);
    store_be32(r.subspan<44, 4>(), sent.fraction);
}

ntp_stamp stamp_of_bytes(std::span<const std::uint8_t, 8> wire)
{
    return {load_be32(wire.first<4>()), load_be32(wire.last<4>())};
}

bool decode_header(std::span<const std::uint8_t> datagram, ntp_header& out)
{
    // Must come before first<header_bytes>(), which requires that many bytes.
    if (datagram.size() < header_bytes)
        return false;   // never read what an older reply left behind
    const auto h = datagram.first<header_bytes>();
    const std::uint32_t w0 = load_be32(h.first<4>());
    // A first byte of 0x1B gives leap 0, version 3, mode 3; w0 is unsigned, so its top bits need
    // no mask.
    out.leap = w0 >> 30;
    out.version = (w0 >> 27) & 7u;
    out.mode = (w0 >> 24) & 7u;
    out.stratum = (w0 >> 16) & 255u;
    out.poll = (w0 >> 8) & 255u;
    const auto low = static_cast<int>(w0 & 255u);
    // 0xFA is 250, which gives 250 - 256 = -6.
    out.precision = low < 128 ? low : low - 256;   // the low byte as signed
    // The cast keeps the bits: 0xFFFF0000 becomes -65536, or -1.0 s.
    out.root_delay = static_cast<std::int32_t>(load_be32(h.subspan<4, 4>()));
    out.root_dispersion = static_cast<std::int32_t>(load_be32(h.subspan<8, 4>()));
    out.refid = load_be32(h.subspan<12, 4>());
    out.reference = load_stamp<16>(h);
    out.originate = load_stamp<24>(h);
    out.receive = load_stamp<32>(h);
    out.transmit = load_stamp<40>(h);
    return true;
}
