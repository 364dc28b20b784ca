// A writer that forwards lines to a log callback. Its own prefix is "@PROXY/", the level digit,
// the short function text and "/", which it splits again before the call; lines that carry
// another writer's prefix reach the callback whole, at level 0 without function text.
#pragma once

#include "LogWriter.h"

#include <string>

class ProxyWriter : public LogWriter {
 public:
   using Callback = void (*)(const char *function, int level, const char *format, ...);

   ProxyWriter() : LogWriter(kProxyWriter) {}

   void SetCallback(Callback callback);
   bool Open() override { return true; }
   // False without a callback or for a proxy prefix without its closing "/".
   bool Output(const LogMessage &message) override;
   bool Close() override;
   int FormatPrefix(char *buffer, int size, const char *function, int level) override;

   // Splits a line: a proxy prefix gives its level, function text and the rest; any other text
   // gives level 0, no function and the text without leading blanks. False for a proxy prefix
   // without its closing "/".
   static bool Split(const char *text, int &level, std::string &function, const char *&rest);

 private:
   Callback callback_ = nullptr;
};
