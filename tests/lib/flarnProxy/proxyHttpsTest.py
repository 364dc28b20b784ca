"""The public port of the real flarnProxy from outside: curl, openssl s_client and python ssl
clients against its pages, refusals, request grammar, upgrade checks, TLS settings, the
connection cap, a flood of silent connections from one address (and from one IPv6 network), the
first-request deadline and the idle time-out.

Usage: proxyHttpsTest.py FLARNPROXY PACKETFERRY [unittest arguments, e.g. a class name]
"""

import os
import re
import resource
import socket
import ssl
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import proxyRig  # noqa: E402
from proxyRig import Proxy, add_entry  # noqa: E402

PORT = 22443
GOOD = ["-P", "TLSv1.2", "-C", "DEFAULT"]
PAGE_HEADERS = ["Content-Type: text/html", "Expires: -1", "Vary: *",
                "Cache-Control: no-cache, no-store, public, max-age=-1", "Pragma: no-cache",
                "Connection: keep-alive", "Content-Length: 699"]


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def tls_client(host="127.0.0.1", port=PORT, timeout=10, source="127.0.0.1"):
    raw = socket.create_connection((host, port), timeout=timeout,
                                   source_address=(source, 0) if ":" not in host else None)
    return client_context().wrap_socket(raw, server_hostname=host)


def rss_kib(pid):
    return int(proxyRig.status_fields(pid)["VmRSS"][0])


def read_answer(sock):
    """One answer: (status, [header lines], body); None when the peer closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None if not data else (0, [data.decode(errors="replace")], b"")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        if name.lower() == "content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, lines, body


def closed_by_peer(sock, wait=2.0):
    sock.settimeout(wait)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, ssl.SSLError):
        return True
    except socket.timeout:
        return False


def exchange(data, chunks=None):
    """Sends data (in pieces of chunks bytes, one write each) on a fresh TLS connection;
    returns (answer, closed after it)."""
    with tls_client() as s:
        if chunks:
            for i in range(0, len(data), chunks):
                s.sendall(data[i:i + chunks])
        else:
            s.sendall(data)
        answer = read_answer(s)
        return answer, closed_by_peer(s)


def ends_with_close_notify(data):
    """Sends data on a fresh TLS connection and reads to the end: True when the proxy ended
    with TLS's close notification, False for an end without one (a cut stream)."""
    ctx = client_context()
    # Some builds take an end without the notification for one by default.
    ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    with ctx.wrap_socket(raw, suppress_ragged_eofs=False) as s:
        s.sendall(data)
        try:
            while s.recv(65536):
                pass
            return True
        except ssl.SSLEOFError:
            return False


def get(target, extra=b""):
    return b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n"


def upgrade(target, version=b"13", connection=b"Upgrade", extra=b""):
    return (b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
            b"Connection: " + connection + b"\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            b"Sec-WebSocket-Protocol: binary, other\r\nSec-WebSocket-Version: " + version +
            b"\r\n" + extra + b"\r\n")


class ProxyCase(unittest.TestCase):
    args = GOOD
    settings = None

    @classmethod
    def setUpClass(cls):
        cls.proxy = Proxy(cls.args, settings=cls.settings)
        cls.proxy.wait_log(r"Listening for connections on")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()


