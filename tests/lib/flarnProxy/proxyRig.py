"""Runs the real flarnProxy the way its parent does, inside a private mount and network namespace
that the calling test process enters once (it must be root): /etc, /var and /usr/lib are overlays
whose changes land in a tmpfs, /tmp is fresh (the source and build trees stay visible wherever
they lie, privateSystem.Trees), the network has only its own loopback, the account "vlkflarn"
exists (with one supplementary group), a fresh certificate pair lies in /etc/velkor/ssl and the
built packetFerry sits where the proxy starts it. Nothing of the machine's own files or network
is touched.

    enter_namespace(flarn_proxy, packet_ferry)
    with Proxy(["-P", "TLSv1.2", "-C", "DEFAULT"]) as p:
        p.request(add_entry("tok", 1, 5901, 6001))
        p.wait_log(r"Send SetLabel command")
"""

import ctypes
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
import privateSystem  # noqa: E402

FLARN_PROXY = None
PACKET_FERRY = None
RELAY_DIR = "/usr/lib/velkor/orbagent/VelkorFlarnServer"
RELAY_PATH = RELAY_DIR + "/PacketFerry"
SSL_DIR = "/etc/velkor/ssl"
LOG_DIR = "/var/log/velkor"
CONFIG = "/etc/velkor/config"
ACCOUNT = "vlkflarn"
EXTRA_GROUP = "vlkflarnextra"
WAIT_S = 30.0
# The relay's output in the proxy's log: "[Child Process]: " messages of one read each, further
# lines of a message marked by a "+" after the level.
CHILD_CHUNK = 1024
_CHILD_START = re.compile(r"^\S+ \w+\(\d+\) \S+ \[Child Process\]: (.*)$")
_CHILD_MORE = re.compile(r"^\S+ \w+\(\d+\)\+ \S+ (.*)$")
# What sanitizer builds print when they find a fault.
SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:")


def sanitizer_report(output, limit=60000):
    """The sanitizer's report in output from its first line (a log's tail can hold only the
    last of its stacks), or "" when there is none."""
    starts = [output.find(mark) for mark in SANITIZER_MARKS if mark in output]
    if not starts:
        return ""
    begin = output.rfind("\n", 0, min(starts)) + 1
    return output[begin:begin + limit]

_CLONE_NEWNS = 0x00020000
_CLONE_NEWNET = 0x40000000
_MS_REC = 16384
_MS_PRIVATE = 1 << 18


def _mount(libc, source, target, fstype, options):
    if libc.mount(source.encode(), target.encode(), fstype.encode(), 0, options.encode()) != 0:
        raise OSError(ctypes.get_errno(), "mounting %s on %s failed" % (fstype, target))


