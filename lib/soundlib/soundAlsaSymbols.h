// libasound, loaded at run time by soname: the symbol table of the ALSA back end.
#pragma once

#include <alsa/asoundlib.h>

// Required symbols, in the order they are resolved.
#define SOUND_ALSA_REQUIRED_SYMBOLS(X)                                                             \
   X(snd_asoundlib_version)                                                                        \
   X(snd_strerror)                                                                                 \
   X(snd_lib_error_set_handler)                                                                    \
   X(snd_pcm_open)                                                                                 \
   X(snd_pcm_drop)                                                                                 \
   X(snd_pcm_close)                                                                                \
   X(snd_pcm_poll_descriptors)                                                                     \
   X(snd_pcm_prepare)                                                                              \
   X(snd_pcm_delay)                                                                                \
   X(snd_pcm_avail_update)                                                                         \
   X(snd_pcm_hwsync)                                                                               \
   X(snd_pcm_state)                                                                                \
   X(snd_pcm_readi)                                                                                \
   X(snd_pcm_writei)                                                                               \
   X(snd_pcm_recover)                                                                              \
   X(snd_pcm_wait)                                                                                 \
   X(snd_pcm_hw_params_sizeof)                                                                     \
   X(snd_pcm_hw_params)                                                                            \
   X(snd_pcm_hw_params_any)                                                                        \
   X(snd_pcm_hw_params_set_access)                                                                 \
   X(snd_pcm_hw_params_set_buffer_size_near)                                                       \
   X(snd_pcm_hw_params_set_buffer_time_near)                                                       \
   X(snd_pcm_hw_params_get_buffer_size)                                                            \
   X(snd_pcm_hw_params_set_period_time_near)                                                       \
   X(snd_pcm_hw_params_set_period_size_near)                                                       \
   X(snd_pcm_hw_params_get_period_size)                                                            \
   X(snd_pcm_hw_params_set_channels)                                                               \
   X(snd_pcm_hw_params_set_format)                                                                 \
   X(snd_pcm_hw_params_set_rate_near)                                                              \
   X(snd_pcm_sw_params_sizeof)                                                                     \
   X(snd_pcm_sw_params)                                                                            \
   X(snd_pcm_sw_params_current)                                                                    \
   X(snd_pcm_sw_params_get_boundary)                                                               \
   X(snd_pcm_sw_params_set_stop_threshold)                                                         \
   X(snd_pcm_sw_params_set_start_threshold)                                                        \
   X(snd_pcm_sw_params_set_avail_min)                                                              \
   X(snd_pcm_sw_params_set_period_event)                                                           \
   X(snd_device_name_hint)                                                                         \
   X(snd_device_name_get_hint)                                                                     \
   X(snd_device_name_free_hint)

// Symbols that may be missing (null then).
#define SOUND_ALSA_OPTIONAL_SYMBOLS(X) X(snd_pcm_avail) X(snd_config_update_free_global)

struct SoundAlsaSymbols {
   void *handle;
#define SOUND_ALSA_MEMBER(name) decltype(&::name) name;
   SOUND_ALSA_REQUIRED_SYMBOLS(SOUND_ALSA_MEMBER)
   SOUND_ALSA_OPTIONAL_SYMBOLS(SOUND_ALSA_MEMBER)
#undef SOUND_ALSA_MEMBER
};

// Loads "libasound.so.2" and resolves its symbols; the table, or null (logged) when the
// environment variable VM_ZUBLOADER_DISABLE_ALSA is set, the library is missing or a required
// symbol is. Installs an error handler that sends libasound's messages to the log.
SoundAlsaSymbols *SoundLoadAlsa();

// Removes the error handler, frees the configuration libasound cached, closes the library and
// frees the table.
void SoundUnloadAlsa(SoundAlsaSymbols *symbols);

// Replaces the loader and unloader the back ends use (null restores SoundLoadAlsa and
// SoundUnloadAlsa); a test seam for a library whose devices misbehave on purpose.
void SoundAlsaSetLoader(SoundAlsaSymbols *(*load)(), void (*unload)(SoundAlsaSymbols *));
