// The PulseAudio and ALSA back ends of the packet-queue playback layer: each checks its
// library's version, then plays through a SoundLib back end.

#include "config.h"
#include "log.h"
#include "msg.h"
#include "posix.h"
#include "soundBackendInt.h"
#include "soundLib.h"

#include <cstdlib>
#include <dlfcn.h>
#include <new>

namespace {

using soundbackend::Backend;
using soundbackend::Kind;

const char *dlErrorText()
{
   const char *error = dlerror();
   return error != nullptr ? error : "unknown error";
}

// The version text of a library's version function, or null with the library closed.
template <class LogMissing>
const char *versionOf(void *&handle, const char *symbol, LogMissing logMissing)
{
   dlerror();
   auto version = reinterpret_cast<const char *(*)()>(dlsym(handle, symbol));
   if (version == nullptr) {
      logMissing(dlErrorText());
      dlclose(handle);
      handle = nullptr;
      return nullptr;
   }
   return version();
}

Backend *makeBackend(Kind kind, const char *name, void *library, SoundLibBackend *player)
{
   auto *b = new (std::nothrow) Backend;
   if (b == nullptr) {
      SoundLib_CloseBackend(player);
      dlclose(library);
      return nullptr;
   }
   b->ops = &soundbackend::kPlayerOps;
   b->name = name;
   b->kind = kind;
   b->player = player;
   b->library = library;
   return b;
}

} // namespace

extern "C" {

SoundBackend *PulseBackend_Create(void)
{
   void *library = Posix_Dlopen("libpulse.so.0", RTLD_LAZY | RTLD_GLOBAL);
   if (library == nullptr) {
      Warning("%s: Failed opening Pulse Audio library: %s.\n", "PulseBackendOpenLib",
              dlErrorText());
      return nullptr;
   }
   const char *version = versionOf(library, "pa_get_library_version", [](const char *error) {
      Warning("%s: Failed to load Pulse Audio library symbol: (%s): %s\n", "PulseBackendLoadLib",
              "pa_get_library_version", error);
   });
   if (version == nullptr) {
      return nullptr;
   }
   if (!soundbackend::versionAtLeast(version, 0, 9, 15)) {
      Msg_Append("@&!*@*@(msg.sound.pulseLibraryVersionTooOld)Pulse Audio sound library version "
                 "on host is %s. It should be at least %s.\n",
                 version, "0.9.15");
      dlclose(library);
      return nullptr;
   }
   SoundLibBackend *player = SoundLib_CreatePulseBackend(nullptr);
   if (player == nullptr) {
      Warning("%s: Error connecting to Pulse Audio daemon: %s\n", "PulseBackendConnectDaemon",
              "no sound server answered");
      dlclose(library);
      return nullptr;
   }
   return makeBackend(Kind::Pulse, "Pulse", library, player);
}

SoundBackend *AlsaBackend_Create(void)
{
   void *library = Posix_Dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
   if (library == nullptr) {
      Warning("%s: Failed opening Alsa library: %s\n", "AlsaBackendOpenLib", dlErrorText());
      return nullptr;
   }
   const char *version = versionOf(library, "snd_asoundlib_version", [](const char *error) {
      Warning("%s: Failed to load Alsa library symbol: (%s): %s\n", "AlsaBackendLoadLib",
              "snd_asoundlib_version", error);
   });
   if (version == nullptr) {
      return nullptr;
   }
   if (!soundbackend::versionAtLeast(version, 1, 0, 17)) {
      Msg_Append("@&!*@*@(msg.sound.alsaLibraryVersionTooOld)Alsa sound library version on host "
                 "is %s. It should be at least %s.\n",
                 version, "1.0.17");
      dlclose(library);
      return nullptr;
   }
   char *device = Config_GetString("default", "sound.alsaDevice");
   SoundLibBackend *player = SoundLib_CreateAlsaBackend(device);
   free(device);
   if (player == nullptr) {
      dlclose(library);
      return nullptr;
   }
   return makeBackend(Kind::Alsa, "ALSA", library, player);
}

} // extern "C"
