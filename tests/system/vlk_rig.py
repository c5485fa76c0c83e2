# SPDX-License-Identifier: BSD-2-Clause
"""Test rig for the built vorlok binary: a network namespace per test module
(and a mount namespace where a module asks for one), a scripted fake NTP
server on 127.0.0.1:123 or [::1]:123, chronyd as a real server on both, the
clock shim, and checks of exact output lines.

Python 3 standard library only. Every wait is bounded in time, every loop in
count; only processes started here are ever signalled, by their pid.
"""

import atexit
import ctypes
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

SKIP = 77                      # CTest SKIP_RETURN_CODE
CAP_SYS_TIME = 25
NTP_EPOCH = 2208988800         # 1900-01-01 to 1970-01-01 in seconds
HOST = "127.0.0.1"
HOST6 = "::1"
REQUEST_HEAD = bytes.fromhex("1b0004fa" "00010000" "00010000")
USAGE = ["Usage: vorlok [-c count] [-d] [-f frequency] [-g goodness] -h hostname",
         "\t[-i interval] [-l] [-p port] [-q min_delay] [-r] [-s] [-t]"]


class CaseFailed(Exception):
    pass


def fail(msg):
    raise CaseFailed(msg)


# ---------------------------------------------------------------- namespace

def _cap_bits(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    return None


def _bring_lo_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, ifr))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def enter_namespace(mounts=False):
    """Re-executes this test module in a fresh network namespace (and, with
    mounts, a mount namespace whose mounts stay private to it) with
    CAP_SYS_TIME dropped from the bounding set, or exits SKIP (CI: failure)
    when that cannot be done. In the new process: checks them, brings lo up."""
    if os.environ.get("VLK_NETNS_CHILD") == "1":
        if os.readlink("/proc/self/ns/net") == os.environ.get("VLK_HOST_NETNS"):
            print("FATAL: still in the network namespace of the caller")
            sys.exit(1)
        if mounts and os.readlink("/proc/self/ns/mnt") == os.environ.get("VLK_HOST_MNTNS"):
            print("FATAL: still in the mount namespace of the caller")
            sys.exit(1)
        for field in ("CapBnd", "CapEff", "CapPrm", "CapAmb", "CapInh"):
            bits = _cap_bits(field)
            if bits is None or bits >> CAP_SYS_TIME & 1:
                print(f"FATAL: CAP_SYS_TIME still in {field}: refusing to run")
                sys.exit(1)
        _bring_lo_up()
        return
    why = None
    if os.geteuid() != 0:
        why = "not root"
    elif shutil.which("unshare") is None or shutil.which("setpriv") is None:
        why = "unshare or setpriv missing (util-linux)"
    else:
        probe = subprocess.run(["unshare", "--net"] + (["--mount"] if mounts else [])
                               + ["--", "true"], capture_output=True, text=True, timeout=10)
        if probe.returncode != 0:
            why = "cannot create a network namespace: " + probe.stderr.strip()
    if why is not None:
        if os.environ.get("CI") == "true":
            print(f"FAIL: system tests need root and network namespaces ({why}); CI=true")
            sys.exit(1)
        print(f"SKIP: system tests need root and network namespaces ({why})")
        sys.exit(SKIP)
    env = dict(os.environ, VLK_NETNS_CHILD="1",
               VLK_HOST_NETNS=os.readlink("/proc/self/ns/net"),
               VLK_HOST_MNTNS=os.readlink("/proc/self/ns/mnt"))
    # unshare makes the new mount namespace's mounts private: nothing
    # mounted in it reaches the caller's.
    argv = (["unshare", "--net"] + (["--mount", "--propagation", "private"] if mounts else [])
            + ["--", "setpriv", "--bounding-set=-sys_time", "--",
               sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:])
    sys.stdout.flush()
    os.execvpe("unshare", argv, env)


def add_address(addr, prefix=128, ifname="lo"):
    """Adds an IPv6 address to an interface of the test's own namespace (no
    duplicate detection on the loopback: usable at once)."""
    if os.environ.get("VLK_NETNS_CHILD") != "1":
        fail("add_address outside the test's namespace")
    SIOCSIFADDR = 0x8916
    ifr6 = socket.inet_pton(socket.AF_INET6, addr) + struct.pack("=Ii", prefix,
                                                                   socket.if_nametoindex(ifname))
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s, SIOCSIFADDR, ifr6)


