"""The real flarnProxy from outside: its start-up and exit statuses, the account it runs as, its
parent pipe (what each frame sequence makes the relay do, seen in the relay's own debug lines in
the proxy's log) and the relay child (datagrams through the proxy's UDP port, restarts, stop).

Usage: proxyProcessTest.py FLARNPROXY PACKETFERRY [unittest arguments, e.g. a class name]
"""

import os
import random
import re
import signal
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "c", "packetFerry"))
import proxyRig  # noqa: E402
from ferryPeer import Layout, nothing_arrives, udp  # noqa: E402
from displayServer import DisplayServer  # noqa: E402
from proxyRig import Proxy, add_entry, request, revoke_entry  # noqa: E402

GOOD = ["-P", "TLSv1.2", "-C", "DEFAULT"]
# What the relay logs for a command it read (at debug level).
RELAY_GOT = r"debug Got message: "

# The commands the proxy wrote to its relay, in order (its own log lines).
SENT = r"PacketFerryMgr->\w+: Send (?:start|SetLabel|DelLabel|log priority) command: (.*)$"


# The key attributes every label gets (its key shown masked, the same in both senses).
KEYED = re.compile(r" down_in_key (\w{6}\*{5}) down_in_algo sha256 down_out_key \1 "
                   r"down_out_algo sha256$")


def rss_kib(pid):
    return int(proxyRig.status_fields(pid)["VmRSS"][0])


def sent_lines(proxy):
    """The lines, a label's key attributes written as " +key"."""
    return [KEYED.sub(" +key", l) for l in re.findall(SENT, proxy.log(), re.M)]


class StartUp(unittest.TestCase):
    def test_refused_starts(self):
        cases = [
            # A panic's reason is the log's last line too.
            ([], 1, "Panic : Configure SSL protocols  failed.\n\n",
             r"Panic : Configure SSL protocols  failed\.\n\Z"),
            (["-P", "TLSv1.3", "-C", "DEFAULT"], 1,
             "Panic : Unknown the SSL protocol TLSv1.3 failed.\n\n",
             r"Panic : Unknown the SSL protocol TLSv1\.3 failed\.\n\Z"),
            (["-P", "TLSv1.2"], 1, "", r"SSL Cipher '' matched no cihpers"),
            (GOOD + ["-s", "127.0.0.1 up_port 9"], 1, "", r"is not an IP address"),
            (GOOD + ["-p", "65537"], 1, "", r"The port 65537 is above 65535"),
        ]
        for args, status, output, line in cases:
            with self.subTest(args=args):
                p = Proxy(args, wait_ready=False)
                got, out = p.finish()
                self.assertEqual(got, status, out)
                self.assertEqual(out, output)
                if line is not None:
                    self.assertRegex(p.log(), line)
                p.close()

    def test_a_used_port_fails_the_start(self):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 22443))
            s.listen()
            p = Proxy(GOOD, wait_ready=False)
            self.assertEqual(p.finish()[0], 1)
            self.assertRegex(p.log(), r"Error binding HTTP port to '0.0.0.0:22443': 98 ")
            p.close()

    def test_default_port_and_account(self):
        with Proxy(GOOD + ["-p", "0", "-c", "nosuchgroup"]) as p:
            self.assertEqual(proxyRig.listeners("t", p.pid), ["0.0.0.0:22443"])
            relay = p.relay_pid()
            p.wait_relay(r"UDP Forwarder started on port 22443")
            self.assertEqual(proxyRig.listeners("u", relay), ["0.0.0.0:22443"])
            self.assertRegex(p.log(), r"(?m) Wa\(03\) .* TSL Curves 'nosuchgroup' matches no curves: "
                                      r"the TLS library's default groups are used\.$")
            self.assertNotIn("deny all", p.log())
            import ssl
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            tls.check_hostname = False
            tls.verify_mode = ssl.CERT_NONE
            tls.maximum_version = ssl.TLSVersion.TLSv1_2
            with socket.create_connection(("127.0.0.1", 22443), timeout=5) as raw:
                with tls.wrap_socket(raw) as s:
                    self.assertEqual(s.version(), "TLSv1.2")
            account = proxyRig.status_fields(p.pid)
            import grp
            import pwd
            user = pwd.getpwnam(proxyRig.ACCOUNT)
            extra = grp.getgrnam(proxyRig.EXTRA_GROUP).gr_gid
            self.assertEqual(account["Uid"], [str(user.pw_uid)] * 4)
            self.assertEqual(account["Gid"], [str(user.pw_gid)] * 4)
            self.assertEqual(sorted(account["Groups"]), sorted([str(user.pw_gid), str(extra)]))
            self.assertEqual(proxyRig.status_fields(relay)["Uid"], [str(user.pw_uid)] * 4)
            self.assertEqual(p.stop(), 0)

    def test_no_account_is_a_panic(self):
        proxyRig.remove_account()
        self.addCleanup(proxyRig.add_account)
        p = Proxy(GOOD, wait_ready=False)
        status, out = p.finish()
        self.assertEqual(status, 1)
        self.assertEqual(out, "Panic : FlarnProxyDropPriviledges: Failed to drop user privileges: "
                              "unable to find user vlkflarn.\n\n")
        self.assertRegex(p.log(), r"Panic : FlarnProxyDropPriviledges: Failed to drop user "
                                  r"privileges: unable to find user vlkflarn\.\n\Z")
        p.close()

    def test_ipv6_listens_for_ipv6_only(self):
        with Proxy(GOOD + ["-i", "-p", "8443"]) as p:
            self.assertEqual(proxyRig.listeners("t", p.pid), ["[::]:8443"])
            p.wait_relay(r"UDP Forwarder started on port 8443 address ::")
            p.request(add_entry("tok6", 1, 5901, 6001))
            p.wait_log(r"Send SetLabel command: set label 0x00001771 up_ip ::1 up_port 6001 "
                       r"down_in_key ")
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", 8443), timeout=2).close()
            socket.create_connection(("::1", 8443), timeout=2).close()


