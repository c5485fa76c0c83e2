# SPDX-License-Identifier: BSD-2-Clause
"""IPv6 servers through the binary, in a network and mount namespace of the
test's own: the fake server on [::1]:123 (a debug one-shot, rejections, and
the datagrams that must not count: another port, another address of the
namespace, IPv4 on the same port, short ones), the kernel's arrival stamp
on the IPv6 socket, and which family each form of -h gets, with names from
a hosts file mounted over /etc/hosts in this namespace only."""

import os
import signal
import socket
import time

from vlk_rig import (HOST, HOST6, Meas, Rej, Rig, add_address, bind_file, build_reply,
                     debug_lines, fail, src_lines, with_server)

rig = Rig(mounts=True)

OTHER6 = "fd00::2"            # a second address of the namespace, on lo
SERVER6 = "fd00::123"         # the address that the names resolve to
LINK6 = "fe80::1"             # link-local, on lo: reached only with a zone
LO = socket.if_nametoindex("lo")
for address, prefix in ((OTHER6, 128), (SERVER6, 128), (LINK6, 64)):
    add_address(address, prefix)

# Names for the family table, looked up in this file only ("hosts: files").
# glibc's gethostbyname reads a "::1" line as 127.0.0.1, so the IPv6-only
# names use an address of their own.
HOSTS = f"""127.0.0.1 localhost v4.vorlok.test
::1 loopback6.vorlok.test
{SERVER6} v6.vorlok.test both.vorlok.test
127.0.0.1 both.vorlok.test
"""
for name, text in (("hosts", HOSTS), ("nsswitch.conf", "hosts: files\n")):
    path = os.path.join(rig.tmp, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)
    bind_file(path, "/etc/" + name)

DUMP = ["Configuration:", "  -c probe_count 1", "  -d (debug)     1", "  -g goodness    0",
        f"  -h hostname    {HOST6}", "  -i interval    1", "  -l live        0",
        "  -p local_port  0", "  -q min_delay   800.000000", "  -s set_clock   0",
        "  -x cross_check 1"]
SRC6 = src_lines(host=HOST6)


def debug_one_shot():
    # The same configuration, dump, summary and measurement as over IPv4;
    # only the Source line names the other family.
    def go(srv):
        res = rig.run(["-d", "-c", "1", "-i", "1", "-h", HOST6], server=srv,
                      env={"VLK_SHIM_FREQ": "-123456"})
        reply = srv.sent[0][1]
        rig.expect(res, status=0, err=["Sending ..."], log=[],
                   out=DUMP + ["Listening..."] + SRC6 + debug_lines(reply, freq=-123456)
                   + [Meas(disp=1953.1, freq=-123456)])
        if res.requests[0].addr[0] != HOST6:
            fail(f"the request came from {res.requests[0].addr}")
    with_server(rig, go, HOST6)


# A bad reply, then a good one, as over IPv4.
REJECTS = [(dict(li=3), "LI==3"), (dict(mode=3), "MODE!=3"), (dict(org=(1, 2)), "ORG!=sent"),
           (dict(stratum=0), "STRATUM==0")]


def reject_case(fields, reason):
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, **fields)
            srv.reply(req)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "1", "-h", HOST6], script, server=srv)
        rig.expect(res, status=0, err=[], out=SRC6 + [Rej(reason)] + SRC6 + [Meas()])
    with_server(rig, go, HOST6)


def before_the_first_request():
    # Datagrams queued on the bound IPv6 socket before it is connected (the
    # shim holds connect; once connected, the kernel itself lets only the
    # server's through): another port, another address of the namespace and
    # IPv4 to the same port (the IPv6 socket takes it, as an IPv4-mapped
    # sender) are announced and dropped, the server's own reply answers
    # nothing yet, a short datagram is a bad length that does not end the
    # run before the request.
    port = 5124
    gate = os.path.join(rig.tmp, "connect-gate")

    def script(srv, client):
        for _ in range(500):   # up to 5 s for the shim to reach connect
            if "connect\n" in client.shim_log():
                break
            if not client.alive():
                return
            time.sleep(0.01)
        else:
            fail("connect never reached")
        to = (HOST6, port)
        early = build_reply(None, org=(0, 0))
        srv.send(to, early, via=srv.other((HOST6, 124)))
        srv.send(to, early, via=srv.other((OTHER6, 123)))
        srv.send((HOST, port), early, via=srv.other((HOST, 123)))
        srv.send(to, early)
        srv.send(to, early[:20])
        time.sleep(0.05)
        open(gate, "w").close()
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "1", "-p", str(port), "-h", HOST6], script, server=srv,
                      env={"VLK_SHIM_CONNECT_GATE": gate})
        rig.expect(res, status=0, err=[], log=["connect"],
                   out=src_lines(port=124, host=HOST6) + src_lines(host=OTHER6)
                   + src_lines(host="::ffff:127.0.0.1") + SRC6 + [Rej("ORG!=sent")] + ["Ooops.  pack_len=20"] + SRC6 + [Meas()])
        if res.requests[0].addr[1] != port:
            fail(f"the request came from port {res.requests[0].addr[1]}, not -p {port}")
    with_server(rig, go, HOST6)