class Pages(ProxyCase):
    def curl(self, *args):
        out = subprocess.run(["curl", "-k", "-s", "-i", "--max-time", "10"] + list(args),
                             capture_output=True, timeout=20)
        return out.stdout

    def test_the_certificate_page(self):
        for target in ("/certAccept.html", "/d/r1/certAccept.html?numPages=3",
                       "/r/other-route/certAccept.html"):
            with self.subTest(target=target):
                out = self.curl("https://127.0.0.1:%d%s" % (PORT, target))
                head, _, body = out.partition(b"\r\n\r\n")
                lines = head.decode().split("\r\n")
                self.assertEqual(lines[0], "HTTP/1.1 200 OK")
                self.assertEqual(lines[1:], PAGE_HEADERS)
                self.assertEqual(len(body), 699)
                self.assertTrue(body.startswith(b"<!DOCTYPE html>\r\n"))
                self.assertIn(b"<title>Certificate Helper</title>", body)

    def test_refusals_close_the_connection(self):
        cases = [
            (get("/CERTACCEPT.HTML"), 405, b"ERR:p:bad method"),
            (get("/"), 405, b"ERR:p:bad method"),
            (get("/d/r1/"), 405, b"ERR:p:bad method"),
            (b"POST /certAccept.html HTTP/1.1\r\n\r\n", 405, b"ERR:p:bad method"),
            (b"PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405, b"ERR:p:bad method"),
            (get("/certAccept.html/"), 404, b"File not found"),
            (get("/missing.html"), 405, b"ERR:p:bad method"),
        ]
        for request, status, body in cases:
            with self.subTest(request=request):
                answer, closed = exchange(request)
                self.assertEqual(answer[0], status)
                self.assertEqual(answer[2], body)
                self.assertIn("Connection: keep-alive", answer[1])
                self.assertTrue(closed)

    def test_canned_answers(self):
        cases = [
            (b"HEAD /certAccept.html HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented"),
            (b"get /certAccept.html HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented"),
            (b"PUT /x HTTP/1.1\r\nContent-Length: 65536\r\n\r\n",
             "HTTP/1.1 413 Request Entity Too Large"),
            (b"PUT /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
             "HTTP/1.1 413 Request Entity Too Large"),
            # Beyond 32 bits: refused, never read as its low bits (1).
            (b"POST /x HTTP/1.1\r\nContent-Length: 4294967297\r\n\r\n",
             "HTTP/1.1 413 Request Entity Too Large"),
        ]
        for request, line in cases:
            with self.subTest(request=request):
                answer, closed = exchange(request)
                self.assertEqual(answer[1], [line, "Connection: close"])
                self.assertEqual(answer[2], b"")
                self.assertTrue(closed)

    def test_body_lengths(self):
        # 65535 is read whole before the answer, and one byte short of it is waited for.
        body = b"x" * 65535
        answer, _ = exchange(b"PUT /x HTTP/1.1\r\nContent-Length: 65535\r\n\r\n" + body)
        self.assertEqual(answer[0], 405)
        with tls_client() as s:
            s.sendall(b"POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\ny")
            s.settimeout(1)
            with self.assertRaises(socket.timeout):
                s.recv(1)
            s.sendall(b"y")
            s.settimeout(10)
            self.assertEqual(read_answer(s)[0], 405)

    def test_pipelined_requests_are_answered_in_order(self):
        with tls_client() as s:
            s.sendall(get("/certAccept.html") + get("/missing.html") + get("/certAccept.html"))
            self.assertEqual(read_answer(s)[0], 200)
            # The 405 closes the connection: the third is not answered.
            self.assertEqual(read_answer(s)[0], 405)
            self.assertTrue(closed_by_peer(s))
        with tls_client() as s:
            s.sendall(get("/certAccept.html") * 3)
            for _ in range(3):
                self.assertEqual(read_answer(s)[0], 200)
            # A body that follows later is read as the body, never as a request.
            s.sendall(get("/certAccept.html", b"Content-Length: 18\r\n"))
            time.sleep(0.2)
            s.sendall(b"GET /x HTTP/1.1\r\n\r")
            answer = read_answer(s)
            self.assertEqual(answer[0], 200)
            s.sendall(get("/certAccept.html"))
            self.assertEqual(read_answer(s)[0], 200)
            self.assertFalse(closed_by_peer(s, 0.3))

    def test_a_body_in_a_transfer_coding_is_refused(self):
        answer, closed = exchange(b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  b"5\r\nhello\r\n0\r\n\r\nGET /certAccept.html HTTP/1.1\r\n\r\n")
        self.assertEqual(answer[1], ["HTTP/1.1 501 Not Implemented", "Connection: close"])
        self.assertTrue(closed)

    def test_an_answer_that_closes_reaches_a_client_still_sending(self):
        # A client with a small receive window pipelines pages, then a refused request and more
        # bytes, and reads only afterwards: the proxy's last answers still wait in its sending
        # queue when the refusal is written. Every answer arrives, then a clean end.
        junk = b"z" * 20000
        cases = [
            (get("/missing.html") + get("/certAccept.html"), 405),
            (b"PUT /x HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", 413),
            (b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501),
            (b"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", 400),
        ]
        pages = 60
        for refused, status in cases:
            with self.subTest(status=status):
                raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                raw.settimeout(10)
                raw.connect(("127.0.0.1", PORT))
                with client_context().wrap_socket(raw) as s:
                    s.sendall(get("/certAccept.html") * pages + refused + junk)
                    time.sleep(0.5)
                    statuses = []
                    for _ in range(pages + 1):
                        answer = read_answer(s)
                        statuses.append(answer and answer[0])
                    self.assertEqual(statuses, [200] * pages + [status])
                    self.assertEqual(s.recv(1), b"")

    def test_keep_alive(self):
        url = "https://127.0.0.1:%d/certAccept.html" % PORT
        out = subprocess.run(["curl", "-k", "-s", "-v", "-o", "/dev/null", "-o", "/dev/null",
                              url, url], capture_output=True, timeout=20, text=True)
        self.assertRegex(out.stderr, r"Re-using existing connection")
        self.assertEqual(len(re.findall(r"< HTTP/1.1 200 OK", out.stderr)), 2)
        with tls_client() as s:
            for _ in range(3):
                s.sendall(get("/certAccept.html"))
                self.assertEqual(read_answer(s)[0], 200)


class Grammar(ProxyCase):
    def test_bad_heads(self):
        cases = [
            b"GET /certAccept.html HTTP/1.1\n\n",
            b"GET /certAccept.html http/1.1\r\n\r\n",
            b"GET  /certAccept.html HTTP/1.1\r\n\r\n",
            b"GET /certAccept.html HTTP/1.1\r\nHost:x\r\n\r\n",
            b"GET /certAccept.html HTTP/1.1\r\nHost: a\tb\r\n\r\n",
            b"GET /certAccept.html HTTP/1.1\r\n continued\r\n\r\n",
            b"GET /certAccept.html HTTP/1234567890.1\r\n\r\n",
            b"G\xe9T /certAccept.html HTTP/1.1\r\n\r\n",
        ]
        for request in cases:
            with self.subTest(request=request):
                answer, closed = exchange(request)
                self.assertEqual(answer[1], ["HTTP/1.1 400 Bad Request", "Connection: close"])
                self.assertTrue(closed)

    def test_good_heads(self):
        cases = [
            (get("/certAccept.html"), None),
            (get("/certAccept.html", b"X-Long: " + b"v" * 2000 + b"\r\n"), 1),
            (get("/certAccept.html", b"X-Utf8: caf\xc3\xa9\r\nX-Spaces:    x\r\n"), None),
            (b"GET /certAccept.html HTTP/999999999.999999999\r\n\r\n", None),
        ]
        for request, chunks in cases:
            with self.subTest(request=request[:60], chunks=chunks):
                answer, closed = exchange(request, chunks)
                self.assertEqual(answer[0], 200)
                self.assertFalse(closed)

    def test_a_continuation_joins_the_value(self):
        # "6" and "5536" make 65536, which is refused; alone 6 would wait for a body.
        answer, _ = exchange(b"PUT /x HTTP/1.1\r\nContent-Length: 6\r\n 5536\r\n\r\n")
        self.assertEqual(answer[1][0], "HTTP/1.1 413 Request Entity Too Large")

    def test_head_size_limit(self):
        def head(total):
            start = b"GET /certAccept.html HTTP/1.1\r\nX-Pad: "
            return start + b"p" * (total - len(start) - 4) + b"\r\n\r\n"
        # A head of two full reads still parses; one more byte needs a third read.
        answer, _ = exchange(head(16384))
        self.assertEqual(answer[0], 200)
        answer, _ = exchange(head(16385))
        self.assertEqual(answer[1], ["HTTP/1.1 400 Bad Request", "Connection: close"])
        self.assertRegex(self.proxy.log(), r"Request has exceeded the maximum request size, "
                                           r"size: 16385, max: 16384")


class Upgrades(ProxyCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proxy.request(add_entry("knownTok", 1, 5901, 6001))
        cls.proxy.wait_log(r"Total session count \(1\)")

    def test_refused_upgrades(self):
        cases = [
            (upgrade("/d/r1/?vauth=knownTok", version=b"7"), 501),
            (upgrade("/d/r1/?vauth=knownTok", version=b"abc"), 501),
            (upgrade("/d/r1/?session=abc"), 400),
            (upgrade("/d/r1/", extra=b"Cookie: vauth=knownTok; session=abc\r\n"), 400),
            (upgrade("/d/r1/?vauth=unknownTok"), 403),
            (upgrade("/d/r1/?vauth=knownTok&session=%0D%0AX:%201"), 400),
            (upgrade("/d/r1/?vauth=knownTok&session=a%26b"), 400),
            (upgrade("/d/r1/?vauth=known%0ATok"), 400),
            (upgrade("/?vauth=knownTok"), 400),
        ]
        for request, status in cases:
            with self.subTest(request=request.split(b"\r\n")[0]):
                answer, closed = exchange(request)
                self.assertEqual(answer[1][1:], ["Connection: close"])
                self.assertEqual(int(answer[1][0].split()[1]), status)
                self.assertTrue(closed)

    def test_answers_that_close_end_with_the_tls_close_notification(self):
        # A canned answer's end is the connection's: without the notification a client cannot
        # tell it from a cut stream (it reports the refused upgrade as a truncated stream).
        for request in (upgrade("/d/r1/?vauth=unknownTok"), upgrade("/?vauth=knownTok"),
                        b"HEAD /certAccept.html HTTP/1.1\r\n\r\n", get("/certAccept.html/")):
            with self.subTest(request=request.split(b"\r\n")[0]):
                self.assertTrue(ends_with_close_notify(request))

    def test_upper_case_upgrade_is_an_ordinary_request(self):
        answer, closed = exchange(upgrade("/d/r1/?vauth=knownTok", connection=b"UPGRADE"))
        self.assertEqual(answer[0], 405)
        self.assertTrue(closed)
        self.assertRegex(self.proxy.log(), r"invalid upgrade request")

    def test_tokens_are_logged_masked(self):
        # Accepted: the proxy goes on to the display server (there is none), so no answer yet.
        with tls_client() as s:
            s.sendall(upgrade("/d/r1/?vauth=knownTok&session=sessionValue42"))
            self.proxy.wait_log(r"Error \d+ on Connecting Socket")
        log = self.proxy.log()
        self.assertNotIn("knownTok", log.replace("knownT*****", ""))
        self.assertNotIn("sessionValue42", log)
        self.assertIn("vauth=knownT***&session=sessio***", log)


class Tls(unittest.TestCase):
    def s_client(self, *args):
        return subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % PORT] +
                              list(args), input=b"", capture_output=True, timeout=20)

    def test_protocols_outside_the_list_fail(self):
        with Proxy(GOOD) as p:
            p.wait_log(r"Listening for connections on")
            self.assertEqual(self.s_client("-tls1_2").returncode, 0)
            self.assertEqual(self.s_client("-tls1_3").returncode, 0)
            refused = self.s_client("-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0")
            self.assertNotEqual(refused.returncode, 0)
            self.assertRegex(p.log(), r"SSL handshake error")

    def test_tls_1_1_when_listed_lowers_the_level_for_its_clients_only(self):
        with Proxy(["-P", "TLSv1.1:TLSv1.2", "-C", "DEFAULT"]) as p:
            p.wait_log(r"Listening for connections on")
            self.assertEqual(self.s_client("-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0").returncode,
                             0)
            # A TLS 1.2 client still meets the library's level: SHA-1 signatures are refused.
            sha1 = self.s_client("-tls1_2", "-sigalgs", "RSA+SHA1", "-cipher",
                                 "DEFAULT:@SECLEVEL=0")
            self.assertNotEqual(sha1.returncode, 0, sha1.stdout.decode(errors="replace"))
            self.assertEqual(self.s_client("-tls1_2").returncode, 0)

    def test_the_default_tls_1_2_suites_are_forward_secret(self):
        # (client suites, whether the proxy takes them)
        cases = [("AES128-GCM-SHA256:AES256-SHA", False), ("ECDHE-RSA-AES128-GCM-SHA256", True),
                 ("ECDHE-RSA-CHACHA20-POLY1305", True)]
        with Proxy(GOOD) as p:
            p.wait_log(r"TLS 1.2 suites: the default list, forward-secret key exchange only")
            for suites, taken in cases:
                with self.subTest(suites=suites):
                    out = self.s_client("-tls1_2", "-cipher", suites)
                    self.assertEqual(out.returncode == 0, taken, out.stdout[-400:])

    def test_ipv6(self):
        with Proxy(GOOD + ["-i"]) as p:
            p.wait_log(r"Listening for connections on '\[::\]:22443'")
            out = subprocess.run(["curl", "-k", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                  "--max-time", "10", "https://[::1]:%d/certAccept.html" % PORT],
                                 capture_output=True, text=True, timeout=20)
            self.assertEqual(out.stdout, "200")
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", PORT), timeout=2)


