// A scope object that logs "Enter" when a function starts and "Exit" when the scope ends,
// optionally with the milliseconds spent (set timing) and with a result text that the function
// sets on its way out (SetExitText). Lines go through the given logger, or the default logger
// when none is given (taken when the trace starts and the global level admits it). The exit line
// is decided from the logger's level at the end; a result more important than the entry level
// of a logger that hid the entry shows alone. The function text is not copied: it must outlive
// the trace.
#pragma once

#include "LogDefault.h"
#include "RCPtr.h"
#include "VMTimer.h"

class FunctionTrace {
 public:
   FunctionTrace(int level, const char *function, Logger *logger);
   FunctionTrace(int level, const char *function, Logger *logger, const char *format, ...)
       __attribute__((format(printf, 5, 6)));
   virtual ~FunctionTrace();
   FunctionTrace(const FunctionTrace &) = delete;
   FunctionTrace &operator=(const FunctionTrace &) = delete;

   // The exit line's text and level; answers the formatted length. Ignored (0) when the level
   // would not be shown.
   int SetExitText(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

   // Set to have the exit line carry the elapsed milliseconds.
   bool timing = false;

 private:
   // The logger to use when it admits level: the given one or the default one.
   bool Admits(int level);
   void Enter(const char *text);

   const char *function_;
   char exitText_[1024];
   int enterLevel_;
   int exitLevel_;
   VMElapsedTimer clock_;
   RCPtr<Logger> logger_;
};
