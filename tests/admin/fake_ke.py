# SPDX-License-Identifier: BSD-2-Clause
"""A scripted NTS key-exchange server for the unit's sandbox test: TLS 1.3
with ALPN ntske/1 on 127.0.0.1:PORT, answering every request with NTPv4,
AES-SIV-CMAC-256 and one cookie, for SECONDS at most. Writes READY once it
listens."""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
from nts_rig import GOOD_ANSWER, FakeKe  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=4460)
p.add_argument("--cert", required=True)
p.add_argument("--key", required=True)
p.add_argument("--ready", required=True)
p.add_argument("--seconds", type=float, default=60)
a = p.parse_args()
ke = FakeKe(None, a.port, "answer", a.cert, a.key, GOOD_ANSWER)
with open(a.ready, "w") as f:
    f.write("ready\n")
time.sleep(a.seconds)
ke.close()