def bind_file(source, target):
    """Mounts source over target inside the test's own mount namespace."""
    if os.readlink("/proc/self/ns/mnt") == os.environ.get("VLK_HOST_MNTNS"):
        fail("bind_file outside the test's mount namespace")
    subprocess.run(["mount", "--bind", source, target], check=True, timeout=10)


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def _die_with_parent(then=None):
    """A preexec_fn: the child gets SIGKILL should the test process die
    (a CTest timeout), so nothing started here outlives the test."""
    def pre():
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if then is not None:
            then()
    return pre


# ---------------------------------------------------------------- NTP stamps

def now_stamp():
    t = time.time_ns()
    return ((t // 1000000000 + NTP_EPOCH) % 2**32, (t % 1000000000) * 2**32 // 1000000000)


def add_seconds(stamp, dt):
    sec, frac = stamp
    total = (sec << 32 | frac) + int(dt * 2**32)
    total %= 2**64
    return (total >> 32, total & 0xFFFFFFFF)


def frac_to_usec(x):
    return ((x >> 12) - 759 * (((x >> 10) + 32768) >> 16)) & 0xFFFFFFFF


def stamp_diff_us(later, earlier):
    if later[1] >= earlier[1]:
        f = later[1] - earlier[1]
        s = later[0] - earlier[0]
    else:
        f = later[1] - earlier[1] + 2**32
        s = later[0] - earlier[0] - 1
    s %= 2**32
    if s >= 2**31:
        s -= 2**32
    return s * 1000000.0 + f * 0.00023283064365386963


def fmt_stamp(s):
    return "%u.%.6u" % (s[0], frac_to_usec(s[1]))


def ntp_of_unix_ns(ns):
    """A Unix time in nanoseconds as an NTP stamp, the fraction cut down."""
    sec, rem = divmod(ns, 1000000000)
    return ((sec + NTP_EPOCH) % 2**32, rem * 2**32 // 1000000000)


def usec_to_frac(u):
    """The program's conversion of whole microseconds to a fraction."""
    return (u * 4294 + ((u * 1981) >> 11)) & 0xFFFFFFFF


def kernel_freq():
    """The kernel's frequency adjustment, read (modes 0 changes nothing)."""
    buf = ctypes.create_string_buffer(512)            # struct timex, zeroed: modes 0
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.adjtimex(buf) < 0:
        fail("adjtimex read failed in the test")
    return int.from_bytes(buf.raw[16:24], "little", signed=True)   # freq, after modes and offset


# ---------------------------------------------------------------- packets

def build_reply(req=None, *, li=0, vn=3, mode=4, stratum=2, poll=4, precision=-20,
                delay=0x00000040, disp=0x00000080, refid=0x7F7F0100,
                ref=None, org=None, rec=None, xmt=None):
    """A 48-byte server reply. By default: originate echoes the request's
    transmit stamp, receive and transmit are now. delay and disp are raw
    signed 16.16 values."""
    now = now_stamp()
    if org is None:
        org = req.stamp if req is not None else (0, 0)
    rec = now if rec is None else rec
    xmt = now_stamp() if xmt is None else xmt
    ref = add_seconds(now, -16) if ref is None else ref
    b0 = (li & 3) << 6 | (vn & 7) << 3 | (mode & 7)
    return struct.pack("!BBBbiiI8I", b0, stratum & 255, poll & 255, precision,
                       delay, disp, refid, ref[0], ref[1], org[0], org[1],
                       rec[0], rec[1], xmt[0], xmt[1])


def decode(data):
    w = struct.unpack("!BBBbiiI8I", data[:48])
    return {"li": w[0] >> 6, "vn": w[0] >> 3 & 7, "mode": w[0] & 7, "stratum": w[1],
            "poll": w[2], "precision": w[3], "delay": w[4], "disp": w[5], "refid": w[6],
            "ref": (w[7], w[8]), "org": (w[9], w[10]), "rec": (w[11], w[12]),
            "xmt": (w[13], w[14])}


def is_now(stamp, slack=2.0):
    """Whether an NTP stamp is this machine's time, within slack seconds."""
    now = time.time() + NTP_EPOCH
    sec = stamp[0] + stamp[1] / 2**32
    return abs((now - sec + 2**31) % 2**32 - 2**31) <= slack


class Request:
    def __init__(self, data, addr, t):
        self.data, self.addr, self.t = data, addr, t
        self.stamp = struct.unpack("!II", data[40:48]) if len(data) >= 48 else (0, 0)


class FakeServer:
    """UDP on 127.0.0.1:123 (or another address, IPv6 too); the test script
    decides what each request gets. Every datagram received is checked to be
    the program's 48-byte client request."""

    def __init__(self, addr=(HOST, 123)):
        self.sock = socket.socket(family_of(addr[0]), socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(addr)
        self.requests = []
        self.problems = []
        self.extra = []
        self.sent = []          # (to, bytes) of every datagram sent

    def other(self, addr):
        """A second socket to send from (another port or address)."""
        s = socket.socket(family_of(addr[0]), socket.SOCK_DGRAM)
        s.bind(addr)
        self.extra.append(s)
        return s

    def _check_request(self, r):
        d = r.data
        if len(d) != 48:
            self.problems.append(f"request of {len(d)} bytes")
            return
        if d[:12] != REQUEST_HEAD or any(d[12:40]):
            self.problems.append("request header bytes " + d[:40].hex())
        # The transmit field: a random nonce, or with -t the time of
        # departure (which the tests of -t look at); never zero.
        if r.stamp == (0, 0):
            self.problems.append("request transmit field zero")

    def expect_request(self, timeout, client=None):
        """The next datagram to the server, or None after timeout seconds (or
        as soon as the client has exited)."""
        deadline = time.monotonic() + timeout
        for _ in range(int(timeout / 0.05) + 100):
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], min(left, 0.05))
            if ready:
                data, addr = self.sock.recvfrom(2048)
                r = Request(data, addr, time.monotonic())
                self._check_request(r)
                self.requests.append(r)
                return r
            if client is not None and client.proc.poll() is not None:
                return None
        return None

    def send(self, to, data, via=None):
        (via or self.sock).sendto(data, to)
        self.sent.append((to, data))

    def reply(self, req, via=None, **fields):
        data = build_reply(req, **fields)
        self.send(req.addr, data, via)
        return data

    def close(self):
        for s in [self.sock] + self.extra:
            s.close()


def answer_all(srv, client, **fields):
    """Proper replies to every request until the client exits (bounded by
    the client's own time limit)."""
    for _ in range(1000):
        req = srv.expect_request(client.left(), client)
        if req is None:
            return
        srv.reply(req, **fields)


# ---------------------------------------------------------------- chronyd

class Daemon:
    """A server process the rig started: its log (log_path) and its stop,
    by its pid (proc)."""
    proc = None
    log_path = None

    def log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)


class Chrony(Daemon):
    """Debian's chronyd as a real server on 127.0.0.1:123 and [::1]:123,
    never touching the clock (-x), in the foreground (-d), files in a
    temporary folder."""

    def __init__(self, rig):
        self.rig = rig
        self.dir = os.path.join(rig.tmp, "chrony")
        os.makedirs(self.dir)
        self.conf = os.path.join(self.dir, "chrony.conf")
        with open(self.conf, "w") as f:
            f.write("local stratum 10\n"
                    "allow 127.0.0.1\n"
                    "allow ::1\n"
                    "bindaddress 127.0.0.1\n"
                    "bindaddress ::1\n"
                    "port 123\n"
                    "cmdport 0\n"
                    "bindcmdaddress /\n"
                    f"pidfile {self.dir}/chronyd.pid\n"
                    f"driftfile {self.dir}/drift\n")
        self.log_path = os.path.join(self.dir, "chronyd.log")
        self.proc = None

    def start(self):
        exe = shutil.which("chronyd") or "/usr/sbin/chronyd"
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen([exe, "-x", "-d", "-u", "root", "-f", self.conf],
                                         stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL,
                                         preexec_fn=_die_with_parent())
        self.rig.started.append(self.proc)
        for host in (HOST, HOST6):
            if not self._answers(host):
                self.stop()
                fail(f"chronyd did not answer on {host} within 5 s:\n" + self.log())

    def _answers(self, host):
        probe = socket.socket(family_of(host), socket.SOCK_DGRAM)
        try:
            for _ in range(50):   # 50 tries, 0.1 s each
                if self.proc.poll() is not None:
                    break
                probe.sendto(REQUEST_HEAD + bytes(28) + struct.pack("!II", *now_stamp()),
                             (host, 123))
                ready, _, _ = select.select([probe], [], [], 0.1)
                if ready:
                    try:
                        data = probe.recv(2048)
                    except OSError:
                        time.sleep(0.1)   # refused: not bound yet
                        continue
                    if len(data) >= 48 and decode(data)["li"] != 3 and data[1] != 0:
                        return True
        finally:
            probe.close()
        return False



# ---------------------------------------------------------------- the client

# The marker each preload leaves as the first line of its log.
SHIM_MARKERS = {True: "shim loaded", "stamps": "shim loaded (stamps only)"}


class Client:
    """One run of the binary, started by the rig; signalled only by its pid.
    shim: True for the clock shim, "stamps" for the stamps-only module (the
    clock calls reach the kernel), False for none."""

    def __init__(self, rig, args, shim, env, timeout, stdout, argv0, preexec_fn, stdin,
                 close_fds):
        self.rig = rig
        self.dir = rig.case_dir()
        self.log_path = os.path.join(self.dir, "shim.log")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        e = {k: v for k, v in os.environ.items()
             if not k.startswith("VLK_") and k != "LD_PRELOAD"}
        e["LC_ALL"] = "C"
        # A sanitized binary insists that its runtime is loaded first.
        e["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                   "verify_asan_link_order=0"]))
        if shim:
            e["LD_PRELOAD"] = rig.shim if shim is True else rig.stamp_shim()
            e["VLK_SHIM_LOG"] = self.log_path
        e.update(env or {})
        self.shim = shim
        self.timeout = timeout
        self.t0 = time.monotonic()
        self.wall0 = time.time()
        out = stdout if stdout is not None else open(self.out_path, "wb")
        inp = subprocess.DEVNULL
        if stdin is not None:
            in_path = os.path.join(self.dir, "stdin")
            with open(in_path, "wb") as f:
                f.write(stdin)
            inp = open(in_path, "rb")
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([argv0] + list(args), executable=rig.binary,
                                         stdin=inp, stdout=out, stderr=err,
                                         env=e, cwd=self.dir, close_fds=close_fds,
                                         preexec_fn=_die_with_parent(preexec_fn))
        if stdin is not None:
            inp.close()
        if stdout is None:
            out.close()
        rig.started.append(self.proc)
        self.pid = self.proc.pid

    def shim_log(self):
        return _read(self.log_path)

    def left(self):
        return max(0.0, self.t0 + self.timeout - time.monotonic())

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def wait(self):
        try:
            self.proc.wait(self.left())
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            fail(f"vorlok still running after {self.timeout} s: killed")
        self.t1 = time.monotonic()
        self.wall1 = time.time()
        return self.proc.returncode


class Result:
    def __init__(self, client, status, server):
        self.status = status
        self.elapsed = client.t1 - client.t0
        self.wall0, self.wall1 = client.wall0, client.wall1
        self.out = _read(client.out_path)
        self.err = _read(client.err_path)
        log = _read(client.log_path)
        self.log_raw = log
        lines = log.splitlines()
        if client.shim:
            if not lines or lines[0] != SHIM_MARKERS[client.shim]:
                fail("shim not in effect (no marker in its log):\n" + self.describe())
            lines = lines[1:]
        elif log:
            fail("shim log written although the shim was not loaded")
        self.log = lines
        self.requests = list(server.requests) if server else []
        if server and server.problems:
            fail("malformed requests: " + "; ".join(server.problems))

    def describe(self):
        return (f"--- status {self.status}, {self.elapsed:.2f} s\n--- stdout:\n{self.out}"
                f"--- stderr:\n{self.err}--- shim log:\n{self.log_raw}")


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


# ---------------------------------------------------------------- line checks

class Re:
    def __init__(self, pattern):
        self.rx = re.compile(pattern)

    def __call__(self, line):
        m = self.rx.fullmatch(line)
        if not m:
            return f"does not match /{self.rx.pattern}/"
        return m


MEAS_RX = re.compile(r"(\d+) (\d{5,})\.(\d{3,}) +(-?[0-9.]+) +(-?[0-9.]+) +(-?[0-9.]+)"
                     r" +(-?[0-9.]+) +(-?\d+)")


def measurement_count(client):
    """The measurement lines the client has printed so far (it flushes after
    each)."""
    try:
        with open(client.out_path) as f:
            return sum(1 for line in f if MEAS_RX.fullmatch(line.rstrip("\n")))
    except OSError:
        return 0


def wait_measured(client, n):
    """Until the program has printed n measurement lines, or it has ended,
    or its time is up."""
    for _ in range(5000):            # 2 ms each, 10 s at most
        if measurement_count(client) >= n:
            return True
        if not client.alive() or client.left() <= 0:
            return False
        time.sleep(0.002)
    return False


def spread_replies(replies, step, theta_ns, disp=0x80):
    """The server side of a run that gets one request (-c 1, -t) and a burst
    of replies that the shim's VLK_SHIM_STAMP_STEP spreads step seconds
    apart: the k-th reply is stamped as if it came k * step seconds later,
    from a peer theta_ns(k) nanoseconds ahead (outbound 80 us, held 25 us),
    and each goes out once the one before was measured."""
    def script(srv, client):
        req = srv.expect_request(3, client)
        if req is None:
            return
        for k in range(replies):
            local = time.time_ns() + k * step * 10**9
            theta = theta_ns(k)
            srv.send(req.addr, build_reply(req, org=ntp_of_unix_ns(local - 105000),
                                           rec=ntp_of_unix_ns(local + theta - 25000),
                                           xmt=ntp_of_unix_ns(local + theta), disp=disp))
            if not wait_measured(client, k + 1):
                return
    return script


def _time_fields_ok(day, sec, res_window):
    lo, hi = res_window
    t = day * 86400 + sec - NTP_EPOCH
    return lo - 2 <= t <= hi + 2


class Meas:
    """A measurement line: exact layout (re-printed with the program's own
    format it must come out the same), arrival time during the run, and
    any exact values or a predicate."""

    def __init__(self, check=None, **exact):
        self.check, self.exact = check, exact

    def __call__(self, line, window=None):
        m = MEAS_RX.fullmatch(line)
        if not m:
            return "not a measurement line"
        day, sec, ms = int(m[1]), int(m[2]), int(m[3])
        v = {"day": day, "sec": sec, "ms": ms, "elapsed": float(m[4]), "stall": float(m[5]),
             "skew": float(m[6]), "disp": float(m[7]), "freq": int(m[8])}
        again = "%d %.5d.%.3d  %8.1f %8.1f  %8.1f %8.1f %9d" % (
            day, sec, ms, v["elapsed"], v["stall"], v["skew"], v["disp"], v["freq"])
        if again != line:
            return f"layout differs from {again!r}"
        if window and not _time_fields_ok(day, sec, window):
            return "arrival day/second not during the run"
        for k, want in self.exact.items():
            if v[k] != want:
                return f"{k} is {v[k]}, expected {want}"
        if self.check:
            why = self.check(v)
            if why:
                return why
        return v


class Rej:
    def __init__(self, reason):
        self.reason = reason

    def __call__(self, line, window=None):
        m = re.fullmatch(r"(\d+) (\d{5,})\.(\d{3,})  rejected packet: (.*)", line)
        if not m:
            return "not a rejection line"
        if m[4] != self.reason:
            return f"reason {m[4]!r}, expected {self.reason!r}"
        if "%d %.5d.%.3d" % (int(m[1]), int(m[2]), int(m[3])) != line.split("  ")[0]:
            return "time fields mis-formatted"
        if window and not _time_fields_ok(int(m[1]), int(m[2]), window):
            return "arrival day/second not during the run"
        return m


def match_lines(what, lines, expected, window=None):
    got = []
    problems = []
    for i in range(max(len(lines), len(expected))):
        line = lines[i] if i < len(lines) else None
        exp = expected[i] if i < len(expected) else None
        if line is None or exp is None:
            problems.append(f"  line {i + 1}: got {line!r}, expected {_show(exp)}")
            continue
        if isinstance(exp, str):
            r = line if line == exp else f"expected {exp!r}"
        elif isinstance(exp, (Meas, Rej)):
            r = exp(line, window)
        else:
            r = exp(line)
        if isinstance(r, str) and not (isinstance(exp, str) and r == line):
            problems.append(f"  line {i + 1}: {line!r}: {r}")
        got.append(r)
    if problems:
        fail(f"{what} differs:\n" + "\n".join(problems))
    return got


def _show(exp):
    if isinstance(exp, str):
        return repr(exp)
    if isinstance(exp, Re):
        return "/" + exp.rx.pattern + "/"
    if isinstance(exp, Rej):
        return f"rejection {exp.reason!r}"
    if isinstance(exp, Meas):
        return "a measurement line"
    return "a line"


def debug_lines(reply, freq=0, sent=None):
    """The debug dump and summary of one reply, up to the column header:
    exact where the reply fixes the value, patterns where the arrival or the
    departure (sent, when not given) does."""
    h = decode(reply)
    stall = stamp_diff_us(h["xmt"], h["rec"])
    r = h["refid"]
    return [
        "LI=%d  VN=%d  Mode=%d  Stratum=%d  Poll=%d  Precision=%d"
        % (h["li"], h["vn"], h["mode"], h["stratum"], h["poll"], h["precision"]),
        "Delay=%.1f  Dispersion=%.1f  Refid=%u.%u.%u.%u"
        % (h["delay"] * 15.2587890625, h["disp"] * 15.2587890625,
           r >> 24, r >> 16 & 255, r >> 8 & 255, r & 255),
        "Reference " + fmt_stamp(h["ref"]),
        Re(r"\(sent\)    (\d+)\.(\d{6})") if sent is None else "(sent)    " + fmt_stamp(sent),
        "Originate " + fmt_stamp(h["org"]),
        "Receive   " + fmt_stamp(h["rec"]),
        "Transmit  " + fmt_stamp(h["xmt"]),
        Re(r"Our recv  (\d+)\.(\d{6})"),
        Re(r"Total elapsed: *(-?\d+\.\d\d)"),
        "Server stall:  %9.2f" % stall,
        Re(r"Slop:          *(-?\d+\.\d\d)"),
        Re(r"Skew:          *(-?\d+\.\d\d)"),
        "Frequency:     %9d" % freq,
        " day   second     elapsed    stall     skew  dispersion  freq"]


def config_dump(count=1, debug=1, goodness=0, host=HOST, interval=1, live=0, port=0,
                min_delay="800.000000", set_clock=0, cross=1):
    """The configuration that -d prints, with the values given."""
    return ["Configuration:",
            f"  -c probe_count {count}",
            f"  -d (debug)     {debug}",
            f"  -g goodness    {goodness}",
            f"  -h hostname    {host}",
            f"  -i interval    {interval}",
            f"  -l live        {live}",
            f"  -p local_port  {port}",
            f"  -q min_delay   {min_delay}",
            f"  -s set_clock   {set_clock}",
            f"  -x cross_check {cross}"]


def src_lines(length=48, port=123, host=HOST):
    family = "INET6" if ":" in host else "INET"
    return [f"packet of length {length} received", f"Source: {family} Port {port} host {host}"]


def no_reply(host=HOST):
    return f"{host}: no reply accepted"


NO_REPLY = no_reply()


# ---------------------------------------------------------------- the rig

class Rig:
    def __init__(self, mounts=False):
        if len(sys.argv) < 3:
            print(f"usage: {sys.argv[0]} VORLOK_BINARY CLOCK_SHIM_SO")
            sys.exit(2)
        self.binary = os.path.abspath(sys.argv[1])
        self.shim = os.path.abspath(sys.argv[2])
        self.only = sys.argv[3:]
        enter_namespace(mounts)
        for p in (self.binary, self.shim):
            if not os.path.exists(p):
                print(f"FATAL: {p} not found")
                sys.exit(1)
        self.tmp = tempfile.mkdtemp(prefix="vlk-system-")
        self.started = []
        self.n = 0
        self.failed = []
        self.passed = 0
        atexit.register(self._clean_up)

    def stamp_shim(self):
        """The stamps-only preload, named by VLK_STAMP_SHIM (set by CTest)."""
        path = os.environ.get("VLK_STAMP_SHIM", "")
        if not path or not os.path.exists(path):
            fail(f"stamps-only preload not found (VLK_STAMP_SHIM={path!r})")
        return os.path.abspath(path)

    def case_dir(self):
        self.n += 1
        d = os.path.join(self.tmp, f"run{self.n}")
        os.makedirs(d)
        return d

    def run(self, args, script=None, *, server=None, shim=True, env=None, timeout=10.0,
            stdout=None, argv0="vorlok", preexec_fn=None, stdin=None, close_fds=True):
        """Runs the binary with args. script(server, client) plays the server
        side; without one, a given server answers every request properly.
        stdin: bytes for standard input (default: none, /dev/null);
        close_fds=False: the binary inherits what preexec_fn left open."""
        client = Client(self, args, shim, env, timeout, stdout, argv0, preexec_fn, stdin,
                        close_fds)
        try:
            if script is not None:
                script(server, client)
            elif server is not None:
                answer_all(server, client)
            status = client.wait()
        finally:
            if client.alive():
                client.proc.kill()
                client.proc.wait(5)
        res = Result(client, status, server)
        res.client = client
        return res

    def expect(self, res, status=None, out=None, err=None, log=None):
        """Exact checks; gives the matcher results of the stdout lines."""
        try:
            if status is not None and res.status != status:
                fail(f"exit status {res.status}, expected {status}")
            window = (res.wall0, res.wall1)
            got = None
            if out is not None:
                got = match_lines("stdout", res.out.splitlines(), out, window)
                if res.out and not res.out.endswith("\n"):
                    fail("stdout does not end with a newline")
            if err is not None:
                match_lines("stderr", res.err.splitlines(), err)
            if log is not None:
                match_lines("shim log", res.log, log)
            return got
        except CaseFailed as e:
            raise CaseFailed(f"{e}\n{res.describe()}") from None

    def case(self, name, fn, *args):
        if self.only and not any(o in name for o in self.only):
            return
        t = time.monotonic()
        try:
            fn(*args)
        except CaseFailed as e:
            self.failed.append(name)
            print(f"FAIL {name} ({time.monotonic() - t:.2f} s)\n{e}")
        except Exception:
            self.failed.append(name)
            print(f"FAIL {name}\n{traceback.format_exc()}")
        else:
            self.passed += 1
            print(f"ok   {name} ({time.monotonic() - t:.2f} s)")
        sys.stdout.flush()

    def server(self, addr=(HOST, 123)):
        return FakeServer(addr)

    def skip(self, why):
        """Skips the whole module, or fails it under CI."""
        shutil.rmtree(self.tmp, ignore_errors=True)
        if os.environ.get("CI") == "true":
            print(f"FAIL: {why}; CI=true")
            sys.exit(1)
        print(f"SKIP: {why}")
        sys.exit(SKIP)

    def _clean_up(self):
        # Only the processes this rig started, by their pid.
        for p in self.started:
            if p.poll() is None:
                p.kill()
                p.wait(5)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def finish(self):
        self._clean_up()
        print(f"{self.passed} passed, {len(self.failed)} failed")
        for n in self.failed:
            print(f"  failed: {n}")
        sys.exit(1 if self.failed else 0)


def with_server(rig, fn, host=HOST):
    """Runs fn(server) with a fresh fake server on host, port 123, that is
    closed afterwards."""
    srv = rig.server((host, 123))
    try:
        return fn(srv)
    finally:
        srv.close()
