// libpulse, loaded at run time by soname: the symbol table of the PulseAudio back end.
#pragma once

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

// The symbols, all required, in the order they are resolved.
#define SOUND_PULSE_SYMBOLS(X)                                                                     \
   X(pa_threaded_mainloop_new)                                                                     \
   X(pa_threaded_mainloop_get_api)                                                                 \
   X(pa_threaded_mainloop_start)                                                                   \
   X(pa_threaded_mainloop_stop)                                                                    \
   X(pa_threaded_mainloop_free)                                                                    \
   X(pa_threaded_mainloop_wait)                                                                    \
   X(pa_threaded_mainloop_signal)                                                                  \
   X(pa_threaded_mainloop_lock)                                                                    \
   X(pa_threaded_mainloop_unlock)                                                                  \
   X(pa_threaded_mainloop_in_thread)                                                               \
   X(pa_context_new)                                                                               \
   X(pa_context_set_state_callback)                                                                \
   X(pa_context_connect)                                                                           \
   X(pa_context_disconnect)                                                                        \
   X(pa_context_drain)                                                                             \
   X(pa_context_errno)                                                                             \
   X(pa_context_get_state)                                                                         \
   X(pa_context_unref)                                                                             \
   X(pa_context_get_server_info)                                                                   \
   X(pa_context_get_source_info_by_index)                                                          \
   X(pa_context_get_sink_info_by_name)                                                             \
   X(pa_stream_new)                                                                                \
   X(pa_stream_get_context)                                                                        \
   X(pa_stream_set_write_callback)                                                                 \
   X(pa_stream_set_read_callback)                                                                  \
   X(pa_stream_set_event_callback)                                                                 \
   X(pa_stream_set_state_callback)                                                                 \
   X(pa_stream_connect_playback)                                                                   \
   X(pa_stream_connect_record)                                                                     \
   X(pa_stream_write)                                                                              \
   X(pa_stream_peek)                                                                               \
   X(pa_stream_drop)                                                                               \
   X(pa_stream_cork)                                                                               \
   X(pa_stream_get_state)                                                                          \
   X(pa_stream_disconnect)                                                                         \
   X(pa_stream_drain)                                                                              \
   X(pa_stream_unref)                                                                              \
   X(pa_stream_flush)                                                                              \
   X(pa_stream_is_corked)                                                                          \
   X(pa_stream_set_name)                                                                           \
   X(pa_stream_set_moved_callback)                                                                 \
   X(pa_stream_get_time)                                                                           \
   X(pa_stream_get_latency)                                                                        \
   X(pa_stream_get_device_index)                                                                   \
   X(pa_stream_update_timing_info)                                                                 \
   X(pa_context_rttime_restart)                                                                    \
   X(pa_rtclock_now)                                                                               \
   X(pa_context_rttime_new)                                                                        \
   X(pa_operation_unref)                                                                           \
   X(pa_sample_spec_valid)                                                                         \
   X(pa_channel_map_init_extend)                                                                   \
   X(pa_strerror)                                                                                  \
   X(pa_proplist_to_string_sep)                                                                    \
   X(pa_xfree)                                                                                     \
   X(pa_operation_get_state)

// Turns one list of libpulse function names into a table of typed function pointers. The list
// macro applies whatever macro it is given to each name: here it declares the members, and in
// load() it resolves them, so the two cannot drift apart. Adding a name to the list is enough to
// get both the member and its lookup, but a library that lacks the new symbol then fails to load
// as a whole. Callers get the table from SoundLoadPulse, call the library through its members and
// hand the same pointer back to SoundUnloadPulse.
struct SoundPulseSymbols {
   // What dlopen returned for the library. The table owns it: load() closes it when a symbol is
   // missing, otherwise the last SoundUnloadPulse does. The function pointers below point into
   // that library, so none of them may be called once it is closed, nor may a copy of one be kept
   // beyond that.
   void *handle;
// Each member has the name of its function and the matching pointer type, taken from the libpulse
// headers, so calls through the table are checked against the real prototypes. For pa_xfree the
// line becomes decltype(&::pa_xfree) pa_xfree, a pointer to a function taking void * and returning
// nothing. The :: is needed because the member hides the function of the same name inside the
// struct. decltype does not evaluate its operand, so naming the function here creates no link-time
// reference to libpulse.
#define SOUND_PULSE_MEMBER(name) decltype(&::name) name;
   SOUND_PULSE_SYMBOLS(SOUND_PULSE_MEMBER)
#undef SOUND_PULSE_MEMBER
};

// The process's table (loaded by the first SoundLoadPulse, freed by the last SoundUnloadPulse).
extern SoundPulseSymbols *globalSymbols;

// Counts one more user of the library and answers the table, loading "libpulse.so" or else
// "libpulse.so.0" on the first call; null (logged, the count restored) when neither loads or a
// symbol is missing.
SoundPulseSymbols *SoundLoadPulse();

// Counts one user less; the last closes the library and frees the table.
void SoundUnloadPulse(SoundPulseSymbols *symbols);
