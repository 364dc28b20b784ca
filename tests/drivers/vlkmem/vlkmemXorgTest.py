"""The vlkmem driver in the real Xorg: readiness, outputs, limits, drawing, memory, bad input.

Run by ctest, one test case per process:
    vlkmemXorgTest.py --module-dir DIR --resize-tool PATH [--preload LIB]... Class.test
    vlkmemXorgTest.py --list      prints the test case names
"""

import argparse
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
from xorgServer import XorgServer, XorgError  # noqa: E402

CONVERT = "/usr/bin/convert"
ARGS = None


def newServer(**kwargs):
    return XorgServer(ARGS.module_dir, preload=ARGS.preload, **kwargs)


class ServerCase(unittest.TestCase):
    """A test with one server, started with the class's settings and stopped after the test;
    every test ends by checking the server is still running."""

    serverSettings = {"modes": ["1024x768"]}

    def setUp(self):
        self.x = newServer(**self.serverSettings)
        self.addCleanup(self.x.close)
        self.x.start()

    def tearDown(self):
        self.assertTrue(self.x.alive(), "server died\n" + self.x.logTail())
        self.assertEqual(self.x.stop(), 0, self.x.logTail())

    def xrandr(self, *args, check=True):
        return self.x.run(["xrandr"] + list(args), check=check)

    def resize(self, width, height):
        """Sets the screen size through RandR; returns "ok" or the X error name."""
        r = self.x.run([ARGS.resize_tool, str(width), str(height)], check=False)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return r.stdout.strip()

    def screenSize(self):
        out = self.x.run(["xdpyinfo"]).stdout
        m = re.search(r"dimensions:\s+(\d+)x(\d+) pixels", out)
        return int(m.group(1)), int(m.group(2))

    def rootWindowSize(self):
        out = self.x.run(["xwininfo", "-root"]).stdout
        return (int(re.search(r"Width: (\d+)", out).group(1)),
                int(re.search(r"Height: (\d+)", out).group(1)))

    def sizeRange(self):
        first = self.xrandr().stdout.splitlines()[0]
        m = re.search(r"minimum (\d+) x (\d+), current (\d+) x (\d+), maximum (\d+) x (\d+)",
                      first)
        self.assertIsNotNone(m, first)
        return tuple(int(v) for v in m.groups())

    def rootPicture(self):
        """The root window as xwd dumps it, converted to PNG: (width, height, number of
        colours, colour of the first pixel)."""
        xwdPath = os.path.join(self.x.workDir, "root.xwd")
        pngPath = os.path.join(self.x.workDir, "root.png")
        with open(xwdPath, "wb") as f:
            f.write(self.x.run(["xwd", "-root", "-silent"], binary=True).stdout)
        subprocess.run([CONVERT, "xwd:" + xwdPath, "png:" + pngPath], check=True, timeout=60)
        rgb = ",".join("%%[fx:int(255*p{0,0}.%s+0.5)]" % c for c in "rgb")
        info = subprocess.run([CONVERT, pngPath, "-format", "%w %h %k " + rgb, "info:"],
                              check=True, capture_output=True, text=True, timeout=60).stdout
        w, h, colours, first = info.split()
        return int(w), int(h), int(colours), first


class Readiness(ServerCase):
    def test_readySignalMeansClientsAreAccepted(self):
        # start() returned on the server's SIGUSR1; a client must get in at once.
        out = self.x.run(["xdpyinfo"], timeoutS=5).stdout
        self.assertIn("name of display:    %s" % self.x.display, out)
        self.assertIn('Loading %s/drivers/vlkmem_drv.so' % os.path.abspath(ARGS.module_dir),
                      self.x.log())
        self.assertIn("VLKMEM(0)", self.x.log())


