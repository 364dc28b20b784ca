#!/usr/bin/python3
"""A full-screen 1080p xterm scroll end to end: demoHost serving a private Xvfb, demoView
measuring what reaches it.

Usage: demoScroll.py BUILD_DIR [SECONDS [LOG_DIR]]

An xterm of 240x63 cells fills the 1920x1080 screen and prints 60 full lines a second; demoHost
(at most 60 updates a second) serves it and demoView connects twice: offering the Flarn codec,
then without it (the host falls back to the adaptive encoder). For each it prints the updates
per second and bytes per second at the viewer and the host's processor time per second of the
measurement (in cores), and beside them the pictures the xterm itself drew a second over the same
time (bench/xFrameRate watching the display's damage: what any capture could have sent at most),
then the ratios against the goals: 60 updates/s with the host under one core, and the codec's
bytes per second at most 0.5x the adaptive encoder's; and the updates against the xterm's own
rate.
Every process runs in a private temporary directory and is ended by its id; the logs of the host
and the viewers are copied to LOG_DIR when one is given.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def wait_line(proc, prefix, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            return None
        if line.startswith(prefix):
            return line.strip()
    return None


def start_display(size="1920x1080", first=930, tries=64, log=os.devnull):
    """An Xvfb on the first display number from first up that it could take (display numbers
    below are what other X servers of the machine pick first), its messages appended to log;
    returns it and ":N"."""
    for number in range(first, first + tries):
        if os.path.exists("/tmp/.X%d-lock" % number):
            continue
        read_fd, write_fd = os.pipe()
        with open(log, "a") as out:
            xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-displayfd", str(write_fd),
                                     "-nolisten", "tcp", "-noreset", "-screen", "0",
                                     size + "x24"],
                                    pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=out)
        os.close(write_fd)
        written = os.read(read_fd, 16).decode().strip()
        os.close(read_fd)
        # A server that lost the number to another one may still have written it: the display
        # is ours once this process runs and answers on it.
        if written == str(number) and xvfb.poll() is None and subprocess.run(
                ["xdpyinfo", "-display", ":" + written], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, timeout=10).returncode == 0 and xvfb.poll() is None:
            return xvfb, ":" + written
        if xvfb.poll() is None:
            xvfb.terminate()
        xvfb.wait()
    raise RuntimeError("no free X display number in %d..%d" % (first, first + tries - 1))


def start_scroll(env, cwd, width, height, lines_per_second):
    """An xterm filling a width x height screen (DejaVu Sans Mono 10: cells of 8x17 pixels)
    that prints lines_per_second full lines of words a second on a fixed schedule."""
    columns, rows = width // 8, height // 17
    writer = ("import sys, time\n"
              "words = 'the quick brown fox jumps over the lazy dog lorem ipsum dolor sit "
              "amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore "
              "'.split()\n"
              "i = 0\n"
              "due = time.monotonic()\n"
              "while True:\n"
              "    i += 1\n"
              "    line = '%%6d:' %% i\n"
              "    k = i\n"
              "    while len(line) < %d:\n"
              "        k = k * 7919 %% 100003\n"
              "        line += ' ' + words[k %% len(words)]\n"
              "    sys.stdout.write(line[:%d] + '\\n')\n"
              "    sys.stdout.flush()\n"
              "    due += 1 / %d\n"
              "    time.sleep(max(0.0, due - time.monotonic()))\n"
              % (columns - 8, columns - 2, lines_per_second))
    # +j: no jump scroll, so that xterm paints every line it gets.
    return subprocess.Popen(["xterm", "+j", "-geometry", "%dx%d+0+0" % (columns, rows), "-fa",
                             "DejaVu Sans Mono", "-fs", "10", "-e", "/usr/bin/python3", "-c",
                             writer],
                            env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def start_frame_rate(build, env, seconds):
    """xFrameRate watching the display for seconds, or None when it was not built."""
    tool = os.path.join(build, "bench/xFrameRate")
    if not os.access(tool, os.X_OK):
        return None
    return subprocess.Popen([tool, str(seconds)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)


def frame_rate(proc):
    """The frames a second xFrameRate counted, or None."""
    if proc is None:
        return None
    try:
        out, _ = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return None
    found = re.search(r"frames: ([0-9.]+) frames/s", out)
    return float(found.group(1)) if found and proc.returncode == 0 else None


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    log_dir = sys.argv[3] if len(sys.argv) > 3 else None
    work = tempfile.mkdtemp(prefix="vlkDemoScroll")
    procs = []
    try:
        xvfb, display = start_display()
        procs.append(xvfb)
        env = dict(os.environ, DISPLAY=display, HOME=work, XDG_CONFIG_HOME=work,
                   XDG_CACHE_HOME=work, XDG_RUNTIME_DIR=work)
        xterm = start_scroll(env, work, 1920, 1080, 60)
        procs.append(xterm)
        time.sleep(2)
        host = subprocess.Popen([os.path.join(build, "c/demoHost/demoHost"), "--max-fps", "60",
                                 "--config-root", work, "--log", os.path.join(work, "host.log")],
                                env=env, cwd=work, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        procs.append(host)
        print("host pid %d" % host.pid, flush=True)
        url = wait_line(host, "url: ", 30)
        thumb = wait_line(host, "thumbprint-sha256: ", 30)
        if url is None or thumb is None:
            print("demoHost did not start (status %s); its log ends:" % host.poll())
            with open(os.path.join(work, "host.log"), errors="replace") as log:
                print("".join(log.readlines()[-10:]))
            return 1
        url, thumb = url.split(" ", 1)[1], thumb.split(" ", 1)[1]
        results = {}
        for name, extra in (("flarn", []), ("adaptive", ["--without-codec"])):
            view = subprocess.Popen([os.path.join(build, "c/demoHost/demoView"), "--url", url,
                                     "--thumbprint", thumb, "--stats-s", str(seconds),
                                     "--timeout-s", str(seconds + 60), "--config-root", work,
                                     "--log", os.path.join(work, name + ".log")] + extra,
                                    env=env, cwd=work, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
            procs.append(view)
            if wait_line(view, "measuring", 60) is None:
                print("%s: the viewer did not start measuring" % name)
                return 1
            t0, c0 = time.time(), cpu_seconds(host.pid)
            own = start_frame_rate(build, env, seconds)
            if own is not None:
                procs.append(own)
            line = wait_line(view, "stats: ", seconds + 30)
            t1, c1 = time.time(), cpu_seconds(host.pid)
            view.wait(30)
            procs.remove(view)
            if line is None:
                print("%s: no stats" % name)
                return 1
            numbers = [float(v) for v in re.findall(r"[0-9.]+", line)]
            results[name] = {"updates": numbers[0], "bytes": numbers[1], "rects": numbers[2],
                             "codec": numbers[3], "cores": (c1 - c0) / (t1 - t0),
                             "xterm": frame_rate(own)}
            if own is not None:
                procs.remove(own)
            xterm = results[name]["xterm"]
            print("%-8s %6.1f updates/s %10.0f bytes/s %6.1f rects/update host %.2f cores, %s"
                  % (name, numbers[0], numbers[1], numbers[2], results[name]["cores"],
                     "xterm %.1f frames/s" % xterm if xterm else "xterm's rate not measured"))
            next_url = wait_line(host, "client left; the next client connects to ", 30)
            if next_url is None:
                print("no next ticket")
                return 1
            url = next_url.rsplit(" ", 1)[1]
        f, a = results["flarn"], results["adaptive"]
        print("goal: flarn updates/s / 60 = %.2f (goal >= 1), host cores %.2f (goal < 1), "
              "bytes/s flarn / adaptive = %.2f (goal <= 0.5)"
              % (f["updates"] / 60, f["cores"], f["bytes"] / a["bytes"] if a["bytes"] else 0))
        if f["xterm"] and a["xterm"]:
            print("against the xterm's own rate: flarn %.2f, adaptive %.2f"
                  % (f["updates"] / f["xterm"], a["updates"] / a["xterm"]))
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if log_dir is not None:
            os.makedirs(log_dir, exist_ok=True)
            for name in os.listdir(work):
                if name.endswith(".log"):
                    shutil.copy(os.path.join(work, name), log_dir)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
