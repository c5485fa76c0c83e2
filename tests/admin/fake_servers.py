#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The peers of the sandbox test, on loopback inside the network namespace
that the test made: an NTP server on 127.0.0.1:123 and [::1]:123 that
answers each 48-byte request with a plausible stratum-2 reply stamped from
this machine's clock, and, with --dns NAME, a name server on 127.0.0.1:53
that resolves NAME to 127.0.0.1 (and, with --dns6 NAME6, NAME6 to ::1 and
to no IPv4 address) and answers every other name with "no such name". Both
stop by themselves after --seconds, or once --replies NTP requests were
answered.

With --moving NAME, a third NTP server on 127.0.0.2:123 answers its first
two requests and then no more, and NAME resolves to 127.0.0.2 until that
server has gone silent, and from then on to ::1 and to no IPv4 address: a
server name that moves to the other address family.

usage: fake_servers.py [--replies N] [--seconds S] [--dns NAME] [--dns6 NAME6]
                       [--moving NAME] [--ready FILE]
"""
import argparse
import selectors
import socket
import struct
import sys
import time

NTP_UNIX_OFFSET = 2208988800


def ntp_now():
    t = time.time() + NTP_UNIX_OFFSET
    sec = int(t)
    return sec & 0xFFFFFFFF, int((t - sec) * 4294967296.0) & 0xFFFFFFFF


def ntp_reply(request):
    recv_s, recv_f = ntp_now()
    org_s, org_f = struct.unpack("!II", request[40:48])
    # LI 0, VN 3, mode 4; stratum 2; root delay and dispersion in 16.16 s
    header = struct.pack("!BBbbii4s", (3 << 3) | 4, 2, 4, -20, 0x200, 0x300, b"\x7f\x00\x00\x01")
    xmt_s, xmt_f = ntp_now()
    return header + struct.pack("!8I", recv_s, 0, org_s, org_f, recv_s, recv_f, xmt_s, xmt_f)


MOVING_ANSWERS = 2              # replies of 127.0.0.2 before it goes silent


def dns_reply(query, known, known6, moving=None, moved=False):
    if len(query) < 17:
        return None
    qid, = struct.unpack("!H", query[:2])
    labels, i = [], 12
    while i < len(query) and query[i] != 0:
        n = query[i]
        labels.append(query[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    if i + 5 > len(query):
        return None
    qtype, qclass = struct.unpack("!HH", query[i + 1:i + 5])
    question = query[12:i + 5]
    name = ".".join(labels).lower()
    if moving and name == moving:
        known, known6 = (None, name) if moved else (name, None)
        v4 = "127.0.0.2"
    else:
        v4 = "127.0.0.1"
    if name not in (known, known6):
        return struct.pack("!6H", qid, 0x8183, 1, 0, 0, 0) + question   # NXDOMAIN
    # An A record for the one name, an AAAA record for the other.
    rtype, rdata = (1, socket.inet_aton(v4)) if name == known else \
        (28, socket.inet_pton(socket.AF_INET6, "::1"))
    if qtype != rtype or qclass != 1:
        return struct.pack("!6H", qid, 0x8180, 1, 0, 0, 0) + question   # no such record
    answer = struct.pack("!HHHIH", 0xC00C, rtype, 1, 60, len(rdata)) + rdata
    return struct.pack("!6H", qid, 0x8180, 1, 1, 0, 0) + question + answer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--replies", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--dns", help="the one name with an IPv4 address")
    ap.add_argument("--dns6", help="the one name with an IPv6 address")
    ap.add_argument("--moving", help="the name that moves from 127.0.0.2 to ::1")
    ap.add_argument("--ready", help="file to create once the sockets are bound")
    args = ap.parse_args()
    sel = selectors.DefaultSelector()
    hosts = [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")]
    if args.moving:
        hosts.append((socket.AF_INET, "127.0.0.2"))
    for family, host in hosts:
        ntp = socket.socket(family, socket.SOCK_DGRAM)
        ntp.bind((host, 123))
        sel.register(ntp, selectors.EVENT_READ, "ntp" if host != "127.0.0.2" else "moving")
    if args.dns:
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dns.bind(("127.0.0.1", 53))
        sel.register(dns, selectors.EVENT_READ, "dns")
    if args.ready:
        open(args.ready, "w").close()
    deadline = time.monotonic() + args.seconds
    answered = 0
    moving_answered = 0
    while answered < args.replies:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        for key, _ in sel.select(left):
            data, peer = key.fileobj.recvfrom(2048)
            if peer[0] not in ("127.0.0.1", "::1"):
                continue
            if key.data == "moving" and moving_answered >= MOVING_ANSWERS:
                continue                        # gone silent
            if key.data in ("ntp", "moving") and len(data) >= 48:
                key.fileobj.sendto(ntp_reply(data), peer)
                answered += 1
                moving_answered += key.data == "moving"
            elif key.data == "dns":
                reply = dns_reply(data, args.dns.lower(), (args.dns6 or "").lower(),
                                  (args.moving or "").lower(), moving_answered >= MOVING_ANSWERS)
                if reply:
                    key.fileobj.sendto(reply, peer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
