"""Generates the Flarn codec comparison corpus from what Debian packages provide.

Usage: flarnCorpus.py OUTDIR WIDTH HEIGHT

Content classes, each a directory of raw 32-bit frames (blue, green, red, 0) of WIDTHxHEIGHT
named NNN.raw, with a "kind" file: "still" (every frame coded on its own) or "sequence" (frames
coded one after the other, only what changed):
  text      xterm pages under a private Xvfb, grabbed with ffmpeg x11grab       (still)
  code      syntax-coloured source in xterm's bitmap font, paged with less -R  (still)
  document  LibreOffice pages converted to PDF and rendered with pdftoppm        (still)
  web       a local HTML page in headless Chromium                             (still)
  photo     gnome-backgrounds wallpapers                                       (still)
  mixed     a wallpaper with terminal and web windows composed on it           (still)
  scroll    xterm paging text one line at a time                               (sequence)
  drag      a terminal window dragged across the screen                        (sequence)
A class whose tools are missing is left out. Every program runs with HOME and the XDG directories
inside OUTDIR.
"""

import glob
import os
import random
import shutil
import subprocess
import sys
import time

from PIL import Image


def environment(out):
    home = os.path.join(out, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_DATA_HOME": os.path.join(home, ".local"), "XDG_RUNTIME_DIR": home,
                "LANG": "C.UTF-8"})
    return env


def save(image, directory, index, size):
    os.makedirs(directory, exist_ok=True)
    image = image.convert("RGB").resize(size) if image.size != size else image.convert("RGB")
    with open(os.path.join(directory, "%03d.raw" % index), "wb") as f:
        f.write(image.tobytes("raw", "BGRX"))


def kind(directory, value):
    with open(os.path.join(directory, "kind"), "w") as f:
        f.write(value + "\n")


def words(rng, count):
    vocabulary = ["the", "frame", "block", "codec", "slice", "cache", "vector", "pixel", "window",
                  "stream", "scroll", "desktop", "session", "encoder", "decoder", "text", "and",
                  "of", "with", "quality", "budget", "region", "motion", "palette", "transform"]
    return " ".join(rng.choice(vocabulary) for _ in range(count))


class Display:
    """A private Xvfb with openbox."""

    def __init__(self, out, env, size):
        self.env = dict(env)
        self.size = size
        self.children = []
        read_fd, write_fd = os.pipe()
        self.children.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0",
             "%dx%dx24" % size], pass_fds=(write_fd,), env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not report a display")
            number += chunk
        os.close(read_fd)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display
        self.start(["openbox", "--sm-disable"])
        time.sleep(0.5)

    def start(self, args):
        self.children.append(subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))

    def run(self, args):
        return subprocess.run(args, env=self.env, check=True, capture_output=True,
                              timeout=30).stdout.decode().strip()

    def grab(self, path):
        time.sleep(0.3)
        self.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0",
                  "-video_size", "%dx%d" % self.size, "-i", self.display + "+0,0",
                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr0", path])

    def close(self):
        for p in reversed(self.children):
            p.terminate()
        for p in reversed(self.children):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def have(*tools):
    return all(shutil.which(t) for t in tools)


