// Collects the lines the runtime log writes while an instance lives, for tests of log output.
#pragma once

#include "log.h"
#include "logOutputs.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

class LogCapture {
 public:
   // Takes the lines up to `level` (info unless given).
   explicit LogCapture(int32_t level = VLK_LOG_INFO)
       : output_(Log_NewCustomOutput("testCapture", onLine, level))
   {
      clear();
      EXPECT_TRUE(Log_AddOutput(output_));
   }
   // Removes the output again, so that the next capture of the process can take its place.
   ~LogCapture()
   {
      if (!Log_ReplaceOutput(output_, nullptr, false)) {
         Log_FreeOutput(output_);
      }
   }
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   // Everything written so far, lines ending in '\n' (a copy: other threads may log meanwhile).
   std::string lines() const
   {
      std::lock_guard<std::mutex> guard(mutex());
      return text();
   }
   void clear()
   {
      std::lock_guard<std::mutex> guard(mutex());
      text().clear();
   }

 private:
   static std::string &text()
   {
      static std::string collected;
      return collected;
   }
   // The log calls custom outputs without its own lock held.
   static std::mutex &mutex()
   {
      static std::mutex m;
      return m;
   }
   static void onLine(int32_t, const char *line)
   {
      std::lock_guard<std::mutex> guard(mutex());
      text() += line;
   }

   LogOutput *output_;
};
