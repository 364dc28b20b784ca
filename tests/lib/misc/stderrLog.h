// Collects what the log core writes to standard error while a test runs a call.
#pragma once

#include "log.h"

#include <gtest/gtest.h>

#include <string>

// Log lines of info level and above reach standard error, which is captured until text().
class StderrLog {
 public:
   StderrLog()
   {
      Log_SetStderrLevel(0, VLK_LOG_INFO);
      testing::internal::CaptureStderr();
   }
   std::string text() { return testing::internal::GetCapturedStderr(); }
};