def terminal_classes(out, env, size, rng):
    if not have("Xvfb", "openbox", "xterm", "xdotool", "ffmpeg", "less"):
        return
    text_file = os.path.join(out, "page.txt")
    with open(text_file, "w") as f:
        for i in range(2000):
            f.write("%5d %s\n" % (i, words(rng, rng.randint(3, 14))))
    d = Display(out, env, size)
    try:
        font = ["-fa", "DejaVu Sans Mono", "-fs", "11"]
        cols, rows = size[0] // 9, size[1] // 19
        d.start(["xterm", "-title", "corpusA", "-geometry", "%dx%d+0+0" % (cols, rows)] + font +
                ["-e", "less", "-S", text_file])
        win = d.run(["xdotool", "search", "--sync", "--name", "corpusA"]).split()[0]
        time.sleep(1)
        d.run(["xdotool", "windowactivate", "--sync", win])
        text_dir = os.path.join(out, "text")
        os.makedirs(text_dir, exist_ok=True)
        kind(text_dir, "still")
        for i in range(3):
            d.grab(os.path.join(text_dir, "%03d.raw" % i))
            d.run(["xdotool", "key", "--window", win, "space"])
        scroll_dir = os.path.join(out, "scroll")
        os.makedirs(scroll_dir, exist_ok=True)
        kind(scroll_dir, "sequence")
        for i in range(12):
            d.grab(os.path.join(scroll_dir, "%03d.raw" % i))
            d.run(["xdotool", "key", "--window", win, "j"])
        d.run(["xdotool", "windowsize", "--sync", win, str(size[0] * 2 // 3), str(size[1] * 2 // 3)])
        drag_dir = os.path.join(out, "drag")
        os.makedirs(drag_dir, exist_ok=True)
        kind(drag_dir, "sequence")
        for i in range(12):
            d.run(["xdotool", "windowmove", "--sync", win, str(8 * i), str(6 * i)])
            d.grab(os.path.join(drag_dir, "%03d.raw" % i))
    finally:
        d.close()


def source_listing(rng, lines):
    """C-like source with ANSI colours: keywords, types, strings, numbers and comments."""
    colour = {"kw": "\033[1;34m", "type": "\033[32m", "str": "\033[31m", "num": "\033[35m",
              "com": "\033[36m", "off": "\033[0m"}
    names = ["frame", "block", "slice", "cache", "pixel", "stream", "width", "count", "level"]
    out, depth = [], 0
    for n in range(lines):
        indent = "    " * depth
        kind = rng.randint(0, 5)
        a, b = rng.choice(names), rng.choice(names)
        if kind == 0 and depth < 4:
            text = "%s%sif%s (%s < %s%d%s) {" % (indent, colour["kw"], colour["off"], a,
                                                  colour["num"], rng.randint(0, 999), colour["off"])
            depth += 1
        elif kind == 1 and depth > 0:
            depth -= 1
            text = "    " * depth + "}"
        elif kind == 2:
            text = "%s%s// %s%s" % (indent, colour["com"], words(rng, rng.randint(3, 9)),
                                    colour["off"])
        elif kind == 3:
            text = '%slog(%s"%s %%d\\n"%s, %s);' % (indent, colour["str"], words(rng, 3),
                                                  colour["off"], a)
        else:
            text = "%s%suint32_t%s %s_%d = %s + %s%d%s;" % (
                indent, colour["type"], colour["off"], a, n, b, colour["num"],
                rng.randint(0, 99), colour["off"])
        out.append(text)
    return "\n".join(out) + "\n"


def code_class(out, env, size, rng):
    if not have("Xvfb", "openbox", "xterm", "xdotool", "ffmpeg", "less"):
        return
    listing = os.path.join(out, "listing.c")
    with open(listing, "w") as f:
        f.write(source_listing(rng, 1500))
    d = Display(out, env, size)
    try:
        cols, rows = size[0] // 6, size[1] // 13
        d.start(["xterm", "-title", "corpusC", "-geometry", "%dx%d+0+0" % (cols, rows),
                 "-e", "less", "-R", "-S", listing])
        win = d.run(["xdotool", "search", "--sync", "--name", "corpusC"]).split()[0]
        time.sleep(1)
        d.run(["xdotool", "windowactivate", "--sync", win])
        code_dir = os.path.join(out, "code")
        os.makedirs(code_dir, exist_ok=True)
        kind(code_dir, "still")
        for i in range(3):
            d.grab(os.path.join(code_dir, "%03d.raw" % i))
            d.run(["xdotool", "key", "--window", win, "space"])
    finally:
        d.close()


def document_class(out, env, size, rng):
    office = shutil.which("soffice") or shutil.which("libreoffice")
    if not office or not have("pdftoppm"):
        return
    html = os.path.join(out, "report.html")
    with open(html, "w") as f:
        f.write("<html><body><h1>Quarterly report</h1>")
        for s in range(6):
            f.write("<h2>Section %d</h2>" % s)
            for _ in range(4):
                f.write("<p>%s.</p>" % words(rng, 60).capitalize())
            f.write("<table border=1>")
            for r in range(5):
                f.write("<tr>" + "".join("<td>%d.%02d</td>" % (rng.randint(0, 999),
                                                                  rng.randint(0, 99))
                                         for _ in range(6)) + "</tr>")
            f.write("</table>")
        f.write("</body></html>")
    subprocess.run([office, "--headless", "--convert-to", "pdf", "--outdir", out, html],
                   env=env, check=True, capture_output=True, timeout=180)
    pdf = os.path.join(out, "report.pdf")
    subprocess.run(["pdftoppm", "-r", "110", "-png", "-l", "3", pdf,
                    os.path.join(out, "page")], check=True, capture_output=True, timeout=120)
    directory = os.path.join(out, "document")
    pages = sorted(glob.glob(os.path.join(out, "page-*.png")))
    for i, page in enumerate(pages):
        img = Image.open(page).convert("RGB")
        canvas = Image.new("RGB", size, (90, 90, 96))
        canvas.paste(img.crop((0, 0, min(img.width, size[0]), min(img.height, size[1]))),
                     (max(0, (size[0] - img.width) // 2), 0))
        save(canvas, directory, i, size)
    if pages:
        kind(directory, "still")


def web_page(out, rng):
    path = os.path.join(out, "page.html")
    with open(path, "w") as f:
        f.write("""<html><head><style>
body { font-family: DejaVu Sans, sans-serif; margin: 0; background: #f4f5f7; }
header { background: linear-gradient(90deg, #2b5797, #5a9bd5); color: white; padding: 18px; }
.card { background: white; margin: 14px; padding: 12px; border-radius: 8px;
        box-shadow: 0 2px 6px rgba(0,0,0,0.25); display: inline-block; width: 28%;
        vertical-align: top; }
button { background: #2b5797; color: white; border: 0; padding: 8px 14px; border-radius: 4px; }
</style></head><body><header><h1>Dashboard</h1></header>""")
        for c in range(9):
            f.write("<div class=card><h3>Panel %d</h3><p>%s</p><button>Open</button></div>"
                    % (c, words(rng, 30)))
        f.write("</body></html>")
    return path


def web_class(out, env, size, rng):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        return
    page = web_page(out, rng)
    shot = os.path.join(out, "web.png")
    subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                    "--hide-scrollbars", "--window-size=%d,%d" % size,
                    "--screenshot=" + shot, "file://" + page], env=env, check=True,
                   capture_output=True, timeout=180)
    save(Image.open(shot), os.path.join(out, "web"), 0, size)
    kind(os.path.join(out, "web"), "still")


def photos():
    return sorted(p for p in glob.glob("/usr/share/backgrounds/gnome/*")
                  if p.lower().endswith((".jpg", ".jpeg", ".png", ".webp")))


def photo_class(out, size):
    directory = os.path.join(out, "photo")
    chosen = photos()[:4]
    for i, p in enumerate(chosen):
        save(Image.open(p), directory, i, size)
    if chosen:
        kind(directory, "still")


def mixed_class(out, size):
    chosen = photos()
    if not chosen:
        return
    canvas = Image.open(chosen[0]).convert("RGB").resize(size)
    windows = []
    text = os.path.join(out, "text", "000.raw")
    if os.path.exists(text):
        windows.append(Image.frombytes("RGB", size, open(text, "rb").read(), "raw", "BGRX"))
    web = os.path.join(out, "web.png")
    if os.path.exists(web):
        windows.append(Image.open(web).convert("RGB"))
    for i, w in enumerate(windows):
        w = w.resize((size[0] // 2, size[1] // 2))
        canvas.paste(w, (size[0] // 10 + i * size[0] // 3, size[1] // 8 + i * size[1] // 4))
    save(canvas, os.path.join(out, "mixed"), 0, size)
    kind(os.path.join(out, "mixed"), "still")


def main():
    out, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    size = (width, height)
    env = environment(out)
    rng = random.Random(7)
    for step in (lambda: terminal_classes(out, env, size, rng),
                 lambda: document_class(out, env, size, rng),
                 lambda: web_class(out, env, size, rng),
                 lambda: code_class(out, env, size, rng)):
        try:
            step()
        except (subprocess.SubprocessError, OSError, RuntimeError) as e:
            print("corpus step skipped: %s" % e, file=sys.stderr)
    photo_class(out, size)
    mixed_class(out, size)


if __name__ == "__main__":
    main()
