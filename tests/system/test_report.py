# SPDX-License-Identifier: BSD-2-Clause
"""How a run reports itself, through the built binary in the namespace: the
kernel's NTP state that live mode writes (through the clock shim, which
keeps it as Linux does) and vorlok --status reading it back; the metrics
file (-m) that promtool accepts, with the values of the measurement lines;
-j, which leaves one line per reply; metrics paths that cannot be written,
that are a folder or a symbolic link, and a full disk under a reader that
must only ever see whole files; messages with their priority under the
journal. And, read only, how this machine's kernel grows the maximum error
and when it says unsynchronised.

A live run here is one request (-c 1 -i 4, -t) answered by a burst of
replies; the shim shifts the k-th arrival stamp by k * 64 s, so that the
discipline sees a series 64 s apart and decides from the 16th reply on."""

import ctypes
import os
import re
import shutil
import struct
import subprocess
import threading
import time

from vlk_rig import (HOST, MEAS_RX, NTP_EPOCH, Rig, _die_with_parent, fail, spread_replies,
                     with_server)

rig = Rig(mounts=True)

STEP = 64
RING = 16
DISP_RAW = 66              # root dispersion, 16.16 s: 1007.1 us, so the bars exceed -q
STA_UNSYNC = 0x40
LIMIT_US = 16000000
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
LAST_FAMILY = re.compile(r"vorlok_(inconsistent_decisions_total|phase_band_high_seconds|"
                         r"last_decision_consistent) \S+")


def steady(replies, before=None):
    """The server side of a live run: a peer 40 us ahead (and a little noise),
    its replies spread STEP seconds apart; before(k), if given, runs before
    the k-th reply goes out."""
    def theta(k):
        if before is not None:
            before(k)
        return 40000 + (k % 3) * 1000
    return spread_replies(replies, STEP, theta, DISP_RAW)


def live(extra, replies, env=None, preexec_fn=None, interval=4):
    args = ["-l", "-t", "-c", "1", "-i", str(interval)] + extra + ["-h", HOST]
    e = {"VLK_SHIM_STAMP_STEP": str(STEP)}
    e.update(env or {})

    def go(srv):
        return rig.run(args, steady(replies), server=srv, env=e, timeout=15,
                       preexec_fn=preexec_fn)
    return with_server(rig, go)


def as_nobody():
    os.setgroups([])
    os.setresgid(65534, 65534, 65534)
    os.setresuid(65534, 65534, 65534)


def status_of(args, env=None, shim=True, preexec_fn=None):
    res = rig.run(["--status"] + args, shim=shim, env=env, preexec_fn=preexec_fn)
    lines = res.out.splitlines()
    keys = dict(line.split(": ", 1) for line in lines if ": " in line)
    if len(keys) != len(lines):
        fail(f"--status printed a line that is not 'key: value':\n{res.describe()}")
    return res, keys


def promtool_check(path):
    with open(path, "rb") as f:
        p = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f, capture_output=True,
                           timeout=30)
    if p.returncode != 0 or p.stdout or p.stderr:
        fail(f"promtool check metrics: status {p.returncode}: {p.stdout!r} {p.stderr!r}")


def samples(path):
    out = {}
    with open(path) as f:
        for line in f:
            if not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                out[name] = float(value)
    return out


def last_measurement(out):
    lines = [line for line in out.splitlines() if MEAS_RX.fullmatch(line)]
    return MEAS_RX.fullmatch(lines[-1]), len(lines)


# ------------------------------------------------------------------ cases

