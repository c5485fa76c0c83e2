// The probe loop. Reaches the network only through probe_socket.h and the
// clock only through kernel_clock.h.
#include "probe_loop.h"

#include <cstdio>
#include <span>

#include "evaluate.h"
#include "kernel_clock.h"
#include "output.h"
#include "packet.h"
#include "probe_socket.h"

alignas(8) std::array<std::uint32_t, 325> incoming_word{};

namespace {

constexpr std::int64_t us_per_s = 1000000;

std::uint16_t port_of(const datagram_source& src)
{
    const auto* b = reinterpret_cast<const std::uint8_t*>(&src.port_be);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

void print_source(std::FILE* out, const datagram_source& src)
{
    if (src.family == family_inet) {
        const auto* a = reinterpret_cast<const std::uint8_t*>(&src.addr_be);
        std::fprintf(out, "Source: INET Port %d host %u.%u.%u.%u\n", static_cast<int>(port_of(src)),
                    a[0], a[1], a[2], a[3]);
    } else {
        std::fprintf(out, "Source: Address family %d\n", src.family);
    }
}

// Builds, stamps and sends one request. Nothing but byte-order conversion
// lies between the clock reading and the send.
void send_probe(int sock, ntp_stamp& sent_stamp)
{
    auto request = build_request();
    vlk_gettime(sent_stamp.seconds, sent_stamp.fraction);
    set_transmit(request, sent_stamp);
    send_datagram(sock, request);
}

}  // namespace

std::int32_t probe_loop(int sock, probe_config& cfg, std::FILE* out)
{
    std::int64_t timer_us = 0;       // time left until the next request
    std::int32_t sent_count = 0;
    ntp_stamp sent_stamp;
    bool awaiting = false;           // a request is out and unanswered
    std::int32_t accepted = 0;
    const std::uint32_t server = server_address(sock);
    const std::span<std::uint8_t> buffer{reinterpret_cast<std::uint8_t*>(incoming_word.data()),
                                         static_cast<std::size_t>(receive_bytes)};
    bool due = false;   // the time ran out while datagrams kept the wait busy
    for (;;) {
        std::int64_t left_us = 0;
        wait_outcome w = wait_outcome::timed_out;
        if (!due) {
            w = wait_readable(sock, timer_us > 0 ? timer_us : 0, left_us);
            // A flood of datagrams must not hold the schedule up: once a wait
            // that had time left ends with none, the next pass is the expiry.
            due = w != wait_outcome::timed_out && timer_us > 0 && left_us == 0;
            timer_us = left_us;
        } else {
            due = false;
            timer_us = 0;
        }
        if (w == wait_outcome::interrupted)
            continue;
        if (w == wait_outcome::failed) {
            std::perror("select");
            continue;
        }
        if (w == wait_outcome::timed_out) {
            if (timer_us >= us_per_s)
                continue;   // whole seconds are left: not yet expired
            if (cfg.probe_count != 0 && sent_count >= cfg.probe_count)
                break;
            if (debug != 0)
                std::fputs("Sending ...\n", stderr);
            ++sent_count;
            send_probe(sock, sent_stamp);
            awaiting = true;
            timer_us = static_cast<std::int64_t>(cfg.interval) * us_per_s;
            continue;
        }
        std::int32_t err = cfg.goodness;
        datagram_source src;
        const long len = receive_datagram(sock, buffer, src);
        if (len < 0) {
            std::perror("recvfrom");
        } else if (!usable_length(len)) {
            std::fprintf(out, "Ooops.  pack_len=%d\n", static_cast<int>(len));
            flush_output(out);
        } else {
            ntp_stamp arrival;
            if (!arrival_time(sock, arrival)) {
                std::perror("ioctl-SIOCGSTAMP");
                arrival = vlk_now();
            }
            std::fprintf(out, "packet of length %d received\n", static_cast<int>(len));
            print_source(out, src);
            const bool from_server = port_of(src) == 123 && src.addr_be == server;
            if (!from_server)
                continue;
            if (!evaluate_reply(buffer.first<header_bytes>(), arrival, sent_stamp, awaiting, cfg,
                                out, err))
                continue;
            ++accepted;
            awaiting = false;
        }
        if (termination_fires(cfg, sent_count, err)) {
            cfg.set_clock = 0;
            if (cfg.live == 0)
                break;
        }
    }
    close_probe_socket(sock);
    return accepted;
}
