// The RPC manager's fuzz targets log at trace level into a proxy writer that formats every line
// in full and drops it: a format that does not match its arguments, or a text without its NUL,
// shows under the sanitizers, and nothing is written.
#pragma once

#include "Logger.h"
#include "LoggerManager.h"
#include "ProxyWriter.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace rpcFuzz {

inline void FormatLine(const char *function, int, const char *format, ...)
{
   char text[4096];
   va_list args;
   va_start(args, format);
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   if (function == nullptr) {
      abort();
   }
}

// Once per process.
inline void StartLogging()
{
   static const bool started = [] {
      RCPtr<Logger> logger = LoggerManager::CreateLogger("rpcFuzz", "Fuzz", true);
      logger->SetLevel(kLogTrace);
      RCPtr<LogWriter> writer = logger->CreateWriter(kProxyWriter);
      static_cast<ProxyWriter *>(writer.Get())->SetCallback(FormatLine);
      logger->Start();
      return true;
   }();
   (void)started;
}

} // namespace rpcFuzz
