# SPDX-License-Identifier: BSD-2-Clause
"""Which family each form of -h gets, through the binary in a network and
mount namespace of the test's own, with names from a hosts file mounted over
/etc/hosts in this namespace only; and replies that the checks reject, from
the fake server on [::1]:123. The rest of the exchange over IPv6 is tested
beside IPv4, in test_probe.py, test_faults.py and test_chrony.py."""

import os
import socket
import time

from vlk_rig import (HOST, HOST6, Meas, Rej, Rig, add_address, bind_file, fail, src_lines,
                     with_server)

rig = Rig(mounts=True)

SERVER6 = "fd00::123"         # the address that the names resolve to
LINK6 = "fe80::1"             # link-local, on lo: reached only with a zone
LO = socket.if_nametoindex("lo")
for address, prefix in ((SERVER6, 128), (LINK6, 64)):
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

SRC6 = src_lines(host=HOST6)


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


# -h text; the address of the server that must get the request, or None for
# no request at all; the host the Source line names, or else the report.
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
    (f"{LINK6}%", None, f"{LINK6}%: Unknown host"),             # an empty zone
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


for fields, reason in REJECTS:
    rig.case(f"[::1]: rejected {reason}, then a good reply", reject_case, fields, reason)
for text, server, shown in FAMILIES:
    rig.case(f"-h {text}", family_case, text, server, shown)
rig.finish()
