"""The real flarnProxy, its relay and a display server stand-in attacked from the network as an
outsider would: the peer ending in every state (with a close, a reset or silence), garbage before
and inside TLS, a frame too large to hold, and thousands of connections in a minute. After each
round a well-behaved client is served at once, the proxy and the display server both saw every
connection end, and the proxy's descriptors, resident size and log come back near their start.

Usage: proxyAttackTest.py FLARNPROXY PACKETFERRY [unittest arguments, e.g. a class name]
"""

import concurrent.futures
import os
import random
import re
import socket
import ssl
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import proxyRig  # noqa: E402
from displayServer import DisplayServer  # noqa: E402
from proxyRelayTest import (GOOD, PORT, SERVER_PORT, TOKEN, RawClient, client_ssl,  # noqa: E402
                            connect, run, wait_until)
from proxyRig import Proxy, add_entry  # noqa: E402

UPGRADE_HEAD = ("GET /d/r1/?vauth=%s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n" % TOKEN).encode()


def client_hello():
    """The first flight of a TLS client, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_ssl().wrap_bio(incoming, outgoing, server_hostname="x")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


HELLO = client_hello()


def tcp():
    return socket.create_connection(("127.0.0.1", PORT), timeout=10)


def tls():
    return client_ssl().wrap_socket(tcp())


def end(sock, how):
    """Ends a client: "fin" closes (without TLS's close notification), "rst" resets."""
    if how == "rst":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def masked(opcode, payload, key=b"\x01\x02\x03\x04"):
    n = len(payload)
    if n <= 125:
        header = bytes([0x80 | opcode, 0x80 | n])
    elif n <= 65535:
        header = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
    else:
        header = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
    return header + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def upgraded():
    client = RawClient(target="/d/r1/?vauth=%s" % TOKEN)
    if not client.head.startswith("HTTP/1.1 101"):
        raise AssertionError("upgrade refused: %r" % client.head)
    return client


# The states a client is left in before it ends: a function making the client, and whether
# the display server sees it (it was upgraded).
def after_connect():
    return tcp()


def mid_tls():
    s = tcp()
    s.sendall(HELLO[:len(HELLO) // 2])
    return s


def after_tls():
    return tls()


def mid_head():
    s = tls()
    s.sendall(UPGRADE_HEAD[:40])
    return s


def after_upgrade():
    return upgraded().sock


def mid_frame():
    client = upgraded()
    client.sock.sendall(masked(2, b"q" * 300)[:5])
    return client.sock


def with_echo_in_flight():
    # The display server's echo of a large message is on its way back; the client reads none.
    client = upgraded()
    client.sock.sendall(masked(2, os.urandom(200000)))
    return client.sock


def after_close_frame():
    client = upgraded()
    client.send_frame(8, struct.pack(">H", 1000))
    return client.sock


STATES = [("after connect", after_connect, False), ("mid TLS", mid_tls, False),
          ("after TLS", after_tls, False), ("mid head", mid_head, False),
          ("after upgrade", after_upgrade, True), ("mid frame", mid_frame, True),
          ("echo in flight", with_echo_in_flight, True),
          ("after a close frame", after_close_frame, True)]


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    return int(proxyRig.status_fields(pid)["VmRSS"][0])


def accept_backlog(port):
    """Connections to the listening port the kernel holds that the proxy has not accepted yet
    (a listener's receive queue in /proc/net/tcp is its accept queue)."""
    waiting = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue  # a kernel without IPv6
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    waiting += int(fields[4].split(":")[1], 16)
    return waiting


def loopback_buffers():
    """The most two loopback TCP hops (client to proxy, proxy to display server) may hold in
    the kernel: each hop's largest send and receive buffers."""
    def largest(name):
        with open("/proc/sys/net/ipv4/" + name) as f:
            return int(f.read().split()[2])
    return 2 * (largest("tcp_rmem") + largest("tcp_wmem"))


def closed_by_proxy(sock, wait):
    """True once the proxy ended the connection (within wait seconds)."""
    sock.settimeout(wait)
    deadline = time.monotonic() + wait
    try:
        while time.monotonic() < deadline:
            if not sock.recv(65536):
                return True
        return False
    except socket.timeout:
        return False
    except (ConnectionResetError, ssl.SSLError, OSError):
        return True


class AttackCase(unittest.TestCase):
    """A proxy with one ticket and an echoing display server, for the whole class."""
    settings = None
    mode = "echo"
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.server = DisplayServer(SERVER_PORT, mode=cls.mode)
        cls.proxy = Proxy(GOOD, settings=cls.settings)
        cls.proxy.request(add_entry(TOKEN, 1, SERVER_PORT, 6001))
        cls.proxy.wait_log(r"Total session count \(1\)")
        # The start is taken once a first round has opened what the process keeps open.
        cls.served()
        cls.served()
        time.sleep(0.5)
        cls.relay = cls.proxy.relay_pid()
        cls.start_fds = proxyRig.fd_targets(cls.proxy.pid)
        cls.start = cls.measure()
        cls.start["fds"] = len(cls.start_fds)

    @classmethod
    def tearDownClass(cls):
        relayed = cls.proxy.relay_output()
        cls.proxy.close()
        cls.server.stop()
        # A sanitizer build's relay reports through the proxy's log.
        report = proxyRig.sanitizer_report(relayed)
        if report:
            raise AssertionError("the relay reported a fault:\n" + report)

    @classmethod
    def measure(cls):
        pid = cls.proxy.pid
        return {"fds": fd_count(pid), "rss": rss_kib(pid),
                "log": os.path.getsize(cls.proxy.log_path), "relay fds": fd_count(cls.relay),
                "relay rss": rss_kib(cls.relay)}

    @classmethod
    def served(cls, within=5.0):
        """A well-behaved client upgrades and has a message echoed within the given time."""
        async def go():
            ws = await connect()
            try:
                await ws.send(b"well-behaved")
                return await ws.recv()
            finally:
                await ws.close()
        start = time.monotonic()
        got = run(go(), timeout=within + 10)
        elapsed = time.monotonic() - start
        if got != b"well-behaved" or elapsed > within:
            raise AssertionError("a well-behaved client took %.1f s (%r)" % (elapsed, got))

    def unheard(self):
        """What is still held: connections the proxy made and did not destroy (but the one
        made ready for the next accept), its loopback sides, the display server's
        connections; empty once every end was heard."""
        log = self.proxy.log()
        last = {}
        for m in re.finditer(r"Connection (\S+) \(#\d+\)(: Created| destroyed)", log):
            last[m.group(1)] = m.group(2)
        made = sum(1 for e in last.values() if e == ": Created")
        # The loopback sides' constructions are logged at debug level only.
        built = len(re.findall(r"AsyncWebSocket->AsyncWebSocket: Construct", log))
        sides = built and built - len(
            re.findall(r"AsyncWebSocket->~AsyncWebSocket: AsyncWebSocket \S+: Destroyed", log))
        held = {"connections": max(made - 1, 0), "loopback sides": sides,
                "display server connections": len(self.server.connections)}
        held = {k: v for k, v in held.items() if v}
        if "connections" in held:
            # The held connections' own lines (the latest made is the one ready to accept).
            pointers = [p for p, e in last.items() if e == ": Created"][:-1]
            held["their lines"] = [l[24:200] for l in log.splitlines()
                                   if any(p in l for p in pointers)][-30:]
        return held

    def new_descriptors(self):
        """The proxy's descriptors that were not open at the start: {fd: target}."""
        now = proxyRig.fd_targets(self.proxy.pid)
        return {fd: t for fd, t in now.items() if self.start_fds.get(fd) != t}

    def assert_recovered(self, what, rss_slack_kib=8 * 1024, wait=30):
        """The proxy accepted every connection and heard of every end, and its descriptors and
        memory came back. The sample that showed it is the one checked: a later one may catch
        a connection or a descriptor in passing (one accepted a moment before is made ready
        for the next accept before it is destroyed)."""
        deadline = time.monotonic() + wait
        while True:
            now = self.measure()
            backlog = accept_backlog(PORT)
            held = self.unheard()
            if (not backlog and not held and now["fds"] <= self.start["fds"] and
                    now["relay fds"] <= self.start["relay fds"] and
                    (now["rss"] <= self.start["rss"] + rss_slack_kib or
                     not proxyRig.rss_is_measure(self.proxy.pid))):
                break
            if time.monotonic() >= deadline:
                break
            time.sleep(0.2)
        print("%s: start %s, now %s" % (what, self.start, now), file=sys.stderr)
        self.assertEqual(backlog, 0, "%s: connections the proxy did not accept" % what)
        self.assertEqual(held, {}, "%s: a connection end went unheard; log:\n%s"
                         % (what, self.proxy.log()[-3000:]))
        self.assertLessEqual(now["fds"], self.start["fds"], (what, self.new_descriptors()))
        self.assertLessEqual(now["relay fds"], self.start["relay fds"], what)
        if proxyRig.rss_is_measure(self.proxy.pid):
            self.assertLessEqual(now["rss"], self.start["rss"] + rss_slack_kib, what)
        self.served()


class Endings(AttackCase):
    settings = {"FlarnProxy.FirstRequestTimeoutSeconds": "2"}
    EACH = 10

    def test_a_client_ending_in_every_state(self):
        for name, make, upgrades in STATES:
            for how in ("fin", "rst"):
                with self.subTest(state=name, end=how):
                    closes = len(self.server.close_codes)
                    for _ in range(self.EACH):
                        end(make(), how)
                    if upgrades:
                        self.assertTrue(wait_until(
                            lambda: len(self.server.close_codes) >= closes + self.EACH, 20),
                            "the display server saw %d of %d ends"
                            % (len(self.server.close_codes) - closes, self.EACH))
                    self.assert_recovered("%s, %s" % (name, how))

    def test_a_client_going_silent_before_its_first_request_is_dropped(self):
        # Silent in each state up to the request: each goes at the first-request deadline (2 s).
        # Seven of each stay within one address's share of unfinished connections (32).
        held = [make() for name, make, upgrades in STATES if not upgrades for _ in range(7)]
        start = time.monotonic()
        try:
            for s in held:
                self.assertTrue(closed_by_proxy(s, 10))
            self.assertLess(time.monotonic() - start, 8)
        finally:
            for s in held:
                s.close()
        self.assert_recovered("silent")

    def test_a_client_silent_after_its_upgrade_is_kept_and_its_end_heard(self):
        held = [after_upgrade() for _ in range(self.EACH)]
        for s in held:
            self.assertFalse(closed_by_proxy(s, 0.3))
        self.served()
        for s in held:
            end(s, "rst")
        self.assert_recovered("silent after upgrade")


class EchoEnds(AttackCase):
    """Clients that end while the display server's echo of many small messages is being
    forwarded to them: the proxy's display-server side holds decoded messages when the
    forward to the ended client fails, and that side is closed from inside its own receive."""
    ROUNDS = 4
    EACH = 25
    MESSAGES = 2000

    def test_clients_ending_while_their_echo_is_forwarded(self):
        burst = b"".join(masked(2, os.urandom(100)) for _ in range(self.MESSAGES))
        for how in ("fin", "rst"):
            with self.subTest(end=how):
                for _ in range(self.ROUNDS):
                    closes = len(self.server.close_codes)
                    ended = []
                    for _ in range(self.EACH):
                        client = upgraded()
                        client.sock.sendall(burst)
                        client.read(20000)  # the echo is being forwarded
                        socket.socket.shutdown(client.sock, socket.SHUT_WR)
                        ended.append((client.sock, how))
                    time.sleep(0.3)
                    for sock, how in ended:
                        end(sock, how)
                    self.assertTrue(wait_until(
                        lambda: len(self.server.close_codes) >= closes + self.EACH, 30),
                        "the display server saw %d of %d ends"
                        % (len(self.server.close_codes) - closes, self.EACH))
                self.assert_recovered("echo forwarded, %s" % how)


def record(kind, length, body=b""):
    return bytes([kind, 3, 3]) + struct.pack(">H", length) + body


# What an outsider sends first instead of a TLS client's flight.
BEFORE_TLS = [
    ("random bytes", os.urandom(16384)),
    ("plain HTTP", b"GET /certAccept.html HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("an SSL 2 hello", bytes([0x80, 0x2E, 0x01, 0x00, 0x02, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10])
     + bytes(37)),
    ("a record over the size limit", record(0x16, 0xFFFF, os.urandom(0xFFFF))),
    ("a handshake message of 16 MB", record(0x16, 4, b"\x01\xff\xff\xff") +
     record(0x16, 16000, os.urandom(16000)) * 8),
    ("a megabyte of zeros", bytes(1 << 20)),
    ("change-cipher records", record(0x14, 1, b"\x01") * 3000),
    ("empty handshake records", record(0x16, 0) * 3000),
    ("warning alerts", record(0x15, 2, b"\x01\x00") * 3000),
    ("application data", record(0x17, 100, bytes(100)) * 100),
    ("a hello then garbage", HELLO + os.urandom(8192)),
    ("two hellos", HELLO + HELLO),
]

# What an outsider sends inside TLS instead of a request.
IN_TLS = [
    ("random bytes", os.urandom(1 << 20)),
    ("empty lines", b"\r\n" * 100000),
    ("ten thousand header lines", b"GET /certAccept.html HTTP/1.1\r\n" + b"a: b\r\n" * 10000),
    ("a line without its end", b"G" * 100000),
    ("nul bytes", bytes(100000)),
]


class Garbage(AttackCase):
    def attack(self, make, data):
        """Sends data (as much as the proxy takes) and waits for the proxy to end the client."""
        s = make()
        try:
            s.settimeout(10)
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
                pass
            return closed_by_proxy(s, 10)
        finally:
            s.close()

    def test_garbage_before_tls_is_closed_at_once(self):
        for name, data in BEFORE_TLS:
            with self.subTest(case=name):
                self.assertTrue(self.attack(tcp, data))
                self.assertEqual(self.proxy.proc.poll(), None)
                self.assert_recovered(name)

    def test_garbage_inside_tls_is_closed_at_once(self):
        for name, data in IN_TLS:
            with self.subTest(case=name):
                self.assertTrue(self.attack(tls, data))
                self.assert_recovered(name)

    def test_a_renegotiation_is_refused(self):
        # A TLS 1.2 client asking for new handshakes on one connection (each costs the proxy a
        # private-key operation): the first request is refused and the connection ends.
        script = ("(sleep 1; for i in 1 2 3 4 5; do echo R; sleep 0.2; done; sleep 1) | "
                  "openssl s_client -tls1_2 -connect 127.0.0.1:%d" % PORT)
        out = subprocess.run(script, shell=True, capture_output=True, timeout=30)
        text = (out.stdout + out.stderr).decode(errors="replace")
        self.assertEqual(text.count("RENEGOTIATING"), 1, text[-2000:])
        self.assertIn("no renegotiation", text)
        self.assertNotEqual(out.returncode, 0)
        self.assert_recovered("renegotiation")


class Frames(AttackCase):
    def test_a_frame_too_large_to_hold_is_streamed_or_refused_not_held(self):
        # A ticket holder announces a 1 GiB message and sends 48 MiB of it: the proxy never holds
        # it whole (it passes it on, or fails the connection).
        client = upgraded()
        key = b"\x05\x06\x07\x08"
        client.sock.sendall(bytes([0x82, 0xFF]) + struct.pack(">Q", 1 << 30) + key)
        chunk = bytes(1 << 20)
        peak = rss_kib(self.proxy.pid)
        try:
            for _ in range(48):
                client.sock.sendall(chunk)
                peak = max(peak, rss_kib(self.proxy.pid))
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            pass
        peak = max(peak, rss_kib(self.proxy.pid))
        end(client.sock, "rst")
        print("large frame: start %d KiB, peak %d KiB" % (self.start["rss"], peak),
              file=sys.stderr)
        if proxyRig.rss_is_measure(self.proxy.pid):
            self.assertLess(peak - self.start["rss"], 24 * 1024)
        self.assert_recovered("large frame")


class StuckServer(AttackCase):
    # The display server takes the upgrade and then reads nothing; writes have 10 s, well past
    # the client's own give-up time, so that the proxy's close (after which it reads and drops
    # the client's bytes until the close handshake ends) never comes while the client pushes.
    mode = "slow"
    settings = {"FlarnProxy.WebSocketWriteTimeoutSeconds": "10"}

    @classmethod
    def served(cls, within=5.0):
        client = upgraded()
        end(client.sock, "fin")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        # Its handlers never end: the stand-in only stops listening and drops its connections.
        cls.server.kill()

    def test_a_client_pushing_to_a_server_that_does_not_read_is_held_back(self):
        client = upgraded()
        client.sock.settimeout(2)
        sent = 0
        peak = rss_kib(self.proxy.pid)
        message = masked(2, bytes(1 << 20))
        # The kernel's buffers and a few messages in the stand-in are all that may be taken.
        bound = loopback_buffers() + (8 << 20)
        try:
            while sent < bound + (32 << 20):
                client.sock.sendall(message)
                sent += len(message)
                peak = max(peak, rss_kib(self.proxy.pid))
        except (socket.timeout, ssl.SSLError, OSError):
            pass
        peak = max(peak, rss_kib(self.proxy.pid))
        print("stuck server: %d bytes taken, RSS start %d KiB, peak %d KiB"
              % (sent, self.start["rss"], peak), file=sys.stderr)
        # What the socket buffers on the way hold, not all the client offered.
        self.assertLess(sent, bound)
        if proxyRig.rss_is_measure(self.proxy.pid):
            self.assertLess(peak - self.start["rss"], 24 * 1024)
        # Once the display server has not taken a chunk within the write time, both sides go:
        # the client (which is not read meanwhile, so a reset of its own would go unseen) and
        # the loopback side with its unsent bytes.
        self.assertTrue(closed_by_proxy(client.sock, 25))
        self.assertRegex(self.proxy.log(), r"The display server has not taken the client's "
                                           r"bytes within 10 s\. Closing both sides\.")
        end(client.sock, "rst")
        # The stand-in reads nothing, so it learns of the end only once it reads again (the
        # end waits behind the unsent bytes): the proxy's own sockets show it.
        def gone():
            held = self.unheard()
            held.pop("display server connections", None)
            established = subprocess.run(
                ["ss", "-Htn", "state", "established", "( dport = :%d )" % SERVER_PORT],
                capture_output=True, text=True, check=True).stdout
            return fd_count(self.proxy.pid) <= self.start["fds"] and not held and not established
        self.assertTrue(wait_until(gone, 30), (self.measure(), self.unheard()))


# The endings a churning client picks from: the fast ones, without the silent states.
CHURN = [(name, make, how) for name, make, upgrades in STATES for how in ("fin", "rst")
         if make is not with_echo_in_flight]


class ChurnCase(AttackCase):
    def churn(self, count, seconds, per_second=None):
        """Runs up to count clients ending in random states, eight at a time, for at most the
        given seconds (at most per_second a second); answers (clients made, failures, the peak
        of each measure), a well-behaved client served in the middle of it."""
        rng = random.Random(101)
        plan = [rng.choice(CHURN) for _ in range(count)]
        began = time.monotonic()
        deadline = began + seconds
        failures = []

        def one(index_item):
            index, (name, make, how) = index_item
            if per_second:
                time.sleep(max(0.0, began + index / per_second - time.monotonic()))
            if time.monotonic() > deadline:
                return 0
            try:
                end(make(), how)
            except (OSError, AssertionError) as e:
                failures.append("%s: %s" % (name, e))
            return 1

        peak = dict(self.start)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            done = [pool.submit(one, item) for item in enumerate(plan)]
            time.sleep(1)
            self.served()
            while not all(f.done() for f in done) and time.monotonic() < deadline + 10:
                for key, value in self.measure().items():
                    peak[key] = max(peak[key], value)
                time.sleep(0.2)
            made = sum(f.result() for f in done)
        for key, value in self.measure().items():
            peak[key] = max(peak[key], value)
        print("churn: %d clients in %.1f s, peak %s" % (made, time.monotonic() - began, peak),
              file=sys.stderr)
        return made, failures, peak


class Churn(ChurnCase):
    def test_3000_connections_in_a_minute_leave_nothing_behind(self):
        made, failures, _ = self.churn(3000, 60)
        self.assertGreater(made, 1000)
        # A client may lose the race with its own reset; nothing else fails.
        self.assertLess(len(failures), made // 20, failures[:10])
        self.assert_recovered("churn", rss_slack_kib=16 * 1024, wait=60)


class LogFlood(ChurnCase):
    # The log as the agent writes it: info lines, throttled after its first megabyte.
    settings = {"FlarnProxy.log.logLevel": "info", "FlarnProxy.log.throttleBytesPerSec": "1000"}

    def test_a_sustained_churn_is_held_back_by_the_log_throttle(self):
        made, _, _ = self.churn(4000, 40, per_second=100)
        self.assertGreater(made, 1000)
        text = self.proxy.log()
        throttled = text.find("<<< file Throttled >>>")
        self.assertGreater(throttled, 0)
        since = text[throttled:]
        print("log: %d bytes, %d after the throttle began" % (len(text), len(since)),
              file=sys.stderr)
        self.assertLess(len(since), 64 * 1024, since[-3000:])
        self.served()


if __name__ == "__main__":
    flarn_proxy = sys.argv.pop(1)
    packet_ferry = sys.argv.pop(1)
    proxyRig.enter_namespace(flarn_proxy, packet_ferry)
    unittest.main()
