# SPDX-License-Identifier: BSD-2-Clause
"""The metrics file as a fleet's Prometheus sees it: Debian's node_exporter
with its textfile collector, whose folder holds a link to the file vorlok
keeps (as the README sets it up), and a Prometheus server scraping it every
second with the shipped alert rules loaded, both started here on loopback
inside the test's network namespace, with their own data folders, and ended
by their pids. vorlok runs live through the clock shim against the fake
server (a burst of replies that the shim spreads 64 s apart, so that the
discipline decides); then Prometheus's HTTP API must give, for each vorlok_
series, what the measurement lines of the same run say."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import urllib.parse
import urllib.request

from vlk_rig import HOST, MEAS_RX, NTP_EPOCH, Rig, _die_with_parent, fail, spread_replies, \
    with_server

rig = Rig()

STEP = 64
REPLIES = 20               # 16 to fill the ring, then 5 decisions
DISP_RAW = 66
NODE_PORT = 9100
PROM_PORT = 9090
SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RULES = os.path.join(SRC, "contrib", "prometheus", "vorlok-alerts.yml")


def find(name, *fallbacks):
    return shutil.which(name) or next((p for p in fallbacks if os.path.exists(p)), None)


NODE_EXPORTER = find("prometheus-node-exporter", "/usr/bin/prometheus-node-exporter")
PROMETHEUS = find("prometheus", "/usr/bin/prometheus")


def start(argv, log):
    with open(log, "wb") as out:
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             preexec_fn=_die_with_parent())
    rig.started.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)


def get(url, timeout=2.0):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def wait_for(what, check, seconds):
    """check() until it gives something true; at most seconds, 0.2 s apart."""
    deadline = time.monotonic() + seconds
    last = None
    for _ in range(int(seconds / 0.2) + 1):
        try:
            got = check()
            if got:
                return got
        except OSError as e:
            last = e
        if time.monotonic() > deadline:
            break
        time.sleep(0.2)
    fail(f"{what} not within {seconds} s ({last})")


def query(expr):
    url = f"http://127.0.0.1:{PROM_PORT}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    body = json.loads(get(url))
    if body.get("status") != "success":
        fail(f"query {expr}: {body}")
    return body["data"]["result"]


def fleet_view():
    d = os.path.join(rig.tmp, "prom")
    run_dir = os.path.join(d, "run")          # vorlok's folder, as /run/vorlok
    textfile = os.path.join(d, "textfile")    # node_exporter's, as /var/lib/prometheus/node-exporter
    data = os.path.join(d, "data")
    for x in (run_dir, textfile, data):
        os.makedirs(x)
    metrics = os.path.join(run_dir, "metrics.prom")
    os.symlink(metrics, os.path.join(textfile, "vorlok.prom"))
    conf = os.path.join(d, "prometheus.yml")
    with open(conf, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                f"rule_files:\n  - {RULES}\n"
                "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                f"      - targets: ['127.0.0.1:{NODE_PORT}']\n")
    node = start([NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{NODE_PORT}",
                  "--collector.disable-defaults", "--collector.textfile",
                  f"--collector.textfile.directory={textfile}"], os.path.join(d, "node.log"))
    prom = start([PROMETHEUS, f"--config.file={conf}", f"--storage.tsdb.path={data}",
                  f"--web.listen-address=127.0.0.1:{PROM_PORT}"], os.path.join(d, "prom.log"))
    try:
        wait_for("Prometheus ready", lambda: "Ready" in get(
            f"http://127.0.0.1:{PROM_PORT}/-/ready"), 30)

        def go(srv):
            burst = spread_replies(REPLIES, STEP, lambda k: 30000 + (k % 4) * 1500, DISP_RAW)
            return rig.run(["-l", "-t", "-c", "1", "-i", "4", "-m", metrics, "-h", HOST], burst,
                           server=srv, env={"VLK_SHIM_STAMP_STEP": str(STEP)}, timeout=15)
        res = with_server(rig, go)
        rig.expect(res, status=0, err=[])
        check_series(res)
        rules = json.loads(get(f"http://127.0.0.1:{PROM_PORT}/api/v1/rules"))
        loaded = [r for g in rules["data"]["groups"] for r in g["rules"]]
        if len(loaded) != 5 or any(r["health"] != "ok" for r in loaded):
            fail(f"alert rules: {[(r['name'], r['health'], r.get('lastError')) for r in loaded]}")
    except Exception:
        for log in ("node.log", "prom.log"):
            with open(os.path.join(d, log), errors="replace") as f:
                print(f"--- {log}:\n" + "".join(f.readlines()[-15:]))
        raise
    finally:
        stop(prom)
        stop(node)


def check_series(res):
    lines = [MEAS_RX.fullmatch(x) for x in res.out.splitlines() if MEAS_RX.fullmatch(x)]
    if len(lines) != REPLIES:
        fail(f"{len(lines)} measurement lines\n{res.describe()}")
    last = lines[-1]
    want_offset = float(last[6]) * 1e-6

    def scraped():
        r = query("vorlok_offset_seconds")
        return r if r and abs(float(r[0]["value"][1]) - want_offset) <= 0.051e-6 else None
    r = wait_for("the last reply's offset in Prometheus", scraped, 20)
    print("     vorlok_offset_seconds: " + json.dumps(r))
    when = int(last[1]) * 86400 + int(last[2]) - NTP_EPOCH + int(last[3]) / 1000
    decisions = sum(1 for x in res.out.splitlines() if x.startswith("# box")
                    or x == "# inconsistent")
    checks = [
        ("vorlok_round_trip_seconds", float(last[4]) * 1e-6, 0.051e-6),
        ("vorlok_root_dispersion_seconds", float(last[7]) * 1e-6, 0.051e-6),
        ("vorlok_last_reply_timestamp_seconds", when, 0.0015),
        ('vorlok_replies_total{outcome="accepted"}', REPLIES, 0),
        ('sum(vorlok_replies_total{outcome!="accepted"})', 0, 0),
        ("vorlok_requests_total", 1, 0),
        ("vorlok_decisions_total", decisions, 0),
        ("vorlok_stratum", 2, 0),
        ("vorlok_poll_interval_seconds", 4, 0),
    ]
    for expr, want, slack in checks:
        r = query(expr)
        if len(r) != 1 or abs(float(r[0]["value"][1]) - want) > slack:
            fail(f"{expr}: {r}, the measurement lines say {want}")
    info = query("vorlok_info")
    labels = info[0]["metric"] if len(info) == 1 else {}
    if (labels.get("server"), labels.get("discipline"), labels.get("job")) != (
            HOST, "convex-hull", "node") or not re.fullmatch(r"\d+\.\d+\.\d+",
                                                               labels.get("version", "")):
        fail(f"vorlok_info: {info}")
    band = query("vorlok_phase_band_high_seconds - vorlok_phase_band_low_seconds")
    if decisions and "# box" in res.out.splitlines()[-2] and (len(band) != 1 or
                                                              float(band[0]["value"][1]) < 0):
        fail(f"phase band: {band}")


if NODE_EXPORTER is None or PROMETHEUS is None:
    rig.skip("prometheus and prometheus-node-exporter (Debian's) are not installed")
rig.case("node_exporter and Prometheus read the metrics of a live run", fleet_view)
rig.finish()
