// Signal handling: the signal table, the runtime's handler, callbacks run in the handler or on the
// poll loop, the crash catcher and the crash handler.

#include "sigInt.h"

#include "backtrace.h"
#include "config.h"
#include "id.h"
#include "log.h"
#include "panic.h"
#include "vlkAssert.h"
#include "vlkPoll.h"
#include "vthreadBase.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>

namespace {

// One handler serves the signals Sig_Init takes over, choosing by the disposition in the signal's
// table entry. A fatal signal goes to the crash handler, an immediate one straight to its
// callback, and a poll one is written as a siginfo_t to a pipe. The poll loop reads that pipe,
// queues the record per signal and runs the callback outside signal context, one at a time until
// Sig_Continue. Sig_Init must come before Sig_Callback, because an untaken entry accepts no
// callback. A crash catcher set by a thread goes ahead of all this for fault signals there.
enum SigDisposition : uint32_t {
   kNotTaken = 0,
   kFatal = 1,
   kPoll = 2,
   kInvalid = 3,
   kImmediate = 4,
   kIgnore = 5,
};

// prev is the action found by Sig_Init, and prevSigInfo says which of its two function pointers is
// valid. busy is guarded by pendingLock and spans the time from a poll callback's start to
// Sig_Continue.
struct SigEntry {
   uint32_t disposition;
   bool busy;
   bool chain;
   bool prevSigInfo;
   struct sigaction prev;
   SigCallbackFunc callback;
   void *clientData;
};

constexpr PollClassSet kPollClasses = 15;
constexpr int kPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
constexpr int kStackLines = 8;
constexpr int32_t kDefaultCrashHandlerTimeoutSec = 30;

struct SigState {
   bool initialized = false;
   int pipe[2] = {-1, -1};
   std::atomic<int> crashCount{0};
   // Seconds the crash handler may take before its watchdog ends the process (0: no limit).
   unsigned crashHandlerTimeoutSec = 0;
   struct sigaction savedAlarm {};
   ucontext_t crashContext;
   SigEntry table[SIG_NUM_SIGNALS + 1];
   // Poll-loop deliveries that wait for Sig_Continue, per signal, in arrival order.
   std::mutex pendingLock;
   std::deque<siginfo_t> pending[SIG_NUM_SIGNALS + 1];
};
SigState gSig;

thread_local sigjmp_buf *tCrashCatcher;

bool IsFatalDefault(int sig)
{
   switch (sig) {
   case SIGHUP:
   case SIGINT:
   case SIGQUIT:
   case SIGILL:
   case SIGABRT:
   case SIGBUS:
   case SIGFPE:
   case SIGUSR1:
   case SIGSEGV:
   case SIGUSR2:
   case SIGALRM:
   case SIGTERM:
   case SIGSTKFLT:
   case SIGTSTP:
   case SIGURG:
   case SIGXCPU:
   case SIGXFSZ:
   case SIGVTALRM:
   case SIGIO:
      return true;
   default:
      return false;
   }
}

// SIGABRT counts, so a crash catcher also receives abort(); SIGFPE does not.
bool IsFaultSignal(int sig)
{
   return sig == SIGILL || sig == SIGABRT || sig == SIGBUS || sig == SIGSEGV;
}

bool IsTerminateRequest(int sig)
{
   return sig == SIGHUP || sig == SIGINT || sig == SIGTERM || sig == SIGTSTP;
}

void SigHandler(int sig, siginfo_t *info, void *context);

void InstallHandler(int sig, struct sigaction *old)
{
   struct sigaction sa {};
   sa.sa_sigaction = SigHandler;
   sa.sa_flags = SA_SIGINFO | SA_RESTART;
   // Everything is blocked while the handler runs, except three faults that code can raise itself:
   // the kernel kills the process outright if one of these is raised while blocked. SA_NODEFER
   // lets the same fault nest, so a crash in the crash handler comes back to it and is counted.
   sigfillset(&sa.sa_mask);
   sigdelset(&sa.sa_mask, SIGBUS);
   sigdelset(&sa.sa_mask, SIGSEGV);
   sigdelset(&sa.sa_mask, SIGILL);
   if (sig == SIGILL || sig == SIGBUS || sig == SIGSEGV) {
      sa.sa_flags |= SA_NODEFER;
   }
   if (sigaction(sig, &sa, old) != 0) {
      Warning("SIG sigaction failed on signal %d: %s\n", sig, strerror(errno));
      NOT_IMPLEMENTED();
   }
}

// sa_handler and sa_sigaction may share storage, so the saved flag picks the call. A default or
// ignored previous action does nothing here.
void CallPrevious(const SigEntry &entry, int sig, siginfo_t *info, void *context)
{
   if (entry.prevSigInfo) {
      entry.prev.sa_sigaction(sig, info, context);
   } else if (entry.prev.sa_handler != SIG_DFL && entry.prev.sa_handler != SIG_IGN) {
      entry.prev.sa_handler(sig);
   }
}

// A word of the interrupted stack; unused bytes of the interrupted frames are read too, which an
// address checker would report.
__attribute__((no_sanitize_address, noinline)) unsigned long StackWord(const unsigned long *where)
{
   return *where;
}

unsigned long KernelTid()
{
   return static_cast<unsigned long>(syscall(SYS_gettid));
}

/*
 * The crash handler logs and panics, which takes locks and allocates: a crash inside the
 * allocator or the log (or a crash handler that blocks for any other reason) would hang there.
 * The watchdog ends the process instead, with async-signal-safe calls only: a fixed message on
 * standard error, then SIGABRT with its default action (a core file where the limits allow one).
 */
void CrashWatchdog(int)
{
   static const char kMessage[] = "Crash handler did not finish in time; aborting.\n";
   if (write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
      // Nothing else can be done about it here.
   }
   struct sigaction dfl {};
   dfl.sa_handler = SIG_DFL;
   sigaction(SIGABRT, &dfl, nullptr);
   sigset_t abrt;
   sigemptyset(&abrt);
   sigaddset(&abrt, SIGABRT);
   pthread_sigmask(SIG_UNBLOCK, &abrt, nullptr);
   syscall(SYS_tkill, syscall(SYS_gettid), SIGABRT);
   _exit(1);
}

// Arms the watchdog before the handler does anything that may block; a second crash inside the
// handler keeps the first one's deadline.
void ArmCrashWatchdog(bool first)
{
   if (!first || gSig.crashHandlerTimeoutSec == 0) {
      return;
   }
   struct sigaction sa {};
   sa.sa_handler = CrashWatchdog;
   sigfillset(&sa.sa_mask);
   sigaction(SIGALRM, &sa, &gSig.savedAlarm);
   // SigHandler's mask blocks SIGALRM, so the alarm could not interrupt a stuck handler without
   // this. The action is in place before the alarm starts.
   sigset_t alrm;
   sigemptyset(&alrm);
   sigaddset(&alrm, SIGALRM);
   pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
   alarm(gSig.crashHandlerTimeoutSec);
}

// For the handler's one path that returns: the alarm and SIGALRM's handler as they were.
void DisarmCrashWatchdog()
{
   if (gSig.crashHandlerTimeoutSec == 0) {
      return;
   }
   // Alarm first: if the old handler were back while it still ran, a late expiry could count as a
   // fatal SIGALRM.
   alarm(0);
   sigaction(SIGALRM, &gSig.savedAlarm, nullptr);
}

void CrashHandler(int sig, siginfo_t *info, void *context)
{
   ArmCrashWatchdog(gSig.crashCount.load() == 0);
   const uid_t realUid = getuid();
   // Root held only as the effective id is given up for the report, and taken back on the path
   // that returns.
   const bool wasRoot = geteuid() == 0 && realUid != 0;
   if (wasRoot) {
      Id_EndSuperUser(realUid);
   }
   // 0 is a first crash. 1 means the handler itself crashed, so it panics; 2 or more means that
   // panic crashed too, and only _exit is left.
   const int before = gSig.crashCount++;
   if (before == 1) {
      Panic("Loop on signal %d.\n", sig);
   }
   if (before >= 2) {
      _exit(1);
   }
   const auto *uc = static_cast<const ucontext_t *>(context);
   gSig.crashContext = *uc;
   const greg_t *r = uc->uc_mcontext.gregs;

   if (IsTerminateRequest(sig)) {
      Warning("Caught signal %d -- tid %lu (eip 0x%08lx)\n", sig, KernelTid(),
              static_cast<unsigned long>(r[REG_RIP]));
      // The default action may stop the process (SIGTSTP): no deadline runs while it waits.
      DisarmCrashWatchdog();
      // Raised while blocked, the signal waits and then meets the default action at the unblock.
      // SIGTERM ends the process there; SIGTSTP stops it, and after a continue the code below puts
      // mask, handler, root and count back, so the next signal is not taken for a nested crash.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      if (sigaction(sig, &dfl, nullptr) != 0) {
         Warning("SIG sigaction failed on signal %d: %s\n", sig, strerror(errno));
         NOT_IMPLEMENTED();
      }
      syscall(SYS_tkill, syscall(SYS_gettid), sig);
      sigset_t one;
      sigset_t old;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, &old); // the default action happens here
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      InstallHandler(sig, nullptr);
      if (wasRoot) {
         Id_BeginSuperUser();
      }
      gSig.crashCount = 0;
      return;
   }

   Log_DisableThrottling();
   if (IsFaultSignal(sig)) {
      Warning("Caught signal %d -- tid %lu (addr %p)\n", sig, KernelTid(), info->si_addr);
   } else {
      Warning("Caught signal %d -- tid %lu\n", sig, KernelTid());
   }
   auto reg = [r](int i) { return static_cast<unsigned long>(r[i]); };
   Log("SIGNAL: rip 0x%lx rsp 0x%lx rbp 0x%lx\n", reg(REG_RIP), reg(REG_RSP), reg(REG_RBP));
   Log("SIGNAL: rax 0x%lx rbx 0x%lx rcx 0x%lx rdx 0x%lx rsi 0x%lx rdi 0x%lx\n", reg(REG_RAX),
       reg(REG_RBX), reg(REG_RCX), reg(REG_RDX), reg(REG_RSI), reg(REG_RDI));
   Log("        r8 0x%lx r9 0x%lx r10 0x%lx r11 0x%lx r12 0x%lx r13 0x%lx r14 0x%lx r15 0x%lx\n",
       reg(REG_R8), reg(REG_R9), reg(REG_R10), reg(REG_R11), reg(REG_R12), reg(REG_R13),
       reg(REG_R14), reg(REG_R15));
   const auto *sp = reinterpret_cast<const unsigned long *>(r[REG_RSP]);
   for (int i = 0; i < kStackLines; i++) {
      Log("SIGNAL: stack %p : 0x%016lx 0x%016lx\n", static_cast<const void *>(sp + 2 * i),
          StackWord(sp + 2 * i), StackWord(sp + 2 * i + 1));
   }
   Util_Backtrace(0);
   // Replaces the handler's mask, so Panic runs with only these two timer signals blocked, and the
   // watchdog's SIGALRM still gets through.
   sigset_t mask;
   sigemptyset(&mask);
   sigaddset(&mask, SIGPROF);
   sigaddset(&mask, SIGVTALRM);
   pthread_sigmask(SIG_SETMASK, &mask, nullptr);
   Panic("Unexpected signal: %d.\n", sig);
}

