// The parts of the input-to-screen benchmarks that every stage shares: one Xvfb, the drawer (a
// focused client that repaints a 16x16 square on every key press, on a thread of its own), the
// percentile counters, and the floor: a bare Xlib client that fakes the key with XTest and waits
// for the XDamage notify of the repaint on its own connection.
#pragma once

#include "xServer.h"

#include <benchmark/benchmark.h>

#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace keybench {

inline xtest::XServer &server()
{
   static std::unique_ptr<xtest::XServer> x;
   if (!x) {
      x = std::make_unique<xtest::XServer>();
      x->startXvfb({"-screen", "0", "1920x1080x24"});
   }
   return *x;
}

/* The focused window that repaints on every key press, on a thread of its own. */
class Drawer {
 public:
   explicit Drawer(const std::string &name)
   {
      dpy_ = XOpenDisplay(name.c_str());
      XSetWindowAttributes a{};
      a.override_redirect = True;
      a.event_mask = KeyPressMask;
      win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 64, 64, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
      XMapRaised(dpy_, win_);
      XSync(dpy_, False);
      XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
      XSync(dpy_, False);
      gc_ = XCreateGC(dpy_, win_, 0, nullptr);
      thread_ = std::thread([this] { run(); });
   }
   ~Drawer()
   {
      stop_ = true;
      thread_.join();
      XFreeGC(dpy_, gc_);
      XCloseDisplay(dpy_);
   }
   Drawer(const Drawer &) = delete;
   Drawer &operator=(const Drawer &) = delete;

 private:
   void run()
   {
      unsigned long colour = 0x102030;
      while (!stop_) {
         while (XPending(dpy_) > 0) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == KeyPress) {
               colour ^= 0xffffff;
               XSetForeground(dpy_, gc_, colour);
               XFillRectangle(dpy_, win_, gc_, 16, 16, 16, 16);
               XFlush(dpy_);
            }
         }
         pollfd p = {ConnectionNumber(dpy_), POLLIN, 0};
         poll(&p, 1, 5);
      }
   }

   Display *dpy_;
   Window win_;
   GC gc_;
   std::atomic<bool> stop_{false};
   std::thread thread_;
};

inline double seconds()
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
       .count();
}

inline void report(benchmark::State &state, std::vector<double> &samples)
{
   if (samples.empty()) {
      return;
   }
   std::sort(samples.begin(), samples.end());
   state.counters["p50_ms"] = samples[samples.size() / 2] * 1e3;
   state.counters["p99_ms"] =
       samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e3;
}

inline void KeyToScreenFloor(benchmark::State &state)
{
   xtest::XServer &x = server();
   Drawer drawer(x.display());
   Display *dpy = XOpenDisplay(x.display().c_str());
   int eventBase = 0;
   int errorBase = 0;
   XDamageQueryExtension(dpy, &eventBase, &errorBase);
   const Damage damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportRawRectangles);
   const KeyCode a = XKeysymToKeycode(dpy, XK_a);
   XSync(dpy, False);
   std::vector<double> samples;
   for (auto _ : state) {
      XSync(dpy, False);
      XEvent e;
      while (XPending(dpy) > 0) {
         XNextEvent(dpy, &e);
      }
      const double start = seconds();
      XTestFakeKeyEvent(dpy, a, True, CurrentTime);
      XTestFakeKeyEvent(dpy, a, False, CurrentTime);
      XFlush(dpy);
      bool seen = false;
      while (!seen && seconds() - start < 2) {
         XNextEvent(dpy, &e);
         if (e.type == eventBase + XDamageNotify) {
            const auto *d = reinterpret_cast<const XDamageNotifyEvent *>(&e);
            seen = d->area.x == 16 && d->area.y == 16 && d->area.width == 16;
         }
      }
      const double t = seconds() - start;
      samples.push_back(t);
      state.SetIterationTime(t);
   }
   report(state, samples);
   XDamageDestroy(dpy, damage);
   XCloseDisplay(dpy);
}

} // namespace keybench
