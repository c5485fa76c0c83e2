// SPDX-License-Identifier: BSD-2-Clause
// The socket layer: the program's only calls of socket, bind, the resolver,
// connect, send, ppoll, recvfrom, getpeername, getsockname and ioctl.
#include "probe_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "host_text.h"
#include "messages.h"
#include "stop_signal.h"

namespace {

[[noreturn]] void fail(const char* call)
{
    say_errno(stderr, priority::err, call);
    std::exit(1);
}

std::int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A UDP socket of the family, bound to its any-address and the port (whose
// 16 bits go in network byte order). Failures end the process.
int open_bound(int family, std::int16_t port)
{
    const int sock = socket(family, SOCK_DGRAM, IPPROTO_UDP);
    if (sock < 0)
        fail("socket");
    // Linux stamps a datagram on arrival only once stamps are on for the
    // socket; asking for one now turns them on before any reply can arrive.
    // The answer (no datagram yet) is expected.
    timeval unused{};
    (void)ioctl(sock, SIOCGSTAMP, &unused);

    const std::uint16_t port_be = htons(static_cast<std::uint16_t>(port));
    sockaddr_in local4{};
    local4.sin_family = AF_INET;
    local4.sin_addr.s_addr = htonl(INADDR_ANY);
    local4.sin_port = port_be;
    sockaddr_in6 local6{};
    local6.sin6_family = AF_INET6;
    local6.sin6_addr = in6addr_any;
    local6.sin6_port = port_be;
    const bool v4 = family == AF_INET;
    const int bound = v4 ? bind(sock, reinterpret_cast<const sockaddr*>(&local4), sizeof local4)
                         : bind(sock, reinterpret_cast<const sockaddr*>(&local6), sizeof local6);
    if (bound < 0) {
        say_errno(stderr, priority::err, "bind");
        say(stderr, priority::err, "could not bind to udp port %d\n", static_cast<int>(port));
        std::exit(1);
    }
    return sock;
}

// A server's address of either family as connect takes it.
template <typename Address>
void put_server(const Address& server, sockaddr_storage& out, socklen_t& len)
{
    static_assert(sizeof server <= sizeof out);
    out = {};
    std::memcpy(&out, &server, sizeof server);
    len = sizeof server;
}

// The server of an IPv6 literal, port 123, its zone as an interface index;
// false when the zone names no interface.
bool ipv6_server(const host_text& h, sockaddr_storage& out, socklen_t& len)
{
    sockaddr_in6 server{};
    server.sin6_family = AF_INET6;
    server.sin6_port = htons(123);
    std::memcpy(&server.sin6_addr, h.addr6.data(), h.addr6.size());
    if (h.zone == host_text::zone_kind::index)
        server.sin6_scope_id = h.zone_index;
    if (h.zone == host_text::zone_kind::name) {
        server.sin6_scope_id = if_nametoindex(h.zone_name.data());
        if (server.sin6_scope_id == 0)
            return false;
    }
    put_server(server, out, len);
    return true;
}

// The first IPv6 address that getaddrinfo gives for a name, with port 123.
bool first_ipv6(const char* name, sockaddr_storage& out, socklen_t& len)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return false;
    sockaddr_in6 server{};
    const bool usable = found != nullptr && found->ai_family == AF_INET6 &&
                        found->ai_addrlen == sizeof server;
    if (usable)
        std::memcpy(&server, found->ai_addr, sizeof server);
    freeaddrinfo(found);
    if (!usable)
        return false;
    server.sin6_port = htons(123);
    server.sin6_flowinfo = 0;
    put_server(server, out, len);
    return true;
}

// The first IPv4 address of a name, as gethostbyname gives it; false when
// there is none (h_errno tells why). An address of another length ends the
// process with "oops".
bool first_ipv4(const char* name, in_addr& out)
{
    // cppcheck-suppress gethostbynameCalled
    const hostent* host = gethostbyname(name);
    if (host == nullptr)
        return false;
    if (host->h_length != 4) {
        say(stderr, priority::err, "oops %d\n", host->h_length);
        std::exit(1);
    }
    std::memcpy(&out, host->h_addr_list[0], 4);
    return true;
}

// The first address of a name, port 123: IPv4 through gethostbyname, IPv6
// through getaddrinfo only where that finds nothing. False when neither
// does, with gethostbyname's reason (h_errno) in why.
bool resolve_name(const char* name, sockaddr_storage& out, socklen_t& len, int& why)
{
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(123);
    if (first_ipv4(name, server.sin_addr)) {
        put_server(server, out, len);
        return true;
    }
    why = h_errno;
    return first_ipv6(name, out, len);
}

// The server's address, port 123. IPv4 first, as it always was: a dotted
// quad as it stands (no resolver, which would read its configuration files
// and allocate), any other text through gethostbyname. IPv6 only where that
// finds nothing: an IPv6 literal (read by host_text.h, like the dotted quad;
// gethostbyname resolves none, so it is not asked) or a name that resolves
// to IPv6 alone. When neither resolves, the report is gethostbyname's.
void resolve_server(const char* hostname, sockaddr_storage& out, socklen_t& len)
{
    const host_text h = read_host_text(hostname);
    if (h.what == host_text::kind::ipv4) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(123);
        std::memcpy(&server.sin_addr, h.addr4.data(), h.addr4.size());
        put_server(server, out, len);
        return;
    }
    if (h.what == host_text::kind::ipv6 && ipv6_server(h, out, len))
        return;
    int why = 0;
    if (resolve_name(hostname, out, len, why))
        return;
    // As herror(hostname) writes it.
    say(stderr, priority::err, "%s: %s\n", hostname, hstrerror(why));
    std::exit(1);
}