def kernel_read_only():
    """This machine's kernel, read twice 2.5 s apart and never written: a
    maximum error below 16 s grows by 500 us for every second between the
    reads (within one step, as the kernel adds it at each second's end),
    and one at 16 s comes with STA_UNSYNC and TIME_ERROR. --status, run
    without privilege and without the shim, says what the kernel says."""
    def read():
        buf = ctypes.create_string_buffer(512)
        state = ctypes.CDLL(None, use_errno=True).adjtimex(buf)
        maxerror, = struct.unpack_from("q", buf, 24)
        status, = struct.unpack_from("i", buf, 40)
        return state, status, maxerror
    s0, st0, m0 = read()
    t0 = time.monotonic()
    time.sleep(2.5)
    s1, st1, m1 = read()
    dt = time.monotonic() - t0
    for state, status, maxerror in ((s0, st0, m0), (s1, st1, m1)):
        if maxerror >= LIMIT_US and not (status & STA_UNSYNC and state == 5):
            fail(f"maxerror {maxerror} us without STA_UNSYNC and TIME_ERROR ({status:#x}, {state})")
    if m0 < LIMIT_US and m1 < LIMIT_US:
        steps = (m1 - m0) / 500
        if not (int(dt) <= steps <= int(dt) + 1):
            fail(f"maxerror grew {m1 - m0} us in {dt:.2f} s, not 500 us a second")
    print(f"     kernel: maxerror {m0} then {m1} us after {dt:.2f} s, status {st0:#x}, state {s0}")
    res, keys = status_of(["-m", "/nonexistent/none.prom"], shim=False, preexec_fn=as_nobody)
    synced = s1 != 5 and not st1 & STA_UNSYNC
    want = {"synchronised": "yes" if synced else "no", "status": Re_hex(st1)}
    if res.status != (0 if synced else 1) or keys.get("synchronised") != want["synchronised"]:
        fail(f"--status does not say what the kernel says\n{res.describe()}")
    if not keys.get("status", "").startswith(want["status"]):
        fail(f"status bits {keys.get('status')!r}, the kernel has {st1:#06x}")


def Re_hex(status):
    return "0x%04x" % status


def live_with_metrics_and_status():
    """-l -j -m: stdout is the measurement lines alone; the shim records
    the frequency and the sync state written; the file passes promtool and
    holds the last line's values; --status reads the shim's kernel and the
    file; once the kernel's maximum error has grown past 16 s it says no."""
    metrics = os.path.join(rig.tmp, "vorlok.prom")
    sync = os.path.join(rig.tmp, "sync")
    env = {"VLK_SHIM_SYNC_FILE": sync}
    res, keys = status_of(["-m", metrics], env=env)
    if res.status != 1 or keys.get("synchronised") != "no" or "UNSYNC" not in keys["status"]:
        fail(f"before the run the fake kernel is not as at boot\n{res.describe()}")
    replies = RING + 4
    res = live(["-j", "-m", metrics], replies, env=env)
    rig.expect(res, status=0, err=[])
    lines = res.out.splitlines()
    meas, n = last_measurement(res.out)
    if n != replies or len(lines) != replies:
        fail(f"-j: {len(lines)} lines for {n} measurements of {replies} replies\n{res.describe()}")
    writes = [line for line in res.log if line.startswith("sync ")]
    if len(writes) < 1 or len(writes) > replies - RING + 1:
        fail(f"{len(writes)} sync state writes for {replies - RING + 1} decisions\n{res.describe()}")
    last_write = re.fullmatch(r"sync status 0x0000 maxerror (\d+) esterror (\d+)", writes[-1])
    if not last_write:
        fail(f"sync state written as {writes[-1]!r}")
    promtool_check(metrics)
    if os.stat(metrics).st_mode & 0o777 != 0o644:
        fail("the metrics file is not mode 0644")
    s = samples(metrics)
    checks = [("vorlok_offset_seconds", float(meas[6])), ("vorlok_round_trip_seconds",
              float(meas[4])), ("vorlok_root_dispersion_seconds", float(meas[7]))]
    for name, us in checks:
        if abs(s[name] * 1e6 - us) > 0.051:
            fail(f"{name} {s[name]} against {us} us on the last measurement line")
    sec = int(meas[1]) * 86400 + int(meas[2]) - NTP_EPOCH
    if abs(s["vorlok_last_reply_timestamp_seconds"] - (sec + int(meas[3]) / 1000)) > 0.0015:
        fail(f"last reply at {s['vorlok_last_reply_timestamp_seconds']}, the line says {sec}")
    if (s['vorlok_requests_total'], s['vorlok_replies_total{outcome="accepted"}']) != (1, replies):
        fail(f"counters {s}")
    if s["vorlok_frequency_limit_ratio"] != 250e-6:
        fail(f"-l: the frequency limit in the metrics is not its 250 ppm clamp: {s}")
    if s["vorlok_decisions_total"] != replies - RING + 1 or s["vorlok_stratum"] != 2:
        fail(f"decisions or stratum {s}")
    res, keys = status_of(["-m", metrics], env=env)
    if res.status != 0 or keys.get("synchronised") != "yes" or keys.get("server") != HOST:
        fail(f"--status after the run\n{res.describe()}")
    grown = int(keys["max_error_us"]) - int(last_write[1])
    if not 0 <= grown <= 500 * 5 or keys["estimated_error_us"] != last_write[2]:
        fail(f"--status errors {keys['max_error_us']}/{keys['estimated_error_us']}, "
             f"written {last_write[1]}/{last_write[2]}")
    if (keys["offset_us"], keys["stratum"], keys["last_decision"]) != (
            "%.1f" % float(meas[6]), "2", "decided"):
        fail(f"--status measured values {keys}\nline: {meas[0]}")
    # The same state written 32000 s ago: grown past 16 s, STA_UNSYNC back.
    with open(sync) as f:
        status, maxerror, esterror, _ = f.read().split()
    with open(sync, "w") as f:
        f.write(f"{status} {maxerror} {esterror} {time.monotonic_ns() - 32000 * 10**9}\n")
    res, keys = status_of(["-m", metrics], env=env)
    if (res.status, keys.get("synchronised"), keys.get("max_error_us")) != (1, "no", "16000000") \
            or "UNSYNC" not in keys["status"]:
        fail(f"--status once the maximum error passed 16 s\n{res.describe()}")
    print("     --status: " + " | ".join(res.out.splitlines()[:6]))


