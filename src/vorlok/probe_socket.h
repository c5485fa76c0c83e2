// SPDX-License-Identifier: BSD-2-Clause
// The UDP socket to the server. The definitions in probe_socket.cc are the
// only callers of socket, bind, connect, send, ppoll, recvfrom, ioctl and
// the resolver; unit tests link a scripted fake in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "address.h"
#include "vorlok.h"

// Creates, binds, resolves and connects; any failure is reported and ends
// the process with status 1. Returns the descriptor. The socket is IPv4
// unless the server has no IPv4 address but an IPv6 one (a literal, or a
// name that resolves only to IPv6): then it is replaced by an IPv6 socket,
// bound to the same port, before the connect.
int open_probe_socket(const probe_config& cfg);

// Sends the bytes on the connected socket; the outcome is not looked at.
void send_datagram(int sock, std::span<const std::uint8_t> bytes);

enum class wait_outcome { readable, timed_out, interrupted, failed };

// Waits up to timeout_us (0 or more) for the socket to become readable and
// gives back in left_us the time that was left, as select does on Linux.
wait_outcome wait_readable(int sock, std::int64_t timeout_us, std::int64_t& left_us);

// Receives one datagram into buf; gives its length (cut to the buffer) or
// -1 with errno set, and the sender.
long receive_datagram(int sock, std::span<std::uint8_t> buf, datagram_source& from);

// The kernel's arrival time of the datagram just received; false (with
// errno set) when the kernel has none.
bool arrival_time(int sock, ntp_stamp& when);

// The server's address and port, as connected.
datagram_source server_address(int sock);

// Looks a name up again by the rules of the start (IPv4 through
// gethostbyname first, IPv6 through getaddrinfo only where that finds
// nothing) and gives the server at its first address, port 123. False when
// neither finds one, with the reason as herror would print it. The C
// library's resolver reads its files and allocates: called only once the
// server has been silent, never on the way of a reply.
[[nodiscard]] bool look_up_server(const char* hostname, datagram_source& found, const char*& why);

// Connects the socket to another server. A socket of the other family is
// first replaced by one of the server's family, bound to the same local
// port; a failure there is reported and ends the process, as at the start.
// False, with errno set, when the connect itself fails: a socket that was
// of the right family then keeps its old server.
[[nodiscard]] bool connect_server(int& sock, std::int16_t local_port, const datagram_source& to);

void close_probe_socket(int sock);
