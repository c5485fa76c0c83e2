# SPDX-License-Identifier: BSD-2-Clause
"""Network Time Security test pieces for the system tests: a test CA and
server certificates made with certtool, chronyd and ntpsec's ntpd as NTS
servers in the test's own namespace (neither can touch the clock: chronyd
runs with -x, ntpd with its clock discipline disabled, and CAP_SYS_TIME is
out of the bounding set for both), a scripted NTS-KE server of our own for
the failures no real server shows, and helpers to read NTS packets.

Python 3 standard library only. Every wait is bounded; only processes
started here are signalled, by pid."""

import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time

from vlk_rig import HOST, HOST6, MEAS_RX, REQUEST_HEAD, Daemon, Meas, _die_with_parent, decode, fail, \
    family_of, now_stamp, Re, src_lines

KE_PORT = 4460
NTS_LINE = "rejected NTS packet: "


# ---------------------------------------------------------------- certificates

class Certs:
    """A CA, a server certificate for localhost, 127.0.0.1, 127.0.0.2 and ::1
    signed by it, and for the failure cases a second CA with a server
    certificate of its own, an expired certificate and one for another
    name, both from the first CA."""

    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder, exist_ok=True)
        self.ca, self.ca_key = self._ca("vorlok test CA")
        self.other_ca, other_key = self._ca("another CA")
        names = ["localhost"]
        ips = ["127.0.0.1", "127.0.0.2", "::1"]
        self.key = self._key("server")
        self.cert = self._cert("server", self.key, names, ips, self.ca, self.ca_key)
        self.chain = self._chain("server", self.cert)
        self.stranger = self._cert("stranger", self.key, names, ips, self.other_ca, other_key)
        self.expired = self._cert("expired", self.key, names, ips, self.ca, self.ca_key,
                                  dates=("2020-01-01 00:00:00 UTC", "2020-06-01 00:00:00 UTC"))
        self.elsewhere = self._cert("elsewhere", self.key, ["ntp.example.net"], ["192.0.2.1"],
                                    self.ca, self.ca_key)

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _run(self, args):
        r = subprocess.run(["certtool"] + args, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            fail("certtool " + " ".join(args) + " failed:\n" + r.stderr)

    def _key(self, name):
        path = self._path(name + ".key")
        self._run(["--generate-privkey", "--key-type=ecdsa", "--outfile", path])
        return path

    def _template(self, name, lines):
        path = self._path(name + ".tmpl")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def _ca(self, cn):
        name = cn.replace(" ", "-")
        key = self._key(name)
        tmpl = self._template(name, [f'cn = "{cn}"', "ca", "cert_signing_key",
                                     "expiration_days = 3"])
        path = self._path(name + ".pem")
        self._run(["--generate-self-signed", "--load-privkey", key, "--template", tmpl,
                   "--outfile", path])
        return path, key

    def _cert(self, name, key, names, ips, ca, ca_key, dates=None):
        lines = [f'cn = "{names[0]}"', "tls_www_server", "signing_key", "encryption_key"]
        lines += [f'dns_name = "{n}"' for n in names] + [f'ip_address = "{a}"' for a in ips]
        if dates:
            lines += [f'activation_date = "{dates[0]}"', f'expiration_date = "{dates[1]}"']
        else:
            lines.append("expiration_days = 2")
        tmpl = self._template(name, lines)
        path = self._path(name + ".pem")
        self._run(["--generate-certificate", "--load-privkey", key, "--load-ca-certificate", ca,
                   "--load-ca-privkey", ca_key, "--template", tmpl, "--outfile", path])
        return path

    def _chain(self, name, cert):
        path = self._path(name + "-chain.pem")
        with open(path, "w") as out:
            for p in (cert, self.ca):
                with open(p) as f:
                    out.write(f.read())
        return path


def need_tools(rig):
    for tool in ("certtool",):
        if shutil.which(tool) is None:
            rig.skip(f"{tool} not installed (Debian package gnutls-bin)")


# ---------------------------------------------------------------- servers

def _answers(host, proc, tries=100):
    """Whether an NTP server on host:123 gives a synchronised answer, within
    tries tenths of a second."""
    probe = socket.socket(family_of(host), socket.SOCK_DGRAM)
    try:
        for _ in range(tries):
            if proc.poll() is not None:
                return False
            probe.sendto(REQUEST_HEAD + bytes(28) + struct.pack("!II", *now_stamp()), (host, 123))
            ready, _, _ = select.select([probe], [], [], 0.1)
            if not ready:
                continue
            try:
                data = probe.recv(2048)
            except OSError:
                time.sleep(0.1)
                continue
            if len(data) >= 48 and decode(data)["li"] != 3 and data[1] != 0:
                return True
            time.sleep(0.3)   # not synchronised yet (ntpd's first seconds)
    finally:
        probe.close()
    return False


def _ke_listening(host, port, proc, tries=50):
    for _ in range(tries):
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.1)
    return False


