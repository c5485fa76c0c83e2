# SPDX-License-Identifier: BSD-2-Clause
"""Network Time Security against ntpsec's ntpd as the NTS server, in the
test's namespace with its clock discipline off and CAP_SYS_TIME out of
reach: one-shots over IPv4, IPv6 and by name, and live mode for three
minutes over IPv6 with the server restarted on new cookie keys."""

import os

from vlk_rig import HOST, HOST6, Rig
from nts_rig import Certs, NtpsecNts, live_with_key_change, need_tools, ntpsec_ntpd, one_shot

rig = Rig()
need_tools(rig)
exe = ntpsec_ntpd()
if exe is None:
    rig.skip("ntpsec's ntpd not found (scripts/test-all unpacks Debian's ntpsec into build-deps/)")
certs = Certs(os.path.join(rig.tmp, "certs"))
ntpd = NtpsecNts(rig, certs, exe)
try:
    rig.case("ntpd started with NTS", ntpd.start)
    if not rig.failed:
        for host in (HOST, HOST6, "localhost"):
            rig.case(f"-n -c 1 -h {host} against ntpd", one_shot, rig, certs, host, None)
        rig.case("-n -l for 3 minutes over IPv6, ntpd restarted on new keys",
                 live_with_key_change, rig, certs, ntpd, HOST6, False)
    if rig.failed:
        print("--- ntpd log:\n" + ntpd.log())
finally:
    ntpd.stop()
rig.finish()
