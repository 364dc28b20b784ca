// The blit detector on captures of a real X server (a private Xvfb): an xterm whose text scrolls
// by two 24-pixel lines, and an xterm window moved (no window manager, so the server itself
// copies the window's content).

#include "vncBlitDetect.h"

#include "frameTestSupport.h"
#include "vncBitmask.h"
#include "xvfbServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char **environ;

namespace {

// Prints 40 distinct lines, then for every number written to the fifo that many more.
constexpr const char *kScroller = R"PY(
import sys
fifo = sys.argv[1]
words = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima".split()
def line(i):
    return "%04d %s %s %s %d" % (i, words[i % 12], words[(i * 7) % 12], words[(i * 5) % 12],
                                 (i * 7919) % 100003)
n = 0
for _ in range(40):
    print(line(n)); n += 1
sys.stdout.flush()
while True:
    with open(fifo) as f:
        for cmd in f:
            for _ in range(int(cmd)):
                print(line(n)); n += 1
            sys.stdout.flush()
)PY";

class Process {
 public:
   explicit Process(const std::vector<std::string> &args)
   {
      std::vector<char *> argv;
      for (const std::string &a : args) {
         argv.push_back(const_cast<char *>(a.c_str()));
      }
      argv.push_back(nullptr);
      if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
         pid_ = -1;
      }
   }
   ~Process()
   {
      if (pid_ > 0) {
         kill(pid_, SIGTERM);
         int status;
         waitpid(pid_, &status, 0);
      }
   }
   Process(const Process &) = delete;
   Process &operator=(const Process &) = delete;
   bool started() const { return pid_ > 0; }

 private:
   pid_t pid_ = -1;
};

class XvfbBlitTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      if (access("/usr/bin/xterm", X_OK) != 0) {
         GTEST_SKIP() << "xterm missing";
      }
      ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
      dpy_ = XOpenDisplay(server_.display().c_str());
      ASSERT_NE(dpy_, nullptr);
      char tmpl[] = "/tmp/vlkBlitXvfbXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      fifo_ = dir_ + "/scroll";
      ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
   }
   void TearDown() override
   {
      xterm_.reset();
      if (dpy_ != nullptr) {
         XCloseDisplay(dpy_);
      }
      if (!fifo_.empty()) {
         unlink(fifo_.c_str());
         rmdir(dir_.c_str());
      }
   }

   // An xterm with a 24-pixel line (DejaVu Sans Mono at pixel size 20) running the scroller.
   void startXterm(const std::string &geometry)
   {
      xterm_ = std::make_unique<Process>(std::vector<std::string>{
          "/usr/bin/xterm", "-display", server_.display(), "-geometry", geometry, "-fa",
          "DejaVu Sans Mono:pixelsize=20", "-xrm", "*cursorBlink: false", "-e", "/usr/bin/python3",
          "-c", kScroller, fifo_});
      ASSERT_TRUE(xterm_->started());
   }

   // The one mapped top-level window (the xterm).
   Window topLevel()
   {
      Window root, parent, *children = nullptr, found = 0;
      unsigned n = 0;
      XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n);
      for (unsigned i = 0; i < n; i++) {
         XWindowAttributes a;
         if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable) {
            found = children[i];
         }
      }
      XFree(children);
      return found;
   }

   TestFrame capture()
   {
      const int w = DisplayWidth(dpy_, 0);
      const int h = DisplayHeight(dpy_, 0);
      TestFrame f((uint32_t)w, (uint32_t)h);
      XImage *img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, (unsigned)w, (unsigned)h,
                              AllPlanes, ZPixmap);
      if (img == nullptr) {
         ADD_FAILURE() << "XGetImage failed";
         return f;
      }
      for (int y = 0; y < h; y++) {
         for (int x = 0; x < w; x++) {
            f.at((uint32_t)x, (uint32_t)y) = (uint32_t)XGetPixel(img, x, y);
         }
      }
      XDestroyImage(img);
      return f;
   }

   // The screen once it differs from before and stops changing (bounded wait).
   TestFrame settled(const TestFrame *before)
   {
      TestFrame last = capture();
      for (int i = 0; i < 100; i++) {
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         TestFrame next = capture();
         const bool changed = next.pixels != before->pixels;
         if (next.pixels == last.pixels && changed) {
            return next;
         }
         last = std::move(next);
      }
      ADD_FAILURE() << "the screen did not settle";
      return last;
   }

   void scrollLines(int n)
   {
      const int fd = open(fifo_.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const std::string cmd = std::to_string(n) + "\n";
      ASSERT_EQ(write(fd, cmd.data(), cmd.size()), (ssize_t)cmd.size());
      close(fd);
   }

   // Searches prev then next (prev primes the back buffer) and checks the found vector and mask.
   void expectBlit(const TestFrame &prev, const TestFrame &next, int32_t dx, int32_t dy)
   {
      VNCBlitDetect *d = VNCBlitDetect_Create(prev.width, prev.height, 0, 0, 0);
      VNCBlitDetectResult *r = nullptr;
      VNCBlitDetect_Search(d, prev.data(), prev.stride(), &r, false);
      EXPECT_EQ(r, nullptr);
      VNCBitmask *dirty = diffMask(prev, next);
      VNCBlitDetect_SetDirty(d, dirty);
      VNCBlitDetect_Search(d, next.data(), next.stride(), &r, false);
      ASSERT_NE(r, nullptr) << "changed blocks: " << VNCBitmask_PopCount(dirty);
      EXPECT_EQ(r->dx, dx);
      EXPECT_EQ(r->dy, dy);
      uint32_t copies = 0;
      for (uint32_t row = 0; row < dirty->rows; row++) {
         for (uint32_t col = 0; col < dirty->cols; col++) {
            const bool copy = VNCBitmask_TestBlock(dirty, col, row) &&
                              blockCopied(next, prev, (int32_t)col * 16, (int32_t)row * 16, dx, dy);
            EXPECT_EQ(VNCBitmask_TestBlock(r->mask, col, row), copy) << col << "," << row;
            copies += copy;
         }
      }
      EXPECT_EQ((uint32_t)r->matched, copies);
      EXPECT_GT(copies, 100u);
      VNCBitmask_Destroy(dirty);
      VNCBlitDetect_Destroy(d);
   }

   XvfbServer server_;
   Display *dpy_ = nullptr;
   std::string dir_;
   std::string fifo_;
   std::unique_ptr<Process> xterm_;
};

TEST_F(XvfbBlitTest, XtermScrolling48PixelsGivesZero48)
{
   const TestFrame empty = capture();
   startXterm("80x28+10+10");
   const TestFrame before = settled(&empty);
   scrollLines(2);
   const TestFrame after = settled(&before);
   expectBlit(before, after, 0, 48);
}

TEST_F(XvfbBlitTest, DraggedWindowGivesItsDisplacement)
{
   const TestFrame empty = capture();
   startXterm("40x14+100+80");
   const TestFrame before = settled(&empty);
   const Window w = topLevel();
   ASSERT_NE(w, 0u);
   XMoveWindow(dpy_, w, 163, 47);
   XSync(dpy_, False);
   const TestFrame after = settled(&before);
   // Moved by (63, -33): each block's content was 63 to the left and 33 lower before.
   expectBlit(before, after, -63, 33);
}

} // namespace