def raise_nofile(limit):
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


# One address may hold every connection, for as long as a test takes.
UNLIMITED = {"FlarnProxy.MaxPendingConnectionsPerAddress": "0",
             "FlarnProxy.FirstRequestTimeoutSeconds": "300"}


class Cap(unittest.TestCase):
    def test_the_connection_after_the_cap_gets_no_byte(self):
        raise_nofile(8192)
        with Proxy(GOOD, settings=UNLIMITED, preexec=lambda: raise_nofile(8192)) as p:
            p.wait_log(r"Listening for connections on")
            before = rss_kib(p.pid)
            held = []
            try:
                for _ in range(2047):
                    held.append(socket.create_connection(("127.0.0.1", PORT), timeout=10))
                p.wait_log(r"New connection accepted", count=2047, timeout=60)
                extra = socket.create_connection(("127.0.0.1", PORT), timeout=10)
                held.append(extra)
                p.wait_log(r"connection limit reached \(2048/2048\)")
                self.assertEqual(extra.recv(1), b"")
                self.assertFalse(closed_by_peer(held[0], 0.2))
                # Once one held client goes, there is room again.
                held.pop(0).close()
                time.sleep(0.5)
                with tls_client() as s:
                    s.sendall(get("/certAccept.html"))
                    self.assertEqual(read_answer(s)[0], 200)
                peak = rss_kib(p.pid)
            finally:
                for s in held:
                    s.close()
            # Once they are gone, their memory goes back to the system within a bounded time
            # (about 100 MB held them; without it the process keeps them all).
            p.wait_log(r"connections ended, \d+ alive: giving memory back")
            deadline = time.monotonic() + 30
            while rss_kib(p.pid) > before + 16 * 1024 and time.monotonic() < deadline:
                time.sleep(0.5)
            if proxyRig.rss_is_measure(p.pid):
                self.assertLessEqual(rss_kib(p.pid), before + 16 * 1024,
                                     (before, peak, rss_kib(p.pid)))

    def test_accepting_at_the_descriptor_limit_pauses(self):
        if proxyRig.sanitized():
            self.skipTest("the sanitizers' own checks need descriptors the test takes away")
        with Proxy(GOOD, settings=UNLIMITED, preexec=lambda: raise_nofile(96)) as p:
            p.wait_log(r"Listening for connections on")
            held = [socket.create_connection(("127.0.0.1", PORT), timeout=10) for _ in range(150)]
            p.wait_log(r"accepting again every 100 ms until it passes")
            time.sleep(1)
            # One line per burst, not one per failed accept.
            self.assertEqual(p.count(r"accepting again every 100 ms"), 1)
            for s in held:
                s.close()
            with tls_client() as s:
                s.sendall(get("/certAccept.html"))
                self.assertEqual(read_answer(s)[0], 200)