def arrival_stamp_read_late():
    # The client is stopped once its request is in, the reply waits half a
    # second in the socket: the elapsed time is the kernel's arrival stamp,
    # switched on for the IPv6 socket too, not the time of reading.
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is None:
            return
        client.signal(signal.SIGSTOP)
        try:
            srv.reply(req)
            time.sleep(0.5)
        finally:
            client.signal(signal.SIGCONT)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "2", "-h", HOST6], script, server=srv)
        got = rig.expect(res, status=0, err=[], out=SRC6 + [Meas()])
        if res.elapsed < 0.5:
            fail(f"the run took {res.elapsed:.3f} s: the stop did not hold it")
        if not 0 < got[-1]["elapsed"] < 50000:
            fail(f"elapsed {got[-1]['elapsed']} us: the arrival was stamped when read")
    with_server(rig, go, HOST6)


# -h text, the server that must get the request ((address, scope) or None
# for no request at all), the host the Source line names, or the report.
FAMILIES = [
    ("127.0.0.1", HOST, HOST),                          # a dotted quad, as ever
    ("v4.vorlok.test", HOST, HOST),
    ("loopback6.vorlok.test", HOST, HOST),              # gethostbyname's 127.0.0.1, as ever
    ("both.vorlok.test", HOST, HOST),                   # IPv4 first, though listed second
    ("::1", HOST6, HOST6),
    ("[::1]", HOST6, HOST6),
    ("0:0:0:0:0:0:0:1", HOST6, HOST6),                  # printed compressed
    (SERVER6, SERVER6, SERVER6),
    (f"[{SERVER6}]", SERVER6, SERVER6),
    ("v6.vorlok.test", SERVER6, SERVER6),               # no IPv4 address: getaddrinfo
    (f"{LINK6}%lo", LINK6, LINK6),                      # a zone by name
    (f"[{LINK6}%{LO}]", LINK6, LINK6),                  # by number, in brackets
    ("none.vorlok.test", None, "none.vorlok.test: Unknown host"),
    ("1::2::3", None, "1::2::3: Unknown host"),         # not a literal, and no name
    ("[::1", None, "[::1: Unknown host"),
    ("::g", None, "::g: Unknown host"),
    (f"{LINK6}%nosuch0", None, f"{LINK6}%nosuch0: Unknown host"),
]


def family_case(text, server, shown):
    servers = {}
    addrs = {HOST: (HOST, 123), HOST6: (HOST6, 123), SERVER6: (SERVER6, 123),
             LINK6: (LINK6, 123, 0, LO)}
    try:
        for key, addr in addrs.items():
            servers[key] = rig.server(addr)

        def script(_, client):
            # Answers whichever server the request reaches.
            deadline = time.monotonic() + 3
            while client.alive() and time.monotonic() < deadline:
                for srv in servers.values():
                    req = srv.expect_request(0.02, client)
                    if req is not None:
                        srv.reply(req)
                        return

        res = rig.run(["-c", "1", "-i", "1", "-h", text], script, server=None)
        got = {k: len(s.requests) for k, s in servers.items() if s.requests}
        if server is None:
            rig.expect(res, status=1, out=[], err=[shown])
            if got:
                fail(f"requests sent: {got}")
            return
        rig.expect(res, status=0, err=[], out=src_lines(host=shown) + [Meas()])
        if got != {server: 1}:
            fail(f"requests reached {got}, expected one at {server}")
        for key, srv in servers.items():
            if srv.problems:
                fail(f"malformed requests at {key}: {srv.problems}")
    finally:
        for srv in servers.values():
            srv.close()


rig.case("-d -c 1 -h ::1: the whole debug output", debug_one_shot)
for fields, reason in REJECTS:
    rig.case(f"[::1]: rejected {reason}, then a good reply", reject_case, fields, reason)
rig.case("[::1]: datagrams waiting before the first request", before_the_first_request)
rig.case("[::1]: arrival stamp of a reply read late", arrival_stamp_read_late)
for text, server, shown in FAMILIES:
    rig.case(f"-h {text}", family_case, text, server, shown)
rig.finish()
