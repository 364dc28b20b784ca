// The full panic handler and its settings.

#include "panicHandler.h"

#include "backtrace.h"
#include "config.h"
#include "log.h"
#include "logOutputs.h"
#include "msg.h"
#include "productState.h"
#include "sig.h"
#include "str.h"
#include "userlock.h"
#include "util.h"
#include "vthreadBase.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t kPanicBufferBytes = 1024;

struct PanicSettings {
   std::atomic<bool> msgPost{true};
   std::atomic<bool> coreDump{true};
   std::atomic<bool> loop{false};
   std::atomic<int32_t> breakAction{0};
   std::atomic<int32_t> coreDumpFlags{0};
   std::atomic<uint32_t> count{0};
};
PanicSettings gPanic;

void WriteStderr(const char *text, size_t n)
{
   while (n > 0) {
      const ssize_t done = write(STDERR_FILENO, text, n);
      if (done <= 0) {
         return;
      }
      text += done;
      n -= static_cast<size_t>(done);
   }
}

} // namespace

void Panic_Init(void)
{
   gPanic.coreDump = Config_GetBool(true, "coreDumpOnPanic");
   gPanic.loop = Config_GetBool(false, "panic.loopOnPanic");
   gPanic.breakAction = Config_GetLong(0, "panic.breakOnPanic");
   gPanic.coreDumpFlags = Config_GetLong(0, "coreDumpFlags");
}

void Panic_SetPanicMsgPost(bool post)
{
   gPanic.msgPost = post;
}
bool Panic_GetPanicMsgPost(void)
{
   return gPanic.msgPost;
}
void Panic_SetCoreDumpOnPanic(bool dump)
{
   gPanic.coreDump = dump;
}
bool Panic_GetCoreDumpOnPanic(void)
{
   return gPanic.coreDump;
}
void Panic_SetCoreDumpFlags(int32_t flags)
{
   gPanic.coreDumpFlags = flags;
}
int32_t Panic_GetCoreDumpFlags(void)
{
   return gPanic.coreDumpFlags;
}
void Panic_SetBreakAction(int32_t action)
{
   gPanic.breakAction = action;
}
int32_t Panic_GetBreakAction(void)
{
   return gPanic.breakAction;
}
bool Panic_GetBreakOnPanic(void)
{
   return static_cast<uint32_t>(gPanic.breakAction) > 1;
}
void Panic_SetLoopOnPanic(bool loop)
{
   gPanic.loop = loop;
}
bool Panic_GetLoopOnPanic(void)
{
   return gPanic.loop;
}

void Panic_LoopOnPanic(void)
{
   if (!gPanic.loop) {
      return;
   }
   fprintf(stderr, "Looping pid=%d\n", static_cast<int>(getpid()));
   fflush(stderr);
   while (gPanic.loop) {
      sleep(1);
   }
}

void Panic_BreakOnPanic(void)
{
   switch (gPanic.breakAction) {
   case 0:
      return;
   case 1: {
      struct sigaction ignore {};
      struct sigaction old {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGTRAP, &ignore, &old);
      kill(getpid(), SIGTRAP);
      sigaction(SIGTRAP, &old, nullptr);
      return;
   }
   default:
      Warning("Panic: breaking into debugger\n");
      __builtin_trap();
   }
}

void Panic_DumpGuiResources(void) {}

void Panic_PostPanicMsg(const char *fmt, ...)
{
   if (!Panic_GetPanicMsgPost()) {
      return;
   }
   char text[kPanicBufferBytes];
   va_list args;
   va_start(args, fmt);
   Str_Vsnprintf(text, sizeof text, fmt, args);
   va_end(args);
   const char *product = ProductState_GetName();
   Msg_Append("@&!*@*@(msg.log.error.unrecoverable)%s%s unrecoverable error: (%s)\n%s",
              Msg_Present() ? "\n" : "", product != nullptr ? product : "", VThreadBase_CurName(),
              text);
   const char *logFile = Log_GetFileName();
   if (logFile != nullptr) {
      Msg_Append("@&!*@*@(msg.panic.haveLog)A log file is available in \"%s\".  ", logFile);
   }
   Msg_Append("@&!*@*@(msg.panic.requestSupport.withoutLog)You can request support.  ");
   if (ProductState_IsProduct(1u << 1)) {
      Msg_Append("@&!*@*@(msg.panic.collectSupportData.agent)To collect data for a support "
                 "request, run the agent's support tool and attach its bundle.\n");
   } else {
      Msg_Append("@&!*@*@(msg.panic.collectSupportData.other)To collect data for a support "
                 "request, attach the log files named above.\n");
   }
   Msg_ForceUnblock();
   Msg_Post(MSG_ERROR, "@&!*@*@(msg.panic.response)We will respond on the basis of your support "
                       "entitlement.\n");
}

void Panic_Panic(const char *fmt, va_list args)
{
   MXUser_SetInPanic();
   char buf[kPanicBufferBytes];
   Str_Vsnprintf(buf, sizeof buf, fmt, args);
   WriteStderr(buf, strlen(buf));
   const uint32_t count = gPanic.count++;
   if (count != 0) {
      if (count == 1) {
         Log_Level(VLK_LOG_PANIC, "PANIC: %s", buf);
         Log_Level(VLK_LOG_PANIC, "Panic loop\n");
      }
      WriteStderr("Panic loop\n", 11);
      Util_ExitProcessAbruptly(1);
   }
   Log_DisableThrottling();
   Log_Level(VLK_LOG_PANIC, "PANIC: %s", buf);
   Util_Backtrace(0);
   Panic_DumpGuiResources();
   if (Panic_GetCoreDumpOnPanic()) {
      CoreDump_CoreDump();
   }
   Panic_LoopOnPanic();
   Panic_PostPanicMsg("%s", buf);
   Log("Exiting\n");
   Util_ExitProcessAbruptly(-1);
}
