// A small program that runs the runtime's start-up sequence: product state, preferences, the file
// log (or the system log), the panic handler, signals, threads and the poll loop. Tests run it as
// a real process.
//
//   startupExample <mode> <root> [key=value ...]
//
// root holds the preference files and the private log directory; the key=value pairs are set as
// preferences. Modes: "run" (threads alpha and beta, SIGUSR1 on the poll loop, "ready" on stdout,
// then the poll loop until a signal ends the process), "segv" (a fault after start-up), "panic",
// "catcher" (a fault caught by the crash catcher, then a clean exit), "syslog" (lines to the
// system log instead of a file, then a clean exit).

#include "preferenceInt.h"

#include "log.h"
#include "logOutputs.h"
#include "panic.h"
#include "panicHandler.h"
#include "preference.h"
#include "productState.h"
#include "sig.h"
#include "str.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" void Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Panic_Panic(fmt, args);
}

namespace {

constexpr int64_t kContinueDelayUs = 100000;

std::atomic<bool> gStop{false};
int gUsr1Count;

void Worker(void *)
{
   printf("thread %s %d\n", VThreadBase_CurName(), VThreadBase_GetKernelID());
   fflush(stdout);
   while (!gStop.load()) {
      usleep(10000);
   }
}

void ReleaseUsr1(void *)
{
   Log("SIGUSR1 released\n");
   Sig_Continue(SIGUSR1);
}

// Each delivery holds the signal busy for a while, so that later ones wait for the release.
void OnUsr1(int sig, siginfo_t *info, void *, void *)
{
   Log("SIGUSR1 delivery %d (signal %d, value %d)\n", ++gUsr1Count, sig, info->si_value.sival_int);
   Poll_CB_RTime(ReleaseUsr1, nullptr, kContinueDelayUs, false, nullptr);
}

bool ExampleOpId(uint32_t size, char *buf)
{
   Str_Snprintf(buf, size, "%s", "op\"7]");
   return true;
}

// An address whose every access faults.
volatile int *
InaccessiblePage()
{
   void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   return static_cast<volatile int *>(page);
}

} // namespace

extern "C" __attribute__((visibility("default"), noinline)) void ExampleCrash(volatile int *where)
{
   *where = 11;
}

int main(int argc, char **argv)
{
   if (argc < 3) {
      fprintf(stderr, "usage: %s mode root [key=value ...]\n", argv[0]);
      return 2;
   }
   const std::string mode = argv[1];
   const char *root = argv[2];

   ProductState_Set(2, "Velkor Example", "1.2.3", 4242, 0, nullptr);
   Log_SetProductInfo("Velkor Example", "1.2.3", "4242", "release");
   PreferenceSetRoot(root);
   Preference_Init();
   for (int i = 3; i < argc; i++) {
      Preference_SetFromString(argv[i], true);
   }
   VThread_Init("example");

   setenv("TMPDIR", root, 1); // the private log directory is made under it
   Dictionary *params = Dictionary_Create();
   if (mode == "syslog") {
      const char *ident = "$ex";
      Dictionary_Set(params, &ident, DictTypeString, "log.syslogID");
      Log_RegisterOpIdFunction(ExampleOpId);
      if (Log_InitWithSyslogInt("Example", params, Log_CfgInterface()) == nullptr) {
         fprintf(stderr, "no syslog output\n");
         return 3;
      }
   } else {
      const char *configKey = "example.logFile";
      const char *suffix = "Example";
      Dictionary_Set(params, &configKey, DictTypeString, "log.config");
      Dictionary_Set(params, &suffix, DictTypeString, "log.suffix");
      if (Log_InitWithFileInt("Example", params, Log_CfgInterface(), true) == nullptr) {
         fprintf(stderr, "no file output\n");
         return 3;
      }
   }
   Dictionary_Free(params);

   Panic_Init();
   CoreDump_PreloadDebugSupport();
   Poll_InitDefault();
   Sig_Init();

   if (mode == "syslog") {
      Warning("example warning\n");
      Log_Level(VLK_LOG_LEVEL_WORD(0, VLK_LOG_DEBUG + 3), "example debug3\n");
      Log_Exit();
      return 0;
   }
   if (mode == "segv") {
      ExampleCrash(InaccessiblePage());
   }
   if (mode == "panic") {
      Panic("Example panic %d\n", 7);
   }
   if (mode == "catcher") {
      sigjmp_buf jumpBuffer;
      const int caught = sigsetjmp(jumpBuffer, 1);
      if (caught == 0) {
         Sig_SetCrashCatcherJmpBuf(&jumpBuffer);
         ExampleCrash(InaccessiblePage());
      }
      Log("Caught fault %d and went on\n", caught);
      printf("caught %d\n", caught);
      Log_Exit();
      return 0;
   }

   Sig_Callback(SIGUSR1, SigDispPoll, OnUsr1, nullptr);
   VThreadID alpha = 0;
   VThreadID beta = 0;
   VThread_CreateThread(Worker, nullptr, "alpha", &alpha);
   VThread_CreateThread(Worker, nullptr, "beta", &beta);
   VThread_LogActiveThreads();
   usleep(50000); // both threads have printed their ids
   printf("ready\n");
   fflush(stdout);
   bool exitFlag = false;
   Poll_Loop(true, &exitFlag, POLL_CLASS_MAIN);
   return 0;
}