class PipeRequests(unittest.TestCase):
    """A frame sequence per row, and what the relay read because of it."""

    def test_frame_sequences(self):
        s = "set label 0x%08x up_ip 10.9.8.7 up_port %d +key"
        d = "del label 0x%08x"
        rows = [
            ("re-registered with new ports", [add_entry("tokA", 1, 5901, 6001),
                                              add_entry("tokA", 2, 5902, 6002)],
             [s % (6001, 6001), s % (6002, 6002), d % 6001]),
            ("add", [add_entry("tokA", 1, 5901, 22443)], [s % (22443, 22443)]),
            ("duplicate add", [add_entry("tokA", 1, 5901, 6001)] * 2, [s % (6001, 6001)]),
            ("add then revoke", [add_entry("tokA", 1, 5901, 6001),
                                 revoke_entry("tokA", 1, 5901, 6001)],
             [s % (6001, 6001), d % 6001]),
            ("revoke keeps a port another token uses",
             [add_entry("tokA", 1, 5901, 6001), add_entry("tokB", 1, 5901, 6001),
              revoke_entry("tokA", 1, 5901, 6001), revoke_entry("tokB", 1, 5901, 6001)],
             [s % (6001, 6001), d % 6001]),
            ("revoke session of two tokens",
             [add_entry("tokA", 5, 5901, 6001), add_entry("tokB", 5, 5902, 6002),
              add_entry("tokC", 6, 5903, 6001), request("RevokeSessionEntry", sessionid=5)],
             [s % (6001, 6001), s % (6002, 6002), d % 6002]),
            ("session id -1", [add_entry("tokA", -1, 5901, 6001),
                               request("RevokeSessionEntry", sessionid=-1)],
             [s % (6001, 6001), d % 6001]),
            ("bad and blank numbers",
             [request("AddConnectionEntry", vauth="tokA", tcpport="12x", udpport=6001,
                      sessionid=1),
              request("AddConnectionEntry", vauth="tokB", tcpport=" 42 ", udpport=" 6002 ",
                      sessionid=1)],
             [s % (6002, 6002)]),
            ("unknown names, NUL, bad XML",
             [request("Reboot"), request("stopproxyprocess"),
              add_entry("tokA", 1, 5901, 6001).encode() + b"\0" + b"garbage",
              b"<Request name=\"AddConnectionEntry\"", b"\0"],
             [s % (6001, 6001)]),
        ]
        for name, frames, told in rows:
            with self.subTest(row=name):
                with Proxy(GOOD + ["-s", "10.9.8.7"]) as p:
                    for f in frames:
                        p.request(f)
                    # Frames are handled in order: once the marker's label is set, every
                    # frame before it has been.
                    p.request(add_entry("marker", 99, 1, 7777))
                    p.wait_log(r"Send SetLabel command: set label 0x00001e61")
                    # Every port has a key of its own.
                    keys = re.findall(r"set label (0x\w+) .* down_in_key (\w{6})", p.log())
                    self.assertEqual(len(set(k for _, k in keys)), len(set(l for l, _ in keys)))
                    got = sent_lines(p)
                    self.assertEqual(got[:2], ["log priority debug",
                                               "start addr 0.0.0.0 port 22443"])
                    self.assertEqual(got[2:-1], told, p.log()[-4000:])
                    if name == "session id -1":
                        self.assertRegex(p.log(), r"sessionId: 18446744073709551615 tcpPort")
                    if name == "bad and blank numbers":
                        self.assertRegex(p.log(), r"ProcessRequest: Unknown exception is caught")
                    if name.startswith("unknown"):
                        self.assertEqual(p.count(r"Unknown pipe command"), 2)
                        self.assertEqual(p.count(r"Parse message error happens"), 1)
                        self.assertEqual(p.count(r"Unknown exception is caught"), 1)
                    self.assertEqual(p.stop(), 0)

    def test_the_end_of_the_parent_pipe_ends_the_proxy(self):
        # A bad frame length, or the parent's end of the pipe closed.
        for ending in (0, 8193, "closed"):
            with self.subTest(ending=ending):
                with Proxy(GOOD) as p:
                    p.request(add_entry("tokA", 1, 5901, 6001))
                    p.wait_log(r"Send SetLabel command")
                    if ending == "closed":
                        os.close(p.to_proxy_w)
                    else:
                        p.write(ending.to_bytes(4, sys.byteorder))
                    self.assertEqual(p.finish()[0], 1)
                    log = p.log()
                    self.assertRegex(log, r"The parent pipe ended")
                    self.assertRegex(log, r"Send stop command|Request to stop FlarnProxy")
                    self.assertRegex(log, r"WorkerSessionMgr shutdown completed")
                    # The proxy stops once, its listener too.
                    self.assertEqual(p.count(r"Request to stop FlarnProxy"), 1)
                    self.assertEqual(p.count(r"Shutdown: Shutting down requested"), 1)
                    self.assertEqual(p.count(r"not intialized"), 0)
                    # The parent's end between frames is its orderly way to go: one info line,
                    # no error; a broken frame is an error.
                    errors = re.findall(r"^\S+ Er\(\d+\) .*$", log, re.M)
                    if ending == "closed":
                        self.assertEqual(errors, [])
                        self.assertEqual(p.count(r" In\(05\) .* The parent pipe ended: stopping "
                                                 r"FlarnProxy\.$"), 1)
                    else:
                        self.assertRegex("\n".join(errors), r"Recv invalid msg header")
                        self.assertEqual(p.count(r" Er\(02\) .* The parent pipe ended: Recv invalid "
                                                 r"msg header: nobody can revoke"), 1)

    def test_a_stop_request_stops_once_also_when_the_pipe_ends_after_it(self):
        with Proxy(GOOD) as p:
            p.request(request("StopProxyProcess"))
            os.close(p.to_proxy_w)
            self.assertEqual(p.finish()[0], 0)
            self.assertEqual(p.count(r"Request to stop FlarnProxy"), 1)
            self.assertEqual(p.count(r"Shutdown: Shutting down requested"), 1)
            self.assertEqual(p.count(r"not intialized|The parent pipe ended: stopping"), 0)
            self.assertEqual(re.findall(r"^\S+ Er\(\d+\) .*$", p.log(), re.M), [])

    def test_log_level_request(self):
        with Proxy(GOOD, settings={"FlarnProxy.log.logLevel": "info"}) as p:
            p.request(request("SetLogLevel", loglevel="debug"))
            p.wait_log(r"Change log level from info to debug")
            p.request(add_entry("tokA", 1, 5901, 6001))
            p.wait_log(r"SessionMap->AddVauthAndWorkerPort: The vauth: tokA\*{5} with data")
            # The relay keeps the priority it was given at start.
            self.assertEqual(len(re.findall(RELAY_GOT, p.relay_output())), 0)
            self.assertEqual(sent_lines(p)[0], "log priority info")


