// What the connection manager is to the X11 back end, for its tests: settings in a private store,
// the runtime poll loop pumped by the test thread (so notifications arrive only while a test
// waits), a recorder of the notification masks posted to staticConfig.notifyCb, and the capture
// round trip an encoder makes (request, wait for the end, map, unmap).

#pragma once

#include "vncServerOS.h"
#include "vncTestSupport.h"

#include "vlkPoll.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sostest {

struct Notification {
   uint32_t mask;
   double seconds; // steady clock, when the poll thread ran the callback
};

inline std::mutex &notesMutex()
{
   static std::mutex m;
   return m;
}

inline std::vector<Notification> &notesStore()
{
   static std::vector<Notification> v;
   return v;
}

inline double steadySeconds()
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
       .count();
}

inline void recordNotification(void *mask)
{
   std::lock_guard<std::mutex> hold(notesMutex());
   notesStore().push_back(
       {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mask)), steadySeconds()});
}

class Harness {
 public:
   Harness()
   {
      static const bool threadsReady = [] {
         VThread_Init("main"); // the back end's threads end without ending the process
         return true;
      }();
      (void)threadsReady;
      Poll_InitDefault();
      std::lock_guard<std::mutex> hold(notesMutex());
      notesStore().clear();
   }
   ~Harness()
   {
      if (running_) {
         exit();
      }
      pump(20);
      Poll_Exit();
   }
   Harness(const Harness &) = delete;
   Harness &operator=(const Harness &) = delete;

   void set(const std::string &key, const std::string &value)
   {
      Preference_SetFromString((key + "=" + value).c_str(), true);
   }

   void init(const std::string &display, double maxFPS = 30, VNCServerOSFatalFn fatal = nullptr)
   {
      set("mks.x.displayStringOverride", display);
      VNCServerOSStaticConfig staticConfig{};
      staticConfig.notifyCb = recordNotification;
      staticConfig.fatalCb = fatal;
      VNCServerOSConfig config{};
      config.maxFPS = maxFPS;
      VNCServerOS_Init(&staticConfig, &config, &os);
      running_ = true;
   }

   void exit()
   {
      os.Exit();
      running_ = false;
   }

   // Runs the poll loop on this thread for about ms milliseconds.
   void pump(int ms)
   {
      const double end = steadySeconds() + ms / 1000.0;
      do {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 2000);
      } while (steadySeconds() < end);
   }

   // Pumps until done() holds or maxMs passed; the last answer of done().
   bool waitFor(const std::function<bool()> &done, int maxMs = 5000)
   {
      const double end = steadySeconds() + maxMs / 1000.0;
      while (!done()) {
         if (steadySeconds() > end) {
            return false;
         }
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, pollTimeoutUs);
      }
      return true;
   }

   std::vector<Notification> notes() const
   {
      std::lock_guard<std::mutex> hold(notesMutex());
      return notesStore();
   }
   size_t noteCount() const
   {
      std::lock_guard<std::mutex> hold(notesMutex());
      return notesStore().size();
   }
   // The masks of the notifications from index from on, after the poll loop ran for a while.
   std::vector<uint32_t> masksFrom(size_t from)
   {
      pump(5);
      std::vector<uint32_t> masks;
      const std::vector<Notification> all = notes();
      for (size_t i = from; i < all.size(); i++) {
         masks.push_back(all[i].mask);
      }
      return masks;
   }
   // Whether a notification from index from on has every bit of bits.
   bool hasNote(uint32_t bits, size_t from = 0) const
   {
      std::lock_guard<std::mutex> hold(notesMutex());
      const std::vector<Notification> &all = notesStore();
      for (size_t i = from; i < all.size(); i++) {
         if ((all[i].mask & bits) == bits) {
            return true;
         }
      }
      return false;
   }
   bool waitNote(uint32_t bits, size_t from = 0, int maxMs = 5000)
   {
      return waitFor([&] { return hasNote(bits, from); }, maxMs);
   }

   // Requests a capture and waits for its end; false on time-out.
   bool capture(int maxMs = 5000)
   {
      const size_t from = noteCount();
      os.RequestCapture(VNC_SERVEROS_CAPTURE_MEMORY);
      return waitNote(VNC_SERVEROS_CAPTURE_FINISHED, from, maxMs);
   }

   // Maps screen, hands the dirty blocks and the record to use, and unmaps.
   void mapped(uint32_t screen, VNCBitmask *dirty,
               const std::function<void(const VNCServerOSMappedScreen &)> &use)
   {
      VNCServerOSMappedScreen m{};
      os.MapScreen(VNC_SERVEROS_CAPTURE_MEMORY, screen, dirty, &m);
      use(m);
      os.UnmapScreen(VNC_SERVEROS_CAPTURE_MEMORY, screen);
   }

   VNCServerOS os{};
   // How long one pass of the poll loop may wait while a test waits; 0 spins (benchmarks).
   int pollTimeoutUs = 2000;

 private:
   vnctest::Settings settings_;
   bool running_ = false;
};

} // namespace sostest