def adaptive_one_entry():
    """-l -a -j, as the unit runs it: each reply is its "# adaptive" line and
    its measurement line, which replay and the plot tool read; the datagram
    lines are gone; a correction that ends between replies may add its hold.
    The metrics give the adaptive discipline's limit, the kernel's 500 ppm."""
    replies = 6
    metrics = os.path.join(rig.tmp, "adaptive.prom")
    res = live(["-a", "-j", "-m", metrics], replies)
    rig.expect(res, status=0, err=[])
    s = samples(metrics)
    if s.get("vorlok_frequency_limit_ratio") != 500e-6:
        fail(f"-a: the frequency limit in the metrics is not the kernel's 500 ppm: {s}")
    lines = res.out.splitlines()
    meas = [i for i, line in enumerate(lines) if re.match(r"\d+ \d{5}\.\d{3} ", line)]
    decided = [i for i, line in enumerate(lines)
               if re.match(r"# adaptive (fit|start|aside|step) ", line)]
    others = [line for i, line in enumerate(lines) if i not in meas and i not in decided
              and not line.startswith("# adaptive hold ")]
    if len(meas) != replies or decided != [i - 1 for i in meas] or others:
        fail(f"-a -j: not one decision and one measurement line per reply\n{res.describe()}")


def debug_writes_no_state():
    """-d: the discipline decides and prints, and the kernel state stays."""
    res = live(["-d"], RING + 2)
    if res.status != 0 or any(line.startswith(("sync", "freq")) for line in res.log):
        fail(f"-d wrote to the kernel\n{res.describe()}")
    if "# box" not in res.out and "# inconsistent" not in res.out:
        fail(f"-d: no decision\n{res.describe()}")


