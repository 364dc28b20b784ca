#!/usr/bin/python3
"""Drawing speed of Xorg on the vlkmem driver next to Xvfb, and the cost of a screen resize.

Both servers draw with the same fb layer, so the drawing ratios should be close to 1. A resize
from 1920x1080 to 3840x2160 is set against the bound of first touching and clearing a new
3840x2160x4 framebuffer in this process (page faults plus memory bandwidth).

Run by hand from the repository root after a plain build (not part of CI):
    /usr/bin/python3 bench/drivers/vlkmem/vlkmemBench.py --build build [--time 2] [--repeat 3]
"""

import argparse
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from xorgServer import XorgServer  # noqa: E402

X11PERF_TESTS = ["-rect500", "-putimage500", "-copywinwin500"]
XVFB = "/usr/bin/Xvfb"


def x11perfRates(display, timeS, repeat):
    """Operations per second of each x11perf test, from its summary line."""
    env = dict(os.environ, DISPLAY=display)
    out = subprocess.run(["x11perf", "-repeat", str(repeat), "-time", str(timeS)] + X11PERF_TESTS,
                         env=env, capture_output=True, text=True, check=True,
                         timeout=600).stdout
    rates = {}
    for line in out.splitlines():
        m = re.match(r"\s*\d+ trep @\s+[\d.]+ msec \(\s*([\d.]+)/sec\): (.*)", line)
        if m:
            rates[m.group(2).strip()] = float(m.group(1))
    if not rates:
        # A single repetition prints no summary line.
        for line in out.splitlines():
            m = re.match(r"\s*\d+ reps @\s+[\d.]+ msec \(\s*([\d.]+)/sec\): (.*)", line)
            if m:
                rates[m.group(2).strip()] = float(m.group(1))
    return rates


class Xvfb:
    """An Xvfb on a free display, ready once it wrote its display number."""

    def __init__(self, width, height):
        self.workDir = tempfile.mkdtemp(prefix="vlkxvfb.")
        readEnd, writeEnd = os.pipe()
        self.process = subprocess.Popen(
            [XVFB, "-displayfd", str(writeEnd), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(writeEnd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.workDir, "Xvfb.stderr"), "wb"))
        os.close(writeEnd)
        with os.fdopen(readEnd) as f:
            number = f.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        shutil.rmtree(self.workDir, ignore_errors=True)


def clearBoundUs(width, height, rounds=5):
    """Best time of allocating a framebuffer as the driver does (calloc) and filling it once,
    the least a resize costs when the server repaints the new root."""
    libc = ctypes.CDLL(None)
    libc.calloc.restype = ctypes.c_void_p
    libc.calloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    size = width * height * 4
    best = None
    for _ in range(rounds):
        began = time.perf_counter()
        address = libc.calloc(1, size)
        ctypes.memset(address, 0x20, size)
        took = (time.perf_counter() - began) * 1e6
        libc.free(address)
        best = took if best is None else min(best, took)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build", help="build directory")
    parser.add_argument("--time", type=int, default=2, help="seconds per x11perf repetition")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--resizes", type=int, default=40)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    moduleDir = os.path.join(build, "xorgModules")
    resizeTool = os.path.join(build, "tests", "drivers", "vlkmem", "randrResize")

    xorg = XorgServer(moduleDir, modes=["1920x1080"])
    xvfb = None
    try:
        xorg.start()
        xvfb = Xvfb(1920, 1080)
        # Interleaved rounds, best of each, so clock and cache drift hit both servers alike.
        ours, peer = {}, {}
        for _ in range(2):
            for rates, display in ((ours, xorg.display), (peer, xvfb.display)):
                for name, rate in x11perfRates(display, args.time, args.repeat).items():
                    rates[name] = max(rate, rates.get(name, 0.0))
        print("%-40s %14s %14s %7s" % ("x11perf test", "vlkmem/s", "Xvfb/s", "ratio"))
        for name, rate in ours.items():
            other = peer.get(name)
            ratio = "%7.2f" % (rate / other) if other else "      -"
            print("%-40s %14.1f %14.1f %s" % (name, rate, other or 0.0, ratio))

        # Outputs at 640x480 leave the screen free to take either size.
        xorg.run(["xrandr", "--fb", "1920x1080", "--output", "Virtual1", "--mode", "640x480"])
        for name in ("Virtual2", "Virtual3", "Virtual4"):
            xorg.run(["xrandr", "--output", name, "--mode", "640x480"])
        out = xorg.run([resizeTool, "--cycle", str(args.resizes), "3840", "2160", "1920", "1080"],
                       timeoutS=600).stdout
        m = re.search(r"^3840x2160 mean_us (\d+) max_us (\d+)$", out, re.M)
        bound = clearBoundUs(3840, 2160)
        print()
        print("resize 1920x1080 -> 3840x2160 (%d times): mean %s us, max %s us"
              % (args.resizes // 2, m.group(1), m.group(2)))
        print("bound: first touch and fill of a 3840x2160x4 framebuffer: %.0f us; "
              "ratio mean/bound %.2f" % (bound, int(m.group(1)) / bound))
    finally:
        xorg.close()
        if xvfb is not None:
            xvfb.close()


if __name__ == "__main__":
    sys.exit(main())
