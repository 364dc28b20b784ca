// Backtrace captures and writers: the C library's cheap capture, the unwinder walk shared by the
// full capture and the full writer, and the fast writer over captured addresses.

#include "backtrace.h"
#include "log.h"
#include "str.h"

#include <execinfo.h>
#include <unwind.h>

#include <algorithm>
#include <cstdarg>
#include <functional>

namespace {

constexpr uint32_t kWalkFrameLimit = 100;

// One walk: frames numbered from 1; accepted from skip on with a frame address not below lowest.
struct Walk {
   uint32_t skip;
   uint32_t maxFrames; // 0: no maximum
   uintptr_t lowest;
   std::function<void(struct _Unwind_Context *, uint32_t written)> action;
   uint32_t frameCount = 0;
   uint32_t written = 0;
};

_Unwind_Reason_Code WalkFrame(struct _Unwind_Context *ctx, void *data)
{
   auto *walk = static_cast<Walk *>(data);
   walk->frameCount++;
   if (walk->frameCount >= walk->skip && _Unwind_GetCFA(ctx) >= walk->lowest) {
      walk->action(ctx, walk->written);
      walk->written++;
      if (walk->maxFrames != 0 && walk->written >= walk->maxFrames) {
         return _URC_END_OF_STACK;
      }
   }
   return walk->frameCount >= kWalkFrameLimit ? _URC_END_OF_STACK : _URC_NO_REASON;
}

void RunWalk(Walk &walk)
{
   _Unwind_Backtrace(WalkFrame, &walk);
}

VLK_PRINTF(2, 3) void LogInfoLine(void *, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogV(VLK_LOG_INFO, fmt, args);
   va_end(args);
}

// The frame address of the calling function's caller, as the unwinder sees it.
uintptr_t OwnFrameLimit(const void *frameAddress)
{
   // A function's canonical frame address lies two words above its frame pointer; anything
   // strictly above it belongs to its callers.
   return reinterpret_cast<uintptr_t>(frameAddress) + 2 * sizeof(void *) + 1;
}

void FullBacktrace(const CoreDumpFullBacktraceOptions *options, uintptr_t defaultLowest,
                   uint32_t extraSkip, CoreDumpOutputFunc fn, void *clientData)
{
   const CoreDumpFullBacktraceOptions none{};
   const CoreDumpFullBacktraceOptions &opt = options != nullptr ? *options : none;
   const char *prefix = opt.prefix != nullptr ? opt.prefix : "";
   const char *suffix = opt.suffix != nullptr ? opt.suffix : "\n";
   const CoreDumpSymbolStyle style =
       opt.style != nullptr ? opt.style : CoreDumpSymbolStyleLegacyUtil;
   const uintptr_t lowest =
       opt.lowestFrame != nullptr ? reinterpret_cast<uintptr_t>(opt.lowestFrame) : defaultLowest;

   if (opt.bugNr != 0) {
      fn(clientData, "%sBacktrace for bugNr=%d%s", prefix, opt.bugNr, suffix);
   } else {
      fn(clientData, "%sBacktrace:%s", prefix, suffix);
   }
   Walk regs{opt.skipFrames + extraSkip, opt.maxFrames, lowest,
             [&](struct _Unwind_Context *ctx, uint32_t n) {
                fn(clientData,
                   "%sBacktrace[%u] %016lx rip=%016lx rbx=%016lx rbp=%016lx r12=%016lx "
                   "r13=%016lx r14=%016lx r15=%016lx%s",
                   prefix, n, static_cast<unsigned long>(_Unwind_GetCFA(ctx)),
                   static_cast<unsigned long>(_Unwind_GetIP(ctx)),
                   static_cast<unsigned long>(_Unwind_GetGR(ctx, 3)),
                   static_cast<unsigned long>(_Unwind_GetGR(ctx, 6)),
                   static_cast<unsigned long>(_Unwind_GetGR(ctx, 12)),
                   static_cast<unsigned long>(_Unwind_GetGR(ctx, 13)),
                   static_cast<unsigned long>(_Unwind_GetGR(ctx, 14)),
                   static_cast<unsigned long>(_Unwind_GetGR(ctx, 15)), suffix);
             }};
   RunWalk(regs);
   Walk syms{opt.skipFrames + extraSkip, opt.maxFrames, lowest,
             [&](struct _Unwind_Context *ctx, uint32_t n) {
                const uintptr_t ip = _Unwind_GetIP(ctx);
                fn(clientData, "%sSymBacktrace[%u] %016lx rip=%016lx in %s%s", prefix, n,
                   static_cast<unsigned long>(_Unwind_GetCFA(ctx)), static_cast<unsigned long>(ip),
                   CoreDump_CachedAddressString(reinterpret_cast<const void *>(ip), style), suffix);
             }};
   RunWalk(syms);
}

} // namespace