class Outputs(ServerCase):
    def test_fourConnectedOutputsEachAbleToUseAnyCrtc(self):
        out = self.xrandr("--verbose").stdout
        blocks = re.split(r"\n(?=\S)", out)
        outputs = {b.split()[0]: b for b in blocks if re.match(r"Virtual\d ", b)}
        self.assertEqual(sorted(outputs), ["Virtual1", "Virtual2", "Virtual3", "Virtual4"])
        for name, block in outputs.items():
            self.assertRegex(block, r"^%s connected" % name)
            self.assertRegex(block, r"\n\s+CRTCs:\s+0 1 2 3\n", name)
            self.assertRegex(block, r"\n\s+CRTC:\s+\d\n", name)

    def test_sizeRangeWithoutOptions(self):
        self.assertEqual(self.sizeRange(), (256, 256, 1024, 768, 16384, 16384))

    def test_rootWindowCarriesVfbIdent(self):
        out = self.x.run(["xprop", "-root", "VFB_IDENT"]).stdout
        self.assertEqual(out.strip(), 'VFB_IDENT(STRING) = "TRUE"')
        # Format 8, exactly 4 bytes: printed as hex bytes there is no terminating zero.
        out = self.x.run(["xprop", "-root", "-f", "VFB_IDENT", "8x", "VFB_IDENT"]).stdout
        self.assertEqual(out.strip(), "VFB_IDENT(STRING) = 0x54, 0x52, 0x55, 0x45")

    def test_depth24UsesThirtyTwoBitsPerPixel(self):
        out = self.x.run(["xdpyinfo"]).stdout
        self.assertRegex(out, r"depth of root window:\s+24 planes")
        self.assertIn("depth 24, bits_per_pixel 32", out)
        self.assertIn("Depth 24, (--) framebuffer bpp 32", self.x.log())

    def test_outputPlacedRightOfAnotherGrowsTheScreen(self):
        self.xrandr("--output", "Virtual2", "--mode", "800x600", "--right-of", "Virtual1")
        self.assertEqual(self.screenSize(), (1824, 768))
        self.assertEqual(self.rootWindowSize(), (1824, 768))
        self.assertRegex(self.xrandr().stdout, r"Virtual2 connected 800x600\+1024\+0")


class Depth16(unittest.TestCase):
    def test_depth16IsRefused(self):
        x = newServer(depth=16)
        self.addCleanup(x.close)
        status = x.start(expectFailure=True)
        self.assertNotEqual(status, 0)
        self.assertIn("(EE) VLKMEM(0): Given depth (16) is not supported by this driver", x.log())


