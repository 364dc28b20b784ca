#!/usr/bin/python3
"""A client of the demo host that does what a viewer should not: written from the wire tables
with ssl, socket and struct alone, so that every byte it sends is under its control.

Usage:
  hostilePeer.py session URL STEP...   one upgraded connection with the ticket of URL ("wss://")
  hostilePeer.py refused URL COUNT     COUNT upgrades with a ticket that was never issued
  hostilePeer.py hold URL COUNT SECONDS tcp|tls SOURCE
                                       COUNT connections from the address SOURCE that send nothing
                                       (after the TLS handshake with "tls"), held SECONDS

Steps of a session (run in order; each prints one line):
  init[:CAPS]           sends INIT offering the capability word CAPS (default 0) and waits for
                        INIT_ACK: "init-ack CAPS" with the host's choice
  accept                accepts the host's two channels: "open flarn-audio flarn-mks"
  close-session         sends CLOSE_SESSION (reason 1)
  close-chan            sends CLOSE_CHAN for the display channel
  pong                  sends an unsolicited pong frame with 5 payload bytes
  ping                  sends a ping with 5 payload bytes and waits for its pong: "pong HEX"
  ws-close              sends a WebSocket close frame (1000)
  reset                 ends the connection with a TCP reset: "reset"
  data SECONDS          reads the display channel for SECONDS: "data BYTES"
  wait-close SECONDS    waits up to SECONDS for the host to end the connection: "closed AFTER_S",
                        or "open" when it did not
The connection ends after the last step. "refused" prints "refused N" with the number of
upgrades the host did not answer with 101; "hold" prints "held N" with the number of
connections still open after SECONDS. Exit status 0, or 1 when a step failed (its line says why).
"""

import os
import select
import socket
import ssl
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lib",
                                "klclib"))
from klcWireRef import chunk, init_op, open_chan_ack  # noqa: E402

STEP_TIMEOUT_S = 20.0
OP_INIT_ACK, OP_OPEN_CHAN, OP_CLOSE_CHAN, OP_CLOSE_SESSION = 3, 4, 7, 11
WS_CLOSE, WS_PING, WS_PONG, WS_BINARY = 0x8, 0x9, 0xA, 0x2


class Failure(Exception):
    pass


def tls_wrap(raw, host):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(raw, server_hostname=host)


def tls_connect(host, port):
    return tls_wrap(socket.create_connection((host, port), timeout=STEP_TIMEOUT_S), host)