def unwritable_folder():
    """A folder the run may not write in (run as nobody): one message, and
    every reply measured as usual."""
    folder = os.path.join(rig.tmp, "root-only")
    os.makedirs(folder, mode=0o755)
    path = os.path.join(folder, "vorlok.prom")
    # nobody may pass through the test's folder, and write in the run's own
    # (the shim's log).
    os.chmod(rig.tmp, 0o711)
    umask = os.umask(0)
    try:
        res = live(["-m", path], 3, preexec_fn=as_nobody, interval=2)
    finally:
        os.umask(umask)
        os.chmod(rig.tmp, 0o700)
    rig.expect(res, status=0, err=[f"vorlok: {path}: Permission denied: metrics not written; "
                                   "live mode goes on"])
    if last_measurement(res.out)[1] != 3 or os.listdir(folder):
        fail(f"the run did not go on, or left a file\n{res.describe()}")


def folder_as_path():
    folder = os.path.join(rig.tmp, "a-folder")
    os.makedirs(os.path.join(folder, "inside"))
    res = live(["-m", folder], 3, interval=2)
    rig.expect(res, status=0, err=[f"vorlok: {folder}: not a regular file: metrics not written; "
                                   "live mode goes on"])
    if os.listdir(folder) != ["inside"] or os.listdir(rig.tmp).count("a-folder") != 1:
        fail("the folder was changed")
    if any("a-folder." in name for name in os.listdir(rig.tmp)):
        fail("a temporary file was left beside the folder")


def symlink_as_path():
    """A link at the path, planted to a file of someone else's: neither is
    written, the run says so once and goes on."""
    target = os.path.join(rig.tmp, "shadow")
    with open(target, "w") as f:
        f.write("root:secret\n")
    os.chmod(target, 0o600)
    link = os.path.join(rig.tmp, "link.prom")
    os.symlink(target, link)
    res = live(["-m", link], 3, interval=2)
    rig.expect(res, status=0, err=[f"vorlok: {link}: not a regular file: metrics not written; "
                                   "live mode goes on"])
    with open(target) as f:
        if f.read() != "root:secret\n":
            fail("written through the link")
    if os.readlink(link) != target or os.stat(target).st_mode & 0o777 != 0o600:
        fail("the link or its target was changed")
    if last_measurement(res.out)[1] != 3:
        fail(f"the run did not go on\n{res.describe()}")


def full_disk():
    """A tmpfs of 64 KiB in the test's own mount namespace, filled to the
    last block while the run writes: the failure is told once, the old file
    stays, and once room is made the writes go on. A reader polling all the
    while only ever reads whole files."""
    disk = os.path.join(rig.tmp, "disk")
    os.makedirs(disk)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk], check=True,
                   timeout=10)
    try:
        full_disk_on(disk)
    finally:
        subprocess.run(["umount", disk], timeout=10)


def full_disk_on(disk):
    path = os.path.join(disk, "vorlok.prom")
    filler = os.path.join(disk, "filler")
    reads = {"whole": 0, "bad": []}
    stop = threading.Event()

    def reader():
        for _ in range(200000):               # bounded; ends with the run
            if stop.is_set():
                return
            try:
                with open(path) as f:
                    text = f.read()
            except FileNotFoundError:
                continue
            last = text.rstrip("\n").rsplit("\n", 1)[-1]
            if text.endswith("\n") and text.startswith("# HELP vorlok_info") and \
                    LAST_FAMILY.fullmatch(last):
                reads["whole"] += 1
            else:
                reads["bad"].append(text[-80:])

    def fill():
        # Appending takes whatever blocks are free now: also those a reader
        # let go of since the last fill.
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            for _ in range(64):               # 64 KiB at most
                os.write(fd, b"\0" * 4096)
        except OSError:
            pass                              # full
        finally:
            os.close(fd)

    def disk_events(k):
        # Full from the 5th reply on. A replaced file's block comes free only
        # when the reader closes it, and with one block free the writes
        # would find room in turn for ever: what came free is taken again
        # before each reply.
        if 4 <= k < 12:
            fill()
        if k == 12:
            os.unlink(filler)             # room again from the 13th

    t = threading.Thread(target=reader)
    t.start()
    try:
        def go(srv):
            return rig.run(["-l", "-t", "-c", "1", "-i", "4", "-m", path, "-h", HOST],
                           steady(RING + 6, disk_events), server=srv,
                           env={"VLK_SHIM_STAMP_STEP": str(STEP)}, timeout=15)
        res = with_server(rig, go)
    finally:
        stop.set()
        t.join(10)
    if reads["bad"] or reads["whole"] < 10:
        fail(f"{reads['whole']} whole reads, and {len(reads['bad'])} were not, such as "
             f"{reads['bad'][:3]}")
    # Each change between failing and working writes is told once. The
    # reader holds the file it reads open, and the blocks of a file that a
    # write has just replaced come free only when the reader closes it, so
    # a write may find room now and then while the disk is "full": then the
    # pair comes again, never the same line twice in a row.
    full = f"vorlok: {path}: No space left on device: metrics not written; live mode goes on"
    again = f"vorlok: {path}: metrics written again"
    told = res.err.splitlines()
    if res.status != 0 or not told or len(told) % 2 or \
            any(line != (full if i % 2 == 0 else again) for i, line in enumerate(told)):
        fail(f"expected {full!r} and {again!r} in turn\n{res.describe()}")
    if samples(path)['vorlok_replies_total{outcome="accepted"}'] != RING + 6:
        fail("the last write is not the last reply's")
    if sorted(os.listdir(disk)) != ["vorlok.prom"]:
        fail(f"left on the disk: {os.listdir(disk)}")
    print(f"     {reads['whole']} whole reads while the disk filled and emptied")


