// Test environment of the Klc suites: a private preference store (a temporary root with run-time
// keys), a log capture, and helpers that run the host poll callbacks a deferred instance asks
// for.

#pragma once

#include "klcLog.h"
#include "klclib.h"
#include "logCapture.h"
#include "preference.h"
#include "preferenceInt.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Enrols the test's main thread and installs a preference store rooted in a fresh temporary
// directory with the given keys.
class KlcConfigEnv {
 public:
   explicit KlcConfigEnv(const std::vector<std::string> &keys = {})
   {
      VThread_Init("klcTest"); // threads of the layer end as threads, not as the process
      char tmpl[] = "/tmp/vlkKlcXXXXXX";
      root_ = mkdtemp(tmpl);
      PreferenceSetRoot(root_.c_str());
      Preference_DisableUserPreferences();
      for (const std::string &k : keys) {
         Preference_SetFromString(k.c_str(), true);
      }
   }
   ~KlcConfigEnv()
   {
      Preference_Exit();
      PreferenceSetRoot(nullptr);
      std::string cmd = "rm -rf '" + root_ + "'";
      if (system(cmd.c_str()) != 0) {
         ADD_FAILURE() << "cannot remove " << root_;
      }
   }
   KlcConfigEnv(const KlcConfigEnv &) = delete;
   KlcConfigEnv &operator=(const KlcConfigEnv &) = delete;
   const std::string &root() const { return root_; }

 private:
   std::string root_;
};

// Records the layer's log lines (those starting "KLC: ") for the lifetime of the object.
class KlcLogCapture {
 public:
   KlcLogCapture() : output_(CaptureOutput::make(kLogOutputFile, "klc", VLK_LOG_VERBOSE))
   {
      EXPECT_TRUE(Log_AddOutput(&output_->header));
   }
   ~KlcLogCapture() { Log_Exit(); }
   KlcLogCapture(const KlcLogCapture &) = delete;
   KlcLogCapture &operator=(const KlcLogCapture &) = delete;

   std::vector<std::string> lines() const
   {
      std::vector<std::string> out;
      for (const std::string &l : output_->texts()) {
         if (l.rfind("KLC: ", 0) == 0) {
            out.push_back(l);
         }
      }
      return out;
   }
   bool contains(const std::string &needle) const
   {
      for (const std::string &l : lines()) {
         if (l.find(needle) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   size_t count(const std::string &needle) const
   {
      size_t n = 0;
      for (const std::string &l : lines()) {
         n += l.find(needle) != std::string::npos ? 1 : 0;
      }
      return n;
   }

 private:
   CaptureOutput *output_;
};

// A fake host poll loop: registrations are kept until the test runs them.
struct KlcFakePoll {
   struct Entry {
      KlcPollFn cb;
      void *data;
      uint64_t delayUs;
      uint32_t flags;
   };
   static std::mutex &mutex()
   {
      static std::mutex m;
      return m;
   }
   static std::vector<Entry> &entries()
   {
      static std::vector<Entry> e;
      return e;
   }
   static uint32_t add(KlcPollFn cb, void *data, uint32_t flags, uint64_t delayUs)
   {
      std::lock_guard<std::mutex> guard(mutex());
      entries().push_back({cb, data, delayUs, flags});
      return 0;
   }
   static uint32_t remove(KlcPollFn cb, void *data, uint32_t)
   {
      std::lock_guard<std::mutex> guard(mutex());
      auto &e = entries();
      auto it = std::find_if(e.begin(), e.end(),
                             [&](const Entry &x) { return x.cb == cb && x.data == data; });
      if (it == e.end()) {
         return 1;
      }
      e.erase(it);
      return 0;
   }
   // Runs every one-shot registration queued so far (and those they add), oldest first;
   // periodic ones stay registered and run only through tick().
   static size_t runAll()
   {
      size_t ran = 0;
      for (;;) {
         Entry next;
         {
            std::lock_guard<std::mutex> guard(mutex());
            auto &e = entries();
            auto it = std::find_if(e.begin(), e.end(), [](const Entry &x) {
               return (x.flags & KLC_POLL_FLAG_PERIODIC) == 0;
            });
            if (it == e.end()) {
               return ran;
            }
            next = *it;
            e.erase(it);
         }
         next.cb(next.data);
         ran++;
      }
   }
   // Runs the one-shot registrations queued so far, not those they add (self-renewing ones
   // such as the session's cleanup poll would keep runAll going).
   static size_t runPending()
   {
      std::vector<Entry> now;
      {
         std::lock_guard<std::mutex> guard(mutex());
         auto &e = entries();
         for (auto it = e.begin(); it != e.end();) {
            if ((it->flags & KLC_POLL_FLAG_PERIODIC) == 0) {
               now.push_back(*it);
               it = e.erase(it);
            } else {
               ++it;
            }
         }
      }
      for (const Entry &x : now) {
         x.cb(x.data);
      }
      return now.size();
   }
   // One period of the periodic registration of cb: false when none is registered.
   static bool tick(KlcPollFn cb)
   {
      Entry found{};
      {
         std::lock_guard<std::mutex> guard(mutex());
         auto &e = entries();
         auto it = std::find_if(e.begin(), e.end(), [&](const Entry &x) {
            return x.cb == cb && (x.flags & KLC_POLL_FLAG_PERIODIC) != 0;
         });
         if (it == e.end()) {
            return false;
         }
         found = *it;
      }
      found.cb(found.data);
      return true;
   }
   // The period of cb's periodic registration, 0 when none.
   static uint64_t periodOf(KlcPollFn cb)
   {
      std::lock_guard<std::mutex> guard(mutex());
      for (const Entry &x : entries()) {
         if (x.cb == cb && (x.flags & KLC_POLL_FLAG_PERIODIC) != 0) {
            return x.delayUs;
         }
      }
      return 0;
   }
   static size_t pending()
   {
      std::lock_guard<std::mutex> guard(mutex());
      return static_cast<size_t>(
          std::count_if(entries().begin(), entries().end(),
                        [](const Entry &x) { return (x.flags & KLC_POLL_FLAG_PERIODIC) == 0; }));
   }
   static KlcInstanceBe be() { return {add, remove}; }
};
