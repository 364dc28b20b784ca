// Log helpers of the RPC manager's tests: a started logger whose lines ProxyLines collects, and
// the forms in which handles and pointers appear in log lines and in the fake's call records.
#pragma once

#include "LogDefault.h"
#include "logTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

// The whole program's setting: a started logger at TRACE whose lines ProxyLines collects.
class LogEnvironment : public ::testing::Environment {
 public:
   void SetUp() override { logger_ = StartProxyLogger(kLogTrace, "rpcTest"); }
   void TearDown() override { logger_->Shutdown(); }

 private:
   RCPtr<Logger> logger_;
};

// A handle as the log lines show it ("0x%p").
inline std::string Handle(const void *handle)
{
   char text[64];
   snprintf(text, sizeof text, "0x%p", handle);
   return text;
}
inline std::string Handle(uintptr_t handle)
{
   return Handle(reinterpret_cast<const void *>(handle));
}

// A pointer as the fake records it ("%p").
inline std::string Ptr(const void *pointer)
{
   char text[64];
   snprintf(text, sizeof text, "%p", pointer);
   return text;
}

// Whether a log line holds the text, among the lines since the last Take.
inline bool Logged(const std::string &text)
{
   std::vector<std::string> lines = ProxyLines::Take();
   const bool found = ProxyLines::Has(lines, text);
   std::lock_guard<std::mutex> hold(ProxyLines::Lock());
   ProxyLines::Lines().insert(ProxyLines::Lines().begin(), lines.begin(), lines.end());
   return found;
}
