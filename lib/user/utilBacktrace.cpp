// The backtrace writer of the panic and crash paths: two unwinder walks over the calling thread,
// registers first, then symbols.

#include "backtrace.h"
#include "log.h"
#include "str.h"

#include <dlfcn.h>
#include <unwind.h>

#include <cstdarg>
#include <cstring>

namespace {

constexpr uint32_t kMaxWrittenFrames = 500;
constexpr uint32_t kMaxSkippedFrames = 10;
// Formatting room of one logged line; at most kLineKeepBytes of it are kept.
constexpr size_t kLineFormatBytes = 509;
constexpr size_t kLineKeepBytes = 508;

struct WalkState {
   uint64_t lowest;
   CoreDumpOutputFunc fn;
   void *clientData;
   uint32_t written;
   uint32_t skipped;
   bool symbols;
};

_Unwind_Reason_Code BacktraceFrame(struct _Unwind_Context *ctx, void *data)
{
   auto *st = static_cast<WalkState *>(data);
   const uint64_t cfa = _Unwind_GetCFA(ctx);
   if (cfa < st->lowest || st->written >= kMaxWrittenFrames) {
      if (st->written == 0 && st->skipped < kMaxSkippedFrames) {
         st->skipped++;
         return _URC_NO_REASON;
      }
      return _URC_END_OF_STACK;
   }
   st->lowest = cfa + sizeof(void *);
   const unsigned long ip = _Unwind_GetIP(ctx);
   if (!st->symbols) {
      st->fn(st->clientData,
             "Backtrace[%u] %016lx rip=%016lx rbx=%016lx rbp=%016lx r12=%016lx r13=%016lx "
             "r14=%016lx r15=%016lx\n",
             st->written, static_cast<unsigned long>(cfa), ip,
             static_cast<unsigned long>(_Unwind_GetGR(ctx, 3)),
             static_cast<unsigned long>(_Unwind_GetGR(ctx, 6)),
             static_cast<unsigned long>(_Unwind_GetGR(ctx, 12)),
             static_cast<unsigned long>(_Unwind_GetGR(ctx, 13)),
             static_cast<unsigned long>(_Unwind_GetGR(ctx, 14)),
             static_cast<unsigned long>(_Unwind_GetGR(ctx, 15)));
   } else {
      Dl_info dl{};
      void *start = _Unwind_FindEnclosingFunction(reinterpret_cast<void *>(ip));
      bool found = start != nullptr && dladdr(start, &dl) != 0 && dl.dli_sname != nullptr;
      if (!found) {
         found = dladdr(reinterpret_cast<void *>(ip), &dl) != 0 && dl.dli_sname != nullptr;
      }
      if (found) {
         st->fn(st->clientData,
                "SymBacktrace[%u] %016lx rip=%016lx in function %s in object %s loaded at "
                "%016lx\n",
                st->written, static_cast<unsigned long>(cfa), ip, dl.dli_sname,
                dl.dli_fname != nullptr ? dl.dli_fname : "",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(dl.dli_fbase)));
      } else {
         st->fn(st->clientData, "SymBacktrace[%u] %016lx rip=%016lx \n", st->written,
                static_cast<unsigned long>(cfa), ip);
      }
   }
   st->written++;
   return _URC_NO_REASON;
}

VLK_PRINTF(2, 3) void LogBacktraceLine(void *, const char *fmt, ...)
{
   char line[kLineFormatBytes + 1];
   va_list args;
   va_start(args, fmt);
   Str_Vsnprintf(line, kLineFormatBytes, fmt, args);
   va_end(args);
   size_t length = strnlen(line, kLineKeepBytes);
   if (length == 0 || line[length - 1] != '\n') {
      line[length++] = '\n';
   }
   line[length] = '\0';
   Log_Level(VLK_LOG_INFO, "%s", line);
}

} // namespace

int Util_BacktraceWithFunc(int bugNr, CoreDumpOutputFunc fn, void *clientData)
{
   if (bugNr == 0) {
      fn(clientData, "Backtrace:\n");
   } else {
      fn(clientData, "Backtrace for bugNr=%d\n", bugNr);
   }
   const uint64_t start = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
   WalkState regs{start, fn, clientData, 0, 0, false};
   _Unwind_Backtrace(BacktraceFrame, &regs);
   WalkState syms{start, fn, clientData, 0, 0, true};
   return _Unwind_Backtrace(BacktraceFrame, &syms);
}

void Util_Backtrace(int bugNr)
{
   Util_BacktraceWithFunc(bugNr, LogBacktraceLine, nullptr);
}