class Server(Daemon):
    """A real NTS server process of the rig: started, checked, restarted
    with fresh keys, stopped by its pid."""
    name = "server"

    def __init__(self, rig, certs, hosts=(HOST, HOST6)):
        self.rig, self.certs, self.hosts = rig, certs, hosts
        self.dir = os.path.join(rig.tmp, self.name)
        os.makedirs(self.dir)
        self.proc = None
        self.generation = 0
        self.log_path = os.path.join(self.dir, "log")

    def argv(self):
        raise NotImplementedError

    def start(self):
        self.generation += 1   # a new key store: the cookies given before no longer open
        with open(self.log_path, "a") as log:
            self.proc = subprocess.Popen(self.argv(), stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent())
        self.rig.started.append(self.proc)
        for host in self.hosts:
            if not _answers(host, self.proc):
                self.stop()
                fail(f"{self.name} did not answer on {host} within 10 s:\n" + self.log())
        if not _ke_listening(self.hosts[0], KE_PORT, self.proc):
            self.stop()
            fail(f"{self.name} does not listen on TCP port {KE_PORT}:\n" + self.log())

    def restart(self):
        self.stop()
        self.start()



class ChronyNts(Server):
    """Debian's chronyd as an NTS server: -x (never touches the clock), in
    the foreground, its keys in a folder of each start's own."""
    name = "chronyd"

    def __init__(self, rig, certs, hosts=(HOST, HOST6), extra=()):
        super().__init__(rig, certs, hosts)
        self.extra = list(extra)

    def argv(self):
        keys = os.path.join(self.dir, f"keys{self.generation}")
        os.makedirs(keys, exist_ok=True)
        conf = os.path.join(self.dir, "chrony.conf")
        lines = ["local stratum 10", "port 123", "cmdport 0", "bindcmdaddress /",
                 f"pidfile {self.dir}/chronyd.pid", f"driftfile {self.dir}/drift",
                 f"ntsserverkey {self.certs.key}", f"ntsservercert {self.certs.chain}",
                 f"ntsdumpdir {keys}", f"ntsport {KE_PORT}"]
        for h in self.hosts:
            lines += [f"allow {h}", f"bindaddress {h}"]
        with open(conf, "w") as f:
            f.write("\n".join(lines + self.extra) + "\n")
        exe = shutil.which("chronyd") or "/usr/sbin/chronyd"
        return [exe, "-x", "-d", "-u", "root", "-f", conf]


def ntpsec_ntpd():
    """ntpsec's ntpd: VLK_NTPSEC_NTPD, or what scripts/test-all unpacked
    from Debian's package (it conflicts with chrony, so it is not
    installed), or an installed one."""
    here = os.path.dirname(os.path.abspath(__file__))
    for path in (os.environ.get("VLK_NTPSEC_NTPD", ""),
                 os.path.join(here, "..", "..", "build-deps", "ntpsec", "usr", "sbin", "ntpd"),
                 "/usr/sbin/ntpd"):
        if path and os.access(path, os.X_OK):
            r = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=10)
            if "ntpsec" in (r.stdout + r.stderr):
                return os.path.abspath(path)
    return None


