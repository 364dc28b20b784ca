#!/usr/bin/python3
"""How many concurrent desktop sessions one core carries: N private Xvfb displays, each with an
xterm scrolling text at a fixed rate, served side by side by the display server as the agent runs
it (demoLibraryHost: demoHost on the shared library) and by x11vnc and TigerVNC's x0vncserver
("x0vncserver-30" is x0vncserver held to the host's 30 updates/s, its FrameRate setting, so that
the two are compared at equal delivered updates as measured rather than as counted per update).
Ours is measured with both clients: "ours" with our viewer (demoView, the Flarn codec) and
"ours-stock" with the peers' stock client (rfbRateWatch, libvncclient asking for Tight, over the
host's plain RFB port); the peers serve that stock client. "ours-rec" and "ours-stock-rec" are the
same with the session recording on, as the agent runs a desktop: the host on its plain loopback
listener (behind the agent's front proxy, which adds nothing measurable) with a recording ticket,
and benchRecorder, the session recorder hosted as the agent hosts it, recording every desktop.
The recorder needs the agent's /etc, /var and /usr/share: with a recording kind the program runs
on a private system (tests/support/privateSystem.py, as root; elsewhere those kinds are left out).
A recording kind's cores per session are the host's plus the recorder's share (its cores over N,
also shown alone), its codec frames/s the recorded H.264 frames per second and session; the
memory per session is the host's (the recorder, shown apart, keeps the streams' data in memory
until they end, which the agent writes out instead).

Usage: sessionsPerCore.py BUILD_DIR [--sessions 1,2,4,8] [--seconds S] [--size WxH]
                          [--rate LINES] [--settle T]
                          [--servers ours,ours-stock,ours-rec,ours-stock-rec,x11vnc,x0vncserver,
                                     x0vncserver-30]
                          [--rounds R] [--cpus LIST] [--log-dir DIR] [--memory-detail]

--rate 0 measures idle desktops instead (a page of text that does not change; the goal is under
0.01 cores per session, and the sessions per core and 30 updates/s say nothing there). --settle
T lets every session run T seconds (default 0) before the servers' and the recorder's processor
time and the codec frames are counted, so that an idle row shows a desktop at rest rather than
the encoders' quality build-up of the first picture (the viewers' updates/s and bytes/s then
cover those T seconds too).

For every N the servers take turns, R rounds (default 3) so that the machine's load falls on all of
them alike; with --cpus every process (X servers, xterms, servers, viewers) runs pinned to those
processors (LIST as "0-3" or "0,2,4": this program's affinity, which they inherit). Per round and
server it prints, per session (means over the N): the server's processor time per second of the
measurement in cores (from /proc/PID/stat), the X server's, updates/s and bytes/s at the viewer,
the server's private memory (a second before the measurement's end) and its clean part (pages of
files that no other process maps then, mostly libraries' code: with one session it swings by
several MiB with what else runs on the machine); then the sessions one core
carries (one over the server's cores per session) and whether 30 updates/s held in every session;
with the stock client also its updates carrying a CopyRect and those without one that code a
quarter of the screen or more again (a scroll not found), per second. Then per N the medians over
the rounds and the ratios ours / peer: sessions per core (goal >= 2 against x11vnc, >= 1.5 against
x0vncserver at either rate), the same counted per update (a peer that falls behind sends fewer) and
memory per session (goal <= 1 with the stock client, <= 2 with ours; also without the clean
pages). At the end one table: per server and N the sessions per core, whether 30 updates/s held
and the private memory per session with its clean part. A
peer that is not installed is left out. Each measurement lasts S seconds; every process runs in a
private temporary directory, on loopback, and is ended by its id. The logs of the servers and
viewers go to DIR when one is given. --memory-detail shows, per round and session, where the
server's private memory lies when it is measured (privateMemory.py: by kind of mapping, and what
malloc holds free, read through gdb, which stops the server for a moment, so that its processor
time then reads a little low). Exit status 0 when every session of every server measured, 1
otherwise, 77 when Xvfb or xterm is missing.
"""

