# SPDX-License-Identifier: BSD-2-Clause
"""The service's helper contrib/keep-frequency with the built binary, run
the way the unit runs it: as an unprivileged user with no capability, under
the unit's own system-call filter (plain build; a sanitizer runtime makes
calls the filter rightly refuses), the service manager's environment given
by hand (STATE_DIRECTORY, VORLOK_BOOT_ID: a fake reboot is another boot ID),
in a process group of its own that the test stops as the service manager
stops the unit's cgroup.

The clock shim stands in for the kernel in every process: one fake kernel
frequency shared by all of them (VLK_SHIM_FREQ_FILE), so that what live mode
writes with -f is what the next --print-frequency reads. Each run checks the
shim's marker, the writes it logged, the one journal line of the start, the
saved file (content, mode 0600, owner, nothing left beside it) and the freq
column of the live run's measurement line."""

import os
import shutil
import signal
import stat
import subprocess
import threading
import time

from vlk_rig import HOST, MEAS_RX, Rig, _die_with_parent, _read, fail

rig = Rig()

SRC = os.environ.get("VLK_SRC", "")
SANITIZED = os.environ.get("VLK_SANITIZED") == "1"
USER = 61184                    # the first uid systemd hands to a DynamicUser
PYTHON = "/usr/bin/python3"     # Debian's, with the seccomp module
SAVED_BOOT = "5a1e" * 8         # the boot of a saved line
THIS_BOOT = "b007" * 8          # the boot of the run
KERNEL0 = -4242                 # the fake kernel's frequency at a start
LIMIT = 32768000                # 500 ppm in kernel units


def prepare():
    """Copies of the pieces the sandbox user may read, and whether the
    unit's filter can be applied here."""
    if not os.path.isfile(os.path.join(SRC, "contrib", "keep-frequency")):
        fail(f"VLK_SRC={SRC!r}: no contrib/keep-frequency (CTest sets VLK_SRC)")
    os.chmod(rig.tmp, 0o755)
    bin_dir = os.path.join(rig.tmp, "bin")
    os.makedirs(bin_dir)
    paths = {}
    for name, src in (("vorlok", rig.binary), ("shim.so", rig.shim),
                      ("keep-frequency", os.path.join(SRC, "contrib", "keep-frequency")),
                      ("vorlok.service", os.path.join(SRC, "contrib", "vorlok.service")),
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
    from a thread until stopped (at most 10 minutes)."""

    def __init__(self):
        self.srv = rig.server()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        for _ in range(12000):               # 0.05 s each
            if self.done.is_set():
                return
            req = self.srv.expect_request(0.05)
            if req is not None:
                self.srv.reply(req)

    def stop(self):
        self.done.set()
        self.thread.join(5)
        self.srv.close()


class Run:
    """One run of keep-frequency vorlok ARGS in a case folder of its own:
    state/ is the unit's state directory, kernel the shared fake frequency."""

    def __init__(self, case, args, boot=THIS_BOOT, env=None, timeout=15.0):
        self.case = case
        self.args = args
        self.boot = boot
        self.env = env or {}
        self.timeout = timeout
        self.proc = None

    def start(self):
        c = self.case
        e = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "LD_PRELOAD": PATHS["shim.so"],
             "VLK_SHIM_LOG": c.log, "VLK_SHIM_FREQ_FILE": c.kernel,
             "STATE_DIRECTORY": c.state_dir, "VORLOK_BOOT_ID": self.boot,
             "ASAN_OPTIONS": "verify_asan_link_order=0"}
        e.update(self.env)
        # The preload reaches the helper only: setpriv must see the real
        # capabilities, not the shim's.
        cmd = ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups",
               "--inh-caps=-all", "--bounding-set=-all", "--"]
        if FILTERED:
            cmd += [PYTHON, PATHS["run_filtered.py"], PATHS["vorlok.service"]]
        cmd += ["/usr/bin/env", "-i"] + [f"{k}={v}" for k, v in e.items()]
        cmd += [PATHS["keep-frequency"], PATHS["vorlok"]] + self.args
        self.out = open(os.path.join(c.dir, f"stdout{c.runs}"), "w+")
        self.err = open(os.path.join(c.dir, f"stderr{c.runs}"), "w+")
        c.runs += 1
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=self.err, start_new_session=True,
                                     preexec_fn=_die_with_parent())
        rig.started.append(self.proc)
        return self

    def stop_group(self, sig=signal.SIGTERM):
        """What the service manager does at a stop: the signal to every
        process of the unit."""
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
            fail(f"keep-frequency still running after {self.timeout} s: killed\n"
                 + self.describe())
        try:
            os.killpg(self.proc.pid, 0)
            alive = True
        except ProcessLookupError:
            alive = False
        if alive:
            left = subprocess.run(["ps", "-o", "pid,ppid,stat,args", "-g", str(self.proc.pid)],
                                  capture_output=True, text=True).stdout
            os.killpg(self.proc.pid, signal.SIGKILL)
            fail("processes of the run outlived keep-frequency:\n" + left + self.describe())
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
    """A case folder owned by the sandbox user, as the unit's state
    directory is (0700)."""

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
        return [line for line in lines if line != "shim loaded"]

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


