// Captures what the relay's log writes to standard output while a callable runs.
#pragma once

#include <gtest/gtest.h>

#include <string>

template <typename F> std::string capturedLog(F &&f)
{
   testing::internal::CaptureStdout();
   f();
   return testing::internal::GetCapturedStdout();
}
