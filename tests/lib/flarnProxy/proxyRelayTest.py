"""The WebSocket relay of the real flarnProxy: python3-websockets clients and raw TLS clients on
the public port, a python3-websockets display server stand-in on the loopback port of the
session. The upgrade's headers both ways, data of every size both ways, frame forms, pings,
close handshakes, a killed display server, back-pressure and many clients at once.

Usage: proxyRelayTest.py FLARNPROXY PACKETFERRY [unittest arguments, e.g. a class name]
"""

import asyncio
import os
import random
import re
import socket
import ssl
import struct
import sys
import threading
import time
import unittest

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import proxyRig  # noqa: E402
from displayServer import ANSWERS, COOKIE, SUBPROTOCOL, DisplayServer  # noqa: E402
from proxyRig import Proxy, add_entry  # noqa: E402

PORT = 22443
SERVER_PORT = 5901
TOKEN = "tokRelay01"
SESSION = "clientSess7"
GOOD = ["-P", "TLSv1.2", "-C", "DEFAULT"]
URL = "wss://127.0.0.1:%d/d/r1/?vauth=%s&session=%s" % (PORT, TOKEN, SESSION)
CLIENT_HEADERS = [
    ("X-VLK-Flarn-E2E-Req", "mptVersion=3"),
    ("X-VLK-Flarn-Hop-Req", "dscp=1"),
    ("X-VLK-Flarn-Features-Req", "f1,f2"),
    ("X-VLK-Flarn-UDP-E2E-Req", "enable=1"),
    ("X-VLK-Flarn-UDP-Hop-Req", "enable=1,supportedalgos=sha1:"),
    ("X-VLK-Flarn-E2E-conn-info", "userMode=native"),
    ("Cookie", "session=%s" % SESSION),
]


def client_ssl():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def run(coroutine, timeout=120):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


async def connect(**kwargs):
    return await websockets.connect(URL, ssl=client_ssl(), subprotocols=[SUBPROTOCOL, "binary"],
                                    extra_headers=CLIENT_HEADERS, ping_interval=None,
                                    max_size=None, compression=None, **kwargs)


class RawClient:
    """A TLS client that upgrades by hand and speaks frames byte by byte."""

    def __init__(self, target="/d/r1/?vauth=%s&session=%s" % (TOKEN, SESSION), answer=True,
                 receive_buffer=None):
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        raw.settimeout(20)
        raw.connect(("127.0.0.1", PORT))
        self.sock = client_ssl().wrap_socket(raw)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: "
                           "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Protocol: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (target, SUBPROTOCOL)).encode())
        self.buf = b""
        self.head = ""
        while answer and b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.head = head.decode()

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed with %r" % self.buf)
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def frame(self):
        """(opcode, payload, the raw header bytes)."""
        h = self.read(2)
        n = h[1] & 0x7F
        ext = b""
        if n == 126:
            ext = self.read(2)
            n = struct.unpack(">H", ext)[0]
        elif n == 127:
            ext = self.read(8)
            n = struct.unpack(">Q", ext)[0]
        return h[0] & 0x0F, self.read(n), h + ext

    def send_frame(self, opcode, payload, form=0, pieces=None):
        key = os.urandom(4)
        n = len(payload)
        if form == 0 and n <= 125:
            header = bytes([0x80 | opcode, 0x80 | n])
        elif form <= 16 and n <= 65535:
            header = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
        else:
            header = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
        data = header + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        if pieces:
            for i in range(0, len(data), pieces):
                self.sock.sendall(data[i:i + pieces])
                time.sleep(0.01)
        else:
            self.sock.sendall(data)

    def closed(self, wait=10):
        self.sock.settimeout(wait)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except socket.timeout:  # an OSError as well: caught first
            return False
        except (ConnectionResetError, ssl.SSLError, OSError):
            return True

    def close(self):
        self.sock.close()