class NtpsecNts(Server):
    """ntpsec's ntpd as an NTS server. With no time source it serves as an
    orphan at stratum 5 after a second; "disable ntp" and "disable kernel"
    keep its clock discipline off (and without CAP_SYS_TIME its kernel calls
    are refused anyway). Its cookie keys in a file of each start's own."""
    name = "ntpd"

    def __init__(self, rig, certs, exe, hosts=(HOST, HOST6)):
        super().__init__(rig, certs, hosts)
        self.exe = exe

    def argv(self):
        conf = os.path.join(self.dir, "ntp.conf")
        with open(conf, "w") as f:
            f.write("tos orphan 5 orphanwait 1\n"
                    "disable ntp\n"
                    "disable kernel\n"
                    "restrict default\n"
                    f"nts key {self.certs.key}\n"
                    f"nts cert {self.certs.chain}\n"
                    f"nts cookie {self.dir}/cookies{self.generation}\n"
                    "nts enable\n")
        return [self.exe, "-n", "-c", conf, "-l", self.log_path,
                "-p", os.path.join(self.dir, "ntpd.pid")]


# ---------------------------------------------------------------- a scripted NTS-KE server

def record(rtype, body=b"", critical=True):
    return struct.pack("!HH", (0x8000 if critical else 0) | rtype, len(body)) + body


GOOD_ANSWER = (record(1, struct.pack("!H", 0)) + record(4, struct.pack("!H", 15))
               + record(5, bytes(range(100)), critical=False) + record(0))


class FakeKe:
    """A TLS 1.3 server on 127.0.0.1:port with Python's ssl module. mode:
    "silent" accepts TCP and never speaks; "alpn" speaks TLS without
    ntske/1; "answer" reads the request and sends the bytes given."""

    def __init__(self, rig, port, mode, cert=None, key=None, answer=b""):
        self.mode, self.answer = mode, answer
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((HOST, port))
        self.sock.listen(4)
        self.ctx = None
        if mode != "silent":
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.minimum_version = ssl.TLSVersion.TLSv1_3
            self.ctx.load_cert_chain(cert, key)
            self.ctx.set_alpn_protocols(["http/1.1"] if mode == "alpn" else ["ntske/1"])
        self.stop_flag = False
        self.held = []
        self.requests = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        deadline = time.monotonic() + 60
        self.sock.settimeout(0.2)
        while not self.stop_flag and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            if self.mode == "silent":
                self.held.append(conn)   # open, and never a byte
                continue
            conn.settimeout(5)
            try:
                tls = self.ctx.wrap_socket(conn, server_side=True)
                if self.mode == "answer":
                    self.requests.append(tls.recv(4096))
                    tls.sendall(self.answer)
                else:
                    tls.recv(4096)
                tls.close()
            except (OSError, ssl.SSLError):
                conn.close()

    def close(self):
        self.stop_flag = True
        self.thread.join(5)
        for c in self.held:
            c.close()
        self.sock.close()


# ---------------------------------------------------------------- cases

def sane(v):
    if not abs(v["skew"]) < 1000:
        return f"|skew| {abs(v['skew'])} us on loopback"
    if not v["elapsed"] > 0 or not 0 <= v["stall"] <= v["elapsed"]:
        return "round trip and hold time do not fit"
    return None


def one_shot(rig, certs, host, length, extra=()):
    """-n -c 1: the reply announced with its length (any, when None), then
    measured."""
    res = rig.run(list(extra) + ["-n", "-C", certs.ca, "-c", "1", "-i", "3", "-h", host],
                  shim=False)
    head = src_lines(length=length or 0, host="::1" if ":" in host else HOST)
    if length is None:
        head[0] = Re(r"packet of length \d+ received")
    rig.expect(res, status=0, err=[], out=head + [Meas(check=sane)])