def status_errors():
    """--status: a file that is not a metrics file, a folder, another
    argument: status 2, a message, and the kernel's lines still."""
    garbled = os.path.join(rig.tmp, "garbled.prom")
    with open(garbled, "w") as f:
        f.write("vorlok_info{version=\"0.2.0\"\n")
    for args, err in ((["-m", garbled], f"{garbled}: not a vorlok metrics file"),
                      (["-m" + rig.tmp], f"{rig.tmp}: not a regular file"),
                      (["-x"], "vorlok: --status takes no argument but -m FILE")):
        res, keys = status_of(args)
        rig.expect(res, status=2, err=[err])
        if args != ["-x"] and keys.get("synchronised") != "no":
            fail(f"no kernel lines\n{res.describe()}")


def journal_priorities():
    """With JOURNAL_STREAM naming standard error, as systemd sets it, each
    message carries its priority: a refused request (warning) and the run
    that got no reply (error)."""
    err_path = os.path.join(rig.tmp, "journal.stderr")
    with open(err_path, "wb") as err:
        st = os.fstat(err.fileno())
        env = {k: v for k, v in os.environ.items() if not k.startswith("VLK_")}
        env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
        p = subprocess.run([rig.binary, "-c", "1", "-i", "1", "-h", HOST], stdout=subprocess.PIPE,
                           stderr=err, stdin=subprocess.DEVNULL, env=env, timeout=10,
                           preexec_fn=_die_with_parent())
    with open(err_path) as f:
        got = f.read()
    want = "<4>recvfrom: Connection refused\n<3>127.0.0.1: no reply accepted\n"
    if p.returncode != 1 or p.stdout or got != want:
        fail(f"status {p.returncode}, stderr {got!r}, expected {want!r}")


if not os.path.exists(PROMTOOL):
    rig.skip("promtool (Debian's prometheus) is not installed")
rig.case("kernel: the maximum error grows, STA_UNSYNC at 16 s (read only)", kernel_read_only)
rig.case("-l -j -m: the file, the kernel state, --status", live_with_metrics_and_status)
rig.case("-l -a -j -m: the decision and the measurement line per reply, the limit", adaptive_one_entry)
rig.case("-d writes no kernel state", debug_writes_no_state)
rig.case("metrics folder not writable", unwritable_folder)
rig.case("metrics path a folder", folder_as_path)
rig.case("metrics path a symbolic link elsewhere", symlink_as_path)
rig.case("metrics on a full disk, a reader polling", full_disk)
rig.case("--status errors", status_errors)
rig.case("journal priorities", journal_priorities)
rig.finish()
