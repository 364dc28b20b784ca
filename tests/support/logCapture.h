// Collects the lines the runtime log writes while an instance lives, for tests of log output.
#pragma once

#include "log.h"
#include "logOutputs.h"

#include <gtest/gtest.h>

#include <string>

class LogCapture {
 public:
   LogCapture() : output_(Log_NewCustomOutput("testCapture", onLine, VLK_LOG_INFO))
   {
      text().clear();
      EXPECT_TRUE(Log_AddOutput(output_));
   }
   ~LogCapture() { Log_FreeOutput(output_); }
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   // Everything written so far, lines ending in '\n'.
   const std::string &lines() const { return text(); }
   void clear() { text().clear(); }

 private:
   static std::string &text()
   {
      static std::string collected;
      return collected;
   }
   static void onLine(int32_t, const char *line) { text() += line; }

   LogOutput *output_;
};
