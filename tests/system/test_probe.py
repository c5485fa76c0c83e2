# SPDX-License-Identifier: BSD-2-Clause
"""The exchange with the fake server, on 127.0.0.1 and on ::1: the whole
debug output of a one-shot run, the kernel's arrival stamp of a reply read
late, and the datagrams that wait on the socket before its first request
(another port, another address, the server itself before it was asked); and
a socket numbered above FD_SETSIZE."""

import os
import resource
import signal
import time

from vlk_rig import (HOST, HOST6, NTP_EPOCH, Meas, Rej, Rig, add_address, build_reply,
                     config_dump, debug_lines, decode, fail, src_lines, stamp_diff_us,
                     with_server)

rig = Rig()
OTHER6 = "fd00::2"   # a second IPv6 address of the namespace
add_address(OTHER6)


def dump(host):
    return config_dump(count=1, interval=1, host=host)


def check_summary(got, meas, reply):
    """The summary's numbers agree with the stamps and with the line."""
    total = float(got[8][1])
    slop = float(got[10][1])
    skew = float(got[11][1])
    stall = stamp_diff_us(reply["xmt"], reply["rec"])
    if abs(slop - (total - stall)) > 0.011:
        fail(f"Slop {slop} is not Total elapsed {total} less the stall {stall}")
    if abs(meas["elapsed"] - total) > 0.051 or abs(meas["skew"] - skew) > 0.051:
        fail("the measurement line disagrees with the summary")
    if not 0 < total < 100000:
        fail(f"elapsed {total} us on loopback")


def debug_one_shot(host):
    # -d -c 1: the configuration, "Listening...", "Sending ..." on stderr,
    # the reply announced, dumped and measured; the frequency comes from the
    # shim's read. The same for both families but for the Source line.
    def go(srv):
        res = rig.run(["-d", "-c", "1", "-i", "1", "-h", host], server=srv,
                      env={"VLK_SHIM_FREQ": "-123456"})
        reply = srv.sent[0][1]
        got = rig.expect(res, status=0, err=["Sending ..."], log=[],
                         out=dump(host) + ["Listening..."] + src_lines(host=host)
                         + debug_lines(reply, freq=-123456)
                         + [Meas(disp=1953.1, freq=-123456)])
        base = len(dump(host)) + 3
        check_summary(got[base:], got[-1], decode(reply))
        # (sent) and Our recv: the departure and the arrival, during the run
        # and in that order; the request carried the nonce instead.
        sent, recv = int(got[base + 3][1]), int(got[base + 7][1])
        start = int(res.wall0) + NTP_EPOCH
        if not start - 1 <= sent <= recv <= start + 3:
            fail(f"(sent) {sent} and Our recv {recv} are not the run's (it began at {start})")
        if res.requests[0].stamp[0] == sent:
            fail("the request's transmit field is the departure time")
        if res.requests[0].addr[0] != host:
            fail(f"the request came from {res.requests[0].addr}")
    with_server(rig, go, host)


def debug_rejected_then_accepted():
    # A rejected reply is dumped and summarised, then its rejection line and
    # no measurement; the good reply after it is measured and ends the run.
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req, li=3)
            srv.reply(req)

    def go(srv):
        res = rig.run(["-d", "-c", "1", "-i", "1", "-h", HOST], script, server=srv)
        bad, good = srv.sent[0][1], srv.sent[1][1]
        rig.expect(res, status=0, err=["Sending ..."],
                   out=dump(HOST) + ["Listening..."]
                   + src_lines() + debug_lines(bad) + [Rej("LI==3")]
                   + src_lines() + debug_lines(good) + [Meas()])
    with_server(rig, go)


def arrival_stamp_read_late(host):
    # The client is stopped as soon as its request arrives, the reply waits
    # half a second in its socket, then the client goes on: the arrival time
    # is the kernel's stamp of the datagram, not the time it was read (the
    # stamps are on for the IPv6 socket too).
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
        res = rig.run(["-c", "1", "-i", "2", "-h", host], script, server=srv)
        got = rig.expect(res, status=0, err=[], out=src_lines(host=host) + [Meas()])
        if res.elapsed < 0.5:
            fail(f"the run took {res.elapsed:.3f} s: the stop did not hold it")
        if not 0 < got[-1]["elapsed"] < 50000:
            fail(f"elapsed {got[-1]['elapsed']} us: the arrival was stamped when read")
    with_server(rig, go, host)


