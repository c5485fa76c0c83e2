# SPDX-License-Identifier: BSD-2-Clause
"""The kept frequency (-k FILE) of the built binary, run the way the unit
runs it: as an unprivileged user with no capability, under the unit's own
system-call filter (plain build; a sanitizer runtime makes calls the filter
rightly refuses), in a state directory of that user's (0700), against the
fake server on 127.0.0.1.

The clock shim stands in for the kernel: one fake kernel frequency in a file
(VLK_SHIM_FREQ_FILE), which the test sets as a reboot or the discipline
would leave it. A reboot is another boot ID: this module runs in a mount
namespace of its own, where a file of the test's is mounted over
/proc/sys/kernel/random/boot_id. Each run checks the shim's marker, the
writes it logged, the start's one message, the saved file (content, mode
0600, owner, nothing left beside it) and what live mode read."""

import os
import random
import shutil
import signal
import stat
import subprocess
import threading
import time

from vlk_rig import HOST, MEAS_RX, Rig, _die_with_parent, _read, bind_file, fail

rig = Rig(mounts=True)

SRC = os.environ.get("VLK_SRC", "")
SANITIZED = os.environ.get("VLK_SANITIZED") == "1"
USER = 61184                    # the first uid systemd hands to a DynamicUser
PYTHON = "/usr/bin/python3"     # Debian's, with the seccomp module
SAVED_BOOT = "5a1e" * 8         # the boot of a saved line
THIS_BOOT = "b007" * 8          # the boot of the runs, unless a case reboots
KERNEL0 = -4242                 # the fake kernel's frequency at a start
LIMIT = 32768000                # 500 ppm in kernel units
BOOT_FILE = os.path.join(rig.tmp, "boot_id")


def set_boot(boot):
    """This boot's ID as the kernel shows it, dashed; written in place, so
    that the mount over the kernel's file shows it."""
    with open(BOOT_FILE, "w") as f:
        f.write(f"{boot[:8]}-{boot[8:12]}-{boot[12:16]}-{boot[16:20]}-{boot[20:]}\n")


def prepare():
    """Copies of the pieces the sandbox user may read, the boot ID mounted
    over the kernel's, and whether the unit's filter can be applied here."""
    unit = os.path.join(SRC, "contrib", "vorlok.service")
    if not os.path.isfile(unit):
        fail(f"VLK_SRC={SRC!r}: no contrib/vorlok.service (CTest sets VLK_SRC)")
    os.chmod(rig.tmp, 0o755)
    set_boot(THIS_BOOT)
    os.chmod(BOOT_FILE, 0o644)
    bind_file(BOOT_FILE, "/proc/sys/kernel/random/boot_id")
    with open("/proc/sys/kernel/random/boot_id") as f:
        if f.read().replace("-", "").strip() != THIS_BOOT:
            fail("the test's boot ID is not in the kernel's place")
    bin_dir = os.path.join(rig.tmp, "bin")
    os.makedirs(bin_dir)
    paths = {}
    for name, src in (("vorlok", rig.binary), ("shim.so", rig.shim), ("vorlok.service", unit),
                      ("run_filtered.py", os.path.join(SRC, "tests", "admin", "run_filtered.py"))):
        paths[name] = os.path.join(bin_dir, name)
        shutil.copy(src, paths[name])
        os.chmod(paths[name], 0o755)
    if SANITIZED:
        return paths, False
    missing = [t for t in ("systemd-analyze", "setpriv") if shutil.which(t) is None]
    probe = subprocess.run([PYTHON, "-c", "import seccomp"], capture_output=True)
    if probe.returncode != 0:
        missing.append("python3-seccomp")
    if missing:
        rig.skip("the unit's filter needs " + ", ".join(missing))
    return paths, True


PATHS, FILTERED = prepare()


