// SPDX-License-Identifier: BSD-2-Clause
// Linked in place of probe_socket.cc: a script of waits and datagrams.
#include "fake_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fake_stop.h"

// Drives the probe loop through a script of steps, one per event, while logging waits, sent
// datagrams, lookups and connects. wait_readable announces a datagram but leaves its step in
// place; receive_datagram takes it and remembers its index, and arrival_time then reads the stamp
// of that same step. So the calls must come in the order wait, receive, arrival time. No real time
// passes: waits only do arithmetic on the scripted delays.
fake_net net;

namespace {
std::size_t current = 0;   // the step whose datagram was received last
}  // namespace

datagram_source ipv4_server()
{
    datagram_source s;
    s.family = family_inet;
    // Written as bytes in network order and copied raw, so the field is right on a host of either
    // endianness.
    const std::uint8_t port[2] = {0, 123};
    const std::uint8_t addr[4] = {127, 0, 0, 1};
    std::memcpy(&s.port_be, port, 2);
    std::memcpy(&s.addr_be, addr, 4);
    return s;
}

datagram_source ipv6_server()
{
    datagram_source s;
    s.family = family_inet6;
    const std::uint8_t port[2] = {0, 123};
    std::memcpy(&s.port_be, port, 2);
    s.addr6[15] = 1;
    return s;
}

datagram_source server_source()
{
    return net.server;
}

int open_probe_socket(const probe_config&)
{
    return 3;
}

void send_datagram(int, std::span<const std::uint8_t> bytes)
{
    net.sent.emplace_back(bytes.begin(), bytes.end());
    net.sent_to.push_back(net.server);
}

wait_outcome wait_readable(int, std::int64_t timeout_us, std::int64_t& left_us)
{
    net.waits_us.push_back(timeout_us);
    if (net.waits_us.size() > 10000)
        std::abort();   // a loop that never ends: fail loudly
    if (net.next >= net.script.size()) {
        left_us = 0;   // the script is over: the time runs out
        return wait_outcome::timed_out;
    }
    fake_step& s = net.script[net.next];
    if (s.what == fake_step::timeout) {
        ++net.next;
        left_us = 0;
        return wait_outcome::timed_out;
    }
    // A step due after 5000 us meets a wait of 2000: the wait times out, 3000 remain, and the step
    // stays next.
    if (s.after_us > timeout_us) {
        s.after_us -= timeout_us;   // it happens during a later wait
        left_us = 0;
        return wait_outcome::timed_out;
    }
    left_us = std::max<std::int64_t>(0, timeout_us - s.after_us);
    switch (s.what) {
    case fake_step::interrupted:
        ++net.next;
        // Sets the flag as a handler would during the wait, before the loop sees the interruption.
        if (s.stop != 0)
            stops.signal = s.stop;
        return wait_outcome::interrupted;
    case fake_step::failed: ++net.next; errno = s.error; return wait_outcome::failed;
    default: return wait_outcome::readable;   // receive_datagram takes the step
    }
}

long receive_datagram(int, std::span<std::uint8_t> buf, datagram_source& from)
{
    // The step is used up even when it turns out to be an error, so the next wait moves on. With
    // no step left, at throws.
    current = net.next++;
    const fake_step& s = net.script.at(current);
    if (s.what == fake_step::receive_error) {
        errno = s.error;
        return -1;
    }
    // A datagram longer than the buffer is cut, and the cut length is returned.
    const std::size_t n = std::min(buf.size(), s.bytes.size());
    std::copy_n(s.bytes.begin(), n, buf.begin());
    from = s.from;
    return static_cast<long>(n);
}

bool arrival_time(int, ntp_stamp& when)
{
    const fake_step& s = net.script.at(current);
    if (!s.stamped) {
        errno = ENOENT;
        return false;
    }
    when = s.arrival;
    return true;
}

datagram_source server_address(int)
{
    return net.server;
}

bool look_up_server(const char*, datagram_source& found, const char*& why)
{
    // The number of earlier lookups picks the scripted result. The log holds how many datagrams
    // had been sent by then, which shows when the lookup happened.
    const std::size_t k = net.lookup_at.size();
    net.lookup_at.push_back(net.sent.size());
    if (k >= net.lookups.size() || !net.lookups[k].found) {
        why = k < net.lookups.size() ? net.lookups[k].why : "Unknown host";
        return false;
    }
    found = net.lookups[k].server;
    return true;
}

bool connect_server(int&, std::int16_t, const datagram_source& to)
{
    // Logged before the error check, so refused attempts show too; net.server changes only on
    // success, and later sends are logged against it.
    net.connects.push_back(to);
    if (net.connect_errno != 0) {
        errno = net.connect_errno;
        return false;
    }
    net.server = to;
    return true;
}

void close_probe_socket(int)
{
    net.closed = true;
}