def enter_namespace(flarn_proxy, packet_ferry):
    """Moves this process into its private namespaces and prepares the system directories."""
    global FLARN_PROXY, PACKET_FERRY
    FLARN_PROXY = flarn_proxy
    PACKET_FERRY = packet_ferry
    if os.geteuid() != 0:
        raise RuntimeError("the front proxy's process tests need root")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
    if libc.unshare(_CLONE_NEWNS | _CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare failed")
    if libc.mount(None, b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
        raise OSError(ctypes.get_errno(), "making / private failed")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    trees = privateSystem.Trees()
    # A private /tmp holds the overlays' layers: nothing is left behind on the machine.
    _mount(libc, "tmpfs", "/tmp", "tmpfs", "mode=1777")
    scratch = tempfile.mkdtemp(prefix="proxyRig")
    overlaid = ["/etc", "/var", "/usr/lib"]
    for n, d in enumerate(overlaid):
        base = os.path.join(scratch, str(n))
        os.makedirs(base + "/upper")
        os.makedirs(base + "/work")
        _mount(libc, "overlay", d, "overlay",
               "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (d, base, base))
    trees.bindBack(["/tmp"] + overlaid)
    trees.close()
    for d in (SSL_DIR, LOG_DIR, RELAY_DIR):
        os.makedirs(d, exist_ok=True)
    install_relay()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=proxyRig", "-keyout", SSL_DIR + "/rui.key",
                    "-out", SSL_DIR + "/rui.crt"], check=True, capture_output=True)
    add_account()


def install_relay(script=None):
    """Puts the built relay at the proxy's relay path, or a shell script there, or nothing."""
    if os.path.lexists(RELAY_PATH):
        os.unlink(RELAY_PATH)
    if script == "missing":
        return
    if script is None:
        shutil.copy(PACKET_FERRY, RELAY_PATH)
        return
    with open(RELAY_PATH, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(RELAY_PATH, 0o755)


def add_account():
    subprocess.run(["groupadd", "--system", EXTRA_GROUP], check=True)
    subprocess.run(["useradd", "--system", "-G", EXTRA_GROUP, ACCOUNT], check=True)


def remove_account():
    subprocess.run(["userdel", "-f", ACCOUNT], check=True)
    subprocess.run(["groupdel", EXTRA_GROUP], check=True)


def sanitized():
    """Whether the proxy under test is a sanitizer build."""
    out = subprocess.run(["ldd", FLARN_PROXY], capture_output=True, text=True).stdout
    return "libasan" in out or "libtsan" in out or "libubsan" in out


def frame(payload):
    """A parent-pipe frame: the native-order 32-bit length, then the bytes."""
    return struct.pack("=i", len(payload)) + payload


def request(name, **attrs):
    text = '<Request name="%s"' % name
    for key, value in attrs.items():
        text += ' %s="%s"' % (key, value)
    return text + "/>"


def add_entry(vauth, session, tcp, udp):
    return request("AddConnectionEntry", vauth=vauth, tcpport=tcp, udpport=udp, sessionid=session)


def revoke_entry(vauth, session, tcp, udp):
    return request("RevokeConnectionEntry", vauth=vauth, tcpport=tcp, udpport=udp,
                   sessionid=session)


def listeners(kind, pid):
    """The local addresses of process pid's listening sockets (kind "t" or "u") as ss shows."""
    out = subprocess.run(["ss", "-H", "-%slnp" % kind], capture_output=True, check=True,
                         text=True).stdout
    return [l.split()[3] for l in out.splitlines() if "pid=%d," % pid in l]


def children(pid):
    """Children of every thread of pid; a thread that ends while it is read counts none."""
    found = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def fd_targets(pid):
    """{fd: link target} of a process."""
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return out


def rss_is_measure(pid):
    """False when the process runs on a sanitizer's allocator, whose quarantine and shadow
    memory make its resident size no measure of what the program holds."""
    with open("/proc/%d/maps" % pid) as f:
        return not any("libasan" in line or "libtsan" in line for line in f)


def status_fields(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


class Proxy:
    """One flarnProxy process fed through its parent pipe; its log is read from its file."""

    started = 0

    def __init__(self, args, settings=None, wait_ready=True, preexec=None):
        Proxy.started += 1
        self.log_path = "%s/proxy-%d.log" % (LOG_DIR, Proxy.started)
        # Debug lines are what many tests read: the log is never throttled.
        config = {"FlarnProxy.log.logLevel": "debug", "FlarnProxy.log.filename": self.log_path,
                  "FlarnProxy.log.throttleBytesPerSec": "0"}
        config.update(settings or {})
        with open(CONFIG, "w") as f:
            for key, value in config.items():
                f.write('%s = "%s"\n' % (key, value))
        self.to_proxy_r, self.to_proxy_w = os.pipe()
        self.from_proxy_r, self.from_proxy_w = os.pipe()
        self.proc = subprocess.Popen(
            [FLARN_PROXY, "-r", str(self.to_proxy_r), "-w", str(self.from_proxy_w)] + list(args),
            pass_fds=(self.to_proxy_r, self.from_proxy_w), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, preexec_fn=preexec)
        os.close(self.to_proxy_r)
        os.close(self.from_proxy_w)
        self.output = None
        if wait_ready:
            self.wait_log(r"FlarnProxy_Start: packetFerry starts listening on port")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def pid(self):
        return self.proc.pid

    def write(self, data):
        os.write(self.to_proxy_w, data)

    def request(self, text):
        self.write(frame(text.encode() if isinstance(text, str) else text))

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def relay_output(self):
        """What the relay printed, from the proxy's log: the proxy logs it in reads of up to
        CHILD_CHUNK bytes, one message each, so a full read that ends inside a line is joined to
        the next again; a shorter read ended with a line (its line feed is not logged)."""
        out = ""
        chunk = None
        for line in self.log().splitlines() + [""]:
            start = _CHILD_START.match(line)
            more = _CHILD_MORE.match(line) if chunk is not None and start is None else None
            if more:
                chunk += "\n" + more.group(1)
                continue
            if chunk is not None:
                out += chunk + ("" if len(chunk.encode()) == CHILD_CHUNK else "\n")
            chunk = start.group(1) if start else None
        return out

    def wait_relay(self, pattern, count=1, timeout=WAIT_S):
        """Waits until pattern matches count times in what the relay printed."""
        self.wait_log(pattern, count, timeout, self.relay_output)

    def wait_log(self, pattern, count=1, timeout=WAIT_S, text_of=None):
        """Waits until pattern matches count lines of the log; returns the log."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            text = (text_of or self.log)()
            if len(rx.findall(text)) >= count:
                return text
            if time.monotonic() > deadline or self.proc.poll() is not None:
                # Fails at once: a proxy still running is ended, not waited for.
                if self.proc.poll() is None:
                    self.proc.kill()
                raise AssertionError("%d log lines matching %r not seen; log:\n%s\noutput:\n%s"
                                     % (count, pattern, self.log()[-6000:], self.finish()[1]))
            time.sleep(0.05)

    def count(self, pattern):
        return len(re.findall(pattern, self.log(), re.M))

    def relay_pid(self, timeout=WAIT_S):
        """The running relay child's pid."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            kids = children(self.pid)
            if kids:
                return kids[0]
            time.sleep(0.05)
        raise AssertionError("no relay child")

    def finish(self, timeout=WAIT_S):
        """Waits for the process to end; returns (status, standard output)."""
        if self.output is None:
            try:
                out, _ = self.proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                # A child that outlived the proxy may hold its output open: bounded as well.
                try:
                    out, _ = self.proc.communicate(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.wait()
                    out = b"(the proxy's output stayed open after it was killed)"
                self.output = out.decode(errors="replace")
                raise AssertionError("the proxy did not end within %.0f s; log:\n%s\noutput:\n%s"
                                     % (timeout, self.log()[-6000:], self.output))
            self.output = out.decode(errors="replace")
        return self.proc.returncode, self.output

    def stop(self):
        """The parent's stop request; returns the exit status."""
        self.request(request("StopProxyProcess"))
        return self.finish()[0]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        _, output = self.finish()
        report = sanitizer_report(output)
        if report:
            raise AssertionError("the proxy reported a fault:\n" + report)
        for fd in (self.to_proxy_w, self.from_proxy_r):
            try:
                os.close(fd)
            except OSError:
                pass


# The UDP negotiation headers a Tolm client sends with its upgrade.
UDP_REQUEST_HEADERS = [("X-VLK-Flarn-UDP-E2E-Req", "enable=1,secondarysubprotocol=udpv2"),
                       ("X-VLK-Flarn-UDP-Hop-Req", "enable=1,supportedalgos=sha1:sha256")]


def upgrade_answer(token, route="r1", port=22443, subprotocol="flarn-v2"):
    """The headers of the proxy's 101 answer to an upgrade with token that asks for UDP (a
    display server stand-in must serve the token); the connection is closed again."""
    import asyncio
    import ssl

    import websockets

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE

    async def go():
        ws = await websockets.connect(
            "wss://127.0.0.1:%d/d/%s/?vauth=%s" % (port, route, token), ssl=ctx,
            subprotocols=[subprotocol], extra_headers=UDP_REQUEST_HEADERS, ping_interval=None,
            compression=None)
        try:
            return dict(ws.response_headers.raw_items())
        finally:
            await ws.close()
    return asyncio.run(asyncio.wait_for(go(), WAIT_S))


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
