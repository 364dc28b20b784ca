"""The real packetFerry process: its arguments, its command lines on standard input, its log on
standard output, the sockets it binds (seen with ss) and its exit status.

Usage: packetFerryProcessTest.py PATH_TO_PACKETFERRY [unittest arguments]
"""
import os
import re
import select
import socket
import subprocess
import sys
import time
import unittest

FERRY = None
TIMEOUT_S = 10


def free_udp_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def run_to_end(args, stdin_text="", env=None):
    """Runs the relay with the given input and returns (status, output)."""
    proc = subprocess.run([FERRY] + args, input=stdin_text.encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=TIMEOUT_S, env=env)
    return proc.returncode, proc.stdout.decode(errors="replace")


def udp_listeners(pid):
    """The local addresses of the UDP sockets that process pid holds, as ss shows them."""
    out = subprocess.run(["ss", "-H", "-ulnp"], stdout=subprocess.PIPE, check=True,
                         timeout=TIMEOUT_S).stdout.decode()
    found = []
    for line in out.splitlines():
        if "pid=%d," % pid in line:
            found.append(line.split()[3])
    return found


class Relay:
    """A running relay driven line by line."""

    def __init__(self, args=()):
        self.proc = subprocess.Popen([FERRY] + list(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.buf = b""
        self.sentinels = 0
        # Start-up ends with these two lines, from two threads in either order.
        wanted = {r"^info Task \[FlowCleanUpTask\] will execute in \[600s\]$",
                  r"^info Created periodic task \[FlowCleanUpTask\]"}
        while wanted:
            _, line = self.until("|".join("(%s)" % w for w in wanted))
            wanted = {w for w in wanted if not re.search(w, line)}

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def _lines(self):
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            yield line.decode(errors="replace")

    def until(self, pattern):
        """Reads lines until one matches; returns the lines read before it and the match."""
        seen = []
        deadline = time.monotonic() + TIMEOUT_S
        while True:
            for line in self._lines():
                if re.search(pattern, line):
                    return seen, line
                seen.append(line)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line matching %r; read: %r" % (pattern, seen))
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError("relay ended; read: %r" % seen)
                self.buf += chunk

    def command(self, line):
        """Sends a line and returns every log line it caused (an unknown sentinel command ends
        them)."""
        self.sentinels += 1
        word = "sentinel%d" % self.sentinels
        self.send(line)
        self.send(word)
        seen, _ = self.until(r"^error Unrecognised command '%s'$" % word)
        # The sentinel's error line is followed by an empty one.
        rest, _ = self.until(r"^$")
        return [l for l in seen + rest if not re.match(r"^debug Got message: sentinel\d+$", l)]

    def close(self):
        self.proc.stdin.close()
        out = self.proc.stdout.read().decode(errors="replace")
        status = self.proc.wait(timeout=TIMEOUT_S)
        self.proc.stdout.close()
        return status, self.buf.decode(errors="replace") + out


class ArgumentTest(unittest.TestCase):
    def test_defaults_and_end_of_input(self):
        status, out = run_to_end([])
        self.assertEqual(0, status, out)
        self.assertIn("info Starting forwarder with UDPv2\n", out)
        self.assertRegex(out, r"info allowCoreDumps: (removed core size limit|core size limit is)")
        self.assertRegex(out, r"info Created pollLoop thread: [0-9a-f]+\n")
        self.assertRegex(out, r"info Created periodic task \[FlowCleanUpTask\] thread: [0-9a-f]+; "
                              r"main/aux flow cleanup switches \[1/1\]\n")
        workers = re.findall(r"^info created upstream recvThread \d+$", out, re.M)
        self.assertEqual(os.cpu_count(), len(workers))
        self.assertIn("info cltMessageLoop: Got EOF, exiting...\n\n", out)
        self.assertIn("info Initial OpenSSL FIPS mode is inactive.\n"
                      "info OpenSSL FIPS mode activation is not required.\n", out)

    def test_argument_table(self):
        cases = [
            (["udpv1"], 0, "info Starting forwarder with UDPv1\n"),
            (["udpv2", "0x3c", "false", "true", "ignored"], 0, "switches [0/1]\n"),
            (["udpv2", "9223372036"], 0, "switches [1/1]\n"),
            (["udpv3"], 255, "error Bad UDP version argument [udpv3]\n"),
            (["UDPV2"], 255, "error Bad UDP version argument [UDPV2]\n"),
            (["udpv2", "0"], 255, "error Bad duration argument [0]\n"),
            (["udpv2", "10s"], 255, "error Bad duration argument [10s]\n"),
            (["udpv2", ""], 255, "error Bad duration argument []\n"),
            (["udpv2", "9223372037"], 255, "error Bad duration argument [9223372037]\n"),
            (["udpv2", "18446744073709551616"], 255,
             "error Bad duration argument [18446744073709551616]\n"),
            (["udpv2", "60", "TRUE"], 255, "error Bad flag argument at index [3]: [TRUE]\n"),
            (["udpv2", "60", "true", "no"], 255, "error Bad flag argument at index [4]: [no]\n"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                got, out = run_to_end(args)
                self.assertEqual(status, got, out)
                self.assertIn(text, out)
                if status == 255:
                    self.assertNotIn("Starting forwarder", out)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to drop to another user")
    def test_core_limit_raised_to_the_hard_limit(self):
        # Without the privilege to lift the hard limit, the soft one is raised to it.
        proc = subprocess.run(["prlimit", "--core=0:100", "setpriv", "--reuid=65534",
                               "--regid=65534", "--clear-groups", FERRY],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=TIMEOUT_S)
        out = proc.stdout.decode(errors="replace")
        self.assertEqual(0, proc.returncode, out)
        self.assertTrue(out.startswith(
            "warn allowCoreDumps: failed to remove core size limit, Operation not permitted\n"
            "info allowCoreDumps: core size limit is 0, max is 100\n"
            "info allowCoreDumps: raised core size limit to 100\n"), out)

    def test_fips_activation_without_provider(self):
        env = dict(os.environ)
        env["__VELKOR_OPENSSL_FIPS"] = ""
        status, out = run_to_end([], env=env)
        self.assertEqual(255, status, out)
        self.assertIn("info OpenSSL FIPS mode activation is required.\n"
                      "error Failed to activate OpenSSL FIPS mode: ", out)
        self.assertIn("error Failed to initialize FIPS mode!\n", out)
        self.assertNotIn("created upstream recvThread", out)


class CommandTest(unittest.TestCase):
    def setUp(self):
        self.relay = Relay()

    def tearDown(self):
        status, out = self.relay.close()
        self.assertEqual(0, status, out)

    def test_quiet_lines(self):
        for line in ["", " \t ", "stop", "stop with more words", "log priority DEBUG",
                     "set label 0x1f40 up_ip 127.0.0.1 up_port 7000", "del label 0x1f40",
                     "del label 77"]:
            with self.subTest(line=line):
                self.assertEqual([], self.relay.command(line))

    def test_refused_lines(self):
        cases = [
            ("START addr :: port 22443", "error Unrecognised command 'START'"),
            ("start addr :: port", "error startForwarder: bad command, missing value after port"),
            ("start port 5", "error startForwarder: bad command, missing or empty 'addr' attr"),
            ("start addr ::", "error startForwarder: bad command, missing or empty 'port' attr"),
            ("start addr :: port 5x", "error startForwarder: bad command,  Bad port value5x"),
            ("start addr no.such.host.invalid port 5",
             "error startForwarder: bad command,  Invalid address and/or port "),
            ("log", "error setLogParams: bad command, missing or empty 'priority' attr"),
            ("log priority", "error setLogParams: bad command, missing value after priority"),
            ("set label 0", "error setLabelAttrs: bad command for label 0"),
            ("set label 5 up_in_key 0123456789abcdef0123 colour red",
             "error UFwd_setFlowDescLabelAttrs: Invalid Attr,  name 'colour' unrecognized"),
            ("del label 5 up_ip", "error deleteLabel: bad command, missing value after up_ip"),
        ]
        for line, message in cases:
            with self.subTest(line=line):
                self.assertIn(message, self.relay.command(line))
        self.assertEqual([], udp_listeners(self.relay.proc.pid))

    def test_start_stop_and_bound_sockets(self):
        pid = self.relay.proc.pid
        port = free_udp_port()
        log = self.relay.command("start port %d addr 127.0.0.1" % port)
        self.assertIn("info UDP Forwarder started on port %d address 127.0.0.1" % port, log)
        self.assertIn("info Downstream endpoint socket bound: 127.0.0.1|%d" % port,
                      "\n".join(log))
        self.assertTrue(any(l.startswith("info Created downstream receive thread: ") for l in log))
        self.assertEqual(["127.0.0.1:%d" % port], udp_listeners(pid))
        log = self.relay.command("start port %d addr 127.0.0.1" % free_udp_port())
        self.assertEqual(["error startForwarder: bad command, already listening, stop first"], log)
        self.assertEqual(["info Forwarder listener stopped"], self.relay.command("stop"))
        self.assertEqual([], udp_listeners(pid))
        # Hexadecimal and octal ports; the first pair of a name wins; order does not matter.
        for text in [hex(port), "0%o" % port, "%d port 1" % port]:
            with self.subTest(port=text):
                self.relay.command("start addr 127.0.0.1 port " + text)
                self.assertEqual(["127.0.0.1:%d" % port], udp_listeners(pid))
                self.relay.command("stop")

    def test_address_families(self):
        pid = self.relay.proc.pid
        port6 = free_udp_port(socket.AF_INET6, "::")
        self.relay.command("start addr :: port %d" % port6)
        self.assertEqual(1, len(udp_listeners(pid)))
        self.assertRegex(udp_listeners(pid)[0], r"^(\[::\]|\*):%d$" % port6)
        self.relay.command("stop")
        port4 = free_udp_port(socket.AF_INET, "0.0.0.0")
        self.relay.command("start addr 0.0.0.0 port %d" % port4)
        self.assertEqual(["0.0.0.0:%d" % port4], udp_listeners(pid))
        self.relay.command("stop")

    def test_port_zero_fails_bind(self):
        log = self.relay.command("start addr :: port 0")
        self.assertIn("error Failed bind syscall for downstream endpoint socket: Invalid argument",
                      log)
        self.assertEqual("info UDP Forwarder started on port 0 address ::", log[-1])
        self.assertEqual([], udp_listeners(self.relay.proc.pid))
        # Stopped state: a new start is accepted.
        port = free_udp_port()
        self.assertIn("info UDP Forwarder started on port %d address 127.0.0.1" % port,
                      self.relay.command("start addr 127.0.0.1 port %d" % port))

    def test_log_priority_switching(self):
        self.assertEqual([], self.relay.command("log priority debug"))
        self.assertEqual(["debug Got message: stop"], self.relay.command("stop"))
        log = self.relay.command("set label 5 up_out_key 0011223344556677 down_in_key ab")
        self.assertEqual(["debug Got message: set label 5 up_out_key 001122***** down_in_key "
                          "ab*****"], log)
        self.relay.command("log priority trace")
        stats = self.relay.command("stats")
        self.assertEqual("debug Got message: stats", stats[0])
        self.assertEqual("info ", stats[1])
        self.assertEqual(["Poll stats:", "Upstream Stats:", "SndThrStats ", "Downstream Stats:", ""],
                         [l for l in stats[2:] if not re.search(r"\d", l)])
        self.relay.command("log priority warn")
        self.assertEqual([], self.relay.command("stats"))
        self.relay.command("log priority error")
        port = free_udp_port()
        self.assertEqual([], self.relay.command("start addr 127.0.0.1 port %d" % port))
        self.assertEqual(1, len(udp_listeners(self.relay.proc.pid)))
        self.assertEqual(["error Unrecognised command 'x'", ""], self.relay.command("x"))


if __name__ == "__main__":
    FERRY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