LIVE_ONCE = ["-l", "-c", "1", "-i", "1", "-h", HOST]   # one request, ends after 1 s
LIVE = ["-l", "-h", HOST]                              # until stopped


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

# The start: (what, the saved file (None: none), the value handed back with
# -f or None, the journal line). The run is one live request; afterwards the
# file holds what the kernel holds, with this boot's ID.
STARTS = [
    ("after a reboot", b"1198150 %s\n" % SAVED_BOOT.encode(), 1198150, handed(1198150)),
    ("after a reboot, negative", b"-1245184 %s\n" % SAVED_BOOT.encode(), -1245184,
     handed(-1245184)),
    ("after a reboot, +500 ppm", b"%d %s\n" % (LIMIT, SAVED_BOOT.encode()), LIMIT, handed(LIMIT)),
    ("after a reboot, -500 ppm", b"%d %s\n" % (-LIMIT, SAVED_BOOT.encode()), -LIMIT,
     handed(-LIMIT)),
    ("after a reboot, last line unfinished", b"1198150 %s" % SAVED_BOOT.encode(), 1198150,
     handed(1198150)),
    ("restart within the boot", b"1198150 %s\n" % THIS_BOOT.encode(), None, RESTART),
    ("missing", None, None, ignored("no such file")),
    ("empty", b"", None, ignored("empty")),
    ("a blank line", b"\n", None, ignored("empty")),
    ("garbled: no boot ID", b"1198150\n", None, ignored(GARBLED)),
    ("garbled: not a number", b"11x8150 %s\n" % SAVED_BOOT.encode(), None, ignored(GARBLED)),
    # 010 would be 8 to the shell.
    ("garbled: a leading zero", b"010 %s\n" % SAVED_BOOT.encode(), None, ignored(GARBLED)),
    ("garbled: plus sign", b"+1198150 %s\n" % SAVED_BOOT.encode(), None, ignored(GARBLED)),
    ("garbled: short boot ID", b"1198150 5a1e\n", None, ignored(GARBLED)),
    ("garbled: two blanks", b"1198150  %s\n" % SAVED_BOOT.encode(), None, ignored(GARBLED)),
    ("garbled: a second line", b"1198150 %s\n7 %s\n" % (SAVED_BOOT.encode(), SAVED_BOOT.encode()),
     None, ignored(GARBLED)),
    ("garbled: binary", bytes(range(256)) * 4, None, ignored(GARBLED)),
    ("out of range: 500 ppm + 1", b"%d %s\n" % (LIMIT + 1, SAVED_BOOT.encode()), None,
     ignored(f"{LIMIT + 1} is beyond 500 ppm either way ({LIMIT})")),
    ("out of range: -500 ppm - 1", b"%d %s\n" % (-LIMIT - 1, SAVED_BOOT.encode()), None,
     ignored(f"{-LIMIT - 1} is beyond 500 ppm either way ({LIMIT})")),
    # Beyond what shell arithmetic holds: 2^64 + 1000 would wrap to 1000.
    ("out of range: 2^64 + 1000", b"18446744073709552616 %s\n" % SAVED_BOOT.encode(), None,
     ignored(f"18446744073709552616 is beyond 500 ppm either way ({LIMIT})")),
    ("unreadable", "root's, 0600", None, ignored("cannot be read")),
    ("a directory", "a directory", None, ignored("not a regular file")),
]