def upgrade(sock, host, port, target):
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: velkor-klc.1\r\n\r\n"
                  % (target, host, port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        try:
            part = sock.recv(4096)
        except (OSError, ssl.SSLError):
            part = b""
        if not part:
            return None, b""
        head += part
    head, _, rest = head.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(errors="replace"), rest


def frame(opcode, payload):
    """A masked client frame."""
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack(">BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack(">BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 0x80 | 127, n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Session:
    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.sock = tls_connect(u.hostname, u.port)
        status, self.buf = upgrade(self.sock, u.hostname, u.port, u.path + "?" + u.query)
        if status is None or " 101 " not in status + " ":
            raise Failure("upgrade answered %r" % status)
        self.stream = b""  # Klc bytes from the host's binary frames
        self.pongs = []
        self.closed = False
        self.channel = None

    def send_klc(self, channel, message):
        self.sock.sendall(frame(WS_BINARY, chunk(channel, len(message), 1 << 16) + message))

    def read_frames(self, timeout_s):
        """Reads what arrives within timeout_s; False once the host ended the connection."""
        if self.closed:
            return False
        ready = self.sock.pending() > 0 or select.select([self.sock], [], [], timeout_s)[0]
        if ready:
            try:
                part = self.sock.recv(65536)
            except (OSError, ssl.SSLError):
                part = b""
            if not part:
                self.closed = True
                return False
            self.buf += part
        while len(self.buf) >= 2:
            op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
            at = 2
            if n == 126:
                if len(self.buf) < 4:
                    break
                n, at = struct.unpack_from(">H", self.buf, 2)[0], 4
            elif n == 127:
                if len(self.buf) < 10:
                    break
                n, at = struct.unpack_from(">Q", self.buf, 2)[0], 10
            if len(self.buf) < at + n:
                break
            payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
            if op == WS_PONG:
                self.pongs.append(payload)
            elif op == WS_CLOSE:
                self.closed = True
                return False
            elif op in (0, WS_BINARY):
                self.stream += payload
        return True

    def messages(self):
        """Whole Klc messages (channel, bytes) taken from the stream."""
        out, parts = [], {}
        while len(self.stream) >= 4:
            ch, flags, short = struct.unpack_from(">BBH", self.stream, 0)
            at = 4
            if flags & 0x40:
                if len(self.stream) < 8:
                    break
                n = struct.unpack_from(">I", self.stream, 4)[0] + 1
                at = 8
            else:
                n = 0 if flags & 0x08 else short + 1
            if flags & 0x20:
                while True:
                    if len(self.stream) < at + 4:
                        return out
                    etype, eflags, elen = struct.unpack_from(">BBH", self.stream, at)
                    value = self.stream[at + 4:at + 4 + (elen + 1 if eflags & 0x80 else 0)]
                    if etype == 1:
                        ch = struct.unpack_from(">I", value)[0]
                    at += 4 + (elen + 1 if eflags & 0x80 else 0)
                    if eflags & 0x40:
                        break
            if len(self.stream) < at + n:
                break
            parts[ch] = parts.get(ch, b"") + self.stream[at:at + n]
            self.stream = self.stream[at + n:]
            if flags & 0x80:
                out.append((ch, parts.pop(ch)))
        return out

    def wait_ctrl(self, wanted):
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while time.monotonic() < deadline:
            if not self.read_frames(0.2):
                raise Failure("the host ended the connection")
            for ch, msg in self.messages():
                if ch == 0 and msg[0] == wanted:
                    return msg
        raise Failure("no control operation %d came" % wanted)


def run_step(s, steps):
    step = steps.pop(0)
    if step.startswith("init"):
        s.send_klc(0, init_op(2, int(step.partition(":")[2] or "0", 0)))
        ack = s.wait_ctrl(OP_INIT_ACK)
        return "init-ack 0x%08x" % struct.unpack_from(">I", ack, 8)[0]
    if step == "accept":
        names = []
        while len(names) < 2:
            req = s.wait_ctrl(OP_OPEN_CHAN)
            channel, n = struct.unpack_from(">I", req, 4)[0], req[23]
            name = req[28:28 + n].decode(errors="replace")
            if name == "flarn-mks":
                s.channel = channel
            s.send_klc(0, open_chan_ack(channel, 0))
            names.append(name)
        return "open " + " ".join(sorted(names))
    if step == "close-session":
        s.send_klc(0, struct.pack(">BBHHI", OP_CLOSE_SESSION, 0x80, 6, 0, 1))
        return "close-session"
    if step == "close-chan":
        s.send_klc(0, struct.pack(">BBHII", OP_CLOSE_CHAN, 0x80, 8, s.channel or 1, 0))
        return "close-chan"
    if step == "pong":
        s.sock.sendall(frame(WS_PONG, b"\x01\x02\x03\x04\x05"))
        return "pong-sent"
    if step == "ping":
        s.sock.sendall(frame(WS_PING, b"hello"))
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while not s.pongs and time.monotonic() < deadline and s.read_frames(0.2):
            pass
        if not s.pongs:
            raise Failure("no pong came")
        return "pong " + s.pongs.pop(0).hex()
    if step == "ws-close":
        s.sock.sendall(frame(WS_CLOSE, struct.pack(">H", 1000)))
        return "ws-close"
    if step == "reset":
        s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.sock.close()
        s.closed = True
        return "reset"
    if step == "data":
        end = time.monotonic() + float(steps.pop(0))
        got = 0
        while time.monotonic() < end and s.read_frames(0.1):
            got += sum(len(m) for ch, m in s.messages() if ch == s.channel)
        return "data %d" % got
    if step == "wait-close":
        start = time.monotonic()
        end = start + float(steps.pop(0))
        while time.monotonic() < end:
            if not s.read_frames(0.2):
                return "closed %.1f" % (time.monotonic() - start)
            s.messages()
        return "open"
    raise Failure("unknown step " + step)


def session(url, steps):
    s = Session(url)
    print("upgraded", flush=True)
    try:
        while steps:
            print(run_step(s, steps), flush=True)
    finally:
        if not s.closed:
            s.sock.close()


def wrong_ticket(url):
    u = urllib.parse.urlsplit(url)
    q = urllib.parse.parse_qs(u.query)
    ticket = q["vauth"][0]
    return u, ticket[:-1] + ("A" if ticket[-1] != "A" else "B")


def refused(url, count):
    u, ticket = wrong_ticket(url)
    refusals = 0
    for _ in range(count):
        try:
            sock = tls_connect(u.hostname, u.port)
            status, _ = upgrade(sock, u.hostname, u.port, u.path + "?vauth=" + ticket)
            sock.close()
        except (OSError, ssl.SSLError):
            status = None
        if status is None or " 101 " not in status + " ":
            refusals += 1
    print("refused %d" % refusals, flush=True)


def hold(url, count, seconds, tls, source):
    u = urllib.parse.urlsplit(url)
    socks = []
    for _ in range(count):
        try:
            raw = socket.create_connection((u.hostname, u.port), timeout=5,
                                           source_address=(source, 0))
            socks.append(tls_wrap(raw, u.hostname) if tls else raw)
        except (OSError, ssl.SSLError):
            pass
    time.sleep(seconds)
    held = 0
    for sock in socks:
        sock.setblocking(False)
        try:
            held += 1 if sock.recv(1) != b"" else 0
        except (BlockingIOError, ssl.SSLWantReadError):
            held += 1
        except OSError:
            pass
        sock.close()
    print("held %d" % held, flush=True)


def main(argv):
    try:
        if len(argv) >= 3 and argv[0] == "session":
            session(argv[1], argv[2:])
        elif len(argv) == 3 and argv[0] == "refused":
            refused(argv[1], int(argv[2]))
        elif len(argv) == 6 and argv[0] == "hold" and argv[4] in ("tcp", "tls"):
            hold(argv[1], int(argv[2]), float(argv[3]), argv[4] == "tls", argv[5])
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (Failure, OSError, ssl.SSLError) as e:
        print("failed: %s" % e, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