class Answerer:
    """The fake server on 127.0.0.1:123, answering every request properly
    from a thread until stopped (at most 10 minutes). poke() sends the last
    client a datagram that its checks reject: one more pass of its loop."""

    def __init__(self):
        self.srv = rig.server()
        self.done = threading.Event()
        self.client = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        for _ in range(12000):               # 0.05 s each
            if self.done.is_set():
                return
            req = self.srv.expect_request(0.05)
            if req is not None:
                self.client = req.addr
                self.srv.reply(req)

    def poke(self):
        for _ in range(500):                    # the run's first request: 5 s at most
            if self.client is not None:
                break
            time.sleep(0.01)
        else:
            fail("no request from the run within 5 s")
        self.srv.send(self.client, bytes(48))   # version 0: rejected, "VN<3"

    def stop(self):
        self.done.set()
        self.thread.join(5)
        self.srv.close()


class Run:
    """One run of vorlok ARGS -k STATE in a case folder of its own."""

    def __init__(self, case, args, env=None, timeout=15.0, filtered=None, stderr=None,
                 preexec=None):
        self.case = case
        self.args = args
        self.env = env or {}
        self.timeout = timeout
        self.filtered = FILTERED if filtered is None else filtered and FILTERED
        self.stderr_to = stderr
        self.preexec = preexec
        self.proc = None

    def start(self):
        c = self.case
        e = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "LD_PRELOAD": PATHS["shim.so"],
             "VLK_SHIM_LOG": c.log, "VLK_SHIM_FREQ_FILE": c.kernel,
             "ASAN_OPTIONS": "verify_asan_link_order=0"}
        e.update(self.env)
        # The preload reaches vorlok only: setpriv must see the real
        # capabilities, not the shim's.
        cmd = ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups",
               "--inh-caps=-all", "--bounding-set=-all", "--"]
        if self.filtered:
            cmd += [PYTHON, PATHS["run_filtered.py"], PATHS["vorlok.service"]]
        cmd += ["/usr/bin/env", "-i"] + [f"{k}={v}" for k, v in e.items()]
        cmd += [PATHS["vorlok"]] + [a.replace("STATE", c.state) for a in self.args]
        self.out = open(os.path.join(c.dir, f"stdout{c.runs}"), "w+")
        self.err = open(os.path.join(c.dir, f"stderr{c.runs}"), "w+")
        c.runs += 1
        answerer.client = None
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=self.stderr_to if self.stderr_to is not None
                                     else self.err,
                                     start_new_session=True,
                                     preexec_fn=_die_with_parent(self.preexec))
        rig.started.append(self.proc)
        return self

    def stop(self, sig=signal.SIGTERM):
        """What the service manager does at a stop: the signal to every
        process of the unit (here: vorlok, by then the only one)."""
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass                         # already over: wait() tells how

    def wait(self):
        try:
            self.proc.wait(max(0.1, self.t0 + self.timeout - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(5)
            fail(f"vorlok still running after {self.timeout} s: killed\n" + self.describe())
        self.status = self.proc.returncode
        self.stdout = _text(self.out)
        self.stderr = _text(self.err)
        return self

    def describe(self):
        return (f"--- args {self.args}, status {self.proc.returncode}\n--- stderr:\n"
                f"{_text(self.err)}--- stdout:\n{_text(self.out)}--- shim log:\n"
                f"{self.case.shim_log()}--- state:\n{self.case.saved()!r}")

    def freq_column(self):
        """The freq field of the last measurement line: what live mode read."""
        cols = [int(m[8]) for m in map(MEAS_RX.fullmatch, self.stdout.splitlines()) if m]
        if not cols:
            fail("no measurement line\n" + self.describe())
        return cols[-1]


def _text(f):
    f.flush()
    f.seek(0)
    return f.read()


class Case:
    """A case folder owned by the sandbox user, its state directory 0700 as
    the unit's is."""

    def __init__(self, kernel=KERNEL0):
        self.dir = rig.case_dir()
        self.state_dir = os.path.join(self.dir, "state")
        self.state = os.path.join(self.state_dir, "frequency")
        self.kernel = os.path.join(self.dir, "kernel")
        self.log = os.path.join(self.dir, "shim.log")
        self.runs = 0
        os.makedirs(self.state_dir)
        os.chmod(self.state_dir, 0o700)
        self.set_kernel(kernel)
        for p in (self.dir, self.state_dir, self.kernel):
            os.chown(p, USER, USER)
        set_boot(THIS_BOOT)

    def set_kernel(self, freq):
        """The fake kernel's frequency, as the discipline (or a reboot)
        would leave it; replaced whole, as the shim does."""
        tmp = self.kernel + ".test"
        with open(tmp, "w") as f:
            f.write(f"{freq}\n")
        os.chown(tmp, USER, USER)
        os.rename(tmp, self.kernel)

    def save(self, content):
        with open(self.state, "wb") as f:
            f.write(content)
        os.chown(self.state, USER, USER)
        os.chmod(self.state, 0o600)

    def saved(self):
        return _read(self.state) if os.path.isfile(self.state) else None

    def shim_log(self):
        return _read(self.log)

    def writes(self):
        """The frequency writes, after checking that the shim was loaded."""
        lines = self.shim_log().splitlines()
        if "shim loaded" not in lines:
            fail("shim not in effect (no marker in its log)")
        return [line for line in lines if line.startswith("freq ")]

    def check_saved(self, freq, boot=THIS_BOOT, run=None):
        """The state file says freq and boot, belongs to the sandbox user
        alone (0600), and nothing else is left in the state directory."""
        why = None
        got = self.saved()
        if got != f"{freq} {boot}\n":
            why = f"state file {got!r}, expected {f'{freq} {boot}'!r}"
        else:
            st = os.stat(self.state)
            if stat.S_IMODE(st.st_mode) != 0o600 or st.st_uid != USER:
                why = f"state file mode {stat.S_IMODE(st.st_mode):o} uid {st.st_uid}"
            elif os.listdir(self.state_dir) != ["frequency"]:
                why = f"state directory holds {sorted(os.listdir(self.state_dir))}"
        if why:
            fail(why + ("\n" + run.describe() if run else ""))


LIVE_ONCE = ["-l", "-k", "STATE", "-c", "1", "-i", "1", "-h", HOST]   # one request, 1 s
LIVE = ["-l", "-k", "STATE", "-h", HOST]                              # until stopped


def filter_in_effect():
    # A call the unit's filter does not allow (setpriority) kills.
    if not FILTERED:
        return
    res = subprocess.run(["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups",
                          "--inh-caps=-all", "--bounding-set=-all", "--", PYTHON,
                          PATHS["run_filtered.py"], PATHS["vorlok.service"],
                          "/usr/bin/nice", "-n", "1", "/bin/true"],
                         capture_output=True, timeout=20)
    if res.returncode != -signal.SIGSYS:
        fail(f"nice under the filter ended with {res.returncode}, not SIGSYS: no filter")


def handed(freq):
    return f"vorlok: handing back the frequency {freq} saved before this boot (-f {freq})"


def ignored(why):
    return ("vorlok: {state}: " + why
            + f": ignored; live mode starts from the kernel's frequency {KERNEL0}")


GARBLED = 'garbled (not "FREQUENCY BOOT_ID")'
RESTART = f"vorlok: restart within one boot: the kernel's frequency {KERNEL0} stays (saved: 1198150)"


def saved_line(freq, boot=SAVED_BOOT):
    return b"%d %s\n" % (freq, boot.encode())


# The start: (what, the saved file (None: none), the value handed back or
# None, the message). The run is one live request; afterwards the file holds
# what the kernel holds, with this boot's ID. The file of the unit's former
# helper has this format, so its last save is read as it is.
STARTS = [
    ("after a reboot", saved_line(1198150), 1198150, handed(1198150)),
    ("after a reboot, negative", saved_line(-1245184), -1245184, handed(-1245184)),
    ("after a reboot, +500 ppm", saved_line(LIMIT), LIMIT, handed(LIMIT)),
    ("after a reboot, -500 ppm", saved_line(-LIMIT), -LIMIT, handed(-LIMIT)),
    ("after a reboot, last line unfinished", saved_line(1198150)[:-1], 1198150,
     handed(1198150)),
    ("restart within the boot", saved_line(1198150, THIS_BOOT), None, RESTART),
    ("missing", None, None, ignored("no such file")),
    ("empty", b"", None, ignored("empty")),
    ("a blank line", b"\n", None, ignored("empty")),
    ("garbled: no boot ID", b"1198150\n", None, ignored(GARBLED)),
    ("garbled: not a number", b"11x8150 %s\n" % SAVED_BOOT.encode(), None, ignored(GARBLED)),
    # A NUL byte that a reader of lines could drop: 119150 must not come back.
    ("garbled: a NUL byte", b"11\x009150 %s\n" % SAVED_BOOT.encode(), None, ignored(GARBLED)),
    ("garbled: a leading zero", b"010 %s\n" % SAVED_BOOT.encode(), None, ignored(GARBLED)),
    ("garbled: plus sign", b"+1198150 %s\n" % SAVED_BOOT.encode(), None, ignored(GARBLED)),
    ("garbled: short boot ID", b"1198150 5a1e\n", None, ignored(GARBLED)),
    ("garbled: two blanks", b"1198150  %s\n" % SAVED_BOOT.encode(), None, ignored(GARBLED)),
    ("garbled: a second line", saved_line(1198150) + saved_line(7), None, ignored(GARBLED)),
    ("garbled: binary", bytes(range(256)) * 4, None, ignored(GARBLED)),
    ("garbled: 400 KB without a blank", b"7" * 400000, None, ignored(GARBLED)),
    ("out of range: 500 ppm + 1", saved_line(LIMIT + 1), None,
     ignored(f"{LIMIT + 1} is beyond 500 ppm either way ({LIMIT})")),
    ("out of range: -500 ppm - 1", saved_line(-LIMIT - 1), None,
     ignored(f"{-LIMIT - 1} is beyond 500 ppm either way ({LIMIT})")),
    # Beyond 64 bits: 2^64 + 1000 would wrap to 1000.
    ("out of range: 2^64 + 1000", b"18446744073709552616 %s\n" % SAVED_BOOT.encode(), None,
     ignored(f"18446744073709552616 is beyond 500 ppm either way ({LIMIT})")),
    ("unreadable", "root's, 0600", None, ignored("cannot be read")),
    # Nothing but a regular file is read, or replaced by a save.
    ("a directory", "a directory", None, ignored("not a regular file")),
    ("a FIFO", "a FIFO", None, ignored("not a regular file")),
    ("a symbolic link", "a symbolic link", None, ignored("not a regular file")),
]
NOT_REGULAR = ("a directory", "a FIFO", "a symbolic link")


def start_case(content, handback, line):
    case = Case()
    if content == "root's, 0600":
        case.save(saved_line(1198150))
        os.chown(case.state, 0, 0)
    elif content == "a directory":
        os.mkdir(case.state)
    elif content == "a FIFO":
        os.mkfifo(case.state, 0o600)
        os.chown(case.state, USER, USER)
    elif content == "a symbolic link":
        target = os.path.join(case.dir, "elsewhere")
        with open(target, "wb") as f:
            f.write(saved_line(1198150))
        os.chown(target, USER, USER)
        os.symlink(target, case.state)
    elif content is not None:
        case.save(content)
    run = Run(case, LIVE_ONCE).start().wait()
    now = KERNEL0 if handback is None else handback
    want_err = [line.replace("{state}", case.state)]
    if content in NOT_REGULAR:
        want_err.append(f"vorlok: cannot save the frequency in {case.state}: not a regular file")
    if run.status != 0 or run.stderr.splitlines() != want_err:
        fail(f"expected status 0 and stderr {want_err}\n" + run.describe())
    writes = case.writes()
    if writes != ([] if handback is None else [f"freq {handback}"]):
        fail(f"frequency writes {writes}\n" + run.describe())
    if run.freq_column() != now:
        fail(f"live mode read {run.freq_column()}, not {now}\n" + run.describe())
    if content in NOT_REGULAR:
        kept = {"a directory": os.path.isdir, "a FIFO": lambda p: stat.S_ISFIFO(os.lstat(p).st_mode),
                "a symbolic link": os.path.islink}[content]
        if not kept(case.state) or os.listdir(case.state_dir) != ["frequency"]:
            fail(f"{content} in the state file's place was replaced\n" + run.describe())
        return
    case.check_saved(now, run=run)


def wait_saved(case, freq, seconds):
    """Until the state file says freq (bounded)."""
    want = f"{freq} {THIS_BOOT}\n"
    for _ in range(int(seconds / 0.02)):
        if case.saved() == want:
            return True
        time.sleep(0.02)
    return False


def wait_for(what, seconds):
    for _ in range(int(seconds / 0.01)):
        if what():
            return True
        time.sleep(0.01)
    return False


def saved_while_running():
    # Every reading of the time since boot 15 minutes after the last: each
    # pass of the loop may save. Each save replaces the file by a new one:
    # a hard link to the old file keeps the old line, whole.
    case = Case()
    run = Run(case, LIVE, env={"VLK_SHIM_BOOTTIME_STEP": "900"}).start()
    try:
        if not wait_saved(case, KERNEL0, 5):
            fail("no save within 5 s of the start\n" + run.describe())
        old = os.path.join(case.dir, "old")
        os.link(case.state, old)
        for freq in (2222222, -3333333):
            case.set_kernel(freq)
            answerer.poke()
            if not wait_saved(case, freq, 5):
                fail(f"the kernel's {freq} not saved within 5 s\n" + run.describe())
        with open(old) as f:
            if f.read() != f"{KERNEL0} {THIS_BOOT}\n":
                fail("the old file was written in place")
        os.unlink(old)
        if os.stat(case.state).st_nlink != 1:
            fail("the state file has another name")
    finally:
        run.stop()
    run.wait()
    if run.status != -signal.SIGTERM:
        fail(f"status {run.status}, expected death by SIGTERM\n" + run.describe())
    case.check_saved(-3333333, run=run)


def saved_at_stop(sig):
    # Within 15 minutes of the first save (the time since boot as it is), a
    # change is not saved while the run goes on, but at the stop; vorlok
    # then ends by the signal, without a word of its own.
    case = Case()
    case.save(saved_line(1198150))
    run = Run(case, LIVE).start()
    try:
        # The first pass saves the value handed back, now with this boot's ID.
        if not wait_saved(case, 1198150, 5):
            fail("the value handed back not saved with this boot's ID\n" + run.describe())
        case.set_kernel(1200000)
        answerer.poke()
        time.sleep(0.3)
        if case.saved() != f"1198150 {THIS_BOOT}\n":
            fail("saved again before the stop, within 15 minutes")
    finally:
        run.stop(sig)
    run.wait()
    if run.status != -sig or run.stderr.splitlines() != [handed(1198150)]:
        fail(f"expected death by signal {sig} and only the start line\n" + run.describe())
    case.check_saved(1200000, run=run)


def stop_during_a_save():
    # The stop comes while the first save flushes its file: the save ends
    # whole, and then the process ends by SIGTERM.
    case = Case()
    case.save(saved_line(1198150))
    gate = os.path.join(case.dir, "gate")
    run = Run(case, LIVE, env={"VLK_SHIM_FSYNC_GATE": gate}).start()
    try:
        if not wait_for(lambda: "fsync" in case.shim_log(), 5):
            fail("no save began within 5 s\n" + run.describe())
        run.stop()
        time.sleep(0.1)
        if run.proc.poll() is not None:
            fail("ended inside the save\n" + run.describe())
    finally:
        with open(gate, "w"):
            pass
    run.wait()
    if run.status != -signal.SIGTERM:
        fail(f"status {run.status}, expected death by SIGTERM\n" + run.describe())
    case.check_saved(1198150, run=run)


def stop_at_every_moment():
    # 200 stops at random moments of a run's first 60 ms (before the
    # options are read, at the hand-back, before the first save, during it,
    # while the first request waits, after the first reply), and a few runs
    # whose server never answers: every run ends by SIGTERM within 5 s, and
    # the file holds the old line or the new one, whole, alone.
    seed = int(os.environ.get("VLK_SEED", random.randrange(2**32)))
    print(f"stop at every moment: seed {seed} (set VLK_SEED to repeat)")
    rnd = random.Random(seed)
    case = Case()
    old = saved_line(1198150)
    new = f"1198150 {THIS_BOOT}\n".encode()
    hosts = [HOST] * 190 + ["127.0.0.2"] * 10      # nothing answers on 127.0.0.2
    rnd.shuffle(hosts)
    t0 = time.monotonic()
    for i, host in enumerate(hosts):
        case.save(old)
        case.set_kernel(KERNEL0)
        run = Run(case, ["-l", "-k", "STATE", "-h", host], timeout=5.0, filtered=False).start()
        time.sleep(rnd.uniform(0.0, 0.06))
        run.stop()
        run.wait()
        with open(case.state, "rb") as f:
            got = f.read()
        if run.status != -signal.SIGTERM or got not in (old, new) \
                or os.listdir(case.state_dir) != ["frequency"]:
            fail(f"run {i} (to {host}): status {run.status}, file {got!r}, "
                 f"directory {os.listdir(case.state_dir)}\n" + run.describe())
    print(f"  200 stops in {time.monotonic() - t0:.1f} s")


def reboot_restart_reboot():
    # Boot 1: hands back the last boot's value. A restart within boot 1
    # keeps the kernel's newer value (written after the last save), writes
    # nothing and saves it. Boot 2, whose kernel starts from 0, gets that.
    case = Case(kernel=0)
    case.save(saved_line(1198150))
    boot1, boot2 = "1" * 32, "2" * 32
    set_boot(boot1)
    run = Run(case, LIVE_ONCE).start().wait()
    case.check_saved(1198150, boot1, run)
    case.set_kernel(1200000)
    run = Run(case, LIVE_ONCE).start().wait()
    if run.freq_column() != 1200000:
        fail("the restart did not start from the kernel's value\n" + run.describe())
    case.check_saved(1200000, boot1, run)
    case.set_kernel(0)
    set_boot(boot2)
    run = Run(case, LIVE_ONCE).start().wait()
    if run.freq_column() != 1200000 or run.status != 0:
        fail("the reboot did not hand back the value of the restart\n" + run.describe())
    case.check_saved(1200000, boot2, run)
    if case.writes() != ["freq 1198150", "freq 1200000"]:
        fail(f"writes {case.writes()}: expected the two hand-backs alone")


def f_has_the_last_word():
    # -k acts where it stands, like -f: a later -f wins, an earlier one not.
    for args, writes, read in ((["-k", "STATE", "-f", "5"], ["freq 1198150", "freq 5"], 5),
                               (["-f", "5", "-k", "STATE"], ["freq 5", "freq 1198150"], 1198150)):
        case = Case()
        case.save(saved_line(1198150))
        run = Run(case, ["-l", "-c", "1", "-i", "1"] + args + ["-h", HOST]).start().wait()
        if case.writes() != writes or run.freq_column() != read:
            fail(f"{args}: writes {case.writes()}, read {run.freq_column()}\n" + run.describe())
        case.check_saved(read, run=run)


def handback_refused():
    # The kernel refuses the hand-back: vorlok ends with its report and
    # status 1, and the file keeps the last boot's value for the next start.
    case = Case()
    content = saved_line(1198150)
    case.save(content)
    run = Run(case, LIVE_ONCE, env={"VLK_SHIM_WRITE_FAIL": "1"}).start().wait()
    want = [handed(1198150), "adjtimex: Operation not permitted"]
    if run.status != 1 or run.stderr.splitlines() != want:
        fail(f"expected status 1 and stderr {want}\n" + run.describe())
    if case.saved() != content.decode():
        fail("the saved value was replaced\n" + run.describe())


def save_refused(how):
    # A state directory the user cannot write, or a full disk: the old file
    # stays whole, nothing is left beside it, and the run says so once.
    case = Case()
    content = saved_line(1198150, THIS_BOOT)
    if how == "a full disk":
        # A tmpfs of one page, which the old file fills (inside this
        # module's own mount namespace).
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=4k,mode=0700,uid={USER},gid={USER}",
                        "vlk-full", case.state_dir], check=True, timeout=10)
        why = "No space left on device"
    else:
        os.chown(case.state_dir, 0, 0)
        os.chmod(case.state_dir, 0o755)
        why = "Permission denied"
    try:
        case.save(content)
        run = Run(case, LIVE_ONCE).start().wait()
        want = [RESTART, f"vorlok: cannot save the frequency in {case.state}: {why}"]
        if run.status != 0 or run.stderr.splitlines() != want:
            fail(f"expected status 0 and stderr {want}\n" + run.describe())
        if case.saved() != content.decode() or os.listdir(case.state_dir) != ["frequency"]:
            fail(f"the state directory holds {os.listdir(case.state_dir)}, the file "
                 f"{case.saved()!r}\n" + run.describe())
    finally:
        if how == "a full disk":
            subprocess.run(["umount", case.state_dir], check=True, timeout=10)