def start_case(content, handback, line):
    case = Case()
    if content == "root's, 0600":
        case.save(b"1198150 %s\n" % SAVED_BOOT.encode())
        os.chown(case.state, 0, 0)
    elif content == "a directory":
        os.mkdir(case.state)
    elif content is not None:
        case.save(content)
    run = Run(case, LIVE_ONCE).start().wait()
    now = KERNEL0 if handback is None else handback
    want_err = [line.replace("{state}", case.state)]
    if content == "a directory":
        # A save cannot replace a directory either; the end says so.
        want_err.append(f"vorlok: cannot save the frequency in {case.state}")
    if run.status != 0 or run.stderr.splitlines() != want_err:
        fail(f"expected status 0 and stderr {want_err}\n" + run.describe())
    writes = case.writes()
    if writes != ([] if handback is None else [f"freq {handback}"]):
        fail(f"frequency writes {writes}\n" + run.describe())
    if run.freq_column() != now:
        fail(f"live mode read {run.freq_column()}, not {now}\n" + run.describe())
    if content == "a directory":
        if not os.path.isdir(case.state):
            fail("the directory in the state file's place was replaced")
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


def saved_while_running():
    # Saves every second follow the kernel; each replaces the file by a new
    # one: a hard link to the old file keeps the old line, whole.
    case = Case()
    run = Run(case, LIVE, env={"VORLOK_SAVE_INTERVAL": "1"}).start()
    try:
        if not wait_saved(case, KERNEL0, 5):
            fail("no save within 5 s of the start")
        old = os.path.join(case.dir, "old")
        os.link(case.state, old)
        for freq in (2222222, -3333333):
            case.set_kernel(freq)
            if not wait_saved(case, freq, 5):
                fail(f"the kernel's {freq} not saved within 5 s")
        with open(old) as f:
            if f.read() != f"{KERNEL0} {THIS_BOOT}\n":
                fail("the old file was written in place")
        os.unlink(old)
        if os.stat(case.state).st_nlink != 1:
            fail("the state file has another name")
    finally:
        run.stop_group()
    run.wait()
    if run.status != -signal.SIGTERM:
        fail(f"status {run.status}, expected death by SIGTERM\n" + run.describe())
    case.check_saved(-3333333, run=run)


def saved_at_stop(whole_group):
    # No periodic save in an hour: the kernel's value at the stop is saved
    # by the stop itself. The helper ends as the program did, by SIGTERM
    # (a clean stop to the service manager), without a word of its own.
    # The signal goes to every process of the unit (the default KillMode=)
    # or to the helper alone, which passes it on.
    case = Case()
    case.save(b"1198150 %s\n" % SAVED_BOOT.encode())
    run = Run(case, LIVE, env={"VORLOK_SAVE_INTERVAL": "3600"}).start()
    try:
        for _ in range(250):             # until live mode has its -f (5 s)
            if "freq 1198150" in case.shim_log():
                break
            time.sleep(0.02)
        case.set_kernel(1200000)
        time.sleep(0.2)
        if case.saved() != f"1198150 {SAVED_BOOT}\n":
            fail("saved before the stop")
    finally:
        if whole_group:
            run.stop_group()
        else:
            run.proc.send_signal(signal.SIGTERM)
    run.wait()
    if run.status != -signal.SIGTERM or run.stderr.splitlines() != [handed(1198150)]:
        fail("expected death by SIGTERM and only the start line\n" + run.describe())
    case.check_saved(1200000, run=run)


