"""The relay's data path from outside: a real packetFerry, python UDP clients and display
servers on loopback.

Usage: ferryForwardingTest.py PACKETFERRY [unittest arguments, e.g. a test name]"""

import os
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ferryPeer import (IP_RECVTOS, IPV6_RECVTCLASS, Layout, Relay, nothing_arrives,  # noqa: E402
                       recv_tos, udp)

BINARY = None
LABEL = 0x00001f40
ROAMING_KEY = bytes(range(1, 33))


class RelayCase(unittest.TestCase):
    version = 2
    args = ()

    def setUp(self):
        self.layout = Layout(self.version)
        self.relay = Relay(BINARY, "udpv%d" % self.version, *self.args)
        self.addCleanup(self.stop_relay)

    def stop_relay(self):
        status = self.relay.close()
        if status != 0:
            # A sanitizer's report (exit status 66) or a crash: show what the relay wrote.
            self.fail("packetFerry exited with status %d; its output:\n%s"
                      % (status, "\n".join(self.relay.output())))

    def server(self, family=socket.AF_INET, addr="127.0.0.1"):
        s = udp(family, addr)
        self.addCleanup(s.close)
        return s

    def client(self, family=socket.AF_INET, addr="127.0.0.1"):
        return self.server(family, addr)

    def set_label(self, server, label=LABEL, extra=""):
        host, port = server.getsockname()[:2]
        m = self.relay.mark()
        self.relay.cmd("set label 0x%08x up_ip %s up_port %d %s" % (label, host, port, extra))
        self.relay.cmd("stats")  # commands run in order: the label is in once stats answers
        self.relay.wait_for(r"^Downstream Stats:", m)

    def set_main_with_aux(self, server, extra=""):
        """Points main label 0x12340001 at server with aux prefix 0x1234 and up aux label
        0xabcd0000; returns the main label and its aux label 0x12340007."""
        main = 0x12340001
        self.set_label(server, main, "down_aux_flow_label_prefix 0x1234 "
                                     "up_aux_flow_label 0xabcd0000" + extra)
        return main, (0x1234 << 16) | 7

    def assert_throttled(self, pattern, start, began):
        """The lines matching pattern from mark start, of a report written at most once a
        second: at least one, and no more than the seconds since began (a monotonic time taken
        before the burst) allow."""
        lines = self.relay.count(pattern, start)
        # The relay's clock counts whole milliseconds.
        allowed = int(time.monotonic() - began + 0.002) + 1
        self.assertGreaterEqual(lines, 1, pattern)
        self.assertLessEqual(lines, allowed, pattern)

    def round_trip(self, client, relay_addr, server, label=LABEL, payload=b"hello",
                   answer=b"world"):
        """A client datagram up and an answer down; returns both as they arrived."""
        client.sendto(self.layout.build(label, payload), relay_addr)
        up, src = server.recvfrom(4096)
        server.sendto(self.layout.build(0, answer), src)
        down, from_addr = client.recvfrom(4096)
        return up, down, from_addr


class BasicPath(RelayCase):
    def test_labels_rewritten_and_answers_from_relay_address(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server, extra="up_label 0x77 down_label 0x99")
        up, down, from_addr = self.round_trip(client, ("127.0.0.1", port), server)
        self.assertEqual(self.layout.label(up), 0x77)
        self.assertEqual(self.layout.field(up), bytes(self.layout.hmac_len))
        self.assertEqual(self.layout.payload(up), b"hello")
        self.assertEqual(self.layout.label(down), 0x99)
        self.assertEqual(self.layout.payload(down), b"world")
        self.assertEqual(from_addr, ("127.0.0.1", port))
        created = r"Created upstream endpoint: label 0x1f40/8000"
        self.assertEqual(self.relay.wait_count(created, 1), 1)

    def test_statistics_count_what_was_sent(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server)
        for i in range(5):
            client.sendto(self.layout.build(LABEL, b"up%d" % i), ("127.0.0.1", port))
            _, src = server.recvfrom(4096)
        for i in range(3):
            server.sendto(self.layout.build(0, b"down%d" % i), src)
            client.recvfrom(4096)
        client.sendto(b"short", ("127.0.0.1", port))
        # Counters rise just after the datagram has gone: wait for them to settle.
        expected = {"RxDg": 3, "TxDg": 5, "RxDgError": 0, "TxDgDropped": 0, "DnTxDg": 3,
                    "DnTxDgDropped": 0}
        labels, down = self.relay.wait_stats(
            lambda l, d: d.get("RxDgError") == 1 and l.get(LABEL) == expected)
        self.assertEqual(down["RxDg"], 6)
        self.assertEqual(self.relay.wait_count(r"Created upstream endpoint:", 1), 1)

    def test_unconfigured_label_is_dropped(self):
        port = self.relay.start()
        client = self.client()
        client.sendto(self.layout.build(0x4242, b"x"), ("127.0.0.1", port))
        client.sendto(self.layout.build(0, b"x"), ("127.0.0.1", port))
        labels, _ = self.relay.wait_stats(lambda l, d: d.get("RxDgError") == 2)
        self.assertEqual(labels, {})

    def test_foreign_label_from_server_is_forwarded_with_warning(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server, extra="down_label 5")
        client.sendto(self.layout.build(LABEL, b"a"), ("127.0.0.1", port))
        _, src = server.recvfrom(4096)
        m = self.relay.mark()
        server.sendto(self.layout.build(0x1234, b"b"), src)
        down, _ = client.recvfrom(4096)
        self.assertEqual(self.layout.label(down), 5)
        self.relay.wait_for(r"^warn upstreamPacketReceived: Endpoint of label 8000 received "
                            r"packet with mismatched label 4660$", m)