import argparse
import os
import queue
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tests", "support"))
from demoScroll import cpu_seconds, start_display, start_scroll, wait_line  # noqa: E402
import privateMemory  # noqa: E402
import privateSystem  # noqa: E402

HELD_UPDATES = 30
X0VNC = "/usr/bin/X0tigervnc"  # the server itself; /usr/bin/x0vncserver is a wrapper script
X11VNC = "/usr/bin/x11vnc"
START_S = 30  # bound on a server's or a viewer's start
MEMORY_BEFORE_END_S = 1  # the servers' memory is read this long before a measurement ends
OURS = ("ours", "ours-stock", "ours-rec", "ours-stock-rec")
STOCK_CLIENT = ("ours-stock", "ours-stock-rec")
RECORDING = ("ours-rec", "ours-stock-rec")
# The peers and the goal for the sessions per core against each.
PEER_GOALS = (("x11vnc", 2.0), ("x0vncserver", 1.5), ("x0vncserver-30", 1.5))
# Memory goal per server: at most the peers' with the stock client, twice theirs with ours.
MEMORY_GOAL = {"ours": 2.0, "ours-stock": 1.0, "ours-rec": 2.0, "ours-stock-rec": 1.0}
# The recorder's system directories (overlays of a private system).
RECORDER_SYSTEM = ["/etc", "/var", "/usr/share"]


