"""Captures a short desktop session under a private Xvfb for the Flarn codec tests.

Usage: flarnDesktopCapture.py OUTDIR WIDTH HEIGHT

Starts Xvfb on a display it picks itself, openbox, and two xterms paging text files with less;
then scrolls the first one, toggles the two windows and moves the first, grabbing one frame
after each step with ffmpeg x11grab. Frames are raw 32-bit pixels (blue, green, red, 0) in
OUTDIR/frameNNN.raw; OUTDIR/manifest lists "index label" per frame. Every program runs with HOME
and the XDG directories inside OUTDIR and is ended before the script returns.
"""

import os
import random
import subprocess
import sys
import time


def main():
    out, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    home = os.path.join(out, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_DATA_HOME": os.path.join(home, ".local"), "XDG_RUNTIME_DIR": home,
                "LANG": "C.UTF-8"})
    children = []
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp",
                             "-screen", "0", "%dx%dx24" % (width, height)],
                            pass_fds=(write_fd,), env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    children.append(xvfb)
    os.close(write_fd)
    try:
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not report a display")
            number += chunk
        display = ":" + number.decode().strip()
        env["DISPLAY"] = display

        def start(args):
            p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            children.append(p)
            return p

        def run(args):
            return subprocess.run(args, env=env, check=True, capture_output=True,
                                  timeout=20).stdout.decode().strip()

        rng = random.Random(4)
        words = ["window", "frame", "block", "codec", "slice", "cache", "vector", "pixel",
                 "stream", "scroll", "desktop", "session", "encoder", "decoder", "text"]
        for name, count in (("a.txt", 400), ("b.txt", 60)):
            with open(os.path.join(out, name), "w") as f:
                for i in range(count):
                    line = " ".join(rng.choice(words) for _ in range(rng.randint(2, 9)))
                    f.write("%4d %s\n" % (i, line))
        start(["openbox", "--sm-disable"])
        time.sleep(0.5)
        font = ["-fa", "DejaVu Sans Mono", "-fs", "9"]
        start(["xterm", "-title", "flarnA", "-geometry", "56x16+8+8"] + font +
              ["-e", "less", "-S", os.path.join(out, "a.txt")])
        start(["xterm", "-title", "flarnB", "-geometry", "44x12+170+110", "-bg", "#202840",
               "-fg", "#e0e0a0"] + font + ["-e", "less", "-S", os.path.join(out, "b.txt")])
        win_a = run(["xdotool", "search", "--sync", "--name", "flarnA"]).split()[0]
        win_b = run(["xdotool", "search", "--sync", "--name", "flarnB"]).split()[0]
        time.sleep(0.8)

        frames = []

        def grab(label):
            time.sleep(0.3)
            path = os.path.join(out, "frame%03d.raw" % len(frames))
            run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0",
                 "-video_size", "%dx%d" % (width, height), "-i", display + "+0,0",
                 "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr0", path])
            frames.append(label)

        run(["xdotool", "windowactivate", "--sync", win_a])
        grab("start")
        for _ in range(5):
            run(["xdotool", "key", "--window", win_a, "j", "j", "j"])
            grab("scroll")
        for i in range(6):
            run(["xdotool", "windowactivate", "--sync", win_b if i % 2 == 0 else win_a])
            grab("toggle")
        x = 8
        for _ in range(4):
            x += 8
            run(["xdotool", "windowmove", "--sync", win_a, str(x), "8"])
            grab("move")
        with open(os.path.join(out, "manifest"), "w") as f:
            for i, label in enumerate(frames):
                f.write("%d %s\n" % (i, label))
    finally:
        for p in reversed(children):
            p.terminate()
        for p in reversed(children):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        os.close(read_fd)


if __name__ == "__main__":
    main()