class BasicPathV1(BasicPath):
    version = 1


class Sizes(RelayCase):
    def check_client_sizes(self, cases):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server)
        errors = 0
        for dgram, forwarded in cases:
            client.sendto(dgram, ("127.0.0.1", port))
            if forwarded:
                up, _ = server.recvfrom(4096)
                self.assertEqual(len(up), len(dgram))
            else:
                errors += 1
        self.relay.wait_stats(lambda l, d: d.get("RxDgError") == errors)
        self.assertTrue(nothing_arrives(server))
        return port, server, client

    def test_v2_limits(self):
        L = self.layout
        port, server, client = self.check_client_sizes([
            (b"", False),
            (L.build(LABEL, b"")[:19], False),
            (L.build(LABEL, b""), True),
            (L.build(LABEL, bytes(2028)), True),
            (L.build(LABEL, bytes(2029)), False),
        ])
        # The display server's side: 2048 bytes pass, 2049 are dropped and counted.
        client.sendto(L.build(LABEL, b"x"), ("127.0.0.1", port))
        _, src = server.recvfrom(4096)
        server.sendto(L.build(0, bytes(2029)), src)
        server.sendto(L.build(0, bytes(2028)), src)
        down, _ = client.recvfrom(4096)
        self.assertEqual(len(down), 2048)
        server.sendto(b"", src)
        self.relay.wait_stats(lambda l, d: l[LABEL]["RxDgError"] == 2 and l[LABEL]["RxDg"] == 2)


class SizesV1(Sizes):
    version = 1

    def test_v1_limits(self):
        L = self.layout
        h37 = bytearray(L.build(LABEL, b"x"))
        h37[33] = 37
        h_len = bytearray(L.build(LABEL, b"xy"))
        h_len[33] = 40
        self.check_client_sizes([
            (L.build(LABEL, b"")[:38], False),
            (L.build(LABEL, b"x"), True),
            (bytes(h37), False),
            (bytes(h_len), False),
            (L.build(LABEL, b"pay", ext=b"\x01\x02"), True),
            (L.build(LABEL, bytes(2010)), True),
            (L.build(LABEL, bytes(2011)), False),
        ])

    def test_extension_bytes_travel_unchanged(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        key = bytes(range(20))
        self.set_label(server, extra="up_out_key %s" % key.hex())
        client.sendto(self.layout.build(LABEL, b"pay", ext=b"\xaa\xbb"), ("127.0.0.1", port))
        up, _ = server.recvfrom(4096)
        self.assertEqual(up[38:40], b"\xaa\xbb")
        self.assertEqual(self.layout.field(up), self.layout.mac(up, key, "sha1"))

    test_v2_limits = None


class Hmac(RelayCase):
    def run_table(self, algo):
        L = self.layout
        keys = {n: os.urandom(24 + i) for i, n in enumerate(
            ("down_in", "up_out", "up_in", "down_out"))}
        extra = " ".join("%s_key %s %s_algo %s" % (n, k.hex(), n, algo) for n, k in keys.items())
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server, extra=extra + " up_label 0x51 down_label 0x52")
        relay = ("127.0.0.1", port)

        # A first datagram failing its HMAC leaves no endpoint.
        m = self.relay.mark()
        client.sendto(L.build(LABEL, b"bad", key=keys["up_out"], algo=algo), relay)
        self.relay.wait_for(r"^downstreamPacketReceivedFailed HMAC Check!$", m)
        self.relay.wait_stats(lambda l, d: d.get("RxDgError") == 1 and l == {})

        client.sendto(L.build(LABEL, b"good", key=keys["down_in"], algo=algo), relay)
        up, src = server.recvfrom(4096)
        self.assertEqual(L.label(up), 0x51)
        self.assertEqual(L.field(up), L.mac(up, keys["up_out"], algo))
        self.assertEqual(L.payload(up), b"good")

        server.sendto(L.build(0, b"answer", key=keys["up_in"], algo=algo), src)
        down, _ = client.recvfrom(4096)
        self.assertEqual(L.label(down), 0x52)
        self.assertEqual(L.field(down), L.mac(down, keys["down_out"], algo))

        # One flipped bit, either way, is dropped and counted.
        bad = bytearray(L.build(LABEL, b"flip", key=keys["down_in"], algo=algo))
        bad[-1] ^= 0x01
        client.sendto(bytes(bad), relay)
        bad = bytearray(L.build(0, b"flip", key=keys["up_in"], algo=algo))
        bad[3] ^= 0x80
        server.sendto(bytes(bad), src)
        self.relay.wait_stats(
            lambda l, d: d.get("RxDgError") == 2 and l[LABEL]["RxDgError"] == 1
            and l[LABEL]["TxDg"] == 1 and l[LABEL]["DnTxDg"] == 1)
        self.assertTrue(nothing_arrives(server, 0.1))
        self.assertTrue(nothing_arrives(client, 0.1))

    def test_sha1(self):
        self.run_table("sha1")

    def test_sha256(self):
        self.run_table("sha256")

    def test_without_keys_field_must_be_zero(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server)
        bad = bytearray(self.layout.build(LABEL, b"x"))
        bad[0] = 1
        client.sendto(bytes(bad), ("127.0.0.1", port))
        self.relay.wait_stats(lambda l, d: d.get("RxDgError") == 1)
        self.assertTrue(nothing_arrives(server, 0.1))

    def test_failure_lines_are_throttled(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server, extra="down_in_key 0102")
        m = self.relay.mark()
        began = time.monotonic()
        for _ in range(50):
            client.sendto(self.layout.build(LABEL, b"bad"), ("127.0.0.1", port))
        self.relay.wait_stats(lambda l, d: d.get("RxDgError") == 50)
        self.relay.wait_for(r"Failed HMAC Check!", m)
        self.assert_throttled(r"Failed HMAC Check!", m, began)
        time.sleep(1.1)
        client.sendto(self.layout.build(LABEL, b"bad"), ("127.0.0.1", port))
        self.relay.wait_for(r"^downstreamPacketReceivedFailed HMAC Check! \(\d+ similar lines "
                            r"suppressed\)$", m)


