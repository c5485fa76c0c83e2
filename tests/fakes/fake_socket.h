// SPDX-License-Identifier: BSD-2-Clause
// A scripted stand-in for the socket layer, so the probe loop runs in the
// test process: each wait takes the next step of the script.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "probe_socket.h"
#include "vorlok.h"

// 127.0.0.1 port 123, and ::1 port 123, as the socket layer reports them.
datagram_source ipv4_server();
datagram_source ipv6_server();

struct fake_step {
    enum kind { datagram, timeout, interrupted, failed, receive_error } what = timeout;
    std::vector<std::uint8_t> bytes;   // for a datagram
    datagram_source from;              // for a datagram
    bool stamped = true;               // whether the kernel has an arrival time
    ntp_stamp arrival;                 // the arrival time when stamped
    std::int64_t after_us = 0;         // when it happens, counted in waiting time from the
                                       // previous step; a wait shorter than that times out
    int error = 0;                     // errno for failed and receive_error
    int stop = 0;                      // for interrupted: the stop signal it brings, if any
};

// What one lookup of the server's name gives.
struct fake_lookup {
    bool found = true;
    datagram_source server;           // when found
    const char* why = "Unknown host"; // when not
};

struct fake_net {
    std::vector<fake_step> script;
    std::size_t next = 0;
    std::vector<std::vector<std::uint8_t>> sent;   // every request sent
    std::vector<std::int64_t> waits_us;            // every timeout asked for
    bool closed = false;
    datagram_source server = ipv4_server();        // what server_address gives; a
                                                   // connect_server that succeeds moves it
    std::vector<datagram_source> sent_to;          // the server of every request sent
    std::vector<fake_lookup> lookups;              // what each lookup gives, in turn; once
                                                   // they run out, "Unknown host"
    std::vector<std::size_t> lookup_at;            // the requests sent before each lookup
    int connect_errno = 0;                         // nonzero: connect_server fails with it
    std::vector<datagram_source> connects;         // every connect_server asked for
};

extern fake_net net;

// The source of a datagram from the server: net.server.
datagram_source server_source();
