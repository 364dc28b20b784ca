// Loading libasound by soname for the ALSA back end.

#include "log.h"
#include "posix.h"
#include "soundAlsaSymbols.h"
#include "soundLibInt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>

namespace {

// Opens libasound at run time and fills a table of function pointers through which the caller
// reaches ALSA. SoundLoadAlsa resolves the symbols, publishes the table in gHandlerSymbols and
// then installs alsaErrorHandler, which sends the library's messages to the program log.
// SoundUnloadAlsa takes the handler out before it clears that pointer and closes the library.
// Nothing is counted here: each successful load makes a table of its own, while the handler and
// gHandlerSymbols are shared by the process.
constexpr const char *kAlsaSoname = "libasound.so.2";
constexpr const char *kProcVersion = "/proc/asound/version";

// The table whose snd_strerror the error handler uses; set while a table is loaded.
SoundAlsaSymbols *gHandlerSymbols;

__attribute__((format(printf, 5, 6))) void
alsaErrorHandler(const char *file, int line, const char *function, int err, const char *fmt, ...)
{
   char message[512];
   va_list args;
   va_start(args, fmt);
   // Cuts a message longer than 511 characters instead of overrunning the buffer; the result is
   // terminated either way.
   vsnprintf(message, sizeof message, fmt, args);
   va_end(args);
   const SoundAlsaSymbols *sym = __atomic_load_n(&gHandlerSymbols, __ATOMIC_ACQUIRE);
   const char *errorText = err != 0 && sym != nullptr ? sym->snd_strerror(err) : "";
   char lineText[1024];
   snprintf(lineText, sizeof lineText, "ALSA lib %s:%i:(%s) %s :%s", file, line, function, message,
            errorText);
   Log("%s\n", lineText);
}

void logKernelVersion()
{
   FILE *f = fopen(kProcVersion, "re");
   if (f == nullptr) {
      return;
   }
   char line[256];
   if (fgets(line, sizeof line, f) != nullptr) {
      // Without a newline strcspn gives the full length, so this only rewrites the terminator.
      line[strcspn(line, "\n")] = '\0';
      Log("SOUNDLIB: %s\n", line);
   }
   fclose(f);
}

// Looks up one symbol and stores it in the slot. A missing optional symbol leaves the slot null
// yet answers true, so its users must test the pointer before calling.
template <class F> bool resolve(void *handle, const char *name, F *slot, bool required)
{
   // Clears any older error, so that the text read after dlsym belongs to this lookup.
   dlerror();
   void *p = dlsym(handle, name);
   if (p == nullptr) {
      const char *error = dlerror();
      Warning("SOUNDLIB: %s: %s: (%s): %s.\n", "SoundLoadAlsa",
              required ? "Failed to load ALSA library symbol"
                       : "Failed to load optional ALSA library symbol",
              name, error != nullptr ? error : "not found");
      *slot = nullptr;
      return !required;
   }
   *slot = reinterpret_cast<F>(p);
   return true;
}

} // namespace

SoundAlsaSymbols *SoundLoadAlsa()
{
   const char *disable = Posix_Getenv("VM_ZUBLOADER_DISABLE_ALSA");
   // The variable's presence alone disables ALSA; its value is only logged.
   if (disable != nullptr) {
      Warning("SOUNDLIB: %s: Not loading ALSA library: %s\n", __func__, disable);
      return nullptr;
   }
   void *handle = Posix_Dlopen(kAlsaSoname, RTLD_NOW | RTLD_GLOBAL);
   if (handle == nullptr) {
      const char *error = dlerror();
      Warning("SOUNDLIB: %s: Failed to load ALSA sound library: %s\n", __func__,
              error != nullptr ? error : "unknown error");
      return nullptr;
   }
   auto *sym = soundlib::make<SoundAlsaSymbols>();
   sym->handle = handle;
   bool ok = true;
// Once ok is false the && skips the remaining lookups, so only the first missing required symbol
// is logged.
#define SOUND_ALSA_RESOLVE_REQUIRED(name) ok = ok && resolve(handle, #name, &sym->name, true);
#define SOUND_ALSA_RESOLVE_OPTIONAL(name) ok = ok && resolve(handle, #name, &sym->name, false);
   SOUND_ALSA_REQUIRED_SYMBOLS(SOUND_ALSA_RESOLVE_REQUIRED)
   SOUND_ALSA_OPTIONAL_SYMBOLS(SOUND_ALSA_RESOLVE_OPTIONAL)
#undef SOUND_ALSA_RESOLVE_REQUIRED
#undef SOUND_ALSA_RESOLVE_OPTIONAL
   if (!ok) {
      dlclose(handle);
      delete sym;
      return nullptr;
   }
   // Must precede installing the handler, which reads this pointer to translate error codes.
   __atomic_store_n(&gHandlerSymbols, sym, __ATOMIC_RELEASE);
   sym->snd_lib_error_set_handler(alsaErrorHandler);
   const char *version = sym->snd_asoundlib_version();
   Log("SOUNDLIB: ALSA user-space library version: %s.\n",
       version != nullptr ? version : "unknown");
   logKernelVersion();
   return sym;
}

void SoundUnloadAlsa(SoundAlsaSymbols *symbols)
{
   if (symbols == nullptr) {
      return;
   }
   symbols->snd_lib_error_set_handler(nullptr);
   // The configuration libasound caches would be lost, not freed, with the library.
   if (symbols->snd_config_update_free_global != nullptr) {
      symbols->snd_config_update_free_global();
   }
   __atomic_store_n(&gHandlerSymbols, static_cast<SoundAlsaSymbols *>(nullptr), __ATOMIC_RELEASE);
   dlclose(symbols->handle);
   delete symbols;
}