class HmacV1(Hmac):
    version = 1


class Addresses(RelayCase):
    def test_a_signed_client_roams_and_an_unsigned_source_never_takes_the_flow(self):
        # (label, its key, whether the answers follow the client to its second socket)
        cases = [(LABEL, b"\x5a" * 32, True), (LABEL + 1, None, False)]
        port = self.relay.start()
        for label, key, moves in cases:
            with self.subTest(keyed=key is not None):
                server = self.server()
                first = self.client()
                extra = "down_in_key %s down_in_algo sha256" % key.hex() if key else ""
                self.set_label(server, label, extra)
                first.sendto(self.layout.build(label, b"a", key=key, algo="sha256"),
                             ("127.0.0.1", port))
                _, src = server.recvfrom(4096)
                second = self.client()
                second.sendto(self.layout.build(label, b"b", key=key, algo="sha256"),
                              ("127.0.0.1", port))
                self.assertEqual(self.layout.payload(server.recvfrom(4096)[0]), b"b")
                server.sendto(self.layout.build(0, b"answer"), src)
                to, other = (second, first) if moves else (first, second)
                down, _ = to.recvfrom(4096)
                self.assertEqual(self.layout.payload(down), b"answer")
                self.assertTrue(nothing_arrives(other, 0.1))

    def test_only_a_good_hmac_moves_the_client(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        key = bytes.fromhex("a1b2c3")
        self.set_label(server, extra="down_in_key %s" % key.hex())
        client.sendto(self.layout.build(LABEL, b"a", key=key), ("127.0.0.1", port))
        _, src = server.recvfrom(4096)
        intruder = self.client()
        intruder.sendto(self.layout.build(LABEL, b"b", key=b"wrong"), ("127.0.0.1", port))
        self.relay.wait_stats(lambda l, d: d.get("RxDgError") == 1)
        server.sendto(self.layout.build(0, b"answer"), src)
        down, _ = client.recvfrom(4096)
        self.assertEqual(self.layout.payload(down), b"answer")
        self.assertTrue(nothing_arrives(intruder, 0.1))

    # A client that moves (a new socket each round) signs its datagrams: only those move a
    # flow's return address.
    def test_answers_leave_from_the_address_used(self):
        port = self.relay.start("0.0.0.0")
        server = self.server()
        self.set_label(server, extra="down_in_key %s" % ROAMING_KEY.hex())
        for local in ("127.0.0.2", "127.0.0.3", "127.0.0.2"):
            client = self.client()
            client.sendto(self.layout.build(LABEL, b"hello", key=ROAMING_KEY), (local, port))
            _, src = server.recvfrom(4096)
            server.sendto(self.layout.build(0, b"world"), src)
            _, from_addr = client.recvfrom(4096)
            self.assertEqual(from_addr, (local, port))

    def test_dual_stack_listener_answers_ipv4_from_the_address_used(self):
        port = self.relay.start("::", socket.AF_INET6)
        server = self.server()
        self.set_label(server, extra="down_out_dscp_v4 10 down_in_key %s" % ROAMING_KEY.hex())
        for local in ("127.0.0.3", "127.0.0.2"):
            client = self.client()
            client.setsockopt(socket.IPPROTO_IP, IP_RECVTOS, 1)
            client.sendto(self.layout.build(LABEL, b"x", key=ROAMING_KEY), (local, port))
            _, src = server.recvfrom(4096)
            server.sendto(self.layout.build(0, b"y"), src)
            _, from_addr, tos = recv_tos(client)
            self.assertEqual(from_addr, (local, port))
            self.assertEqual(tos, 40)

    def test_ipv6_loopback(self):
        port = self.relay.start("::1", socket.AF_INET6)
        server = self.server(socket.AF_INET6, "::1")
        client = self.client(socket.AF_INET6, "::1")
        self.set_label(server, extra="down_label 3")
        up, down, from_addr = self.round_trip(client, ("::1", port), server)
        self.assertEqual(self.layout.payload(up), b"hello")
        self.assertEqual(self.layout.label(down), 3)
        self.assertEqual(from_addr[:2], ("::1", port))


class Dscp(RelayCase):
    def test_marks_seen_with_recvtos(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        server.setsockopt(socket.IPPROTO_IP, IP_RECVTOS, 1)
        client.setsockopt(socket.IPPROTO_IP, IP_RECVTOS, 1)
        self.set_label(server, extra="up_out_dscp_v4 46 down_out_dscp_v4 10 down_out_dscp_v6 20")
        client.sendto(self.layout.build(LABEL, b"x"), ("127.0.0.1", port))
        _, src, tos = recv_tos(server)
        self.assertEqual(tos, 184)
        server.sendto(self.layout.build(0, b"y"), src)
        _, _, tos = recv_tos(client)
        self.assertEqual(tos, 40)

    def test_no_mark_without_values(self):
        port = self.relay.start()
        server = self.server()
        server.setsockopt(socket.IPPROTO_IP, IP_RECVTOS, 1)
        client = self.client()
        self.set_label(server, extra="up_out_dscp_v6 12")
        client.sendto(self.layout.build(LABEL, b"x"), ("127.0.0.1", port))
        _, _, tos = recv_tos(server)
        self.assertEqual(tos, 0)

    def test_ipv6_traffic_class(self):
        port = self.relay.start("::1", socket.AF_INET6)
        server = self.server(socket.AF_INET6, "::1")
        server.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVTCLASS, 1)
        client = self.client(socket.AF_INET6, "::1")
        self.set_label(server, extra="up_out_dscp_v6 12 up_out_dscp_v4 46")
        client.sendto(self.layout.build(LABEL, b"x"), ("::1", port))
        _, _, tos = recv_tos(server)
        self.assertEqual(tos, 48)


class AuxFlows(RelayCase):
    def test_aux_label_cloned_from_main(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        main, aux = self.set_main_with_aux(server, " down_label 9")
        up, down, _ = self.round_trip(client, ("127.0.0.1", port), server, label=aux)
        self.assertEqual(self.layout.label(up), 0xABCD0007)
        self.assertEqual(self.layout.label(down), 9)
        m = self.relay.mark()
        self.relay.cmd("log priority debug")
        self.relay.stats()  # the priority is set once the next command answers
        client.sendto(self.layout.build((0x1235 << 16) | 7, b"x"), ("127.0.0.1", port))
        self.relay.wait_for(r"^debug Failed to create upstream endpoint with label %d$" %
                            ((0x1235 << 16) | 7), m)
        labels, _ = self.relay.stats()
        self.assertEqual(sorted(labels), [aux])

    def test_deleting_main_removes_aux(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        main, aux = self.set_main_with_aux(server)
        self.round_trip(client, ("127.0.0.1", port), server, label=aux)
        self.relay.cmd("del label 0x%08x" % main)
        labels, _ = self.relay.wait_stats(lambda l, d: l == {})
        client.sendto(self.layout.build(aux, b"x"), ("127.0.0.1", port))
        self.relay.wait_stats(lambda l, d: d.get("RxDgError") == 1)
        self.assertTrue(nothing_arrives(server, 0.1))


class LabelChanges(RelayCase):
    def test_set_again_makes_new_endpoint_and_del_drops(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        relay = ("127.0.0.1", port)
        self.set_label(server, extra="up_label 5")
        up, _, _ = self.round_trip(client, relay, server)
        self.assertEqual(self.layout.label(up), 5)
        self.set_label(server, extra="up_label 6")
        self.relay.wait_stats(lambda l, d: l == {})
        up, _, _ = self.round_trip(client, relay, server)
        self.assertEqual(self.layout.label(up), 6)
        created = r"Created upstream endpoint: label 0x1f40/8000"
        self.assertEqual(self.relay.wait_count(created, 2), 2)
        self.relay.cmd("del label 0x%08x" % LABEL)
        self.relay.wait_stats(lambda l, d: l == {})
        client.sendto(self.layout.build(LABEL, b"gone"), relay)
        self.relay.wait_stats(lambda l, d: d.get("RxDgError") == 1)
        self.assertTrue(nothing_arrives(server, 0.1))

    def test_new_key_applies_to_the_next_endpoint(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        for key in (b"\x11" * 20, b"\x22" * 32):
            self.set_label(server, extra="up_out_key %s up_out_algo sha256" % key.hex())
            up, _, _ = self.round_trip(client, ("127.0.0.1", port), server)
            self.assertEqual(self.layout.field(up), self.layout.mac(up, key, "sha256"))

    def test_new_server_port_after_set(self):
        port = self.relay.start()
        old = self.server()
        new = self.server()
        client = self.client()
        self.set_label(old)
        self.round_trip(client, ("127.0.0.1", port), old)
        self.set_label(new)
        up, _, _ = self.round_trip(client, ("127.0.0.1", port), new)
        self.assertEqual(self.layout.payload(up), b"hello")


class Expiry(RelayCase):
    args = ("1", "true", "true")

    def test_idle_main_flow_expires_and_comes_back(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.relay.cmd("log priority debug")
        self.set_label(server)
        self.round_trip(client, ("127.0.0.1", port), server)
        m = self.relay.mark()
        self.relay.wait_for(r"^debug Expiring label 0x1f40/8000 of flow type \[main\]: "
                            r"closing upstream endpoint and cleaning up$", m, timeout=6)
        self.relay.wait_stats(lambda l, d: l == {})
        self.round_trip(client, ("127.0.0.1", port), server)
        self.assertEqual(self.relay.wait_count(r"Created upstream endpoint:", 2), 2)

    def test_traffic_keeps_flow(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server)
        client.sendto(self.layout.build(LABEL, b"x"), ("127.0.0.1", port))
        _, src = server.recvfrom(4096)
        deadline = time.monotonic() + 3.5
        while time.monotonic() < deadline:
            # Answers only: the display server's datagrams count as activity.
            server.sendto(self.layout.build(0, b"y"), src)
            client.recvfrom(4096)
            time.sleep(0.2)
        labels, _ = self.relay.stats()
        self.assertIn(LABEL, labels)
        self.assertEqual(self.relay.wait_count(r"Created upstream endpoint:", 1), 1)


class ExpiryOff(RelayCase):
    args = ("1", "false", "false")

    def test_nothing_expires(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server)
        self.round_trip(client, ("127.0.0.1", port), server)
        self.relay.wait_for(r"Task \[FlowCleanUpTask\] now executing", self.relay.mark())
        time.sleep(2.5)
        labels, _ = self.relay.stats()
        self.assertIn(LABEL, labels)


class ExpiryMainOnly(RelayCase):
    args = ("1", "true", "false")

    def test_aux_flows_stay(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.relay.cmd("log priority debug")
        main, aux = self.set_main_with_aux(server)
        self.round_trip(client, ("127.0.0.1", port), server, label=main)
        self.round_trip(client, ("127.0.0.1", port), server, label=aux)
        m = self.relay.mark()
        self.relay.wait_for(r"^debug Expiring label 0x12340001/305397761 of flow type \[main\]",
                            m, timeout=6)
        labels, _ = self.relay.wait_stats(lambda l, d: main not in l)
        self.assertIn(aux, labels)
        self.assertEqual(self.relay.count(r"Expiring label 0x12340007", m), 0)


class ExpiryAuxOnly(RelayCase):
    args = ("1", "false", "true")

    def test_only_aux_flows_expire(self):
        port = self.relay.start()
        server = self.server()
        aux_server = self.server()
        client = self.client()
        self.relay.cmd("log priority debug")
        main, aux = self.set_main_with_aux(server)
        self.round_trip(client, ("127.0.0.1", port), server, label=main)
        self.round_trip(client, ("127.0.0.1", port), server, label=aux)
        m = self.relay.mark()
        self.relay.wait_for(r"^debug Expiring label 0x12340007/305397767 of flow type \[aux\]",
                            m, timeout=6)
        labels, _ = self.relay.wait_stats(lambda l, d: aux not in l)
        self.assertIn(main, labels)
        # The aux descriptor went with it: the next datagram clones it afresh.
        self.round_trip(client, ("127.0.0.1", port), server, label=aux)
        created = r"Created upstream endpoint: label 0x12340007"
        self.assertEqual(self.relay.wait_count(created, 2), 2)
        del aux_server


class Concurrency(RelayCase):
    """Traffic both ways on several labels while commands change them: nothing may break and
    the relay must end cleanly (run under TSan too)."""

    def test_traffic_while_labels_change(self):
        import threading
        port = self.relay.start()
        labels = [0x100 + i for i in range(4)]
        servers = [self.server() for _ in labels]
        keys = "down_in_key 0a0b up_out_key 0c0d up_out_algo sha256 up_in_key 0e0f"
        for label, server in zip(labels, servers):
            self.set_label(server, label, keys)
        stop = threading.Event()

        def echo(server):
            server.settimeout(0.2)
            while not stop.is_set():
                try:
                    dgram, src = server.recvfrom(4096)
                except socket.timeout:
                    continue
                server.sendto(self.layout.build(0, dgram[20:], key=bytes([0x0e, 0x0f]),
                                                algo="sha1"), src)

        threads = [threading.Thread(target=echo, args=(s,)) for s in servers]
        for t in threads:
            t.start()

        def join_echoes():
            stop.set()
            for t in threads:
                t.join()

        self.addCleanup(join_echoes)  # runs before the sockets close
        clients = [self.client() for _ in labels]
        for client in clients:
            client.setblocking(False)
        answered = 0
        for round_no in range(100):
            for label, client in zip(labels, clients):
                client.sendto(self.layout.build(label, b"r%d" % round_no,
                                                key=bytes([0x0a, 0x0b])), ("127.0.0.1", port))
            if round_no % 10 == 5:
                label = labels[round_no // 10 % len(labels)]
                server = servers[labels.index(label)]
                self.relay.cmd("set label %d up_ip 127.0.0.1 up_port %d up_label %d" % (
                    label, server.getsockname()[1], round_no))
                self.relay.cmd("stats")
            select.select(clients, [], [], 0.01)
            for client in clients:
                try:
                    while True:
                        client.recvfrom(4096)
                        answered += 1
                except BlockingIOError:
                    pass
        self.assertGreater(answered, 200)


KEY = bytes.fromhex("5a17c3")


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def open_sockets(pid):
    """The relay's sockets: an endpoint adds two (its poll loop's descriptors come and go)."""
    d = "/proc/%d/fd" % pid
    return sum(1 for f in os.listdir(d) if os.readlink(os.path.join(d, f)).startswith("socket:"))


class Hostile(RelayCase):
    """Traffic that a client or a local process can send without knowing any key."""

    def test_bad_hmac_makes_nothing_for_new_labels(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        main, _ = self.set_main_with_aux(server, " down_in_key %s" % KEY.hex())
        relay = ("127.0.0.1", port)
        m = self.relay.mark()
        began = time.monotonic()
        # The first HMAC brings the crypto library up.
        client.sendto(self.layout.build(main, b"x", key=b"bad"), relay)
        self.relay.wait_stats(lambda l, d: d.get("RxDgError") == 1)
        sockets = open_sockets(self.relay.proc.pid)
        for i in range(100):
            client.sendto(self.layout.build((0x1234 << 16) | (100 + i), b"x", key=b"bad"), relay)
        for _ in range(19):
            client.sendto(self.layout.build(main, b"x", key=b"bad"), relay)
        labels, _ = self.relay.wait_stats(lambda l, d: d.get("RxDgError") == 120)
        self.assertEqual(labels, {})
        self.assertEqual(self.relay.count(r"Created upstream endpoint:", m), 0)
        self.assert_throttled(r"Failed HMAC Check!", m, began)
        self.assertEqual(open_sockets(self.relay.proc.pid), sockets)
        aux = (0x1234 << 16) | 7
        client.sendto(self.layout.build(aux, b"ok", key=KEY), relay)
        up, _ = server.recvfrom(4096)
        self.assertEqual(self.layout.payload(up), b"ok")

    def test_aux_flows_per_prefix_are_bounded(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_main_with_aux(server)
        m = self.relay.mark()
        began = time.monotonic()
        for i in range(70):
            client.sendto(self.layout.build((0x1234 << 16) | (100 + i), b"x"), ("127.0.0.1", port))
        labels, _ = self.relay.wait_stats(lambda l, d: d.get("RxDgError") == 6)
        self.assertEqual(len(labels), 64)
        self.assertEqual(self.relay.count(r"Created upstream endpoint:", m), 64)
        self.assert_throttled(r"^warn createEndpoint: aux flow label prefix 4660 has 64 "
                              r"aux flows already; label \d+ refused", m, began)

    def test_only_the_display_server_answers(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server)
        _, _, _ = self.round_trip(client, ("127.0.0.1", port), server)
        client.sendto(self.layout.build(LABEL, b"again"), ("127.0.0.1", port))
        _, upstream = server.recvfrom(4096)
        intruder = self.server()
        m = self.relay.mark()
        began = time.monotonic()
        for _ in range(20):
            intruder.sendto(self.layout.build(0, b"forged"), upstream)
        self.relay.wait_stats(lambda l, d: l[LABEL]["RxDgError"] == 20)
        self.assertTrue(nothing_arrives(client, 0.1))
        self.assert_throttled(r"^warn upstreamSocketRecv: Endpoint of label 8000 dropped a "
                              r"datagram from a source other than 127.0.0.1 port %d" %
                              server.getsockname()[1], m, began)
        server.sendto(self.layout.build(0, b"genuine"), upstream)
        down, _ = client.recvfrom(4096)
        self.assertEqual(self.layout.payload(down), b"genuine")

    def test_mismatched_label_warnings_are_throttled(self):
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server)
        client.sendto(self.layout.build(LABEL, b"a"), ("127.0.0.1", port))
        _, src = server.recvfrom(4096)
        m = self.relay.mark()
        began = time.monotonic()
        for _ in range(50):
            server.sendto(self.layout.build(0x1234, b"b"), src)
            client.recvfrom(4096)
        self.relay.wait_for(r"mismatched label 4660$", m)
        self.assert_throttled(r"mismatched label 4660", m, began)

    def test_stop_leaves_upstream_endpoints_running(self):
        import threading
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_label(server)
        client.sendto(self.layout.build(LABEL, b"a"), ("127.0.0.1", port))
        _, src = server.recvfrom(4096)
        stop = threading.Event()

        def answer():
            deadline = time.monotonic() + 20
            while not stop.is_set() and time.monotonic() < deadline:
                for _ in range(50):
                    server.sendto(self.layout.build(0, b"answer"), src)
                time.sleep(0.001)

        flood = threading.Thread(target=answer)
        flood.start()
        self.addCleanup(flood.join)
        self.addCleanup(stop.set)
        # From the line of the one endpoint on (it may reach us after the datagram did).
        m = self.relay.wait_for(r"Created upstream endpoint:") + 1
        for _ in range(5):
            stopped = self.relay.mark()
            self.relay.cmd("stop")
            self.relay.wait_for(r"Forwarder listener stopped", stopped)
            self.relay.start()
        stop.set()
        flood.join()
        labels, _ = self.relay.stats()
        self.assertIn(LABEL, labels)
        self.assertEqual(self.relay.count(r"Endpoint Deleted", m), 0)
        self.assertEqual(self.relay.count(r"Created upstream endpoint:", m), 0)


class HostileAuxExpiry(RelayCase):
    """The descriptor limit with aux-flow expiry on (one-second runs)."""
    args = ("1", "false", "true")

    def test_descriptor_limit_is_survived_and_reclaimed(self):
        import resource
        port = self.relay.start()
        server = self.server()
        client = self.client()
        self.set_main_with_aux(server)
        relay = ("127.0.0.1", port)
        pid = self.relay.proc.pid
        old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        fds = open_fds(pid)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (fds, old[1]))
        self.addCleanup(lambda: self.relay.proc.poll() is None and
                        resource.prlimit(pid, resource.RLIMIT_NOFILE, old))
        m = self.relay.mark()
        began = time.monotonic()
        for i in range(70):
            client.sendto(self.layout.build((0x1234 << 16) | (100 + i), b"x"), relay)
        self.relay.wait_stats(lambda l, d: d.get("RxDgError") == 70)
        for pattern in (r"socket: new endpoint socket\. Error: ",
                        r"createEndpoint: Failed to create endpoint sockets",
                        r"createEndpoint: aux flow label prefix 4660 has 64"):
            self.relay.wait_for(pattern, m)
            self.assert_throttled(pattern, m, began)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
        # The descriptors the failed creations left are dropped by the next aux expiry run:
        # then a new aux label has room again.
        label = (0x1234 << 16) | 1000
        created = r"Created upstream endpoint: label 0x%x/" % label
        deadline = time.monotonic() + 6
        while self.relay.count(created, m) == 0:
            self.assertLess(time.monotonic(), deadline, "no room for a new aux flow")
            client.sendto(self.layout.build(label, b"y"), relay)
            time.sleep(0.2)
        up, _ = server.recvfrom(4096)
        self.assertEqual(self.layout.payload(up), b"y")


class Batches(RelayCase):
    """A burst the relay takes in batches: flows, bad HMACs and malformed datagrams mixed."""

    def test_mixed_burst_keeps_each_flow_in_order(self):
        L = self.layout
        port = self.relay.start()
        relay = ("127.0.0.1", port)
        a_server, b_server = self.server(), self.server()
        client = self.client()
        key_in, key_out = bytes(range(1, 17)), bytes(range(40, 56))
        label_a, label_b = 0x100, 0x200
        self.set_label(a_server, label_a, "up_label 0xa1")
        self.set_label(b_server, label_b, "up_label 0xb1 down_in_key %s down_in_algo sha256 "
                       "up_out_key %s up_out_algo sha256" % (key_in.hex(), key_out.hex()))
        want_a, want_b, bad, malformed, oversize = [], [], 0, 0, 0
        burst = []
        for i in range(150):
            if i % 13 == 0:
                burst.append(bytes(2100))  # too long: dropped on receipt
                oversize += 1
            elif i % 11 == 0:
                burst.append(bytes(L.header - 1))  # shorter than the header
                malformed += 1
            elif i % 7 == 0:
                burst.append(L.build(label_b, b"forged%d" % i, key=b"wrong", algo="sha256"))
                bad += 1
            elif i % 2 == 0:
                payload = (b"a%d" % i).ljust(100 if i % 10 else 37, b".")  # mostly one size
                burst.append(L.build(label_a, payload))
                want_a.append(payload)
            else:
                payload = (b"b%d" % i).ljust(200, b"-")
                burst.append(L.build(label_b, payload, key=key_in, algo="sha256"))
                want_b.append(payload)
        # Sent back to back in runs, short enough for the relay's socket buffer even when the
        # relay runs slowly (sanitizers).
        for i, d in enumerate(burst):
            client.sendto(d, relay)
            if i % 30 == 29:
                time.sleep(0.002)
        got_a = [a_server.recvfrom(4096)[0] for _ in want_a]
        got_b = [b_server.recvfrom(4096)[0] for _ in want_b]
        self.assertEqual([L.payload(d) for d in got_a], want_a)
        self.assertEqual([L.payload(d) for d in got_b], want_b)
        for d in got_a:
            self.assertEqual(L.label(d), 0xa1)
            self.assertEqual(L.field(d), bytes(L.hmac_len))
        for d in got_b:
            self.assertEqual(L.label(d), 0xb1)
            self.assertEqual(L.field(d), L.mac(d, key_out, "sha256"))
        # A datagram is counted sent once the send call that took it returns, which can be
        # after the server read it: wait for the send counts too.
        labels, down = self.relay.wait_stats(
            lambda l, d: d.get("RxDgError") == bad + malformed + oversize
            and l.get(label_a, {}).get("TxDg") == len(want_a)
            and l.get(label_b, {}).get("TxDg") == len(want_b))
        self.assertEqual(down["RxDg"], len(burst) - oversize)
        self.assertEqual(labels[label_a]["TxDg"], len(want_a))
        self.assertEqual(labels[label_b]["TxDg"], len(want_b))
        self.assertTrue(nothing_arrives(a_server, 0.1))
        self.assertTrue(nothing_arrives(b_server, 0.1))


    def test_mixed_answers_keep_each_flow_in_order(self):
        """Display servers of two flows answer in interleaved bursts that the workers take in
        batches: good, foreign-labelled, forged, short, empty, oversized and intruding
        datagrams mixed, of one size in runs and of many."""
        L = self.layout
        port = self.relay.start()
        relay = ("127.0.0.1", port)
        a_server, b_server = self.server(), self.server()
        intruder = self.server()
        client = self.client()
        key_in, key_out = bytes(range(3, 19)), bytes(range(60, 76))
        label_a, label_b = 0x300, 0x400
        self.set_label(a_server, label_a, "down_label 0xa2")
        self.set_label(b_server, label_b, "down_label 0xb2 up_in_key %s up_in_algo sha256 "
                       "down_out_key %s down_out_algo sha256" % (key_in.hex(), key_out.hex()))
        client.sendto(L.build(label_a, b"open"), relay)
        a_ep = a_server.recvfrom(4096)[1]
        client.sendto(L.build(label_b, b"open"), relay)
        b_ep = b_server.recvfrom(4096)[1]
        m = self.relay.mark()
        want = {label_a: [], label_b: []}
        errors = {label_a: 0, label_b: 0}
        received = {label_a: 0, label_b: 0}
        burst = []
        for i in range(160):
            flow = label_a if i % 3 else label_b
            sender, dest = (a_server, a_ep) if flow == label_a else (b_server, b_ep)
            key = key_in if flow == label_b else None
            if i % 17 == 0:
                burst.append((sender, dest, bytes(2100)))  # truncated: not received
                errors[flow] += 1
                continue
            received[flow] += 1
            if i % 19 == 0:
                burst.append((intruder, dest, L.build(0, b"intruder%d" % i, key=key,
                                                      algo="sha256")))
                errors[flow] += 1
            elif i % 13 == 0:
                burst.append((sender, dest, bytes(L.header - 1 if i % 2 else 0)))
                errors[flow] += 1
            elif i % 11 == 0 and flow == label_b:
                burst.append((sender, dest, L.build(0, b"forged%d" % i, key=b"wrong",
                                                    algo="sha256")))
                errors[flow] += 1
            else:
                payload = (b"%d" % i).ljust(300 if i % 5 else 41 + i, b"=")
                foreign = 0x777 if i % 7 == 0 else 0  # forwarded with a warning
                burst.append((sender, dest, L.build(foreign, payload, key=key, algo="sha256")))
                want[flow].append(payload)
        for i, (sender, dest, d) in enumerate(burst):
            sender.sendto(d, dest)
            if i % 30 == 29:
                time.sleep(0.002)
        got = {label_a: [], label_b: []}
        for _ in range(len(want[label_a]) + len(want[label_b])):
            d = client.recvfrom(4096)[0]
            flow = {0xa2: label_a, 0xb2: label_b}[L.label(d)]
            if flow == label_a:
                self.assertEqual(L.field(d), bytes(L.hmac_len))
            else:
                self.assertEqual(L.field(d), L.mac(d, key_out, "sha256"))
            got[flow].append(L.payload(d))
        self.assertEqual(got, want)
        # A worker counts a batch after sending it: wait for the counters too.
        labels, _ = self.relay.wait_stats(
            lambda l, d: all(l[f]["RxDgError"] == errors[f] and
                             l[f]["DnTxDg"] == len(want[f]) for f in errors))
        for f in (label_a, label_b):
            self.assertEqual(labels[f]["RxDg"], received[f])
            self.assertEqual(labels[f]["DnTxDg"], len(want[f]))
            self.assertEqual(labels[f]["DnTxDgDropped"], 0)
        self.assertGreaterEqual(self.relay.count(r"received packet with mismatched label 1911$",
                                                 m), 1)
        self.assertGreaterEqual(self.relay.count(r"dropped a datagram from a source other", m), 1)
        self.assertTrue(nothing_arrives(client, 0.1))


class BatchesV1(Batches):
    version = 1


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