void SigHandler(int sig, siginfo_t *info, void *context)
{
   const int savedErrno = errno;
   VThreadBase_SetIsInSignal(true);
   if (IsFaultSignal(sig) && tCrashCatcher != nullptr) {
      // Cleared first, so a catcher works once and a later fault takes the normal path. The jump
      // skips the usual return from the handler, hence the mask and the in-signal flag are put
      // back by hand. sigsetjmp returns the signal number.
      sigjmp_buf *catcher = tCrashCatcher;
      tCrashCatcher = nullptr;
      pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t *>(context)->uc_sigmask, nullptr);
      VThreadBase_SetIsInSignal(false);
      siglongjmp(*catcher, sig);
   }
   SigEntry &entry = gSig.table[sig];
   switch (entry.disposition) {
   case kFatal:
      if (entry.chain) {
         CallPrevious(entry, sig, info, context);
      } else {
         CrashHandler(sig, info, context);
      }
      break;
   case kPoll: {
      // The record is smaller than PIPE_BUF, so writes from several threads do not mix. The pipe
      // is non-blocking: when it is full the signal is logged and lost, not waited for.
      const ssize_t n = write(gSig.pipe[1], info, sizeof *info);
      if (n != static_cast<ssize_t>(sizeof *info)) {
         if (n < 0 && errno == EAGAIN) {
            Log("Too many signals queued, this shouldn't happen\n");
         } else {
            Log("Could not queue signal %d (error %d)\n", sig, n < 0 ? errno : 0);
         }
      }
      break;
   }
   case kImmediate:
      if (entry.chain) {
         CallPrevious(entry, sig, info, context);
      }
      entry.callback(sig, info, context, entry.clientData);
      break;
   case kIgnore:
      break;
   default:
      NOT_REACHED();
   }
   errno = savedErrno;
   VThreadBase_SetIsInSignal(false);
}