class Limits(ServerCase):
    serverSettings = {"modes": ["1024x768"], "deviceOptions": {"MaxX": "3840", "MaxY": "2160"}}

    def test_sizeRangeFollowsMaxXAndMaxY(self):
        self.assertEqual(self.sizeRange(), (256, 256, 1024, 768, 3840, 2160))

    def test_resizeAtAndAroundTheLimits(self):
        cases = [  # width, height, accepted
            (3840, 2160, True),
            (3841, 2160, False),
            (3840, 2161, False),
            (3839, 2159, True),
            (1025, 769, True),
            (1023, 767, False),   # smaller than the 1024x768 CRTCs
            (0, 0, False),
            (0, 768, False),
            (1024, 0, False),
            (4096, 2160, False),
        ]
        current = (1024, 768)
        for width, height, accepted in cases:
            with self.subTest(size="%dx%d" % (width, height)):
                answer = self.resize(width, height)
                if accepted:
                    self.assertEqual(answer, "ok")
                    current = (width, height)
                else:
                    self.assertIn(answer, ("BadValue", "BadMatch"))
                self.assertTrue(self.x.alive(), self.x.logTail())
                self.assertEqual(self.screenSize(), current)

    def test_xrandrFramebufferLimit(self):
        self.xrandr("--fb", "3840x2160")
        self.assertEqual(self.screenSize(), (3840, 2160))
        r = self.xrandr("--fb", "3841x2160", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(self.screenSize(), (3840, 2160))

    def test_tooLargeAddedModeIsRefused(self):
        timings = ["100", "4096", "4100", "4200", "4300", "2160", "2163", "2168", "2200"]
        self.xrandr("--newmode", "wide4096", *timings)
        r = self.xrandr("--addmode", "Virtual1", "wide4096", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("BadMatch", r.stderr)
        fits = ["100", "3840", "3900", "4000", "4100", "2160", "2163", "2168", "2200"]
        self.xrandr("--newmode", "fit3840", *fits)
        self.xrandr("--addmode", "Virtual1", "fit3840")
        self.xrandr("--output", "Virtual1", "--mode", "fit3840")
        self.assertEqual(self.screenSize(), (3840, 2160))


class HugeLimits(ServerCase):
    serverSettings = {"modes": ["640x480"], "deviceOptions": {"MaxX": "32767", "MaxY": "32767"}}

    def test_framebufferBeyondTheByteBoundIsRefused(self):
        self.assertEqual(self.sizeRange()[4:], (32767, 32767))
        for width, height in ((32767, 32767), (20000, 16384)):
            with self.subTest(size="%dx%d" % (width, height)):
                self.assertEqual(self.resize(width, height), "BadMatch")
                self.assertIn("Framebuffer of %dx%d at 32 bpp refused" % (width, height),
                              self.x.log())
                self.assertEqual(self.screenSize(), (640, 480))
        self.assertEqual(self.resize(4097, 4095), "ok")
        self.assertEqual(self.screenSize(), (4097, 4095))


class BadOptions(unittest.TestCase):
    def test_badLimitValuesAreReportedAndReplaced(self):
        cases = [  # MaxX, MaxY, resulting maxima
            ("abc", "-5", (16384, 16384)),
            ("99999999999", "4294968296", (16384, 16384)),
            ("255", " 2000 ", (16384, 2000)),
            ("", "3000x", (16384, 16384)),
        ]
        for maxX, maxY, maxima in cases:
            with self.subTest(MaxX=maxX, MaxY=maxY):
                x = newServer(modes=["640x480"], deviceOptions={"MaxX": maxX, "MaxY": maxY})
                try:
                    x.start()
                    first = x.run(["xrandr"]).stdout.splitlines()[0]
                    self.assertIn("maximum %d x %d" % maxima, first)
                    for name, value, limit in (("MaxX", maxX, maxima[0]),
                                               ("MaxY", maxY, maxima[1])):
                        line = ('Option "%s" "%s" is not a whole number in 256..32767; '
                                'using 16384' % (name, value))
                        if limit == 16384:
                            self.assertIn(line, x.log())
                        else:
                            self.assertNotIn(line, x.log())
                    self.assertTrue(x.alive())
                    self.assertEqual(x.stop(), 0)
                finally:
                    x.close()


class Drawing(ServerCase):
    def test_solidRootIsRedAlsoAfterResizes(self):
        self.x.run(["xsetroot", "-solid", "#ff0000"])
        self.assertEqual(self.rootPicture(), (1024, 768, 1, "255,0,0"))
        # A resize gives a new zeroed framebuffer; the server repaints the root background.
        for width, height in ((1921, 1083), (1025, 769), (2560, 1600)):
            with self.subTest(size="%dx%d" % (width, height)):
                self.assertEqual(self.resize(width, height), "ok")
                self.assertEqual(self.rootPicture(), (width, height, 1, "255,0,0"))



class Memory(ServerCase):
    serverSettings = {"modes": ["640x480"]}

    def test_alternatingResizesLeaveResidentMemoryFlat(self):
        cycle = [ARGS.resize_tool, "--cycle", "20", "1920", "1080", "2560", "1600"]
        self.x.run(cycle)
        before = self.x.vmRssKiB()
        cycle[2] = "200"
        self.x.run(cycle, timeoutS=120)
        after = self.x.vmRssKiB()
        # One 2560x1600 framebuffer is 16000 KiB; a leak of one per resize would be gigabytes.
        self.assertLess(after - before, 8 * 1024, "VmRSS %d KiB -> %d KiB" % (before, after))
        self.assertEqual(self.screenSize(), (2560, 1600))


class Reset(unittest.TestCase):
    def test_nextGenerationHasFramebufferAndProperty(self):
        x = newServer(modes=["800x600"], reset=True)
        self.addCleanup(x.close)
        x.start()
        for generation in (1, 2, 3):
            with self.subTest(generation=generation):
                out = x.run(["xprop", "-root", "VFB_IDENT"]).stdout
                self.assertEqual(out.strip(), 'VFB_IDENT(STRING) = "TRUE"')
                # The last client left: the server resets and signals readiness again.
                self.assertTrue(x.waitReady(30), x.logTail())
        out = x.run(["xdpyinfo"]).stdout
        self.assertIn("dimensions:    800x600 pixels", out)
        self.assertTrue(x.waitReady(30))
        self.assertNotIn("Could not set VFB root window property", x.log())
        self.assertEqual(x.stop(), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--module-dir")
    parser.add_argument("--resize-tool")
    parser.add_argument("--preload", action="append", default=[])
    parser.add_argument("--list", action="store_true")
    ARGS, rest = parser.parse_known_args()
    loader = unittest.TestLoader()
    if ARGS.list:
        suite = loader.loadTestsFromModule(sys.modules[__name__])
        for group in suite:
            for case in group:
                print("%s.%s" % (type(case).__name__, case._testMethodName))
        return 0
    if not ARGS.module_dir or not ARGS.resize_tool:
        parser.error("--module-dir and --resize-tool are required")
    suite = loader.loadTestsFromNames(rest, sys.modules[__name__]) if rest else \
        loader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
