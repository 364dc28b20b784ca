"""The background canvas on Xvfb and on Xorg with the vlkmem driver: the picture centred (also
when it is wider than the screen), repainted centred after a RandR resize, and a missing picture
reported without drawing. Screens are read with ImageMagick's import.

    canvasTest.py --driver BIN --module-dir DIR --resize-tool BIN [--preload LIB]... [Case]
"""

import argparse
import io
import os
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
import xorgServer  # noqa: E402

ARGS = None
RED = (255, 0, 0)
GREEN = (0, 255, 0)
WAIT_S = 20.0


def picture(path, width, height):
    """Left half red, right half green."""
    image = Image.new("RGB", (width, height), GREEN)
    image.paste(RED, (0, 0, width // 2, height))
    image.save(path)


def screenshot(display):
    png = subprocess.run(["import", "-display", display, "-window", "root", "png:-"],
                         capture_output=True, check=True, timeout=30).stdout
    return Image.open(io.BytesIO(png)).convert("RGB")


class Xvfb:
    def __init__(self, width, height):
        r, w = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0",
             "%dx%dx24" % (width, height)], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait()


class Canvas:
    def __init__(self, display, path):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([ARGS.driver, display, path], stdin=subprocess.PIPE,
                                        stdout=self.log, text=True)

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def waitOutput(self, text):
        deadline = time.monotonic() + WAIT_S
        while text not in self.output():
            if time.monotonic() > deadline:
                raise AssertionError("canvas never printed %r:\n%s" % (text, self.output()))
            time.sleep(0.05)

    def close(self):
        self.process.stdin.write("stop\n")
        self.process.stdin.close()
        self.process.wait(WAIT_S)


class CanvasCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="canvas.")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def waitPixel(self, display, xy, colour):
        deadline = time.monotonic() + WAIT_S
        while True:
            shot = screenshot(display)
            if shot.getpixel(xy) == colour:
                return shot
            if time.monotonic() > deadline:
                self.fail("pixel %s is %s, not %s" % (xy, shot.getpixel(xy), colour))
            time.sleep(0.1)

    def assertCentred(self, shot, width, height):
        """The picture (width x height) sits at ((W - width) / 2, (H - height) / 2)."""
        x0 = (shot.width - width) // 2
        y0 = (shot.height - height) // 2
        mid = y0 + height // 2
        left = max(x0, 0)
        right = min(x0 + width, shot.width) - 1
        self.assertEqual(RED, shot.getpixel((left, mid)))
        self.assertEqual(RED, shot.getpixel((x0 + width // 2 - 1, mid)))
        self.assertEqual(GREEN, shot.getpixel((x0 + width // 2, mid)))
        self.assertEqual(GREEN, shot.getpixel((right, mid)))
        self.assertEqual(RED, shot.getpixel((left, y0)))
        self.assertEqual(GREEN, shot.getpixel((right, y0 + height - 1)))
        if x0 > 0:
            self.assertNotIn(shot.getpixel((x0 - 1, mid)), (RED, GREEN))
            self.assertNotIn(shot.getpixel((x0 + width, mid)), (RED, GREEN))
        self.assertNotIn(shot.getpixel((left, y0 - 1)), (RED, GREEN))
        self.assertNotIn(shot.getpixel((left, y0 + height)), (RED, GREEN))


class OnXvfb(CanvasCase):
    def test_thePictureIsCentredAndAWiderOneIsClippedOnBothSides(self):
        for width, height in ((200, 100), (800, 60)):
            path = os.path.join(self.dir, "canvas%d.png" % width)
            picture(path, width, height)
            x = Xvfb(640, 480)
            try:
                canvas = Canvas(x.display, path)
                canvas.waitOutput("The canvas routine started.\n")
                shot = self.waitPixel(x.display, (319, 240), RED)
                self.assertCentred(shot, width, height)
                canvas.close()
            finally:
                x.close()

    def test_aMissingPictureIsReportedAndNothingIsDrawn(self):
        x = Xvfb(320, 240)
        try:
            canvas = Canvas(x.display, os.path.join(self.dir, "absent.png"))
            canvas.waitOutput("Create image surface failed.\n")
            time.sleep(0.5)
            self.assertIsNone(canvas.process.poll())
            colours = screenshot(x.display).getcolors(1 << 20)
            self.assertFalse(any(c in (RED, GREEN) for _, c in colours))
            canvas.close()
        finally:
            x.close()


class OnXorg(CanvasCase):
    def test_aResizeRepaintsThePictureCentred(self):
        path = os.path.join(self.dir, "canvas.png")
        picture(path, 300, 200)
        with xorgServer.XorgServer(ARGS.module_dir, preload=ARGS.preload, modes=["800x600"],
                                    deviceOptions={"MaxX": "3840", "MaxY": "2160"}) as x:
            canvas = Canvas(x.display, path)
            canvas.waitOutput("The canvas routine started.\n")
            before = screenshot(x.display)
            centre = (before.width // 2 - 1, before.height // 2)
            shot = self.waitPixel(x.display, centre, RED)
            self.assertCentred(shot, 300, 200)
            x.run([ARGS.resize_tool, "1024", "768"])
            canvas.waitOutput("Received resize event from X Client, size: 1024x768\n")
            shot = self.waitPixel(x.display, (511, 384), RED)
            self.assertEqual((1024, 768), shot.size)
            self.assertCentred(shot, 300, 200)
            canvas.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--driver")
    parser.add_argument("--module-dir")
    parser.add_argument("--resize-tool")
    parser.add_argument("--preload", action="append", default=[])
    ARGS, rest = parser.parse_known_args()
    loader = unittest.TestLoader()
    if ARGS.list:
        for group in loader.loadTestsFromModule(sys.modules[__name__]):
            for case in group:
                print("%s.%s" % (type(case).__name__, case._testMethodName))
        return 0
    suite = loader.loadTestsFromNames(rest, sys.modules[__name__]) if rest else \
        loader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