def reboot_restart_reboot():
    # Boot 1: hands back the last boot's value. A restart within boot 1
    # keeps the kernel's newer value (written after the last save), writes
    # nothing and saves it. Boot 2, whose kernel starts from 0, gets that.
    case = Case(kernel=0)
    case.save(b"1198150 %s\n" % SAVED_BOOT.encode())
    boot1, boot2 = "1" * 32, "2" * 32
    run = Run(case, LIVE_ONCE, boot=boot1).start().wait()
    case.check_saved(1198150, boot1, run)
    case.set_kernel(1200000)
    run = Run(case, LIVE_ONCE, boot=boot1).start().wait()
    if run.freq_column() != 1200000:
        fail("the restart did not start from the kernel's value\n" + run.describe())
    case.check_saved(1200000, boot1, run)
    case.set_kernel(0)
    run = Run(case, LIVE_ONCE, boot=boot2).start().wait()
    if run.freq_column() != 1200000 or run.status != 0:
        fail("the reboot did not hand back the value of the restart\n" + run.describe())
    case.check_saved(1200000, boot2, run)
    if case.writes() != ["freq 1198150", "freq 1200000"]:
        fail(f"writes {case.writes()}: expected the two hand-backs alone")


def handback_refused():
    # The kernel refuses the -f: live mode ends with its report and status
    # 1, and the file keeps the last boot's value for the next start instead
    # of taking the kernel's unrelated one.
    case = Case()
    content = b"1198150 %s\n" % SAVED_BOOT.encode()
    case.save(content)
    run = Run(case, LIVE_ONCE, env={"VLK_SHIM_WRITE_FAIL": "1"}).start().wait()
    want = [handed(1198150), "adjtimex: Operation not permitted",
            "vorlok: the frequency 1198150 saved before this boot did not reach the kernel:"
            " kept for the next start"]
    if run.status != 1 or run.stderr.splitlines() != want:
        fail(f"expected status 1 and stderr {want}\n" + run.describe())
    if case.saved() != content.decode():
        fail("the saved value was replaced\n" + run.describe())


def save_refused():
    # A state directory the user cannot write: the old file stays whole,
    # and the end says so once.
    case = Case()
    content = b"1198150 %s\n" % THIS_BOOT.encode()
    case.save(content)
    os.chown(case.state_dir, 0, 0)
    os.chmod(case.state_dir, 0o755)
    run = Run(case, LIVE_ONCE).start().wait()
    want = [RESTART, f"vorlok: cannot save the frequency in {case.state}"]
    if run.status != 0 or run.stderr.splitlines()[0] != want[0] \
            or run.stderr.splitlines()[-1] != want[1]:
        fail(f"expected status 0 and stderr {want}\n" + run.describe())
    if case.saved() != content.decode():
        fail("the saved value was changed\n" + run.describe())


answerer = Answerer()
try:
    rig.case("the unit's filter is in effect", filter_in_effect)
    for what, content, handback, line in STARTS:
        rig.case(f"start: {what}", start_case, content, handback, line)
    rig.case("saved every interval, by replacing the file", saved_while_running)
    rig.case("saved at the stop of the unit", saved_at_stop, True)
    rig.case("saved at the stop of the helper alone", saved_at_stop, False)
    rig.case("reboot, restart, reboot", reboot_restart_reboot)
    rig.case("hand-back refused by the kernel", handback_refused)
    rig.case("state directory not writable", save_refused)
finally:
    answerer.stop()
rig.finish()