// Runs the oldest waiting delivery of sig unless one is under way.
void DeliverNext(int sig)
{
   siginfo_t info;
   {
      std::lock_guard<std::mutex> guard(gSig.pendingLock);
      SigEntry &entry = gSig.table[sig];
      if (entry.busy || gSig.pending[sig].empty()) {
         return;
      }
      info = gSig.pending[sig].front();
      gSig.pending[sig].pop_front();
      // The entry changed after the signal was queued, so there may be no callback left;
      // everything waiting for it is dropped.
      if (entry.disposition != kPoll) {
         Log("Dropping unhandled signal %d.\n", sig);
         gSig.pending[sig].clear();
         return;
      }
      entry.busy = true;
   }
   // Called with the lock released, because the callback may call Sig_Continue, which takes it.
   // The context is null, as the interrupted code has moved on by now.
   gSig.table[sig].callback(sig, &info, nullptr, gSig.table[sig].clientData);
}

void DeliverPending(void *clientData)
{
   DeliverNext(static_cast<int>(reinterpret_cast<intptr_t>(clientData)));
}

void PipeReadable(void *)
{
   siginfo_t info;
   const ssize_t n = read(gSig.pipe[0], &info, sizeof info);
   if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
   }
   if (n != static_cast<ssize_t>(sizeof info)) {
      Log("Could not read siginfo: %d\n", n < 0 ? errno : 0);
      NOT_IMPLEMENTED();
   }
   const int sig = info.si_signo;
   if (sig < 1 || sig > SIG_NUM_SIGNALS) {
      return;
   }
   {
      std::lock_guard<std::mutex> guard(gSig.pendingLock);
      gSig.pending[sig].push_back(info);
   }
   DeliverNext(sig);
}

