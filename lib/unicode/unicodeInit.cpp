// Once-per-process set-up of the Unicode layer and the UTF-8 argument and environment lists.

#include "codeset.h"
#include "panic.h"
#include "unicodeBase.h"
#include "util.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr auto kSpinSleep = std::chrono::milliseconds(250);

std::atomic<bool> gSpin{false};
bool gInitialized = false;

class SpinHold {
public:
   SpinHold()
   {
      bool expected = false;
      while (!gSpin.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
         expected = false;
         std::this_thread::sleep_for(kSpinSleep);
      }
   }
   ~SpinHold() { release(); }
   SpinHold(const SpinHold &) = delete;
   SpinHold &operator=(const SpinHold &) = delete;

   void release()
   {
      if (held_) {
         held_ = false;
         gSpin.store(false, std::memory_order_release);
      }
   }

private:
   bool held_ = true;
};

// Panics with the spin flag released.
[[noreturn]] void failInit(SpinHold &hold, const char *message)
{
   hold.release();
   Panic("%s", message);
}

char **fromUtf16List(utf16_t **list, ptrdiff_t count)
{
   if (count < 0) {
      count = 0;
      while (list[count] != nullptr) {
         count++;
      }
      count++;
   }
   auto **out = static_cast<char **>(Util_SafeCalloc(static_cast<size_t>(count), sizeof(char *)));
   for (ptrdiff_t i = 0; i < count; i++) {
      if (list[i] == nullptr) {
         continue;
      }
      out[i] = UnicodeAllocInternal(list[i], -1, STRING_ENCODING_UTF16_LE, false);
      if (out[i] == nullptr) {
         for (ptrdiff_t j = 0; j < i; j++) {
            free(out[j]);
         }
         free(out);
         return nullptr;
      }
   }
   return out;
}

void initCommon(int argc, utf16_t **wargv, utf16_t **wenvp, char ***argv, char ***envp,
                const char *icuDataDirectory)
{
   SpinHold hold;
   if (gInitialized) {
      return;
   }
   CodeSet_Init(icuDataDirectory);
   if (!Unicode_IsEncodingValid(Unicode_GetCurrentEncoding())) {
      hold.release();
      Panic("Unsupported local character encoding \"%s\".\n", CodeSet_GetCurrentCodeSet());
   }
   if (wargv != nullptr) {
      char **list = fromUtf16List(wargv, static_cast<ptrdiff_t>(argc) + 1);
      if (list == nullptr) {
         failInit(hold, "Unicode_AllocList1 failed.\n");
      }
      *argv = list;
   } else if (argv != nullptr) {
      char **list =
          Unicode_AllocList(*argv, static_cast<ptrdiff_t>(argc) + 1, STRING_ENCODING_DEFAULT);
      if (list == nullptr) {
         failInit(hold, "Unicode_AllocList2 failed.\n");
      }
      *argv = list;
   }
   if (wenvp != nullptr) {
      char **list = fromUtf16List(wenvp, -1);
      if (list == nullptr) {
         failInit(hold, "Unicode_AllocList3 failed.\n");
      }
      *envp = list;
   } else if (envp != nullptr) {
      char **list = Unicode_AllocList(*envp, -1, STRING_ENCODING_DEFAULT);
      if (list == nullptr) {
         failInit(hold, "Unicode_AllocList failed.\n");
      }
      *envp = list;
   }
   gInitialized = true;
}

} // namespace

extern "C" {

void Unicode_Init(int argc, char ***argv, char ***envp)
{
   initCommon(argc, nullptr, nullptr, argv, envp, nullptr);
}

void Unicode_InitEx(int argc, char ***argv, char ***envp, const char *icuDataDirectory)
{
   initCommon(argc, nullptr, nullptr, argv, envp, icuDataDirectory);
}

void Unicode_InitW(int argc, utf16_t **wargv, utf16_t **wenvp, char ***argv, char ***envp)
{
   initCommon(argc, wargv, wenvp, argv, envp, nullptr);
}

void Unicode_Shutdown(int argc, char **argv, char **envp)
{
   int savedErrno = errno;
   UnicodeNameCacheFree();
   if (argv != nullptr) {
      if (static_cast<long>(argc) + 1 < 0) {
         for (char **p = argv; *p != nullptr; p++) {
            free(*p);
         }
      } else {
         for (long i = 0; i < static_cast<long>(argc) + 1; i++) {
            free(argv[i]);
         }
      }
      free(argv);
   }
   if (envp != nullptr) {
      for (char **p = envp; *p != nullptr; p++) {
         free(*p);
      }
      free(envp);
   }
   errno = savedErrno;
}

} // extern "C"
