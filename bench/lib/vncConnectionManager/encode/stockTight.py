#!/usr/bin/python3
"""A stock Tight viewer against three servers of one private Xvfb desktop: the display server
(bench_stockTightHost, demoHost's encoder settings), x11vnc and TigerVNC's x0vncserver.

Usage: stockTight.py BUILD_DIR [ROUNDS [SECONDS]]

rfbTightWatch (libvncclient asking for Tight with JPEG quality 8) plays a 640x360 video at 30
frames a second into the 1280x720 screen for SECONDS seconds (default 8), then holds the last
frame for 4 seconds. The servers take turns, ROUNDS times (default 3), so that the machine's
load falls on all of them alike. For each server it prints the medians of updates per second,
rectangles per update, bytes per second, the mean PSNR of the video after each update, and at
the end the settled PSNR and the share of lossy pixels; then our ratios against each peer. Ours
runs with demoHost's settings and at two fixed JPEG qualities (50 and 85), points of its curve
of bytes against PSNR, from which the bytes it would send at each peer's PSNR are interpolated.
Servers missing from the machine are skipped. Every process runs in a private temporary
directory (HOME too) and is ended by its id.
"""

import math
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

AREA = (320, 180, 640, 360)
SETTLE = 4


def start_display(work):
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen",
                             "0", "1280x720x24", "-noreset"], pass_fds=(write_fd,), cwd=work,
                            stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "xvfb.log"), "w"))
    os.close(write_fd)
    number = os.read(read_fd, 16).decode().strip()
    os.close(read_fd)
    return xvfb, ":" + number


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.recv(12)
                return True
        except OSError:
            time.sleep(0.2)
    return False


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Ours:
    def __init__(self, build, quality=None):
        self.binary = os.path.join(build, "bench/bench_stockTightHost")
        self.quality = quality
        self.name = "ours" if quality is None else "ours-q%d" % quality

    def available(self):
        return os.access(self.binary, os.X_OK)

    def start(self, display, env, work):
        extra = [] if self.quality is None else [str(self.quality)]
        proc = subprocess.Popen([self.binary, display, "600"] + extra, env=env, cwd=work,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = proc.stdout.readline()
        if not line.startswith("port: "):
            stop(proc)
            return None, 0
        return proc, int(line.split()[1])


class X11vnc:
    name = "x11vnc"

    def available(self):
        return shutil.which("x11vnc") is not None

    def start(self, display, env, work):
        port = free_port()
        proc = subprocess.Popen(["x11vnc", "-display", display, "-rfbport", str(port),
                                 "-localhost", "-nopw", "-norc", "-forever", "-quiet", "-o",
                                 os.path.join(work, "x11vnc.log")], env=env, cwd=work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return proc, port


class X0vncserver:
    name = "x0vncserver"

    # The server itself: Debian's x0vncserver is a wrapper that starts it in the background.
    binary = shutil.which("X0tigervnc") or shutil.which("x0vncserver")

    def available(self):
        return self.binary is not None

    def start(self, display, env, work):
        port = free_port()
        proc = subprocess.Popen([self.binary, "-display", display, "-rfbport", str(port),
                                 "-localhost", "-SecurityTypes", "None"], env=env, cwd=work,
                                stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(work, "x0vncserver.log"), "w"))
        return proc, port


def watch(build, display, env, port, seconds):
    cmd = [os.path.join(build, "tests/lib/vncConnectionManager/encode/rfbTightWatch"),
           "127.0.0.1", str(port), "-"] + [str(v) for v in AREA] + [str(seconds), str(SETTLE)]
    out = subprocess.run(cmd, env=dict(env, DISPLAY=display), capture_output=True, text=True,
                         timeout=seconds + SETTLE + 60)
    fields = {}
    for item in out.stdout.split():
        key, _, value = item.partition("=")
        fields[key] = float(value)
    if "updates" not in fields or fields["updates"] == 0:
        return None
    return {"updates/s": fields["updates"] / fields["seconds"],
            "rects/update": fields["rects"] / fields["updates"],
            "bytes/s": fields["bytes"] / fields["seconds"],
            "psnr": fields["psnr"], "settled psnr": fields["settledPsnr"],
            "lossy %": 100 * fields["lossyShare"]}


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 8
    servers = [s for s in (Ours(build), Ours(build, 50), Ours(build, 85), X11vnc(),
                           X0vncserver()) if s.available()]
    work = tempfile.mkdtemp(prefix="w90-stockTight-")
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, XDG_RUNTIME_DIR=work)
    xvfb, display = start_display(work)
    results = {s.name: [] for s in servers}
    try:
        for r in range(rounds):
            for s in servers:
                proc, port = s.start(display, dict(env, DISPLAY=display), work)
                if proc is None or not wait_listening(port, proc):
                    print("%s did not start" % s.name)
                    for log in ("xvfb.log", "x0vncserver.log"):
                        if os.path.exists(os.path.join(work, log)):
                            print(open(os.path.join(work, log)).read()[-2000:])
                    if proc is not None:
                        stop(proc)
                    continue
                try:
                    m = watch(build, display, env, port, seconds)
                finally:
                    stop(proc)
                if m is None:
                    print("%s: no updates" % s.name)
                    continue
                results[s.name].append(m)
                print("round %d %-12s " % (r + 1, s.name) +
                      " ".join("%s %.2f" % kv for kv in m.items()), flush=True)
    finally:
        stop(xvfb)
        shutil.rmtree(work, ignore_errors=True)
    keys = ["updates/s", "rects/update", "bytes/s", "psnr", "settled psnr", "lossy %"]
    medians = {}
    print("\nmedians over %d rounds (%.0f s of video each)" % (rounds, seconds))
    print("%-12s" % "server" + "".join("%15s" % k for k in keys))
    for name, runs in results.items():
        if runs:
            medians[name] = {k: statistics.median(m[k] for m in runs) for k in keys}
            print("%-12s" % name + "".join("%15.2f" % medians[name][k] for k in keys))
    curve = sorted((m["psnr"], m["bytes/s"]) for n, m in medians.items() if n.startswith("ours"))
    if "ours" in medians:
        for peer in ("x11vnc", "x0vncserver"):
            if peer in medians:
                o, p = medians["ours"], medians[peer]
                print("ours / %-12s bytes/s %.2fx  rects/update %.2fx  psnr %+.2f dB  "
                      "settled psnr %+.2f dB  lossy %% %.2f vs %.2f" %
                      (peer, o["bytes/s"] / p["bytes/s"], o["rects/update"] / p["rects/update"],
                       o["psnr"] - p["psnr"], o["settled psnr"] - p["settled psnr"],
                       o["lossy %"], p["lossy %"]))
                at = bytes_at(curve, p["psnr"])
                if at is not None:
                    # Per update too: a peer that sends fewer updates a second sends fewer bytes.
                    print("  at %s's PSNR (%.2f dB) ours sends %.0f bytes/s: %.2fx, per update "
                          "%.2fx" % (peer, p["psnr"], at, at / p["bytes/s"],
                                     (at / o["updates/s"]) / (p["bytes/s"] / p["updates/s"])))
    return 0


def bytes_at(curve, psnr):
    """Our bytes per second at a PSNR, log-linear between the two nearest points of our curve
    (beyond its ends: from the last two points)."""
    if len(curve) < 2:
        return None
    i = 1
    while i < len(curve) - 1 and curve[i][0] < psnr:
        i += 1
    (p0, b0), (p1, b1) = curve[i - 1], curve[i]
    if p1 == p0:
        return None
    return math.exp(math.log(b0) + (math.log(b1) - math.log(b0)) * (psnr - p0) / (p1 - p0))


if __name__ == "__main__":
    sys.exit(main())