def live_with_key_change(rig, certs, server, host, nak=True):
    # Twelve requests 15 s apart. The first key exchange's 8 cookies see
    # nine requests through only if every reply brings a new one; then the
    # server restarts with new keys. chronyd answers the next request with
    # a NAK, and the request after it comes after a fresh key exchange;
    # ntpd (nak False) drops requests it cannot open, and after two of them
    # lost the next comes after a fresh key exchange. -d: the frequency is
    # read, never written; the lines of the key exchanges are counted.
    def script(_srv, client):
        for _ in range(2000):
            if not client.alive() or client.left() <= 0:
                return
            with open(client.out_path) as f:
                if sum(1 for l in f if MEAS_RX.fullmatch(l.rstrip("\n"))) >= 9:
                    server.restart()
                    return
            time.sleep(0.1)

    res = rig.run(["-d", "-n", "-C", certs.ca, "-l", "-c", "12", "-i", "15", "-h", host],
                  script, shim=False, timeout=240)
    lines = res.out.splitlines()
    meas = [l for l in lines if MEAS_RX.fullmatch(l)]
    kes = [l for l in lines if l.startswith("NTS key exchange: ")]
    naks = [l for l in lines if l.endswith(NTS_LINE + "NTS NAK")]
    other = [l for l in lines if NTS_LINE in l and l not in naks]
    want_meas, want_naks = (11, 1) if nak else (10, 0)
    if res.status != 0 or len(meas) != want_meas or len(kes) != 2 or len(naks) != want_naks \
            or other:
        fail(f"{len(meas)} measurements ({want_meas} expected), {len(kes)} key exchanges (2), "
             f"{len(naks)} NAKs ({want_naks}), other rejections {other}\n" + res.describe())
    if not kes[0].startswith(f"NTS key exchange: 8 cookies, NTP server {host} port 123"):
        fail("first key exchange: " + kes[0])
    at = [i for i, l in enumerate(lines) if l.startswith("NTS key exchange: ")]
    if nak and not at[0] < lines.index(naks[0]) < at[1]:
        fail("the NAK is not between the two key exchanges\n" + res.describe())
    for l in meas:
        why = Meas(check=sane)(l)
        if isinstance(why, str):
            fail(f"{l}: {why}")



# ---------------------------------------------------------------- NTS packets

def fields(data):
    """The extension fields after the header: [(type, start, end)]."""
    out = []
    at = 48
    while at + 4 <= len(data):
        ftype, length = struct.unpack("!HH", data[at:at + 4])
        if length < 4 or at + length > len(data):
            break
        out.append((ftype, at, at + length))
        at += length
    return out


def field_body(data, ftype):
    for t, start, end in fields(data):
        if t == ftype:
            return data[start + 4:end]
    return None


UID, COOKIE, PLACEHOLDER, AUTH = 0x0104, 0x0204, 0x0304, 0x0404


def nak_for(request, uid=None):
    """A Kiss-o'-Death NTSN answering request, with its UID (or the one
    given): what a server sends when it cannot open the cookie."""
    org = request[40:48]
    head = struct.pack("!BBBb", 0x24, 0, 4, -20) + bytes(8) + b"NTSN" + bytes(8) + org + bytes(16)
    body = uid if uid is not None else field_body(request, UID)
    return head + struct.pack("!HH", UID, 4 + len(body)) + body


def strip_after_header(reply):
    return reply[:48]


def without_field(data, ftype):
    out = data[:48]
    for t, start, end in fields(data):
        if t != ftype:
            out += data[start:end]
    return out


def with_uid(data, uid):
    for t, start, end in fields(data):
        if t == UID:
            return data[:start + 4] + uid + data[end:]
    return data