def private_kib(pid):
    """The memory only this process holds (its private pages): what one more session costs; and
    the clean part of it (pages of files, mostly libraries' code, that no other process maps at
    that moment, so that it swings with what else runs on the machine)."""
    total = clean = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
                if line.startswith("Private_Clean:"):
                    clean += int(line.split()[1])
    except OSError:
        pass
    return total, clean


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class Recorder:
    """benchRecorder recording the sessions' desktops; its lines are read on a thread."""

    def __init__(self, build, work, log):
        self.dir = os.path.join(work, "recordings")
        os.makedirs(self.dir, exist_ok=True)
        self.lines = queue.Queue()
        self.log = open(log, "a")
        self.proc = subprocess.Popen(
            [os.path.join(build, "bench/benchRecorder"),
             os.path.join(build, "lib/flarnRec/libvlkFlarnRec.so"), self.dir],
            cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            self.lines.put(line.strip())
        self.lines.put(None)

    def wait(self, test, timeout):
        """The first line that test accepts, or None at the end of output or the timeout."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.time()))
            except queue.Empty:
                return None
            if line is None:
                return None
            if test(line):
                return line
        return None

    def record(self, ids_tickets):
        """Records every (id, port, ticket); true once every recording started."""
        for desktop, port, ticket in ids_tickets:
            self.proc.stdin.write("record %d %d %s\n" % (desktop, port, ticket))
        self.proc.stdin.flush()
        waiting = {"recording of desktop %d: started" % d for d, _, _ in ids_tickets}
        while waiting:
            line = self.wait(lambda l: l.startswith("recording of desktop "), START_S)
            if line is None or line not in waiting:
                return False
            waiting.discard(line)
        return True

    def counts(self):
        """Per desktop id the codec frames recorded so far."""
        self.proc.stdin.write("count\n")
        self.proc.stdin.flush()
        frames = {}
        while True:
            line = self.wait(lambda l: l.startswith("count "), START_S)
            if line is None or line == "count end":
                return frames
            fields = line.split()
            frames[int(fields[1])] = int(fields[2])

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        stop([self.proc])
        self.log.close()


class Session:
    """One display with its scrolling xterm; a server and a viewer come and go on it."""

    def __init__(self, work, index, size, rate):
        self.id = index + 1
        self.dir = os.path.join(work, "s%d" % index)
        os.makedirs(self.dir)
        self.xvfb, self.display = start_display(size, log=os.path.join(self.dir, "xvfb.log"))
        self.xterm = None
        self.env = dict(os.environ, DISPLAY=self.display, HOME=self.dir, XDG_CONFIG_HOME=self.dir,
                        XDG_CACHE_HOME=self.dir, XDG_RUNTIME_DIR=self.dir)
        width, height = (int(v) for v in size.split("x"))
        try:
            if rate > 0:
                self.xterm = start_scroll(self.env, self.dir, width, height, rate)
            else:
                # An idle desktop: a full page of text that stays as it is.
                self.xterm = subprocess.Popen(
                    ["xterm", "-geometry", "%dx%d+0+0" % (width // 8, height // 17), "-fa",
                     "DejaVu Sans Mono", "-fs", "10", "-e", "/bin/sh", "-c",
                     "ls -l /usr/bin | head -%d; exec sleep 100000" % (height // 17 - 2)],
                    env=self.env, cwd=self.dir, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
        finally:
            if self.xterm is None:
                stop([self.xvfb])
        self.result = None
        self.detail = []
        self.error = None

    def close(self):
        stop([self.xterm, self.xvfb])

    def start_server(self, kind, build):
        """Starts kind's server on this display; returns it and the viewer's command."""
        log = os.path.join(self.dir, kind + "-server.log")
        self.ticket = None
        if kind in OURS:
            # The library reads the machine's settings, as the agent's display server does.
            command = [os.path.join(build, "c/demoHost/demoLibraryHost"), "--max-fps",
                       str(HELD_UPDATES), "--log", log]
            if kind in STOCK_CLIENT:
                command.append("--rfb")
            if kind in RECORDING:
                # The agent's recorder takes plain WebSocket on loopback.
                command += ["--plain", "--recording"]
            server = subprocess.Popen(command, env=self.env, cwd=self.dir,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            url = wait_line(server, "url: ", START_S)
            thumb = wait_line(server, "thumbprint-sha256: ", START_S)
            if url is None or thumb is None:
                return server, None
            if kind in RECORDING:
                line = wait_line(server, "recording-url: ", START_S)
                found = line and re.fullmatch(r"recording-url: ws://127\.0\.0\.1:([0-9]+)/"
                                              r"\S*\?vauth=([A-Za-z0-9_-]+)", line)
                if not found:
                    return server, None
                self.ticket = (self.id, int(found.group(1)), found.group(2))
            if kind in STOCK_CLIENT:
                port = wait_line(server, "rfb-port: ", START_S)
                if port is None:
                    return server, None
                return server, [os.path.join(build, "bench/rfbRateWatch"), "127.0.0.1",
                                port.split(" ", 1)[1]]
            viewer = [os.path.join(build, "c/demoHost/demoView"), "--url", url.split(" ", 1)[1]]
            if kind not in RECORDING:
                viewer += ["--thumbprint", thumb.split(" ", 1)[1]]
            return server, viewer + ["--config-root", self.dir,
                                     "--log", os.path.join(self.dir, kind + "-viewer.log")]
        port = free_port()
        if kind == "x11vnc":
            command = [X11VNC, "-display", self.display, "-rfbport", str(port), "-localhost",
                       "-nopw", "-forever", "-shared"]
        else:
            command = [X0VNC, "-display", self.display, "-rfbport", str(port), "-localhost",
                       "-SecurityTypes", "None"]
            if kind == "x0vncserver-30":
                command += ["-FrameRate", str(HELD_UPDATES)]
        with open(log, "w") as out:
            server = subprocess.Popen(command, env=self.env, cwd=self.dir,
                                      stdout=subprocess.DEVNULL, stderr=out)
        deadline = time.time() + START_S
        while time.time() < deadline and server.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                time.sleep(0.1)
        return server, [os.path.join(build, "bench/rfbRateWatch"), "127.0.0.1", str(port)]

    def cpu_sample(self, server):
        """The time and the server's and the X server's processor seconds; None once either has
        gone (ended by itself, or stopped by an interrupted run)."""
        try:
            return time.time(), cpu_seconds(server.pid), cpu_seconds(self.xvfb.pid)
        except OSError:
            return None

    def measure(self, server, viewer, seconds, settle, detail):
        """Reads the viewer's lines; samples the servers' processor time over its measurement
        after the first settle seconds of it, and its memory (with detail also where it lies)
        a moment before the measurement ends, while the viewer is surely connected (once it
        has gone, the server frees the connection's buffers)."""
        line = wait_line(viewer, "measuring", START_S + 10)
        if line is None:
            self.error = "the viewer did not start measuring (status %s)" % viewer.poll()
            return
        time.sleep(settle)
        first = self.cpu_sample(server)
        self.started.set()
        if first is None:
            self.error = "the server or its display ended before the measurement began"
            return
        t0, c0, x0 = first
        time.sleep(max(0.0, seconds - MEMORY_BEFORE_END_S))
        kib, clean_kib = private_kib(server.pid)
        if detail:
            try:
                self.detail = privateMemory.report(server.pid, True)
            except OSError as e:
                self.detail = ["memory detail: %s" % e]
        line = wait_line(viewer, "stats: ", seconds + settle + 30)
        last = self.cpu_sample(server)
        if last is None:
            self.error = "the server or its display ended before the measurement did"
            return
        t1, c1, x1 = last
        if line is None:
            self.error = "no stats from the viewer (status %s)" % viewer.poll()
            return
        numbers = [float(v) for v in re.findall(r"[0-9.]+", line)]
        # The stock client also counts the updates with copies and those coded again (-1: our
        # viewer, which does not).
        extra = numbers[3:5] if len(numbers) >= 5 else [-1.0, -1.0]
        self.result = {"cores": (c1 - c0) / (t1 - t0), "xcores": (x1 - x0) / (t1 - t0),
                       "updates": numbers[0], "bytes": numbers[1],
                       "mib": kib / 1024.0, "cmib": clean_kib / 1024.0, "rcores": 0.0,
                       "frames": 0.0,
                       "rmib": 0.0, "copies": extra[0], "recoded": extra[1]}


def recorder_window(recorder, sessions, threads, seconds):
    """The recorder's cores and codec frames per session over the sessions' measurements (from
    the last one's start to the last one's end), seconds bounding the viewers' runs."""
    deadline = time.time() + START_S + 10 + seconds
    for s in sessions:
        s.started.wait(max(0.0, deadline - time.time()))
    t0, c0, f0 = time.time(), cpu_seconds(recorder.proc.pid), recorder.counts()
    for t in threads:
        t.join(seconds + START_S + 60)
    t1, c1, f1 = time.time(), cpu_seconds(recorder.proc.pid), recorder.counts()
    n = len(sessions)
    for s in sessions:
        if s.result is not None:
            s.result["rcores"] = (c1 - c0) / (t1 - t0) / n
            s.result["cores"] += s.result["rcores"]
            s.result["frames"] = (f1.get(s.id, 0) - f0.get(s.id, 0)) / (t1 - t0)
            s.result["rmib"] = private_kib(recorder.proc.pid)[0] / 1024.0 / n


def run_server(kind, sessions, build, seconds, work, settle, detail=False):
    """All sessions at once under kind's server, the viewers measuring settle + seconds and the
    servers' processor time sampled over the last seconds; returns the per-session means or
    None."""
    total = seconds + settle
    servers, viewers = [], []
    recorder = None
    try:
        if kind in RECORDING:
            recorder = Recorder(build, work, os.path.join(work, kind + "-recorder.log"))
            if recorder.wait(lambda line: line == "ready", START_S) is None:
                print("  %s: the recorder did not start (status %s)"
                      % (kind, recorder.proc.poll()))
                return None
        commands = []
        for s in sessions:
            s.result = s.error = None
            s.detail = []
            s.started = threading.Event()
            server, command = s.start_server(kind, build)
            servers.append(server)
            commands.append(command)
        if recorder is not None and all(commands) and not recorder.record(
                [s.ticket for s in sessions]):
            print("  %s: not every recording started" % kind)
            return None
        for s, command in zip(sessions, commands):
            if command is None:
                s.error = "the server did not start"
                continue
            if kind in ("ours", "ours-rec"):
                command = command + ["--stats-s", str(total), "--timeout-s",
                                     str(total + START_S + 30)]
            else:
                command = command + [str(total)]
            viewers.append((s, subprocess.Popen(command, env=s.env, cwd=s.dir,
                                                stdout=subprocess.PIPE,
                                                stderr=subprocess.DEVNULL, text=True)))
        threads = [threading.Thread(target=s.measure,
                                    args=(server, viewer, seconds, settle, detail))
                   for (s, viewer), server in zip(viewers, servers)]
        for t in threads:
            t.start()
        if recorder is not None:
            recorder_window(recorder, sessions, threads, total)
        for t in threads:
            t.join(total + START_S + 60)
    finally:
        stop([v for _, v in viewers] + servers)
        if recorder is not None:
            recorder.close()
    failed = [s for s in sessions if s.result is None]
    for s in failed:
        print("  %s on %s: %s" % (kind, s.display, s.error or "no result"))
    if failed:
        return None
    n = len(sessions)
    mean = {key: sum(s.result[key] for s in sessions) / n for key in sessions[0].result}
    mean["min_updates"] = min(s.result["updates"] for s in sessions)
    return mean


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        if not low.isdigit() or (high and not high.isdigit()):
            raise ValueError(text)
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def median_result(rounds):
    """The per-key medians of the rounds' per-session means."""
    return {key: statistics.median(r[key] for r in rounds) for key in rounds[0]}


def held(r):
    return r["min_updates"] >= 0.9 * HELD_UPDATES


def print_ratios(n, results):
    for ours_kind in OURS:
        ours = results.get(ours_kind)
        for kind, goal in PEER_GOALS:
            peer = results.get(kind)
            if ours is None or peer is None or ours["cores"] == 0:
                continue
            per_update = (peer["cores"] / peer["updates"]) / (
                ours["cores"] / ours["updates"]) if peer["updates"] and ours["updates"] else 0
            dirty, peer_dirty = ours["mib"] - ours["cmib"], peer["mib"] - peer["cmib"]
            print("N=%d %s/%s: sessions per core %.2fx (goal >= %.1f), per update %.2fx, "
                  "updates/s %.2fx, bytes/s %.2fx, memory per session %.2fx (goal <= %.0f; "
                  "%.2fx without clean pages)"
                  % (n, ours_kind, kind, peer["cores"] / ours["cores"], goal, per_update,
                     ours["updates"] / peer["updates"] if peer["updates"] else 0,
                     ours["bytes"] / peer["bytes"] if peer["bytes"] else 0,
                     ours["mib"] / peer["mib"] if peer["mib"] else 0, MEMORY_GOAL[ours_kind],
                     dirty / peer_dirty if peer_dirty > 0 else 0),
                  flush=True)


def main():
    # A termination unwinds like an interrupt, so that the servers, viewers and displays started
    # are stopped and the temporary directory goes.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--sessions", default="1,2,4,8")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--settle", type=int, default=0)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--rate", type=int, default=HELD_UPDATES)
    parser.add_argument("--servers",
                        default="ours,ours-stock,ours-rec,ours-stock-rec,x11vnc,x0vncserver,"
                                "x0vncserver-30")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpus")
    parser.add_argument("--log-dir")
    parser.add_argument("--memory-detail", action="store_true")
    args = parser.parse_args([a for a in sys.argv[1:] if a != privateSystem.INSIDE_FLAG])
    if not re.fullmatch(r"[1-9][0-9]{2,3}x[1-9][0-9]{2,3}", args.size):
        parser.error("--size takes WxH")
    try:
        counts = [int(v) for v in args.sessions.split(",")]
    except ValueError:
        parser.error("--sessions takes numbers separated by commas")
    if not all(0 < n <= 32 for n in counts) or not 0 < args.seconds <= 600 or not (
            0 < args.rounds <= 10) or not 0 <= args.rate <= 240 or not 0 <= args.settle <= 600:
        parser.error("sessions 1..32, seconds 1..600, settle 0..600, rounds 1..10, rate 0..240")
    if args.cpus is not None:
        try:
            os.sched_setaffinity(0, cpu_list(args.cpus))
        except (ValueError, OSError) as e:
            parser.error("--cpus %s: %s" % (args.cpus, e))
    build = os.path.abspath(args.build)
    for program in ("Xvfb", "xterm"):
        if shutil.which(program) is None:
            print("%s is not installed: nothing to measure" % program)
            return 77
    installed = {"ours": True, "ours-stock": True, "x11vnc": os.access(X11VNC, os.X_OK),
                 "x0vncserver": os.access(X0VNC, os.X_OK),
                 "x0vncserver-30": os.access(X0VNC, os.X_OK)}
    # The recorder runs on a private system only, which needs root.
    recorder_note = None if os.geteuid() == 0 else "needs root for its private system"
    installed.update({kind: recorder_note is None for kind in RECORDING})
    kinds = []
    for kind in args.servers.split(","):
        if kind not in installed:
            parser.error("unknown server " + kind)
        if installed[kind]:
            kinds.append(kind)
        else:
            print("%s is %s: left out" % (kind, recorder_note if kind in RECORDING
                                             else "not installed"))
    if any(kind in RECORDING for kind in kinds):
        # This program again on a private system (its status is this one's), there going on.
        privateSystem.enter(sys.argv, RECORDER_SYSTEM, keep=[build])
    work = tempfile.mkdtemp(prefix="vlkSessionsPerCore")
    status = 0
    table = {}  # (kind, n) -> the medians
    try:
        for n in counts:
            sessions = []
            try:
                for i in range(n):
                    sessions.append(Session(work, len(os.listdir(work)), args.size, args.rate))
                time.sleep(2)
                rounds = {kind: [] for kind in kinds}
                for round_number in range(args.rounds):
                    # Each round starts with the next server, so no one always comes first.
                    order = kinds[round_number % len(kinds):] + kinds[:round_number % len(kinds)]
                    for kind in order:
                        r = run_server(kind, sessions, build, args.seconds, work, args.settle,
                                       args.memory_detail)
                        if r is None:
                            status = 1
                            continue
                        rounds[kind].append(r)
                        stock = (("  %.1f copy / %.1f recoded updates/s"
                                  % (r["copies"], r["recoded"])) if r["copies"] >= 0 else "")
                        print("N=%d round %d %-14s server %.4f cores/session (recorder %.4f, "
                              "X %.3f)  %5.1f updates/s (min %.1f)  %9.0f bytes/s  %6.1f MiB "
                              "(clean %.1f, recorder %.1f)  %5.1f codec frames/s  "
                              "%5.1f sessions/core  30/s %s%s"
                              % (n, round_number + 1, kind, r["cores"], r["rcores"],
                                 r["xcores"], r["updates"], r["min_updates"], r["bytes"],
                                 r["mib"], r["cmib"], r["rmib"], r["frames"],
                                 1 / r["cores"] if r["cores"] else 0,
                                 "held" if held(r) else "not held", stock), flush=True)
                        for s in sessions:
                            for line in s.detail:
                                print("  %s %s" % (s.display, line), flush=True)
                results = {kind: median_result(rounds[kind]) for kind in kinds if rounds[kind]}
                table.update({(kind, n): r for kind, r in results.items()})
                print_ratios(n, results)
            finally:
                for s in sessions:
                    s.close()
        print("medians of %d rounds, per session:" % args.rounds)
        print("%-14s %3s %14s %9s %11s %13s %10s %10s %9s %9s %12s"
              % ("server", "N", "sessions/core", "30/s", "updates/s", "cores/session",
                 "recorder", "MiB", "clean MiB", "rec MiB", "codec fr/s"))
        for kind in kinds:
            for n in counts:
                r = table.get((kind, n))
                if r is None:
                    print("%-14s %3d %14s" % (kind, n, "failed"))
                    continue
                print("%-14s %3d %14.2f %9s %11.1f %13.4f %10.4f %10.1f %9.1f %9.1f %12.1f"
                      % (kind, n, 1 / r["cores"] if r["cores"] else 0,
                         "held" if held(r) else "not held", r["updates"], r["cores"],
                         r["rcores"], r["mib"], r["cmib"], r["rmib"], r["frames"]))
        return status
    finally:
        if args.log_dir is not None:
            os.makedirs(args.log_dir, exist_ok=True)
            for root, _, files in os.walk(work):
                for name in files:
                    if name.endswith(".log"):
                        shutil.copy(os.path.join(root, name), os.path.join(
                            args.log_dir, os.path.basename(root) + "-" + name))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
