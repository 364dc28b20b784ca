"""Drives a real packetFerry process through its standard input and talks to it over loopback
UDP: python sockets play the clients and the display servers."""

import hmac
import re
import select
import socket
import struct
import subprocess
import threading
import time

IP_RECVTOS = getattr(socket, "IP_RECVTOS", 13)
IP_TOS = getattr(socket, "IP_TOS", 1)
IPV6_RECVTCLASS = getattr(socket, "IPV6_RECVTCLASS", 66)
IPV6_TCLASS = getattr(socket, "IPV6_TCLASS", 67)

WAIT_S = 5.0


class Layout:
    """Header layout of one relay version."""

    def __init__(self, version):
        self.version = version
        self.hmac_len = 32 if version == 1 else 16
        self.label_off = 34 if version == 1 else 16
        self.header = 38 if version == 1 else 20

    def build(self, label, payload, key=None, algo="sha1", header_len=None, ext=b""):
        """A datagram with label and payload, signed with key (zero HMAC field without)."""
        if self.version == 1:
            h = header_len if header_len is not None else 38 + len(ext)
            body = struct.pack(">HI", h, label) + ext
            dgram = bytearray(32) + body + payload
        else:
            dgram = bytearray(16) + struct.pack(">I", label) + payload
        if key is not None:
            dgram[: self.hmac_len] = self.mac(bytes(dgram), key, algo)
        return bytes(dgram)

    def payload_offset(self, dgram):
        if self.version == 1:
            return struct.unpack(">H", dgram[32:34])[0]
        return 20

    def covered(self, dgram):
        if self.version == 1:
            p = self.payload_offset(dgram)
            return dgram[p:] + dgram[32:p]
        return dgram[16:]

    def mac(self, dgram, key, algo):
        digest = hmac.new(key, self.covered(dgram), algo).digest()
        return digest[: self.hmac_len].ljust(self.hmac_len, b"\0")

    def label(self, dgram):
        return struct.unpack(">I", dgram[self.label_off : self.label_off + 4])[0]

    def field(self, dgram):
        return dgram[: self.hmac_len]

    def payload(self, dgram):
        return dgram[self.payload_offset(dgram) :]


def udp(family=socket.AF_INET, addr="127.0.0.1"):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((addr, 0))
    s.settimeout(WAIT_S)
    return s


def free_port(family=socket.AF_INET, addr="127.0.0.1"):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((addr, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def nothing_arrives(sock, seconds=0.3):
    r, _, _ = select.select([sock], [], [], seconds)
    return not r


class Relay:
    """One packetFerry process; its standard output is collected line by line."""

    def __init__(self, binary, *args):
        self.proc = subprocess.Popen(
            [binary, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_for(r"Created periodic task \[FlowCleanUpTask\]")

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def cmd(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def output(self):
        """Every line the relay wrote so far, standard error included."""
        with self.cond:
            return [l for l in self.lines if l is not None]

    def wait_for(self, pattern, start=0, timeout=WAIT_S):
        """Index of the first line from start matching pattern; raises on time-out."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    if self.lines[i] is not None and rx.search(self.lines[i]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.lines and self.lines[-1] is None):
                    raise AssertionError(
                        "no line matching %r; output:\n%s" % (pattern, "\n".join(
                            l for l in self.lines if l is not None)))
                self.cond.wait(left)

    def wait_count(self, pattern, n, start=0, timeout=WAIT_S):
        """Waits until n lines from start match pattern, then returns the count (which a
        line arriving later could still raise)."""
        i = start - 1
        for _ in range(n):
            i = self.wait_for(pattern, i + 1, timeout)
        return self.count(pattern, start)

    def count(self, pattern, start=0):
        rx = re.compile(pattern)
        with self.cond:
            return sum(1 for l in self.lines[start:] if l is not None and rx.search(l))

    def start(self, addr="127.0.0.1", family=socket.AF_INET):
        """Starts the listener on a free port and returns it. Another process may take the
        port between our probe and the relay's bind: then the next free one is tried."""
        probe = addr if addr not in ("0.0.0.0", "::") else (
            "0.0.0.0" if family == socket.AF_INET else "::")
        for _ in range(5):
            port = free_port(family, probe)
            m = self.mark()
            self.cmd("start addr %s port %d" % (addr, port))
            i = self.wait_for(r"Downstream endpoint socket bound:|Failed bind syscall", m)
            with self.cond:
                bound = "Downstream endpoint socket bound:" in self.lines[i]
            if bound:
                return port
        raise AssertionError("the relay could bind none of five free ports")

    def stats(self):
        """The statistics: {label: {counter: value}} and the downstream counters."""
        m = self.mark()
        self.cmd("stats")
        i = self.wait_for(r"^Downstream Stats:", m)
        with self.cond:
            block = self.lines[m : i + 2]
        labels = {}
        down = {}
        for l in block:
            if l is None:
                continue
            if l.startswith("Label:"):
                parts = l.split(",")
                label = int(parts[0][len("Label:") :])
                vals = {}
                for p in parts[1:]:
                    name = re.match(r"[A-Za-z]+", p).group(0)
                    vals[name] = int(p[len(name) :].lstrip(":"))
                labels[label] = vals
            elif l.startswith("RxDg:") and "RxDgError:" in l:
                for p in l.split(","):
                    k, v = p.split(":")
                    down[k] = int(v)
        return labels, down

    def wait_stats(self, predicate, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while True:
            labels, down = self.stats()
            if predicate(labels, down):
                return labels, down
            if time.monotonic() > deadline:
                raise AssertionError("statistics never matched: %r %r" % (labels, down))
            time.sleep(0.05)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(WAIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(WAIT_S)
        self.proc.stdout.close()
        return self.proc.returncode


def recv_tos(sock, size=4096):
    """recvmsg with the traffic-class byte: (data, address, tos or None)."""
    data, anc, _flags, addr = sock.recvmsg(size, socket.CMSG_SPACE(4))
    tos = None
    for level, ctype, cdata in anc:
        if (level, ctype) in ((socket.IPPROTO_IP, IP_TOS), (socket.IPPROTO_IPV6, IPV6_TCLASS)):
            tos = cdata[0] if len(cdata) == 1 else struct.unpack("i", cdata[:4])[0]
    return data, addr, tos