class RelayPath(unittest.TestCase):
    """Datagrams through the proxy's UDP port, signed with the session's key that a client's
    upgrade brought back in the hop answer."""
    SESSION_UDP = 6001
    SESSION_TCP = 5901

    def setUp(self):
        self.layout = Layout(2)
        self.server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.server.bind(("127.0.0.1", self.SESSION_UDP))
        self.server.settimeout(5)
        self.client = udp()
        self.addCleanup(self.server.close)
        self.addCleanup(self.client.close)
        self.display = DisplayServer(self.SESSION_TCP)
        self.addCleanup(self.display.stop)

    def session_key(self, proxy, token="tokA"):
        """The key of the session's label, from the hop answer of an upgrade."""
        proxy.request(add_entry(token, 1, self.SESSION_TCP, self.SESSION_UDP))
        proxy.wait_log(r"Send SetLabel command: set label 0x00001771")
        hop = proxyRig.upgrade_answer(token)["X-VLK-Flarn-UDP-Hop-Rsp"]
        items = dict(i.split("=", 1) for i in hop.split(","))
        self.assertEqual(items["algo"], "sha256")
        return bytes.fromhex(items["akey"])

    def round_trip(self, payload, key, client=None):
        client = client or self.client
        client.sendto(self.layout.build(self.SESSION_UDP, payload, key, "sha256"),
                      ("127.0.0.1", 22443))
        up, source = self.server.recvfrom(4096)
        self.server.sendto(self.layout.build(0, b"answer-" + payload), source)
        down, _ = client.recvfrom(4096)
        # The relay signs what it sends the client with the same key.
        self.assertEqual(self.layout.field(down), self.layout.mac(down, key, "sha256"))
        return self.layout.payload(up), self.layout.payload(down)

    def crosses(self, payload, key, attempts=50):
        """Sends until a datagram crosses both ways (a new relay may still be binding)."""
        self.client.settimeout(0.1)
        self.server.settimeout(0.1)
        for _ in range(attempts):
            try:
                return self.round_trip(payload, key)
            except socket.timeout:
                continue
        raise AssertionError("no datagram crossed")

    def test_datagrams_cross_also_after_a_relay_restart(self):
        with Proxy(GOOD) as p:
            key = self.session_key(p)
            self.assertEqual(self.crosses(b"one", key), (b"one", b"answer-one"))
            first = p.relay_pid()
            os.kill(first, signal.SIGKILL)
            p.wait_log(r"killed by signal 9")
            p.wait_log(r"Restarting PacketFerry process done")
            self.assertNotEqual(p.relay_pid(), first)
            self.assertEqual(self.crosses(b"two", key), (b"two", b"answer-two"))
            # The new relay was told the priority, the start and the label (its key) again.
            self.assertEqual(sent_lines(p)[-3:], ["log priority debug",
                                                  "start addr 0.0.0.0 port 22443",
                                                  "set label 0x00001771 up_ip 127.0.0.1 "
                                                  "up_port 6001 +key"])
            relay = p.relay_pid()
            self.assertEqual(p.stop(), 0)
            # After the stop nothing crosses, and the relay ends with the proxy.
            self.client.sendto(self.layout.build(self.SESSION_UDP, b"late", key, "sha256"),
                               ("127.0.0.1", 22443))
            self.assertTrue(nothing_arrives(self.server, 0.5))
            deadline = time.monotonic() + 5
            while os.path.exists("/proc/%d" % relay) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(os.path.exists("/proc/%d/status" % relay))

    def test_a_spoofed_source_naming_the_label_takes_nothing(self):
        with Proxy(GOOD) as p:
            key = self.session_key(p)
            self.assertEqual(self.crosses(b"one", key), (b"one", b"answer-one"))
            # From another address: unsigned, wrongly signed and replayed-label datagrams, as
            # fast as they go for a bounded count, with the client's traffic in between.
            spoofer = udp(addr="127.0.0.2")
            self.addCleanup(spoofer.close)
            forged = [self.layout.build(self.SESSION_UDP, b"x"),
                      self.layout.build(self.SESSION_UDP, b"x", b"wrong key", "sha256"),
                      self.layout.build(self.SESSION_UDP, b"x", key, "sha1")]
            self.client.settimeout(5)
            self.server.settimeout(5)
            for i in range(20):
                for _ in range(100):
                    for dgram in forged:
                        spoofer.sendto(dgram, ("127.0.0.1", 22443))
                self.assertEqual(self.round_trip(b"%d" % i, key), (b"%d" % i, b"answer-%d" % i))
            # Nothing reached the display server but the client's datagrams, nothing the spoofer.
            self.assertTrue(nothing_arrives(self.server, 0.3))
            self.assertTrue(nothing_arrives(spoofer, 0.3))
            # A client that roams (a new socket, as after a network change) goes on signing.
            roamed = udp()
            self.addCleanup(roamed.close)
            self.assertEqual(self.round_trip(b"moved", key, roamed), (b"moved", b"answer-moved"))
            self.assertTrue(nothing_arrives(self.client, 0.3))

    def test_malformed_datagrams_leave_the_flow_and_the_relay_as_they_were(self):
        with Proxy(GOOD) as p:
            key = self.session_key(p)
            self.assertEqual(self.crosses(b"one", key), (b"one", b"answer-one"))
            relay = p.relay_pid()
            spoofer = udp(addr="127.0.0.2")
            self.addCleanup(spoofer.close)
            v1 = Layout(1)
            rng = random.Random(100)
            # (what, datagrams of one burst), each burst sent from another address; what is
            # signed with the session's key names no label of it or is cut.
            cases = [
                ("empty", [b""]),
                ("shorter than a header", [bytes(n) for n in (1, 4, 15, 19)]),
                ("a header alone", [self.layout.build(self.SESSION_UDP, b"")]),
                ("the largest datagram", [os.urandom(65507)]),
                ("random bytes", [os.urandom(rng.randint(20, 1500)) for _ in range(20)]),
                ("the other header layout", [v1.build(self.SESSION_UDP, b"x", key, "sha256")]),
                ("unknown labels, signed", [self.layout.build(rng.getrandbits(32), b"x", key,
                                                              "sha256") for _ in range(50)]),
                ("the label, a truncated signature",
                 [self.layout.build(self.SESSION_UDP, b"x", key, "sha256")[:-1]]),
            ]
            start = (proxyRig.fd_targets(relay), rss_kib(relay), os.path.getsize(p.log_path))
            self.client.settimeout(5)
            self.server.settimeout(5)
            for name, burst in cases:
                with self.subTest(case=name):
                    for _ in range(max(1, 1000 // len(burst))):
                        for dgram in burst:
                            spoofer.sendto(dgram, ("127.0.0.1", 22443))
                    self.assertEqual(self.round_trip(name.encode(), key),
                                     (name.encode(), b"answer-" + name.encode()))
                    self.assertTrue(nothing_arrives(self.server, 0.1))
                    self.assertTrue(nothing_arrives(spoofer, 0.1))
            end = (proxyRig.fd_targets(relay), rss_kib(relay), os.path.getsize(p.log_path))
            print("relay fds %d -> %d, RSS %d -> %d KiB, proxy log %d -> %d bytes"
                  % (len(start[0]), len(end[0]), start[1], end[1], start[2], end[2]),
                  file=sys.stderr)
            self.assertEqual(end[0], start[0])
            self.assertLess(end[1] - start[1], 4 * 1024)
            # The relay's complaints are throttled: well under a line per datagram.
            self.assertLess(end[2] - start[2], 400 * 1024)

    def test_the_relay_holds_no_descriptor_of_the_proxy(self):
        with Proxy(GOOD) as p:
            p.wait_relay(r"UDP Forwarder started")
            relay = proxyRig.fd_targets(p.relay_pid())
            proxy = proxyRig.fd_targets(p.pid)
            # Sockets, pipes and files have their own inodes (anonymous inodes are shared).
            shared = {fd: t for fd, t in relay.items()
                      if fd > 2 and not t.startswith("anon_inode:") and t in proxy.values()}
            self.assertEqual(shared, {})
            self.assertEqual(relay[0][:5], "pipe:")
            self.assertEqual(relay[1], relay[2])


class MissingRelay(unittest.TestCase):
    """The proxy started while no relay can run; each test puts the relay back."""

    def setUp(self):
        proxyRig.install_relay("missing")
        self.addCleanup(proxyRig.install_relay)
        self.p = Proxy(GOOD, wait_ready=False)
        self.addCleanup(self.p.close)

    def test_start_fails_while_the_relay_cannot_run_and_a_later_attempt_succeeds(self):
        p = self.p
        p.wait_log(r"exited, status=255")
        # Two start attempts, 5 s apart, find that no relay can run.
        p.wait_log(r"PacketFerryMgr->(Start|Restart): (PacketFerry ended right after its "
                   r"start|PacketFerry is being restarted)", count=2, timeout=60)
        self.assertEqual(p.count(r"packetFerry starts listening on port"), 0)
        proxyRig.install_relay()
        p.wait_log(r"FlarnProxy_Start: packetFerry starts listening on port 22443", timeout=80)
        p.wait_relay(r"UDP Forwarder started on port 22443")
        self.assertEqual(proxyRig.listeners("u", p.relay_pid()), ["0.0.0.0:22443"])
        self.assertEqual(p.stop(), 0)

    def test_a_ticket_sent_while_the_proxy_starts_is_entered_once_it_runs(self):
        # The parent need not wait for the proxy: a start held up by its relay holds the
        # requests read meanwhile, and they take effect once the proxy runs.
        p = self.p
        p.wait_log(r"exited, status=255")
        p.request(add_entry("tokEarly", 1, 5901, 6001))
        p.wait_log(r"OnAddConnectionEntry: Received a new connection request")
        proxyRig.install_relay()
        p.wait_log(r"Send SetLabel command: set label 0x00001771", timeout=80)
        self.assertEqual(p.count(r"packetFerry starts listening on port 22443"), 1)
        self.assertRegex(p.log(), r"AddVauthAndWorkerPort: The vauth: tokEar\*{5} with data")
        self.assertEqual(p.count(r"not intialized"), 0)
        self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    flarn_proxy = sys.argv.pop(1)
    packet_ferry = sys.argv.pop(1)
    proxyRig.enter_namespace(flarn_proxy, packet_ferry)
    unittest.main()