def wait_until(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class RelayCase(unittest.TestCase):
    settings = None
    mode = "echo"

    def setUp(self):
        self.server = DisplayServer(SERVER_PORT, mode=self.mode)
        self.addCleanup(self.server.stop)
        self.proxy = Proxy(GOOD, settings=self.settings)
        self.addCleanup(lambda: self.proxy.close())
        self.proxy.request(add_entry(TOKEN, 1, SERVER_PORT, 6001))
        self.proxy.wait_log(r"Total session count \(1\)")

    def all_released(self):
        """Every connection object and loopback side the proxy made is gone again."""
        log = self.proxy.log()
        made = len(re.findall(r"AsyncWebSocket->AsyncWebSocket: Construct", log))
        gone = len(re.findall(r"AsyncWebSocket->~AsyncWebSocket: AsyncWebSocket \S+: Destroyed",
                              log))
        return re.search(r"Connection \S+ \(#0\) destroyed", log) and made == gone


class Upgrade(RelayCase):
    def test_headers_both_ways(self):
        async def go():
            ws = await connect()
            try:
                return dict(ws.response_headers.raw_items()), ws.subprotocol, \
                    list(ws.response_headers.raw_items())
            finally:
                await ws.close()
        answer, chosen, items = run(go())
        self.assertEqual(chosen, SUBPROTOCOL)
        self.assertEqual(answer["Set-Cookie"],
                         "session=%s; Path=/d/r1/; HttpOnly; Secure" % COOKIE)
        for name, value in ANSWERS:
            if name == "X-VLK-Flarn-UDP-Hop-Rsp":
                # The proxy adds the key of the session's relay label.
                value += r",akey=[0-9a-f]{64},algo=sha256"
            self.assertRegex(answer.get(name), "^%s$" % value, name)
        names = [n for n, _ in items]
        self.assertEqual(names[:4], ["Set-Cookie", "Upgrade", "Sec-WebSocket-Protocol",
                                     "Sec-WebSocket-Accept"])
        request = self.server.requests[0]
        self.assertEqual(request.path, "/d/r1/?vauth=%s&session=%s" % (TOKEN, SESSION))
        sent = dict(request.headers)
        self.assertEqual(sent["Sec-WebSocket-Protocol"], "%s, binary" % SUBPROTOCOL)
        self.assertNotIn("Cookie", sent)
        order = [n for n, _ in request.headers]
        self.assertEqual(order, ["Upgrade", "Connection", "Host", "Sec-WebSocket-Key",
                                 "Sec-WebSocket-Protocol", "Sec-WebSocket-Version",
                                 "X-VLK-Flarn-UDP-E2E-Req", "X-VLK-Flarn-UDP-Hop-Req",
                                 "X-VLK-Flarn-E2E-conn-info", "X-VLK-Flarn-E2E-Req",
                                 "X-VLK-Flarn-Hop-Req", "X-VLK-Flarn-Features-Req"])
        for name, value in CLIENT_HEADERS[:-1]:
            self.assertEqual(sent[name], value, name)

    def test_the_relay_is_direct_whatever_the_environment(self):
        # The proxy inherits this environment: an HTTP proxy that does not exist.
        os.environ["VELKOR_HTTPSPROXY"] = "http://127.0.0.1:1"
        self.addCleanup(os.environ.pop, "VELKOR_HTTPSPROXY")
        self.proxy.close()
        self.proxy = Proxy(GOOD)
        self.proxy.request(add_entry(TOKEN, 1, SERVER_PORT, 6001))
        self.proxy.wait_log(r"Total session count \(1\)")

        async def go():
            ws = await connect()
            await ws.send(b"through")
            echo = await ws.recv()
            await ws.close()
            return echo
        self.assertEqual(run(go()), b"through")


class UdpDisabled(RelayCase):
    settings = {"FlarnProxy.UdpEnabled": "FALSE"}

    def test_udp_headers_stay_out(self):
        async def go():
            ws = await connect()
            await ws.close()
            return dict(ws.response_headers.raw_items())
        answer = run(go())
        self.assertNotIn("X-VLK-Flarn-UDP-E2E-Rsp", answer)
        self.assertNotIn("X-VLK-Flarn-UDP-Hop-Rsp", answer)
        self.assertEqual(answer["X-VLK-Flarn-E2E-Rsp"], "mptVersion=2")
        sent = dict(self.server.requests[0].headers)
        for name in ("X-VLK-Flarn-UDP-E2E-Req", "X-VLK-Flarn-UDP-Hop-Req",
                     "X-VLK-Flarn-E2E-conn-info"):
            self.assertNotIn(name, sent)
        self.assertEqual(sent["X-VLK-Flarn-E2E-Req"], "mptVersion=3")


class NoCookie(RelayCase):
    mode = "nocookie"

    def test_an_answer_without_cookie_gives_400(self):
        client = RawClient()
        self.assertTrue(client.head.startswith("HTTP/1.1 400 Bad Request"), client.head)
        self.assertTrue(client.closed())
        client.close()


class Refused(RelayCase):
    mode = "refuse"

    def test_a_refused_loopback_upgrade_is_answered_at_once(self):
        start = time.monotonic()
        client = RawClient()
        self.assertTrue(client.head.startswith("HTTP/1.1 403 Forbidden"), client.head)
        self.assertTrue(client.closed())
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(len(self.server.requests), 1)
        client.close()
        self.assertTrue(wait_until(self.all_released), self.proxy.log()[-3000:])


class Loser(RelayCase):
    mode = "once"

    def test_the_later_of_two_upgrades_on_one_ticket_is_refused_at_once(self):
        winner = RawClient()
        self.assertTrue(winner.head.startswith("HTTP/1.1 101"), winner.head)
        loser = RawClient()
        self.assertTrue(loser.head.startswith("HTTP/1.1 403 Forbidden"), loser.head)
        self.assertTrue(loser.closed())
        winner.send_frame(2, b"still here")
        self.assertTrue(wait_until(lambda: self.server.received == [b"still here"]))
        for c in (winner, loser):
            c.close()


class Gone(RelayCase):
    def test_an_upgrade_to_a_display_server_that_is_gone_is_answered_at_once(self):
        self.server.kill()
        start = time.monotonic()
        client = RawClient()
        self.assertTrue(client.head.startswith("HTTP/1.1 503 Service Unavailable"), client.head)
        self.assertTrue(client.closed())
        self.assertLess(time.monotonic() - start, 5)
        client.close()
        self.assertTrue(wait_until(self.all_released), self.proxy.log()[-3000:])


class Reset(RelayCase):
    mode = "reset"

    def test_a_server_reset_after_the_upgrade_closes_the_client(self):
        client = RawClient()
        self.assertTrue(client.head.startswith("HTTP/1.1 101 "), client.head)
        opcode, payload, header = client.frame()
        self.assertEqual(header + payload, bytes([0x88, 0x02, 0x03, 0xE8]))
        client.send_frame(8, struct.pack(">H", 1000))
        self.assertTrue(client.closed())
        self.assertTrue(wait_until(self.all_released), self.proxy.log()[-3000:])
        client.close()


class Data(RelayCase):
    def test_every_size_both_ways(self):
        sizes = [1, 125, 126, 65535, 65536, 1 << 20]

        async def go():
            ws = await connect()
            out = []
            for n in sizes:
                payload = os.urandom(n)
                await ws.send(payload)
                echoed = b""
                while len(echoed) < n:
                    echoed += await ws.recv()
                out.append(echoed == payload)
            await ws.close()
            return out
        self.assertEqual(run(go()), [True] * len(sizes))
        got = b"".join(self.server.received)
        self.assertEqual(len(got), sum(sizes))

    def test_frame_forms(self):
        client = RawClient()
        self.assertTrue(client.head.startswith("HTTP/1.1 101"), client.head)
        client.send_frame(2, b"a" * 10, form=16)
        client.send_frame(2, b"b" * 10, form=64)
        client.send_frame(2, b"")
        client.send_frame(2, b"c" * 300, pieces=1)
        want = b"a" * 10 + b"b" * 10 + b"c" * 300
        got = b""
        while len(got) < len(want):
            opcode, payload, _ = client.frame()
            self.assertEqual(opcode, 2)
            got += payload
        self.assertEqual(got, want)
        self.server.send_all(b"s" * 200)
        opcode, payload, header = client.frame()
        self.assertEqual(header, bytes([0x82, 0x7E, 0x00, 0xC8]))
        self.assertEqual(payload, b"s" * 200)
        client.close()

    def test_pings_get_pongs_and_never_reach_the_server(self):
        client = RawClient()
        client.send_frame(2, b"one")
        client.send_frame(9, b"are you there")
        client.send_frame(10, b"unasked pong")
        client.send_frame(2, b"two")
        frames = [client.frame() for _ in range(3)]
        self.assertIn((10, b"are you there"), [(o, p) for o, p, _ in frames])
        data = b"".join(p for o, p, _ in frames if o == 2)
        self.assertEqual(data, b"onetwo")
        self.assertTrue(wait_until(lambda: b"".join(self.server.received) == b"onetwo"))
        client.close()


class Close(RelayCase):
    def test_a_client_close_is_answered_and_closes_the_server_side(self):
        client = RawClient()
        client.send_frame(2, b"last words")
        client.send_frame(8, struct.pack(">H", 1001))
        # The data before the close frame still reaches the display server (and its echo may
        # come back before the close answer).
        while True:
            opcode, payload, header = client.frame()
            if opcode != 2:
                break
        self.assertEqual(header + payload, bytes([0x88, 0x02, 0x03, 0xE8]))
        self.assertTrue(client.closed())
        self.assertTrue(wait_until(lambda: self.server.close_codes == [1000]),
                        self.server.close_codes)
        self.assertIn(b"last words", self.server.received)
        self.assertTrue(wait_until(self.all_released))
        client.close()

    def test_a_killed_server_closes_the_client(self):
        client = RawClient()
        client.send_frame(2, b"hello")
        self.assertEqual(client.frame()[1], b"hello")
        self.server.kill()
        opcode, payload, header = client.frame()
        self.assertEqual(header + payload, bytes([0x88, 0x02, 0x03, 0xE8]))
        # Data the client sent before it saw the close is read past; its close frame then
        # completes the handshake at once.
        client.send_frame(2, b"too late")
        start = time.monotonic()
        client.send_frame(8, struct.pack(">H", 1000))
        self.assertTrue(client.closed())
        self.assertLess(time.monotonic() - start, 5)
        self.proxy.wait_log(r"received acknowledgement from client")
        self.assertTrue(wait_until(self.all_released), self.proxy.log()[-3000:])
        client.close()

    def test_an_unanswered_close_drops_the_client_after_10_seconds(self):
        client = RawClient()
        client.send_frame(2, b"x")
        self.assertEqual(client.frame()[1], b"x")
        self.server.kill()
        self.assertEqual(client.frame()[0], 8)
        start = time.monotonic()
        self.assertTrue(client.closed(30))
        self.assertGreater(time.monotonic() - start, 8)
        self.assertTrue(wait_until(self.all_released))
        client.close()


class Violations(RelayCase):
    def test_each_violation_of_the_protocol_fails_the_connection_with_1002(self):
        def raw(first, second, payload=b"x", key=b"\x11\x22\x33\x44"):
            return bytes([first, second]) + key + bytes(b ^ key[i % 4]
                                                        for i, b in enumerate(payload))
        cases = [
            ("RSV1", raw(0xC2, 0x81)),
            ("RSV3", raw(0x92, 0x81)),
            ("opcode 3", raw(0x83, 0x81)),
            ("opcode 11", raw(0x8B, 0x81)),
            ("unmasked", bytes([0x82, 0x01]) + b"x"),
            ("continuation without a start", raw(0x80, 0x81)),
            ("fragmented ping", raw(0x09, 0x81)),
            ("ping of 126 bytes", bytes([0x89, 0xFE, 0x00, 0x7E]) + bytes(4) + b"p" * 126),
            ("64-bit length with its top bit", bytes([0x82, 0xFF, 0x80]) + bytes(7)),
            ("close with one byte", raw(0x88, 0x81, b"\x03")),
            ("close with status 1005", raw(0x88, 0x82, b"\x03\xed")),
            ("close with status 2000", raw(0x88, 0x82, b"\x07\xd0")),
        ]
        for name, bad in cases:
            with self.subTest(case=name):
                before = len(self.server.received)
                client = RawClient()
                self.assertTrue(client.head.startswith("HTTP/1.1 101"), client.head)
                client.send_frame(2, b"fine")
                self.assertEqual(client.frame()[1], b"fine")
                client.sock.sendall(bad + raw(0x82, 0x85, b"after"))
                opcode, payload, header = client.frame()
                self.assertEqual(header + payload, bytes([0x88, 0x02, 0x03, 0xEA]))
                # The proxy waits for nothing more: the connection ends.
                start = time.monotonic()
                self.assertTrue(client.closed(10))
                self.assertLess(time.monotonic() - start, 5)
                self.assertEqual(self.server.received[before:], [b"fine"])
                client.close()
        self.assertTrue(wait_until(self.all_released), self.proxy.log()[-3000:])

    def test_the_1002_close_reaches_a_client_that_sent_more_and_reads_late(self):
        # The server's messages wait in the proxy's sending queue for a client with a small
        # window; the client breaks the protocol, sends more behind it (what the buffers on the
        # way hold while the proxy does not read), and reads only then. What the proxy relayed
        # before it failed the connection arrives (the server's later bytes may be dropped),
        # then the close frame, then a clean end.
        messages = 40
        for junk in (20000, 100000):
            with self.subTest(junk=junk):
                client = RawClient(receive_buffer=4096)
                self.assertTrue(client.head.startswith("HTTP/1.1 101"), client.head)
                client.send_frame(2, b"fine")
                self.assertEqual(client.frame()[1], b"fine")
                for _ in range(messages):
                    self.server.send_all(b"m" * 4000)
                client.sock.sendall(bytes([0x82, 0x01]) + b"x")
                client.sock.sendall(b"z" * junk)
                time.sleep(0.5)
                data = b""
                while True:
                    opcode, payload, header = client.frame()
                    if opcode != 2:
                        break
                    data += payload
                self.assertLessEqual(len(data), 4000 * messages)
                self.assertEqual(data, b"m" * len(data))
                self.assertEqual(header + payload, bytes([0x88, 0x02, 0x03, 0xEA]))
                self.assertTrue(client.closed(10))
                client.close()
        self.assertTrue(wait_until(self.all_released), self.proxy.log()[-3000:])


class Slow(RelayCase):
    def test_a_client_that_stops_reading_holds_the_server_back(self):
        client = RawClient()
        client.send_frame(2, b"start")
        self.assertEqual(client.frame()[1], b"start")
        rss_before = proxyRig.status_fields(self.proxy.pid)["VmRSS"][0]
        taken = self.server.fill(b"z" * 65536, 3)
        rss_after = proxyRig.status_fields(self.proxy.pid)["VmRSS"][0]
        # What the socket buffers on the way hold, not what the server offered in 3 s.
        self.assertLess(taken, 64 << 20)
        if proxyRig.rss_is_measure(self.proxy.pid):
            self.assertLess(int(rss_after) - int(rss_before), 32 * 1024)
        client.close()


class PingFlood(RelayCase):
    settings = {"FlarnProxy.WebSocketWriteTimeoutSeconds": "3"}

    def test_a_client_that_pings_and_never_reads_holds_little_and_is_dropped(self):
        client = RawClient()
        self.assertTrue(client.head.startswith("HTTP/1.1 101"), client.head)
        before = int(proxyRig.status_fields(self.proxy.pid)["VmRSS"][0])
        # The display server's data fills the way to the client, which never reads.
        filler = threading.Thread(target=self.server.fill, args=(b"z" * 65536, 4), daemon=True)
        filler.start()
        key = os.urandom(4)
        ping = bytes([0x89, 0x80 | 125]) + key + bytes(b ^ key[i % 4] for i, b in
                                                        enumerate(b"p" * 125))
        burst = ping * 100
        client.sock.settimeout(2)
        sent = 0
        stalled = False
        # At most 26 MB of pings: their answers wait behind the data, so the proxy stops
        # reading them long before.
        for _ in range(2000):
            try:
                client.sock.sendall(burst)
                sent += len(burst)
            except (socket.timeout, ssl.SSLError, OSError):
                stalled = True
                break
        self.assertTrue(stalled, "the proxy read %d bytes of pings" % sent)
        after = int(proxyRig.status_fields(self.proxy.pid)["VmRSS"][0])
        if proxyRig.rss_is_measure(self.proxy.pid):
            self.assertLess(after - before, 16 * 1024, (before, after, sent))
        # The write that cannot go out has its deadline: the client is dropped.
        self.proxy.wait_log(r"A write to the client has not completed within 3 s. Dropping")
        self.assertTrue(wait_until(self.all_released, 20), self.proxy.log()[-3000:])
        filler.join(30)
        client.close()

    def test_pings_faster_than_answers_get_the_latest_answered(self):
        client = RawClient()
        # A thousand pings in one go: each read answers only its newest.
        key = os.urandom(4)
        frames = b""
        for i in range(1000):
            payload = b"%04d" % i
            frames += bytes([0x89, 0x80 | 4]) + key + bytes(b ^ key[j % 4] for j, b in
                                                             enumerate(payload))
        client.sock.sendall(frames)
        client.send_frame(2, b"after")
        answers = []
        while True:
            opcode, payload, _ = client.frame()
            if opcode == 2:
                break
            answers.append(payload)
        self.assertEqual(answers[-1], b"0999")
        self.assertLess(len(answers), 100)
        self.assertEqual(answers, sorted(answers))
        client.close()


class Many(RelayCase):
    # 200 clients of one address in their handshakes at once.
    settings = {"FlarnProxy.MaxPendingConnectionsPerAddress": "0"}

    def test_200_clients_with_random_sizes_and_closes(self):
        rng = random.Random(66)
        plans = [[rng.choice([1, 100, 5000, 70000, 300000]) for _ in range(rng.randint(1, 4))]
                 for _ in range(200)]

        async def one(i, plan):
            ws = await connect()
            for n in plan:
                payload = bytes([i % 256]) * n
                await ws.send(payload)
                got = b""
                while len(got) < n:
                    got += await ws.recv()
                if got != payload:
                    return False
            if i % 3 == 0:
                ws.transport.abort()
            else:
                await ws.close(1000 if i % 3 == 1 else 1001)
            return True

        async def go():
            return await asyncio.gather(*[one(i, p) for i, p in enumerate(plans)])
        self.assertEqual(run(go(), timeout=300), [True] * 200)
        self.assertTrue(wait_until(self.all_released, 60), self.proxy.log()[-3000:])


if __name__ == "__main__":
    flarn_proxy = sys.argv.pop(1)
    packet_ferry = sys.argv.pop(1)
    proxyRig.enter_namespace(flarn_proxy, packet_ferry)
    unittest.main()
