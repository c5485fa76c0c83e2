# SPDX-License-Identifier: BSD-2-Clause
"""Attacks on an NTS exchange, by a proxy of our own on the path between
vorlok and a real NTS server: chronyd (-x) on 127.0.0.2 names 127.0.0.1 as
its NTP server in the key exchange, and there the proxy relays each request
and answers with forgeries before (or instead of) the real reply. None may
be measured, and the run must go on to measure the real one."""

import os
import select
import shutil
import socket
import time

from vlk_rig import MEAS_RX, Meas, Rig, fail
from nts_rig import AUTH, NTS_LINE, UID, Certs, ChronyNts, field_body, nak_for, need_tools, \
    strip_after_header, with_uid, without_field

SERVER = "127.0.0.2"   # chronyd: key exchange and NTP
PROXY = "127.0.0.1"    # what the key exchange names; the proxy listens here

rig = Rig()
need_tools(rig)
if shutil.which("chronyd") is None and not os.path.exists("/usr/sbin/chronyd"):
    rig.skip("chronyd not installed (Debian package chrony)")
certs = Certs(os.path.join(rig.tmp, "certs"))


class Proxy:
    def __init__(self):
        self.down = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.down.bind((PROXY, 123))
        self.up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.up.connect((SERVER, 123))
        self.seen = []   # (request, reply) of every exchange relayed

    def request(self, client):
        """The next request from vorlok, or None once it has exited."""
        for _ in range(400):
            if not client.alive() or client.left() <= 0:
                return None, None
            ready, _, _ = select.select([self.down], [], [], 0.05)
            if ready:
                return self.down.recvfrom(4096)
        return None, None

    def relay(self, req):
        self.up.send(req)
        ready, _, _ = select.select([self.up], [], [], 2)
        if not ready:
            fail("chronyd did not answer the relayed request")
        reply = self.up.recv(4096)
        self.seen.append((req, reply))
        return reply

    def send(self, data, to):
        self.down.sendto(data, to)
        time.sleep(0.002)   # paced: vorlok's socket buffer takes them all

    def close(self):
        self.down.close()
        self.up.close()


proxy = Proxy()


def run_through(args, script, timeout=30, shim=False):
    def play(_srv, client):
        script(client)
    return rig.run(["-n", "-C", certs.ca, "-h", SERVER] + args, play, shim=shim,
                   timeout=timeout)


def count(res):
    lines = res.out.splitlines()
    return ([l for l in lines if MEAS_RX.fullmatch(l)], [l for l in lines if NTS_LINE in l],
            [l for l in lines if "rejected packet:" in l], lines)


def baseline():
    # A clean exchange through the proxy: the old reply for the replay.
    def script(client):
        req, to = proxy.request(client)
        if req is not None:
            proxy.send(proxy.relay(req), to)
    res = run_through(["-c", "1", "-i", "5"], script)
    meas, nts, other, _ = count(res)
    if res.status != 0 or len(meas) != 1 or nts or other:
        fail("the clean exchange through the proxy\n" + res.describe())


def forgeries():
    # Every byte of the real reply flipped in turn, a replay of an older
    # reply, the real reply with another request's UID, a NAK with a wrong
    # UID, the bare header (a plain unauthenticated reply), the reply with
    # its authenticator and the cookies in it stripped; then the real one.
    sent = {}

    def script(client):
        req, to = proxy.request(client)
        if req is None:
            return
        old_req, old_reply = proxy.seen[0]
        real = proxy.relay(req)
        fakes = []
        for i in range(len(real)):
            b = bytearray(real)
            b[i] ^= 0x20
            fakes.append(("byte %d flipped" % i, bytes(b)))
        fakes += [("an older reply replayed", old_reply),
                  ("another request's UID", with_uid(real, field_body(old_req, UID))),
                  ("a NAK with a wrong UID", nak_for(req, uid=bytes(32))),
                  ("a plain reply", strip_after_header(real)),
                  ("cookies stripped", without_field(real, AUTH))]
        for _, data in fakes:
            proxy.send(data, to)
        sent["fakes"] = fakes
        proxy.send(real, to)

    res = run_through(["-c", "1", "-i", "10"], script)
    meas, nts, other, lines = count(res)
    fakes = sent.get("fakes", [])
    if res.status != 0 or len(meas) != 1 or not lines or lines[-1] != meas[0]:
        fail("the real reply after the forgeries is not the one measured\n" + res.describe())
    # The proxy held the real reply back while it sent the forgeries: a
    # delay, which NTS cannot see, so the offset is off by half of it.
    why = Meas(check=lambda v: None if 0 <= v["stall"] <= v["elapsed"] else "stall")(meas[0])
    if isinstance(why, str):
        fail(f"{meas[0]}: {why}")
    if len(nts) + len(other) != len(fakes):
        fail(f"{len(fakes)} forgeries, {len(nts)} NTS rejections and {len(other)} others\n"
             + res.describe())
    # The reasons of the named forgeries, which follow the byte flips.
    want = ["UID!=sent", "UID!=sent", "UID!=sent", "unauthenticated", "no authenticator"]
    got = [l.split(NTS_LINE, 1)[1] for l in nts[-len(want):]]
    if got != want:
        fail(f"reasons {got}, expected {want}")


def nak_then_new_key_exchange():
    # The first request gets only a NAK with its own UID: it is not
    # measured and does not move the clock (-s, through the shim); by the
    # second request no valid reply has come, so a new key exchange comes
    # first, and that request's reply is measured and sets the clock.
    def script(client):
        req, to = proxy.request(client)
        if req is None:
            return
        proxy.send(nak_for(req), to)
        req, to = proxy.request(client)
        if req is not None:
            proxy.send(proxy.relay(req), to)

    res = run_through(["-d", "-s", "-c", "2", "-i", "15"], script, timeout=40, shim=True)
    meas, nts, other, lines = count(res)
    kes = [l for l in lines if l.startswith("NTS key exchange: ")]
    settimes = [l for l in res.log if l.startswith("settime ")]
    if res.status != 0 or len(meas) != 1 or len(kes) != 2 or other or settimes == [] \
            or len(settimes) != 1 or [l.split(NTS_LINE, 1)[1] for l in nts] != ["NTS NAK"]:
        fail(f"{len(meas)} measurements (1), {len(kes)} key exchanges (2), NTS lines {nts}, "
             f"settime {settimes} (one)\n" + res.describe())
    at = [i for i, l in enumerate(lines) if l.startswith("NTS key exchange: ")]
    if not at[0] < lines.index(nts[0]) < at[1]:
        fail("the NAK is not between the two key exchanges\n" + res.describe())


chrony = ChronyNts(rig, certs, hosts=(SERVER,), extra=[f"ntsntpserver {PROXY}", "allow 127.0.0.1"])
try:
    rig.case("chronyd on 127.0.0.2 naming 127.0.0.1", chrony.start)
    if not rig.failed:
        rig.case("a clean exchange through the proxy", baseline)
    if not rig.failed:
        rig.case("forged, replayed, stripped and plain replies: none measured", forgeries)
        rig.case("a NAK with the right UID: a new key exchange, then measured",
                 nak_then_new_key_exchange)
    if rig.failed:
        print("--- chronyd log:\n" + chrony.log())
finally:
    chrony.stop()
    proxy.close()
rig.finish()
