// Loading libpulse by soname for the PulseAudio back end, shared by reference count.

#include "log.h"
#include "posix.h"
#include "soundLibInt.h"
#include "soundPulseSymbols.h"

#include <dlfcn.h>
#include <mutex>

// Loads libpulse once for the whole process and shares one symbol table among its users.
// SoundLoadPulse and SoundUnloadPulse adjust gUsers under gLoadMutex; load() does the opening and
// resolving and runs with that mutex held. Each successful load needs one matching unload, and the
// table stays valid until the last of them.
SoundPulseSymbols *globalSymbols;

namespace {

constexpr const char *kPulseSonames[] = {"libpulse.so", "libpulse.so.0"};

// Guards the table and its count of users.
std::mutex gLoadMutex;
uint32_t gUsers;

// Reading dlerror also clears it, so call this once per failure.
const char *dlErrorText()
{
   const char *error = dlerror();
   return error != nullptr ? error : "unknown error";
}

SoundPulseSymbols *load()
{
   void *handle = nullptr;
   for (const char *soname : kPulseSonames) {
      handle = Posix_Dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
      if (handle != nullptr) {
         break;
      }
   }
   if (handle == nullptr) {
      Warning("SOUNDLIB: %s: Failed to load PulseAudio sound library: %s.\n", "SoundLoadPulse",
              dlErrorText());
      return nullptr;
   }
   auto *sym = soundlib::make<SoundPulseSymbols>();
   sym->handle = handle;
// Expands inside load(), so its return leaves that function at the first missing symbol, after
// closing the library and freeing the table.
#define SOUND_PULSE_RESOLVE(name)                                                                  \
   dlerror();                                                                                      \
   sym->name = reinterpret_cast<decltype(sym->name)>(dlsym(handle, #name));                        \
   if (sym->name == nullptr) {                                                                     \
      Warning("SOUNDLIB: %s: %s: (%s): %s.\n", "SoundLoadPulse",                                   \
              "Failed to load PulseAudio library symbol", #name, dlErrorText());                   \
      dlclose(handle);                                                                             \
      delete sym;                                                                                  \
      return nullptr;                                                                              \
   }
   SOUND_PULSE_SYMBOLS(SOUND_PULSE_RESOLVE)
#undef SOUND_PULSE_RESOLVE
   return sym;
}

} // namespace

SoundPulseSymbols *SoundLoadPulse()
{
   std::lock_guard<std::mutex> hold(gLoadMutex);
   if (gUsers > 0) {
      gUsers++;
      return globalSymbols;
   }
   globalSymbols = load();
   // After a failure the count stays 0, so the next call tries to load again.
   if (globalSymbols != nullptr) {
      gUsers = 1;
   }
   return globalSymbols;
}

void SoundUnloadPulse(SoundPulseSymbols *symbols)
{
   std::lock_guard<std::mutex> hold(gLoadMutex);
   // The decrement comes last so that a null or foreign pointer leaves the count alone. With two
   // users the first unload makes it 1 and returns; the second makes it 0 and goes on to close.
   if (symbols == nullptr || symbols != globalSymbols || --gUsers > 0) {
      return;
   }
   if (dlclose(globalSymbols->handle) != 0) {
      Warning("Error closing PulseAudio library: %s\n", dlErrorText());
   }
   delete globalSymbols;
   globalSymbols = nullptr;
}