class Flood(unittest.TestCase):
    def test_silent_connects_from_one_address_leave_room_for_every_other(self):
        raise_nofile(8192)
        with Proxy(GOOD, preexec=lambda: raise_nofile(8192)) as p:
            p.wait_log(r"Listening for connections on")
            with tls_client() as s:
                s.sendall(get("/certAccept.html"))
                self.assertEqual(read_answer(s)[0], 200)
            before = rss_kib(p.pid)
            held = []
            began = time.monotonic()
            try:
                for _ in range(2100):
                    held.append(socket.create_connection(("127.0.0.1", PORT), timeout=10))
                p.wait_log(r"New connection accepted", count=2100, timeout=60)
                # A client from another address is served at once.
                start = time.monotonic()
                with tls_client(source="127.0.0.2") as s:
                    s.sendall(get("/certAccept.html"))
                    self.assertEqual(read_answer(s)[0], 200)
                self.assertLess(time.monotonic() - start, 5)
                # One address holds its share; the others were closed at once, with throttled
                # lines (at most ten a second and a count).
                self.assertTrue(closed_by_peer(held[-1], 5))
                refusals = p.count(r"have not completed their first request \(share 32\)")
                self.assertGreater(refusals, 0)
                self.assertLessEqual(refusals, 10 * (int(time.monotonic() - began) + 2))
                # The share itself goes once its first-request time (5 s) has passed.
                self.assertTrue(closed_by_peer(held[0], 15))
                p.wait_log(r"has not completed TLS and its first request within 5 seconds")
            finally:
                for s in held:
                    s.close()
            # The memory of the round goes back, within a bounded time.
            deadline = time.monotonic() + 30
            while rss_kib(p.pid) > before + 8 * 1024 and time.monotonic() < deadline:
                time.sleep(0.5)
            if proxyRig.rss_is_measure(p.pid):
                self.assertLessEqual(rss_kib(p.pid), before + 8 * 1024, (before, rss_kib(p.pid)))

    def test_silent_connects_from_many_addresses_hold_the_cap_only_until_their_deadline(self):
        # 70 addresses, each within its share, fill the cap: a client from elsewhere is turned
        # away only until the first-request time has ended the silent ones. That time is long
        # enough for a loaded proxy to accept all 2,100 before the first of them expire.
        raise_nofile(8192)
        first_request = 30
        settings = {"FlarnProxy.FirstRequestTimeoutSeconds": str(first_request)}
        with Proxy(GOOD, settings=settings, preexec=lambda: raise_nofile(8192)) as p:
            p.wait_log(r"Listening for connections on")
            held = []
            try:
                for n in range(2100):
                    source = "127.0.1.%d" % (n % 70 + 1)
                    held.append(socket.create_connection(("127.0.0.1", PORT), timeout=10,
                                                         source_address=(source, 0)))
                p.wait_log(r"connection limit reached \(2048/2048\)", timeout=first_request)
                filled = time.monotonic()
                served = None
                while served is None and time.monotonic() < filled + first_request + 10:
                    try:
                        with tls_client(source="127.0.0.2") as s:
                            s.sendall(get("/certAccept.html"))
                            answer = read_answer(s)
                            served = answer and answer[0] == 200 and time.monotonic()
                    except (OSError, ssl.SSLError):
                        time.sleep(0.2)
                self.assertTrue(served, "no client was served within %d s" % (first_request + 10))
                print("served %.1f s after the cap was reached" % (served - filled),
                      file=sys.stderr)
                self.assertLess(served - filled, first_request + 3)
            finally:
                for s in held:
                    s.close()

    def test_ipv6_sources_share_by_their_64_network(self):
        # Forty addresses of one /64 on the namespace's loopback, and one of another /64.
        crowd = ["2001:db8:1::%x" % n for n in range(1, 41)]
        outsider = "2001:db8:2::1"
        for address in crowd + [outsider]:
            subprocess.run(["ip", "-6", "addr", "add", address + "/128", "dev", "lo", "nodad"],
                           check=True)
        with Proxy(GOOD + ["-i"]) as p:
            p.wait_log(r"Listening for connections on '\[::\]:22443'")
            held = []
            try:
                for address in crowd:
                    held.append(socket.create_connection(("::1", PORT), timeout=10,
                                                         source_address=(address, 0)))
                p.wait_log(r"New connection accepted", count=len(crowd), timeout=30)
                # Every address past the network's share is closed at once, whatever its own
                # count; the network's first connections wait for their first request.
                for s in held[32:]:
                    self.assertTrue(closed_by_peer(s, 5))
                self.assertFalse(closed_by_peer(held[0], 0.2))
                p.wait_log(r"32 connections from 2001:db8:1::/64 have not completed their first "
                           r"request \(share 32\)")
                raw = socket.create_connection(("::1", PORT), timeout=10,
                                               source_address=(outsider, 0))
                with client_context().wrap_socket(raw) as s:
                    s.sendall(get("/certAccept.html"))
                    self.assertEqual(read_answer(s)[0], 200)
            finally:
                for s in held:
                    s.close()

    def test_a_slow_first_request_is_closed_at_its_deadline(self):
        with Proxy(GOOD, settings={"FlarnProxy.FirstRequestTimeoutSeconds": "2"}) as p:
            p.wait_log(r"Listening for connections on")
            silent = tls_client()
            slow = tls_client()
            slow.sendall(b"GET /certAccept.html HTTP/1.1\r\n")
            start = time.monotonic()
            for s in (silent, slow):
                self.assertTrue(closed_by_peer(s, 10))
            self.assertLess(time.monotonic() - start, 6)
            # A request in time is answered, and its connection kept alive after that.
            answered = tls_client()
            answered.sendall(get("/certAccept.html"))
            self.assertEqual(read_answer(answered)[0], 200)
            self.assertFalse(closed_by_peer(answered, 3))
            for s in (silent, slow, answered):
                s.close()


class Idle(unittest.TestCase):
    def test_idle_connections_close_after_45_seconds(self):
        with Proxy(GOOD) as p:
            p.wait_log(r"Listening for connections on")
            answered = tls_client()
            answered.sendall(get("/certAccept.html"))
            self.assertEqual(read_answer(answered)[0], 200)
            start = time.monotonic()
            self.assertTrue(closed_by_peer(answered, 60))
            elapsed = time.monotonic() - start
            self.assertGreater(elapsed, 40)
            self.assertLess(elapsed, 50)
            answered.close()


if __name__ == "__main__":
    flarn_proxy = sys.argv.pop(1)
    packet_ferry = sys.argv.pop(1)
    proxyRig.enter_namespace(flarn_proxy, packet_ferry)
    unittest.main()