void SetNonBlocking(int fd)
{
   const int flags = fcntl(fd, F_GETFL);
   if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      NOT_IMPLEMENTED();
   }
}

// Runs fn with every signal blocked.
template <typename Fn> void WithSignalsBlocked(Fn fn)
{
   sigset_t all;
   sigset_t old;
   sigfillset(&all);
   pthread_sigmask(SIG_SETMASK, &all, &old);
   fn();
   pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace

bool Sig_Init(void)
{
   if (gSig.initialized) {
      Log("Sig_Init already initialized \n");
      return true;
   }
   gSig.initialized = true;
   WithSignalsBlocked([] {
      // 29 is SIGIO on Linux, the highest signal in IsFatalDefault; the ones above keep their
      // actions.
      for (int sig = 1; sig <= 29; sig++) {
         SigEntry &entry = gSig.table[sig];
         if (IsFatalDefault(sig) || sig == SIGCHLD || sig == SIGWINCH) {
            // Set before the handler goes in, so a signal on another thread finds a disposition
            // and not NOT_REACHED.
            entry.disposition = IsFatalDefault(sig) ? kFatal : kIgnore;
            InstallHandler(sig, &entry.prev);
            entry.prevSigInfo = (entry.prev.sa_flags & SA_SIGINFO) != 0;
         } else if (sig == SIGPIPE || sig == SIGTTIN || sig == SIGTTOU) {
            signal(sig, SIG_IGN);
         }
      }
      if (pipe2(gSig.pipe, O_CLOEXEC) != 0) {
         NOT_IMPLEMENTED();
      }
      SetNonBlocking(gSig.pipe[0]);
      SetNonBlocking(gSig.pipe[1]);
   });
   Poll_Callback(kPollClasses, kPollFlags, PipeReadable, nullptr, POLL_DEVICE, gSig.pipe[0],
                 nullptr);
   const int32_t watchdog =
       Config_GetLong(kDefaultCrashHandlerTimeoutSec, "signal.crashHandlerTimeoutSec");
   gSig.crashHandlerTimeoutSec = watchdog > 0 ? static_cast<unsigned>(watchdog) : 0;
   if (!Config_GetBool(false, "signal.dontUnmap")) {
      SigRegionTable(true);
   }
   return true;
}

// Blocks the asynchronous signals on this thread, leaving them to threads that keep them open.
// Fault signals stay open, as each belongs to the thread that caused it. Does nothing before
// Sig_Init.
void Sig_InitThread(void)
{
   if (!gSig.initialized) {
      return;
   }
   sigset_t mask;
   sigemptyset(&mask);
   for (int sig :
        {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGURG, SIGIO, SIGTERM}) {
      sigaddset(&mask, sig);
   }
   const int err = pthread_sigmask(SIG_BLOCK, &mask, nullptr);
   if (err != 0) {
      Log("SIG pthread_sigmask failed: %s\n", strerror(err));
      NOT_IMPLEMENTED();
   }
}

void Sig_Exit(void)
{
   if (gSig.pipe[0] >= 0) {
      // Removed with the arguments used to register it, and before the close, so the loop does not
      // watch a closed descriptor. The -1 makes a second call skip this.
      Poll_CallbackRemove(kPollClasses, kPollFlags, PipeReadable, nullptr, POLL_DEVICE);
      close(gSig.pipe[0]);
      close(gSig.pipe[1]);
      gSig.pipe[0] = gSig.pipe[1] = -1;
   }
   SigRegionTable(false);
}

void Sig_Callback(int sig, uint32_t disposition, SigCallbackFunc callback, void *clientData)
{
   VERIFY(sig >= 1 && sig <= SIG_NUM_SIGNALS);
   SigEntry &entry = gSig.table[sig];
   const bool chain = (disposition & SigDispChain) != 0;
   const uint32_t disp = disposition & ~SigDispChain;
   if (chain) {
      // Chaining works only onto a previous SA_SIGINFO function; a one-argument handler fails the
      // check, and a default or ignored action passes as nothing to call.
      const bool prevIsFunction = entry.prevSigInfo || (entry.prev.sa_handler != SIG_DFL &&
                                                        entry.prev.sa_handler != SIG_IGN);
      VERIFY(!prevIsFunction || entry.prevSigInfo);
   }
   WithSignalsBlocked([&] {
      if (disp == SigDispDefault) {
         if (entry.disposition != kPoll && entry.disposition != kImmediate) {
            NOT_REACHED();
         }
         entry.callback = nullptr;
         entry.clientData = nullptr;
      } else {
         // A callback goes only onto a fatal or ignored signal, so one in use must first return to
         // SigDispDefault, and a signal never taken is refused.
         VERIFY_BUG(5516, entry.disposition == kFatal || entry.disposition == kIgnore);
         VERIFY(disp != kInvalid);
         entry.callback = callback;
         entry.clientData = clientData;
      }
      entry.disposition = disp;
      entry.chain = chain;
   });
}

// Each poll callback has to lead to this call, since later deliveries only queue up until then.
void Sig_Continue(int sig)
{
   VERIFY(sig >= 1 && sig <= SIG_NUM_SIGNALS);
   bool more;
   {
      std::lock_guard<std::mutex> guard(gSig.pendingLock);
      gSig.table[sig].busy = false;
      more = !gSig.pending[sig].empty();
   }
   if (more) {
      // Goes through the poll loop with no delay; a direct DeliverNext would nest callbacks when
      // called from inside one.
      Poll_CB_RTime(DeliverPending, reinterpret_cast<void *>(static_cast<intptr_t>(sig)), 0, false,
                    nullptr);
   }
}

void Sig_NullHandler(int sig, siginfo_t *, void *, void *clientData)
{
   if (clientData != nullptr) {
      Warning("Ignored signal %d -- tid %lu (%s).\n", sig, KernelTid(),
              static_cast<const char *>(clientData));
   } else {
      Warning("Ignored signal %d -- tid %lu.\n", sig, KernelTid());
   }
   Sig_Continue(sig);
}

// Only the pointer is kept, so the buffer and the frame that called sigsetjmp must stay alive
// until a fault uses it or null clears it.
void Sig_SetCrashCatcherJmpBuf(sigjmp_buf *jumpBuffer)
{
   tCrashCatcher = jumpBuffer;
}

// context has to be the ucontext_t passed to an SA_SIGINFO handler; poll callbacks get null there
// and cannot use this.
void Sig_GetRegs(const void *context, uintptr_t *ip, uintptr_t *fp, uintptr_t *sp)
{
   const greg_t *r = static_cast<const ucontext_t *>(context)->uc_mcontext.gregs;
   *ip = static_cast<uintptr_t>(r[REG_RIP]);
   *fp = static_cast<uintptr_t>(r[REG_RBP]);
   *sp = static_cast<uintptr_t>(r[REG_RSP]);
}