def stderr_unwritable(how):
    # Messages that cannot be written (standard error closed, or a pipe
    # whose reader is gone, with SIGPIPE ignored as a service manager sets
    # it) cost nothing else: the run starts, keeps the frequency and ends.
    case = Case()
    case.save(saved_line(1198150))
    if how == "closed":
        run = Run(case, LIVE_ONCE, preexec=lambda: os.close(2), stderr=subprocess.DEVNULL,
                  filtered=False)
    else:
        r, w = os.pipe()
        os.close(r)
        run = Run(case, LIVE_ONCE, stderr=w,
                  preexec=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
    run.start()
    if how != "closed":
        os.close(w)
    run.wait()
    if run.status != 0 or case.writes() != ["freq 1198150"]:
        fail(f"status {run.status}, writes {case.writes()}\n" + run.describe())
    case.check_saved(1198150, run=run)


def handlers_only_with_k():
    # Without -k vorlok sets no signal handler, as before; with it, SIGTERM
    # and SIGINT are caught. Seen while the loop waits, neither is blocked
    # (with -k the wait's own mask unblocks them).
    term_int = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))
    for args, want in ((["-l", "-h", HOST], 0), (LIVE, term_int)):
        case = Case()
        run = Run(case, args, filtered=False).start()
        try:
            if not wait_for(lambda: MEAS_RX.search(_text(run.out)) is not None, 5):
                fail(f"{args}: no reply measured\n" + run.describe())
            with open(f"/proc/{run.proc.pid}/status") as f:
                status = dict(line.split(":", 1) for line in f.read().splitlines())
            caught = int(status["SigCgt"], 16) & term_int
            blocked = int(status["SigBlk"], 16) & term_int
            if caught != want or blocked != 0:
                fail(f"{args}: caught {caught:x}, blocked {blocked:x}; expected caught {want:x}")
        finally:
            run.stop()
        run.wait()
        if run.status != -signal.SIGTERM:
            fail(f"{args}: status {run.status}, expected death by SIGTERM\n" + run.describe())


answerer = Answerer()
try:
    rig.case("the unit's filter is in effect", filter_in_effect)
    for what, content, handback, line in STARTS:
        rig.case(f"start: {what}", start_case, content, handback, line)
    rig.case("-f after -k has the last word", f_has_the_last_word)
    rig.case("saved while running, by replacing the file", saved_while_running)
    rig.case("saved at the stop by SIGTERM", saved_at_stop, signal.SIGTERM)
    rig.case("saved at the stop by SIGINT", saved_at_stop, signal.SIGINT)
    rig.case("a stop during a save", stop_during_a_save)
    rig.case("a stop at every moment, 200 times", stop_at_every_moment)
    rig.case("reboot, restart, reboot", reboot_restart_reboot)
    rig.case("hand-back refused by the kernel", handback_refused)
    rig.case("state directory not writable", save_refused, "not writable")
    rig.case("a full disk", save_refused, "a full disk")
    rig.case("standard error closed", stderr_unwritable, "closed")
    rig.case("standard error a broken pipe", stderr_unwritable, "broken pipe")
    rig.case("signal handlers only with -k", handlers_only_with_k)
finally:
    answerer.stop()
rig.finish()
