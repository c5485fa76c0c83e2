# SPDX-License-Identifier: BSD-2-Clause
"""Two probes, 15 s apart: the interval of a count above one is raised to
15 s, the requests keep their schedule, and only one reply per request is
measured: a duplicate, and a reply to the first request arriving after the
second, are both rejected as not answering the request that waits."""

from vlk_rig import HOST, Meas, Rej, Rig, fail, src_lines, with_server

rig = Rig()


def two_probes():
    gap = []

    def script(srv, client):
        first = srv.expect_request(3, client)
        if first is None:
            return
        r1 = srv.reply(first)
        srv.send(first.addr, r1)                 # the same reply once more
        second = srv.expect_request(17, client)
        if second is None:
            return
        gap.append(second.t - first.t)
        srv.send(second.addr, r1)                # the first reply, late
        srv.reply(second)

    def go(srv):
        res = rig.run(["-c", "2", "-i", "2", "-h", HOST], script, server=srv, timeout=25)
        rig.expect(res, status=0, err=[], log=[],
                   out=src_lines() + [Meas()] + src_lines() + [Rej("ORG!=sent")]
                   + src_lines() + [Rej("ORG!=sent")] + src_lines() + [Meas()])
        if len(res.requests) != 2 or not 15.0 <= gap[0] < 15.5:
            fail(f"{len(res.requests)} requests, {gap} s apart")
    with_server(rig, go)


rig.case("two probes: schedule, duplicate and late replies", two_probes)
rig.finish()
