"""The real flarnProxy from outside: its start-up and exit statuses, the account it runs as, its
parent pipe (what each frame sequence makes the relay do, seen in the relay's own debug lines in
the proxy's log) and the relay child (datagrams through the proxy's UDP port, restarts, stop).

Usage: proxyProcessTest.py FLARNPROXY PACKETFERRY [unittest arguments, e.g. a class name]
"""

import os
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
from proxyRig import Proxy, add_entry, request, revoke_entry  # noqa: E402

GOOD = ["-P", "TLSv1.2", "-C", "DEFAULT"]
# What the relay logs for a command it read (at debug level).
RELAY_GOT = r"debug Got message: "

# The commands the proxy wrote to its relay, in order (its own log lines).
SENT = r"PacketFerryMgr->\w+: Send (?:start|SetLabel|DelLabel|log priority) command: (.*)$"


def sent_lines(proxy):
    return re.findall(SENT, proxy.log(), re.M)


class StartUp(unittest.TestCase):
    def test_refused_starts(self):
        cases = [
            ([], 1, "Panic : Configure SSL protocols  failed.\n\n", None),
            (["-P", "TLSv1.3", "-C", "DEFAULT"], 1,
             "Panic : Unknown the SSL protocol TLSv1.3 failed.\n\n", None),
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
            self.assertRegex(p.log(), r"TSL Curves 'nosuchgroup' matches no curves")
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
        p.close()

    def test_ipv6_listens_for_ipv6_only(self):
        with Proxy(GOOD + ["-i", "-p", "8443"]) as p:
            self.assertEqual(proxyRig.listeners("t", p.pid), ["[::]:8443"])
            p.wait_relay(r"UDP Forwarder started on port 8443 address ::")
            p.request(add_entry("tok6", 1, 5901, 6001))
            p.wait_log(r"Send SetLabel command: set label 0x00001771 up_ip ::1 up_port 6001$")
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", 8443), timeout=2).close()
            socket.create_connection(("::1", 8443), timeout=2).close()


class PipeRequests(unittest.TestCase):
    """A frame sequence per row, and what the relay read because of it."""

    def test_frame_sequences(self):
        s = "set label 0x%08x up_ip 10.9.8.7 up_port %d"
        d = "del label 0x%08x"
        rows = [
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

    def test_bad_lengths_end_the_reader_and_the_proxy_serves_on(self):
        for length in (0, 8193):
            with self.subTest(length=length):
                with Proxy(GOOD) as p:
                    p.write(length.to_bytes(4, sys.byteorder))
                    p.request(add_entry("tokA", 1, 5901, 6001))
                    p.wait_log(r"Recv invalid msg header")
                    time.sleep(0.3)
                    self.assertEqual(p.count(r"Send SetLabel command"), 0)
                    self.assertEqual(proxyRig.listeners("t", p.pid), ["0.0.0.0:22443"])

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
    SESSION_UDP = 6001

    def setUp(self):
        self.layout = Layout(2)
        self.server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.server.bind(("127.0.0.1", self.SESSION_UDP))
        self.server.settimeout(5)
        self.client = udp()
        self.addCleanup(self.server.close)
        self.addCleanup(self.client.close)

    def round_trip(self, payload):
        self.client.sendto(self.layout.build(self.SESSION_UDP, payload), ("127.0.0.1", 22443))
        up, source = self.server.recvfrom(4096)
        self.server.sendto(self.layout.build(0, b"answer-" + payload), source)
        down, _ = self.client.recvfrom(4096)
        return self.layout.payload(up), self.layout.payload(down)

    def crosses(self, payload, attempts=50):
        """Sends until a datagram crosses both ways (a new relay may still be binding)."""
        self.client.settimeout(0.1)
        self.server.settimeout(0.1)
        for _ in range(attempts):
            try:
                return self.round_trip(payload)
            except socket.timeout:
                continue
        raise AssertionError("no datagram crossed")

    def test_datagrams_cross_also_after_a_relay_restart(self):
        with Proxy(GOOD) as p:
            p.request(add_entry("tokA", 1, 5901, self.SESSION_UDP))
            p.wait_log(r"Send SetLabel command: set label 0x00001771")
            self.assertEqual(self.crosses(b"one"), (b"one", b"answer-one"))
            first = p.relay_pid()
            os.kill(first, signal.SIGKILL)
            p.wait_log(r"killed by signal 9")
            p.wait_log(r"Restarting PacketFerry process done")
            self.assertNotEqual(p.relay_pid(), first)
            self.assertEqual(self.crosses(b"two"), (b"two", b"answer-two"))
            # The new relay was told the priority, the start and the label again.
            self.assertEqual(sent_lines(p)[-3:], ["log priority debug",
                                                  "start addr 0.0.0.0 port 22443",
                                                  "set label 0x00001771 up_ip 127.0.0.1 "
                                                  "up_port 6001"])
            relay = p.relay_pid()
            self.assertEqual(p.stop(), 0)
            # After the stop nothing crosses, and the relay ends with the proxy.
            self.client.sendto(self.layout.build(self.SESSION_UDP, b"late"), ("127.0.0.1", 22443))
            self.assertTrue(nothing_arrives(self.server, 0.5))
            deadline = time.monotonic() + 5
            while os.path.exists("/proc/%d" % relay) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(os.path.exists("/proc/%d/status" % relay))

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
    def test_the_proxy_starts_without_its_relay(self):
        proxyRig.install_relay("missing")
        self.addCleanup(proxyRig.install_relay)
        p = Proxy(GOOD, wait_ready=False)
        try:
            p.wait_log(r"exited, status=255")
            p.wait_log(r"FlarnProxyMainRunPoolLoop: Staring poll loop", timeout=80)
            self.assertEqual(proxyRig.listeners("t", p.pid), ["0.0.0.0:22443"])
            failures = p.count(r"PacketFerryMgr->Start: Failed to send start command\.")
            # Each attempt finds the relay gone, unless the first reached its pipe before it died:
            # then it is restarted, with pauses.
            self.assertTrue(failures == 10 or p.count(r"restarting in \d+ ms") > 0, p.log())
            self.assertEqual(p.stop(), 0)
        finally:
            p.close()


if __name__ == "__main__":
    flarn_proxy = sys.argv.pop(1)
    packet_ferry = sys.argv.pop(1)
    proxyRig.enter_namespace(flarn_proxy, packet_ferry)
    unittest.main()