// The record in the form connect takes; false for a family that is neither
// IPv4 nor IPv6.
bool sockaddr_of(const datagram_source& to, sockaddr_storage& out, socklen_t& len)
{
    if (to.family == AF_INET) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = to.port_be;
        server.sin_addr.s_addr = to.addr_be;
        put_server(server, out, len);
        return true;
    }
    if (to.family == AF_INET6) {
        sockaddr_in6 server{};
        server.sin6_family = AF_INET6;
        server.sin6_port = to.port_be;
        std::memcpy(&server.sin6_addr, to.addr6.data(), to.addr6.size());
        server.sin6_scope_id = to.scope_id;
        put_server(server, out, len);
        return true;
    }
    return false;
}

// The family the socket was made for; AF_UNSPEC when the kernel cannot say.
int socket_family(int sock)
{
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) < 0)
        return AF_UNSPEC;
    return local.ss_family;
}

// The record of an address as the kernel gave it. The port follows the
// family in every address record; the address is read for IPv4 and IPv6.
datagram_source source_of(const sockaddr_storage& sa)
{
    datagram_source from;
    from.family = sa.ss_family;
    const auto* raw = reinterpret_cast<const unsigned char*>(&sa);
    std::memcpy(&from.port_be, raw + 2, 2);
    if (sa.ss_family == AF_INET) {
        std::memcpy(&from.addr_be, raw + offsetof(sockaddr_in, sin_addr), 4);
    } else if (sa.ss_family == AF_INET6) {
        sockaddr_in6 six{};
        std::memcpy(&six, &sa, sizeof six);
        std::memcpy(from.addr6.data(), &six.sin6_addr, from.addr6.size());
        from.scope_id = six.sin6_scope_id;
    }
    return from;
}

}  // namespace

int open_probe_socket(const probe_config& cfg)
{
    int sock = open_bound(AF_INET, cfg.local_port);
    // Bound before the name is looked at: a port in use is reported even for
    // a name that would not resolve.
    sockaddr_storage server{};
    socklen_t server_len = 0;
    resolve_server(cfg.hostname, server, server_len);
    if (server.ss_family == AF_INET6) {
        // The server speaks only IPv6: the same port, on an IPv6 socket.
        close_probe_socket(sock);
        sock = open_bound(AF_INET6, cfg.local_port);
    }
    if (connect(sock, reinterpret_cast<const sockaddr*>(&server), server_len) < 0)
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
    // With the stop signals caught, they are unblocked here alone.
    const int n = ppoll(&pfd, 1, &limit, wait_signal_mask());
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
    from = source_of(sa);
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

datagram_source server_address(int sock)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) < 0)
        return {};
    return source_of(peer);
}

bool look_up_server(const char* hostname, datagram_source& found, const char*& why)
{
    sockaddr_storage server{};
    socklen_t len = 0;
    int reason = 0;
    if (!resolve_name(hostname, server, len, reason)) {
        why = hstrerror(reason);
        return false;
    }
    found = source_of(server);
    return true;
}

bool connect_server(int& sock, std::int16_t local_port, const datagram_source& to)
{
    sockaddr_storage server{};
    socklen_t len = 0;
    if (!sockaddr_of(to, server, len)) {
        errno = EAFNOSUPPORT;
        return false;
    }
    if (socket_family(sock) != to.family) {
        // The other family: a socket of its own on the same port, which is
        // free once the old socket is closed.
        close_probe_socket(sock);
        sock = open_bound(to.family, local_port);
    }
    return connect(sock, reinterpret_cast<const sockaddr*>(&server), len) == 0;
}

void close_probe_socket(int sock)
{
    (void)close(sock);
}