# Senders that are not the server, (address, port) for each server host,
# with the host their Source line names. Once connected, the kernel itself
# lets only the server's datagrams through; before, the program must drop
# them. IPv4 to the IPv6 socket's port arrives as an IPv4-mapped sender.
STRANGERS = {
    HOST: [((HOST, 124), HOST), (("127.0.0.2", 123), "127.0.0.2")],
    HOST6: [((HOST6, 124), HOST6), ((OTHER6, 123), OTHER6),
            ((HOST, 123), "::ffff:127.0.0.1")],
}


def before_the_first_request(host, port):
    # Datagrams queued while the socket is bound but not yet connected (the
    # shim holds connect until the test has sent them). They are read before
    # the first request goes out: another port and another address are
    # announced and dropped, the server's own reply answers nothing yet
    # (originate zero), a short datagram is a bad length and, before the
    # request, does not end the run.
    gate = os.path.join(rig.tmp, f"connect-gate-{port}")
    opened = []

    def script(srv, client):
        for _ in range(500):   # up to 5 s for the shim to reach connect
            if "connect\n" in client.shim_log():
                break
            if not client.alive():
                return
            time.sleep(0.01)
        else:
            fail("connect never reached")
        early = build_reply(None, org=(0, 0))
        for via, _ in STRANGERS[host]:
            srv.send((via[0], port), early, via=srv.other(via))
        to = (host, port)
        srv.send(to, early)
        srv.send(to, early[:20])
        time.sleep(0.05)
        open(gate, "w").close()
        opened.append(time.monotonic())
        req = srv.expect_request(3, client)
        if req is not None:
            srv.reply(req)

    def go(srv):
        res = rig.run(["-c", "1", "-i", "1", "-p", str(port), "-h", host], script, server=srv,
                      env={"VLK_SHIM_CONNECT_GATE": gate})
        strangers = [line for via, shown in STRANGERS[host]
                     for line in src_lines(port=via[1], host=shown)]
        rig.expect(res, status=0, err=[], log=["connect"],
                   out=strangers + src_lines(host=host) + [Rej("ORG!=sent")]
                   + ["Ooops.  pack_len=20"] + src_lines(host=host) + [Meas()])
        if len(res.requests) != 1 or res.requests[0].t < opened[0]:
            fail("the request did not follow the opening of connect")
        if res.requests[0].addr[1] != port:
            fail(f"the request came from port {res.requests[0].addr[1]}, not -p {port}")
    with_server(rig, go, host)


HELD_FDS = range(3, 1101)


def hold_descriptors():
    """In the child, before the exec: /dev/null, inheritable, on every
    descriptor in HELD_FDS. What the child had there is the test process's
    and would be closed at the exec anyway."""
    null = os.open("/dev/null", os.O_RDONLY)
    for fd in HELD_FDS:
        if fd != null:
            os.dup2(null, fd)
    if null in HELD_FDS:
        os.set_inheritable(null, True)
    else:
        os.close(null)


def socket_above_fd_setsize():
    # Descriptors 3 to 1100 already open when the program starts: its socket
    # is numbered above FD_SETSIZE (1024), where a select() set cannot hold
    # it. The reply is still waited for, received and measured.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2048:
        fail(f"the descriptor limit {hard} is below 2048")
    seen = []

    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is None:
            return
        fd_dir = f"/proc/{client.pid}/fd"
        seen.extend(int(fd) for fd in os.listdir(fd_dir)
                    if os.readlink(os.path.join(fd_dir, fd)).startswith("socket:"))
        srv.reply(req)

    def go(srv):
        return rig.run(["-c", "1", "-i", "2", "-h", HOST], script, server=srv,
                       preexec_fn=hold_descriptors, close_fds=False)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2048), hard))
    try:
        res = with_server(rig, go)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    rig.expect(res, status=0, err=[], out=src_lines() + [Meas()])
    if len(seen) != 1 or seen[0] < 1024:
        fail(f"the program's sockets are {seen}: none above FD_SETSIZE, nothing tested")


for host in (HOST, HOST6):
    rig.case(f"-d -c 1 -h {host}: the whole debug output", debug_one_shot, host)
rig.case("-d: a rejected reply, then a good one", debug_rejected_then_accepted)
for host, port in ((HOST, 5123), (HOST6, 5124)):
    rig.case(f"{host}: arrival stamp of a reply read late", arrival_stamp_read_late, host)
    rig.case(f"{host}: datagrams waiting before the first request", before_the_first_request,
             host, port)
rig.case("a socket above FD_SETSIZE", socket_above_fd_setsize)
rig.finish()
