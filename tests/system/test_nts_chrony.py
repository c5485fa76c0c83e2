# SPDX-License-Identifier: BSD-2-Clause
"""Network Time Security against Debian's chronyd as the NTS server, in the
test's namespace with -x: one-shots over IPv4, IPv6 and by name, live mode
for three minutes with the server restarted on fresh keys half-way, and
every key-exchange failure with its message and status (the certificate
ones against a scripted TLS server of our own)."""

import os
import re
import shutil
import time

from vlk_rig import HOST, HOST6, Rig, fail
from nts_rig import GOOD_ANSWER, Certs, ChronyNts, FakeKe, live_with_key_change, need_tools, \
    one_shot, record

rig = Rig()
need_tools(rig)
if shutil.which("chronyd") is None and not os.path.exists("/usr/sbin/chronyd"):
    rig.skip("chronyd not installed (Debian package chrony)")
certs = Certs(os.path.join(rig.tmp, "certs"))


def ke_failure(port, why, args=(), interval="3", slowest=5.0):
    res = rig.run(["-n", "-c", "1", "-i", interval, "-N", str(port), "-h", HOST] + list(args),
                  shim=False, timeout=15)
    rig.expect(res, status=1, out=[],
               err=[f"vorlok: NTS key exchange with {HOST} port {port}: {why}"])
    if res.elapsed > slowest:
        fail(f"took {res.elapsed:.1f} s")


def fake_ke_case(mode, why, cert=None, answer=b"", args=(), interval="3"):
    port = 4470 + len(fake_cases_done)
    fake_cases_done.append(mode)
    ke = FakeKe(rig, port, mode, cert or certs.chain, certs.key, answer)
    try:
        ke_failure(port, why, list(args) if args else ["-C", certs.ca], interval)
    finally:
        ke.close()


fake_cases_done = []
NOT_TRUSTED = "the server's certificate is not signed by a trusted authority"
FAILURES = [
    # (name, mode, message, certificate, answer, extra options)
    ("wrong CA", "answer", NOT_TRUSTED, None, GOOD_ANSWER, [], ),
    ("expired certificate", "answer", "the server's certificate has expired",
     "expired", GOOD_ANSWER, None),
    ("certificate for another name", "answer",
     "the server's certificate is not for this host name", "elsewhere", GOOD_ANSWER, None),
    ("TLS without ntske/1", "alpn", "the server does not speak ntske/1 (ALPN)", None, b"", None),
    ("no common AEAD", "answer", "no common AEAD algorithm (AES-SIV-CMAC-256)", None,
     record(1, b"\0\0") + record(4, b"\0\1") + record(5, bytes(100), False) + record(0), None),
    ("no NTPv4", "answer", "the server does not offer NTPv4", None,
     record(1, b"") + record(4, b"\0\x0f") + record(5, bytes(100), False) + record(0), None),
    ("no cookie", "answer", "the server sent no usable cookie", None,
     record(1, b"\0\0") + record(4, b"\0\x0f") + record(0), None),
    ("error record", "answer", "the server refused: error code 1 (bad request)", None,
     record(2, b"\0\1") + record(0), None),
    ("unknown critical record", "answer",
     "the server sent a critical record of unknown type (type 4242)", None,
     record(4242, b"xy") + GOOD_ANSWER, None),
    ("malformed port record", "answer", "malformed records", None,
     record(7, b"\0\x7b\0") + GOOD_ANSWER, None),
    ("answer cut short", "answer", "the answer ended before its end-of-message record", None,
     GOOD_ANSWER[:-4], None),
]


def run_failures():
    for name, mode, why, cert, answer, extra in FAILURES:
        cert_file = {"expired": certs.expired, "elsewhere": certs.elsewhere}.get(cert)
        if name == "wrong CA":
            # Our server's certificate, checked against another CA.
            rig.case(f"key exchange: {name}", fake_ke_case, mode, why, certs.stranger, answer)
            continue
        rig.case(f"key exchange: {name}", fake_ke_case, mode, why, cert_file, answer)
    # The system's trust store does not know the test CA.
    rig.case("key exchange: system trust store", fake_ke_case, "answer", NOT_TRUSTED, None,
             GOOD_ANSWER, ["-n"])
    rig.case("key exchange: a server that never answers, 2 s", fake_ke_case, "silent",
             "TLS handshake: no answer in time", None, b"", None, "2")
    rig.case("key exchange: nobody listening", ke_failure, 4499,
             "connect: Connection refused", ["-C", certs.ca])
    rig.case("key exchange: -C file missing", ke_failure, 4499,
             "/nonexistent/ca.pem: Error while reading file.", ["-C", "/nonexistent/ca.pem"])


chrony = ChronyNts(rig, certs)
try:
    rig.case("chronyd started with NTS", chrony.start)
    if not rig.failed:
        for host in (HOST, HOST6, "localhost"):
            rig.case(f"-n -c 1 -h {host} against chronyd", one_shot, rig, certs, host, 228)
        # The departure time in the transmit field, sealed with the rest.
        rig.case("-t -n -c 1 against chronyd", one_shot, rig, certs, HOST, 228, ["-t"])
        run_failures()
        rig.case("-n -l for 3 minutes, chronyd restarted on new keys", live_with_key_change,
                 rig, certs, chrony, HOST)
    if rig.failed:
        print("--- chronyd log:\n" + chrony.log())
finally:
    chrony.stop()
rig.finish()
