// SPDX-License-Identifier: BSD-2-Clause
// The socket layer: the program's only calls of socket, bind, the resolver,
// connect, send, ppoll, recvfrom and ioctl. Nothing is decided here.
#include "probe_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static_assert(AF_INET == family_inet);

namespace {

[[noreturn]] void fail(const char* call)
{
    std::perror(call);
    std::exit(1);
}

std::int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int open_probe_socket(const probe_config& cfg)
{
    const int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0)
        fail("socket");
    // Linux stamps a datagram on arrival only once stamps are on for the
    // socket; asking for one now turns them on before any reply can arrive.
    // The answer (no datagram yet) is expected.
    timeval unused{};
    (void)ioctl(sock, SIOCGSTAMP, &unused);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(cfg.local_port));
    if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        std::perror("bind");
        std::fprintf(stderr, "could not bind to udp port %d\n", static_cast<int>(cfg.local_port));
        std::exit(1);
    }

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(123);
    // A dotted quad needs no resolver (which would read its configuration
    // files and allocate); every other form goes through it.
    if (inet_pton(AF_INET, cfg.hostname, &server.sin_addr) != 1) {
        // The first IPv4 address of the name, with the resolver's own texts
        // for a failure; only IPv4 is spoken.
        // cppcheck-suppress gethostbynameCalled
        const hostent* host = gethostbyname(cfg.hostname);
        if (host == nullptr) {
            herror(cfg.hostname);
            std::exit(1);
        }
        if (host->h_length != 4) {
            std::fprintf(stderr, "oops %d\n", host->h_length);
            std::exit(1);
        }
        std::memcpy(&server.sin_addr, host->h_addr_list[0], 4);
    }
    if (connect(sock, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0)
        fail("connect");
    if (debug != 0)
        std::puts("Listening...");
    return sock;
}

void send_datagram(int sock, std::span<const std::uint8_t> bytes)
{
    (void)send(sock, bytes.data(), bytes.size(), 0);   // a lost request still counts
}

wait_outcome wait_readable(int sock, std::int64_t timeout_us, std::int64_t& left_us)
{
    pollfd pfd{};
    pfd.fd = sock;
    pfd.events = POLLIN;
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(timeout_us / 1000000);
    limit.tv_nsec = static_cast<long>(timeout_us % 1000000) * 1000;
    const std::int64_t start = monotonic_us();
    const int n = ppoll(&pfd, 1, &limit, nullptr);
    if (n == 0) {
        left_us = 0;
        return wait_outcome::timed_out;
    }
    const std::int64_t left = timeout_us - (monotonic_us() - start);
    left_us = left > 0 ? left : 0;
    if (n < 0)
        return errno == EINTR ? wait_outcome::interrupted : wait_outcome::failed;
    // An error queued on the socket (a refused request) makes it readable:
    // the receive reports it.
    return wait_outcome::readable;
}

long receive_datagram(int sock, std::span<std::uint8_t> buf, datagram_source& from)
{
    sockaddr_storage sa{};
    socklen_t sa_len = sizeof sa;
    const ssize_t n = recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                               &sa_len);
    if (n < 0)
        return -1;
    // The port follows the family in every address record; the address is
    // looked at only for IPv4.
    from.family = sa.ss_family;
    const auto* raw = reinterpret_cast<const unsigned char*>(&sa);
    std::memcpy(&from.port_be, raw + 2, 2);
    from.addr_be = 0;
    if (sa.ss_family == AF_INET)
        std::memcpy(&from.addr_be, raw + offsetof(sockaddr_in, sin_addr), 4);
    return static_cast<long>(n);
}

bool arrival_time(int sock, ntp_stamp& when)
{
    timeval tv{};
    if (ioctl(sock, SIOCGSTAMP, &tv) < 0)
        return false;
    when = stamp_from_unix(static_cast<std::int64_t>(tv.tv_sec),
                           static_cast<std::uint32_t>(tv.tv_usec));
    return true;
}

std::uint32_t server_address(int sock)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) < 0)
        return 0;
    return peer.sin_addr.s_addr;
}

void close_probe_socket(int sock)
{
    (void)close(sock);
}
