// A log output for tests: records every call (record and text) it receives.

#pragma once

#include "logInt.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct CapturedLine {
   LogMsgInfo info;
   std::string text;
};

struct CaptureOutput {
   LogOutput header; // first, so the core's pointer is the capture's
   std::vector<CapturedLine> lines; // read directly only while no other thread logs
   mutable std::mutex linesLock;     // held by logFn and texts(), for outputs other threads reach
   std::function<void(CaptureOutput *, const std::string &)> onLine; // runs inside the output
   bool startResult = true;
   bool *freedFlag = nullptr;

   static void logFn(LogOutput *output, LogMsgInfo *info, size_t length, const char *text)
   {
      auto *self = reinterpret_cast<CaptureOutput *>(output);
      std::string line(text, length);
      {
         std::lock_guard<std::mutex> hold(self->linesLock);
         self->lines.push_back({*info, line});
      }
      if (self->onLine) {
         self->onLine(self, line);
      }
   }
   static bool startFn(LogOutput *output)
   {
      return reinterpret_cast<CaptureOutput *>(output)->startResult;
   }
   static void freeFn(LogOutput *output)
   {
      auto *self = reinterpret_cast<CaptureOutput *>(output);
      if (self->freedFlag != nullptr) {
         *self->freedFlag = true;
      }
      free(self->header.typeName);
      delete self;
   }
   static void disableThrottlingFn(LogOutput *) {}
   static int32_t setStatsDataFn(LogOutput *, void *) { return 1; }

   // A new output of a kind and name at a level.
   static CaptureOutput *make(uint32_t type, const char *typeName, int32_t level = VLK_LOG_INFO)
   {
      auto *self = new CaptureOutput;
      memset(&self->header, 0, sizeof self->header);
      self->header.version = 1;
      self->header.type = type;
      self->header.typeName = strdup(typeName);
      self->header.level = level;
      self->header.stderrLevel = VLK_LOG_NONE;
      self->header.logFn = logFn;
      self->header.startFn = startFn;
      self->header.freeFn = freeFn;
      self->header.disableThrottlingFn = disableThrottlingFn;
      self->header.setStatsDataFn = setStatsDataFn;
      return self;
   }

   std::vector<std::string> texts() const
   {
      std::lock_guard<std::mutex> hold(linesLock);
      std::vector<std::string> out;
      for (const CapturedLine &line : lines) {
         out.push_back(line.text);
      }
      return out;
   }
};