uint32_t CoreDump_CaptureFastBacktrace(uint32_t skip, uint32_t maxFrames, uintptr_t *frames,
                                       uint32_t *count)
{
   uint32_t stored = 0;
   if (skip == 0) {
      stored = static_cast<uint32_t>(
          std::max(0, backtrace(reinterpret_cast<void **>(frames), static_cast<int>(maxFrames))));
   } else {
      void *taken[kWalkFrameLimit];
      const int n = backtrace(
          taken, static_cast<int>(std::min<uint64_t>(kWalkFrameLimit, uint64_t{skip} + maxFrames)));
      for (int i = static_cast<int>(skip); i < n && stored < maxFrames; i++) {
         frames[stored++] = reinterpret_cast<uintptr_t>(taken[i]);
      }
   }
   if (stored < maxFrames) {
      frames[stored] = 0;
   }
   if (count != nullptr) {
      *count = stored;
   }
   return stored;
}

uint32_t CoreDump_CaptureFullBacktrace(uint32_t skip, uint32_t maxFrames, uintptr_t *frames,
                                       uint32_t *count)
{
   Walk walk{skip, maxFrames, OwnFrameLimit(__builtin_frame_address(0)),
             [frames](struct _Unwind_Context *ctx, uint32_t n) { frames[n] = _Unwind_GetIP(ctx); }};
   RunWalk(walk);
   if (walk.written < maxFrames) {
      frames[walk.written] = 0;
   }
   if (count != nullptr) {
      *count = walk.written;
   }
   return walk.written;
}

void CoreDump_LogFullBacktraceToFunc(const CoreDumpFullBacktraceOptions *options,
                                     CoreDumpOutputFunc fn, void *clientData)
{
   FullBacktrace(options, OwnFrameLimit(__builtin_frame_address(0)), 0, fn, clientData);
}

void CoreDump_LogFullBacktrace(const CoreDumpFullBacktraceOptions *options)
{
   FullBacktrace(options, OwnFrameLimit(__builtin_frame_address(0)), 1, LogInfoLine, nullptr);
}

void CoreDump_LogFastBacktraceToFunc(uint32_t count, const uintptr_t *frames,
                                     const CoreDumpFastBacktraceOptions *options,
                                     CoreDumpOutputFunc fn, void *clientData)
{
   const char *prefix = options != nullptr && options->prefix != nullptr ? options->prefix : "";
   const char *suffix = options != nullptr && options->suffix != nullptr ? options->suffix : "\n";
   const CoreDumpSymbolStyle style = options != nullptr ? options->style : nullptr;
   for (uint32_t i = 0; i < count && frames[i] != 0; i++) {
      fn(clientData, "%sbacktrace[%02d] IP %#0*lx %s%s", prefix, static_cast<int>(i), 18,
         static_cast<unsigned long>(frames[i]),
         CoreDump_CachedAddressString(reinterpret_cast<const void *>(frames[i]), style), suffix);
   }
}

void CoreDump_LogFastBacktrace(uint32_t count, const uintptr_t *frames,
                               const CoreDumpFastBacktraceOptions *options)
{
   CoreDump_LogFastBacktraceToFunc(count, frames, options, LogInfoLine, nullptr);
}
