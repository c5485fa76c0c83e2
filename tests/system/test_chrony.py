# SPDX-License-Identifier: BSD-2-Clause
"""Against a real server: Debian's chronyd in the test's namespace, started
with -x so that it never touches the clock. On one machine the true offset
is zero, so the measured skew is pure measurement error."""

import os
import shutil

from vlk_rig import (HOST, HOST6, NTP_EPOCH, Chrony, Meas, Re, Rig, config_dump, fail,
                     kernel_freq, src_lines)

rig = Rig()


def one_shot(host, checks):
    # The real frequency read, no shim: the line's freq is the kernel's.
    # chronyd answers the nonce (checks on) and the departure time (-t) alike.
    before = kernel_freq()
    res = rig.run(([] if checks else ["-t"]) + ["-c", "1", "-i", "2", "-h", host], shim=False)
    after = kernel_freq()

    def sane(v):
        if not abs(v["skew"]) < 1000:
            return f"|skew| {abs(v['skew'])} us on loopback"
        if not v["elapsed"] > 0 or not v["stall"] >= 0 or v["stall"] > v["elapsed"]:
            return "round trip and hold time do not fit"
        if v["freq"] not in (before, after):
            return f"freq {v['freq']} is not the kernel's ({before})"
        if not 0 <= v["disp"] < 1000000:
            return "dispersion"
        return None
    rig.expect(res, status=0, err=[], out=src_lines(host=host) + [Meas(check=sane)])


def debug_set_clock():
    # -d -s through the shim: the whole output, chronyd's header as dumped
    # ("(sent)" the departure, now; "Originate" the request's nonce as
    # chronyd echoed it, which is not the departure), and the clock set to
    # its transmit stamp, which is now.
    res = rig.run(["-d", "-s", "-h", HOST])
    stamp = r"(\d+\.\d{6})"
    got = rig.expect(res, status=0, err=["Sending ..."],
                     out=config_dump(count=1, interval=600, set_clock=1) + ["Listening..."]
                     + src_lines()
                     + [Re(r"LI=0  VN=3  Mode=4  Stratum=10  Poll=\d+  Precision=-?\d+"),
                        Re(r"Delay=\d+\.\d  Dispersion=\d+\.\d  Refid=127\.127\.1\.1"),
                        Re("Reference " + stamp), Re("\\(sent\\)    " + stamp),
                        Re("Originate " + stamp), Re("Receive   " + stamp),
                        Re("Transmit  " + stamp), Re("Our recv  " + stamp),
                        Re(r"Total elapsed: +\d+\.\d\d"), Re(r"Server stall:  +\d+\.\d\d"),
                        Re(r"Slop:          +-?\d+\.\d\d"), Re(r"Skew:          +-?\d+\.\d\d"),
                        "Frequency:             0",
                        " day   second     elapsed    stall     skew  dispersion  freq",
                        Re(r"set time to (\d+)\.(\d{6})000"), Meas(freq=0)])
    # "(sent)" is the 4th line of the reply's dump, which follows the
    # configuration, "Listening..." and the two datagram lines.
    sent = len(config_dump()) + 3 + 3
    if abs(float(got[sent][1]) - NTP_EPOCH - (res.wall0 + res.wall1) / 2) > 2:
        fail(f"(sent) {got[sent][1]} is not the departure, now")
    if got[sent][1] == got[sent + 1][1]:
        fail(f"originate {got[sent + 1][1]} is the departure: the request carried the clock")
    sec, usec = int(got[-2][1]), int(got[-2][2])
    rig.expect(res, log=[f"settime {sec} {usec * 1000}"])
    if abs(sec + usec / 1e6 - (res.wall0 + res.wall1) / 2) > 2:
        fail(f"set to {sec}.{usec:06d}, which is not now")


if shutil.which("chronyd") is None and not os.path.exists("/usr/sbin/chronyd"):
    rig.skip("chronyd not installed (Debian package chrony)")
chrony = None
try:
    chrony = Chrony(rig)
    rig.case("chronyd started", chrony.start)
    if not rig.failed:
        for host, checks in ((HOST, True), (HOST6, True), (HOST, False)):
            rig.case(f"{'' if checks else '-t '}-c 1 -h {host} against chronyd", one_shot, host,
                     checks)
        rig.case("-d -s against chronyd", debug_set_clock)
    if rig.failed:
        print("--- chronyd log:\n" + chrony.log())
finally:
    if chrony is not None:
        chrony.stop()
rig.finish()
