// The PulseAudio back end: a threaded main loop with one context per back end; play, record and
// record-monitor streams. Every call from the owner's thread holds the main-loop lock; libpulse's
// callbacks run on the main-loop thread, which already holds it.

#include "config.h"
#include "err.h"
#include "log.h"
#include "soundLib.h"
#include "soundLibBackend.h"
#include "soundLibInt.h"
#include "soundPulseSymbols.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char *kClientName = "Velkor";
constexpr const char *kDefaultStreamName = "stream";
// Stands for "looked up, none found" in a stream's monitor name. It is compared by content and
// never passed to libpulse as a device.
constexpr const char *kNoMonitor = "(NULL)";
// A server that accepts the connection but never answers must not hold the caller forever.
constexpr pa_usec_t kConnectTimeoutUs = 5 * PA_USEC_PER_SEC;

// Used for playback and record-monitor streams; plain recording takes the server's defaults. The
// sizes are bytes, so the latency depends on the format: 6000 bytes of 48 kHz 16-bit stereo last
// 31.25 ms. The entries follow the order of pa_buffer_attr's fields.
constexpr pa_buffer_attr kBufferAttr = {
    static_cast<uint32_t>(-1), // maxlength: unlimited
    6000,                      // tlength
    static_cast<uint32_t>(-1), // prebuf: the server's default
    2000,                      // minreq
    6000,                      // fragsize
};

struct FormatEntry {
   uint32_t sampleSize;
   uint32_t containerSize;
   pa_sample_format_t format;
};

// Sample and container size must both match an entry. 24-bit samples have two: packed in three
// bytes, or in 32-bit containers, which share the format of true 32-bit samples.
const FormatEntry kFormats[] = {
    {8, 8, PA_SAMPLE_U8},      {16, 16, PA_SAMPLE_S16LE}, {24, 24, PA_SAMPLE_S24LE},
    {24, 32, PA_SAMPLE_S32LE}, {32, 32, PA_SAMPLE_S32LE},
};

// The stream callbacks reach the loop and the context through this object, and close takes it
// apart in the reverse order of connectBackend.
struct PulseBackend : SoundLibBackend {
   SoundPulseSymbols *sym = nullptr;
   pa_threaded_mainloop *loop = nullptr;
   pa_mainloop_api *api = nullptr;
   pa_context *context = nullptr;
   // Set by the timer callback and read by waitReady, both under the main-loop lock.
   bool connectTimedOut = false; // main loop locked
};

struct PulseStream : SoundLibStream {
   SoundPulseSymbols *sym = nullptr;
   PulseBackend *pulse = nullptr;
   pa_stream *pa = nullptr;
   pa_sample_spec spec = {};
   pa_channel_map map = {};
   std::string name;
   // Tells a stream object that only exists from one that was connected. Only the latter can be
   // corked, drained or disconnected.
   bool connected = false;    // pa has been connected
   // Keeps late answers from reviving a stream that is being shut down. newPa clears it when the
   // owner starts the stream again.
   bool disconnected = false; // stop or abort has disconnected it
   // Record monitor: the monitor source once looked up (kNoMonitor when there is none).
   bool lookingUp = false;
   // Never reset, so a stream looks its monitor up once and uses the same one after a stop and a
   // new start.
   bool monitorKnown = false;
   std::string monitor;
   // Operations whose callbacks point at this stream; close waits for them.
   std::vector<pa_operation *> pending;
   std::vector<uint8_t> copy; // recorded fragment handed to the owner
};

PulseStream *pulseOf(SoundLibStream *s)
{
   return static_cast<PulseStream *>(s);
}

// Holds the main-loop lock unless the caller is the main-loop thread.
class LoopLock {
 public:
   // The main-loop thread already holds the lock while it runs callbacks, and libpulse does not
   // allow it to lock again. The owner may call back into the stream from inside an event, so both
   // cases reach the same functions.
   LoopLock(SoundPulseSymbols *sym, pa_threaded_mainloop *loop)
       : sym_(sym), loop_(loop), locked_(!sym->pa_threaded_mainloop_in_thread(loop))
   {
      if (locked_) {
         sym_->pa_threaded_mainloop_lock(loop_);
      }
   }
   ~LoopLock()
   {
      if (locked_) {
         sym_->pa_threaded_mainloop_unlock(loop_);
      }
   }
   LoopLock(const LoopLock &) = delete;
   LoopLock &operator=(const LoopLock &) = delete;
   // Whether waiting on the main loop is allowed (not on its own thread).
   bool canWait() const { return locked_; }

 private:
   SoundPulseSymbols *sym_;
   pa_threaded_mainloop *loop_;
   bool locked_;
};

const char *contextError(const PulseBackend *b)
{
   return b->sym->pa_strerror(b->sym->pa_context_errno(b->context));
}

// Waits on the main loop (lock held) while op runs.
void waitFor(PulseBackend *b, pa_operation *op)
{
   // The wait gives up the lock while it sleeps and can wake for any signal on this loop, so the
   // state is tested again each time. The callbacks of awaited operations must therefore signal.
   while (b->sym->pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      b->sym->pa_threaded_mainloop_wait(b->loop);
   }
}

// Takes over the caller's reference to op. Finished operations are released on the way, which
// keeps the list short on a stream whose source is checked often. A null op, meaning libpulse
// refused the request, is ignored.
void track(PulseStream *s, pa_operation *op)
{
   if (op == nullptr) {
      return;
   }
   auto done = [s](pa_operation *o) {
      if (s->sym->pa_operation_get_state(o) == PA_OPERATION_RUNNING) {
         return false;
      }
      s->sym->pa_operation_unref(o);
      return true;
   };
   s->pending.erase(std::remove_if(s->pending.begin(), s->pending.end(), done), s->pending.end());
   s->pending.push_back(op);
}

// libpulse starts its thread with signals blocked. The signal mask belongs to the calling thread,
// so this works only on the main-loop thread, which is why it runs from the context's state
// callback.
void unblockFatalSignals(PulseBackend *b)
{
   if (!b->sym->pa_threaded_mainloop_in_thread(b->loop)) {
      Warning("SOUNDLIB: %s: function called from the wrong context.\n",
              "SoundPulseUnblockFatalSignals");
      return;
   }
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGFPE);
   sigaddset(&set, SIGILL);
   sigaddset(&set, SIGSEGV);
   sigaddset(&set, SIGBUS);
   // pthread_sigmask returns the error number itself and does not set errno.
   int err = pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
   if (err != 0) {
      Warning("SOUNDLIB: %s: failed to update signal mask: %s\n", "SoundPulseUnblockFatalSignals",
              Err_Errno2String(err));
   }
}

void contextStateCb(pa_context *context, void *userData)
{
   auto *b = static_cast<PulseBackend *>(userData);
   switch (b->sym->pa_context_get_state(context)) {
   case PA_CONTEXT_READY:
      unblockFatalSignals(b);
      // Wakes waitReady, which reads the state for itself; the failed and terminated states signal
      // for the same reason. The waiter resumes only once this thread lets go of the lock, so work
      // done after the signal is still finished first.
      b->sym->pa_threaded_mainloop_signal(b->loop, 0);
      break;
   case PA_CONTEXT_FAILED:
      b->sym->pa_threaded_mainloop_signal(b->loop, 0);
      Warning("SOUNDLIB: Connection failure: %s\n", contextError(b));
      break;
   case PA_CONTEXT_TERMINATED:
      b->sym->pa_threaded_mainloop_signal(b->loop, 0);
      break;
   case PA_CONTEXT_UNCONNECTED:
      Warning("SOUNDLIB: %s: CONTEXT_UNCONNECTED unimplemented\n", __func__);
      break;
   default:
      break;
   }
}

// ---- Streams ----

bool startStream(PulseStream *s);

// Disconnects and releases the libpulse stream.
void releasePa(PulseStream *s)
{
   if (s->pa == nullptr) {
      return;
   }
   if (s->connected) {
      s->sym->pa_stream_disconnect(s->pa);
   }
   // Disconnecting completes later on the main loop, and libpulse may keep the object alive until
   // then. Without this, streamStateCb could still be called for a stream that has been deleted.
   s->sym->pa_stream_set_state_callback(s->pa, nullptr, nullptr);
   s->sym->pa_stream_unref(s->pa);
   s->pa = nullptr;
   s->connected = false;
}

// One callback may stand for several fragments, so it peeks and drops until nothing is left. An
// empty buffer is worth a log line only on the first pass, since later it is just the end of the
// loop.
void readCb(pa_stream *pa, size_t /*nbytes*/, void *userData)
{
   PulseStream *s = pulseOf(static_cast<SoundLibStream *>(userData));
   for (bool first = true;; first = false) {
      const void *bytes = nullptr;
      size_t n = 0;
      if (s->sym->pa_stream_peek(pa, &bytes, &n) < 0) {
         Warning("SOUNDLIB: %s: pa_stream_peek failed: %s\n", __func__, contextError(s->pulse));
         return;
      }
      if (n == 0) {
         if (first) {
            Log("SOUNDLIB: %s: empty buffer\n", __func__);
         }
         return;
      }
      // A null pointer with a non-zero size is a hole in the recording. It is not delivered, but
      // it must be dropped like a fragment or the next peek would return it again.
      if (bytes != nullptr) {
         // The owner receives a writable pointer, while libpulse's fragment is read-only and valid
         // only until the drop. The vector keeps its storage between fragments.
         s->copy.assign(static_cast<const uint8_t *>(bytes),
                        static_cast<const uint8_t *>(bytes) + n);
         SoundLibData data = {s->copy.data(), s->copy.size()};
         SoundLib_NotifyStream(s, SOUNDLIB_EVENT_DATA, &data, sizeof data);
      }
      s->sym->pa_stream_drop(pa); // a hole is dropped unread
   }
}

void writeCb(pa_stream *pa, size_t nbytes, void *userData)
{
   PulseStream *s = pulseOf(static_cast<SoundLibStream *>(userData));
   // Zeroed, because all nbytes are written whatever length the owner reports, and the part it
   // left unfilled must not be random memory.
   auto *buf = static_cast<uint8_t *>(calloc(nbytes, 1));
   VERIFY_MEM_ALLOC(buf != nullptr);
   SoundLibData data = {buf, nbytes};
   SoundLib_NotifyStream(s, SOUNDLIB_EVENT_DATA, &data, sizeof data);
   // Passing free as the callback hands the buffer to libpulse, which releases it once the samples
   // are used, so they are not copied again.
   if (s->sym->pa_stream_write(pa, buf, nbytes, free, 0, PA_SEEK_RELATIVE) < 0) {
      Warning("SOUNDLIB: %s: pa_stream_write failed: %s\n", __func__, contextError(s->pulse));
   }
}

void sourceInfoCb(pa_context * /*context*/, const pa_source_info *info, int eol, void *userData)
{
   PulseStream *s = pulseOf(static_cast<SoundLibStream *>(userData));
   // Signalled on every path, so that a close waiting for this operation looks at its state again.
   s->sym->pa_threaded_mainloop_signal(s->pulse->loop, 0);
   // The call that ends the list carries no source. The stream may also have been stopped since
   // the question was asked, and then its callbacks must stay cleared.
   if (eol != 0 || info == nullptr || s->pa == nullptr || s->disconnected) {
      return;
   }
   // Only a sink's monitor has a valid monitor_of_sink. If the stream ends up on a microphone, for
   // example, the read callback is removed and the owner gets nothing until a later check finds a
   // monitor again.
   if (info->monitor_of_sink != PA_INVALID_INDEX) {
      s->sym->pa_stream_set_read_callback(s->pa, readCb, s);
   } else {
      s->sym->pa_stream_set_read_callback(s->pa, nullptr, nullptr);
   }
}

// Delivers only what a monitor source records.
void checkSource(PulseStream *s)
{
   if (s->params.mode != SOUNDLIB_MODE_RECORD_MONITOR || s->pa == nullptr) {
      return;
   }
   uint32_t index = s->sym->pa_stream_get_device_index(s->pa);
   if (index != PA_INVALID_INDEX) {
      track(s,
            s->sym->pa_context_get_source_info_by_index(s->pulse->context, index, sourceInfoCb, s));
   }
}

void movedCb(pa_stream * /*pa*/, void *userData)
{
   checkSource(pulseOf(static_cast<SoundLibStream *>(userData)));
}

// The look-up is over: connect now if the owner still wants the stream started.
void monitorFound(PulseStream *s, std::string name)
{
   s->monitor = name.empty() ? kNoMonitor : std::move(name);
   // Both flags must be set before startStream is called, or it would take the look-up as still
   // running and not connect.
   s->monitorKnown = true;
   s->lookingUp = false;
   // The owner may have paused or stopped the stream during the look-up. The name is kept in any
   // case, so the next start connects directly.
   if (SoundLib_GetStreamState(s) == SOUNDLIB_STATE_STARTED && !s->disconnected) {
      startStream(s);
   }
}

// Called once for the sink and once more with a non-zero eol. The first call stores the name and
// the last one acts on it. If the query fails, only the last call comes, the name is still empty
// and monitorFound turns it into kNoMonitor.
void sinkInfoCb(pa_context * /*context*/, const pa_sink_info *info, int eol, void *userData)
{
   PulseStream *s = pulseOf(static_cast<SoundLibStream *>(userData));
   s->sym->pa_threaded_mainloop_signal(s->pulse->loop, 0);
   if (eol == 0) {
      if (info != nullptr) {
         s->monitor = info->monitor_source != PA_INVALID_INDEX && info->monitor_source_name
                          ? info->monitor_source_name
                          : kNoMonitor;
      }
      return;
   }
   monitorFound(s, s->monitor);
}

void serverInfoCb(pa_context *context, const pa_server_info *info, void *userData)
{
   PulseStream *s = pulseOf(static_cast<SoundLibStream *>(userData));
   s->sym->pa_threaded_mainloop_signal(s->pulse->loop, 0);
   if (info == nullptr || info->default_sink_name == nullptr) {
      monitorFound(s, std::string());
      return;
   }
   // Emptied so that sinkInfoCb's final call can tell an answer from none.
   s->monitor.clear();
   // The second step of the look-up: the server named its default sink, and the sink's record
   // names its monitor source. lookingUp stays set across both steps.
   pa_operation *op =
       s->sym->pa_context_get_sink_info_by_name(context, info->default_sink_name, sinkInfoCb, s);
   if (op == nullptr) {
      monitorFound(s, std::string());
      return;
   }
   track(s, op);
}

void streamStateCb(pa_stream *pa, void *userData)
{
   PulseStream *s = pulseOf(static_cast<SoundLibStream *>(userData));
   switch (s->sym->pa_stream_get_state(pa)) {
   case PA_STREAM_READY:
      // Streams are connected corked and released here, so one that was paused while it was
      // connecting stays silent. The operation has no callback, so its reference can be dropped at
      // once.
      if (SoundLib_GetStreamState(s) == SOUNDLIB_STATE_STARTED) {
         pa_operation *op = s->sym->pa_stream_cork(pa, 0, nullptr, nullptr);
         if (op != nullptr) {
            s->sym->pa_operation_unref(op);
         }
      }
      checkSource(s);
      break;
   case PA_STREAM_FAILED:
      Warning("SOUNDLIB: %s: Stream failed: %s\n", __func__, contextError(s->pulse));
      s->sym->pa_threaded_mainloop_signal(s->pulse->loop, 0);
      break;
   case PA_STREAM_TERMINATED:
      s->sym->pa_threaded_mainloop_signal(s->pulse->loop, 0);
      break;
   default:
      break;
   }
}

// A new libpulse stream for s (main loop locked); false when PulseAudio refuses it.
bool newPa(PulseStream *s)
{
   s->pa = s->sym->pa_stream_new(s->pulse->context, s->name.c_str(), &s->spec, &s->map);
   if (s->pa == nullptr) {
      Warning("SOUNDLIB: %s: PulseAudio refused the stream: %s\n", __func__,
              contextError(s->pulse));
      return false;
   }
   s->sym->pa_stream_set_state_callback(s->pa, streamStateCb, s);
   // A new object starts unconnected, which sends the next start through connect again.
   s->connected = false;
   s->disconnected = false;
   return true;
}

// Connects a stream that never was (main loop locked); false when libpulse refuses.
bool connect(PulseStream *s)
{
   SoundPulseSymbols *sym = s->sym;
   // The back end's device applies to playback only; recording uses the default source and
   // monitoring the source looked up earlier.
   const char *device = s->backend->name;
   int result;
   switch (s->params.mode) {
   case SOUNDLIB_MODE_PLAY: {
      // A stream for a named device is pinned to it, while one on the default device may be moved
      // by the server.
      int flags = PA_STREAM_START_CORKED | (device != nullptr ? PA_STREAM_DONT_MOVE : 0);
      // Callbacks are installed before connecting in every mode, so the first request or fragment
      // already finds its handler.
      sym->pa_stream_set_write_callback(s->pa, writeCb, s);
      result = sym->pa_stream_connect_playback(
          s->pa, device, &kBufferAttr, static_cast<pa_stream_flags_t>(flags), nullptr, nullptr);
      break;
   }
   case SOUNDLIB_MODE_RECORD:
      sym->pa_stream_set_read_callback(s->pa, readCb, s);
      result = sym->pa_stream_connect_record(s->pa, nullptr, nullptr, PA_STREAM_START_CORKED);
      break;
   default: {
      // With no monitor known the server picks the source itself, and checkSource stops the
      // delivery if that is not a monitor.
      const char *source = s->monitor == kNoMonitor ? nullptr : s->monitor.c_str();
      sym->pa_stream_set_moved_callback(s->pa, movedCb, s);
      sym->pa_stream_set_read_callback(s->pa, readCb, s);
      result = sym->pa_stream_connect_record(
          s->pa, source, &kBufferAttr,
          static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY));
      break;
   }
   }
   if (result < 0) {
      Warning("SOUNDLIB: %s: stream %p failed to connect: %s\n", __func__, static_cast<void *>(s),
              contextError(s->pulse));
      return false;
   }
   s->connected = true;
   return true;
}

// Start with the main loop locked (or on its thread).
bool startStream(PulseStream *s)
{
   SoundPulseSymbols *sym = s->sym;
   if (s->pa == nullptr && !newPa(s)) {
      return false; // a stop released the previous one
   }
   if (!s->connected) {
      if (s->params.mode == SOUNDLIB_MODE_RECORD_MONITOR && !s->monitorKnown) {
         // A look-up from an earlier start is still running, and its answer will connect this
         // stream too.
         if (s->lookingUp) {
            return true;
         }
         // The answer (serverInfoCb, then sinkInfoCb) calls this again.
         pa_operation *op = sym->pa_context_get_server_info(s->pulse->context, serverInfoCb, s);
         if (op != nullptr) {
            s->lookingUp = true;
            track(s, op);
            return true;
         }
         // Without an operation no callback will ever come, so the look-up counts as finished
         // without a result and the stream connects right away.
         s->monitor = kNoMonitor;
         s->monitorKnown = true;
      }
      if (!connect(s)) {
         return false;
      }
   }
   if (sym->pa_stream_get_state(s->pa) != PA_STREAM_READY) {
      return true; // the state callback uncorks it once it is ready
   }
   // Reached when the stream was connected before, as on a resume after a pause.
   pa_operation *op = sym->pa_stream_cork(s->pa, 0, nullptr, nullptr);
   if (op == nullptr) {
      Warning("SOUNDLIB: %s: stream %p failed to start: %s\n", "SoundPulseStartStream",
              static_cast<void *>(s), contextError(s->pulse));
      return false;
   }
   sym->pa_operation_unref(op);
   checkSource(s);
   return true;
}

bool SoundPulseStartStream(SoundLibStream *stream)
{
   PulseStream *s = pulseOf(stream);
   LoopLock hold(s->sym, s->pulse->loop);
   return startStream(s);
}

// If the stream is not ready yet, the cork request yields no operation, but the stream is still
// corked from connecting and streamStateCb uncorks it only in the started state.
void pulsePause(SoundLibStream *stream)
{
   PulseStream *s = pulseOf(stream);
   LoopLock hold(s->sym, s->pulse->loop);
   if (s->pa != nullptr && s->connected) {
      pa_operation *op = s->sym->pa_stream_cork(s->pa, 1, nullptr, nullptr);
      if (op != nullptr) {
         s->sym->pa_operation_unref(op);
      }
   }
}

void drainDone(pa_stream * /*pa*/, int success, void *userData)
{
   PulseStream *s = pulseOf(static_cast<SoundLibStream *>(userData));
   if (!success) {
      Warning("SOUNDLIB: %s: Failed to drain pulseaudio stream %p\n", __func__,
              static_cast<void *>(s));
   }
   // Needed when a stop came from the main-loop thread, where nobody waits to release the stream.
   // If a thread does wait in finish, its own release then finds nothing to do.
   releasePa(s);
   s->sym->pa_threaded_mainloop_signal(s->pulse->loop, 0);
}

// Stop (drain) or abort (flush), then disconnect and release the libpulse stream.
void finish(PulseStream *s, bool drain, LoopLock &hold)
{
   SoundPulseSymbols *sym = s->sym;
   if (s->pa == nullptr) {
      return;
   }
   // Cleared first, so the owner is asked for no more samples and handed none while the stream
   // drains.
   sym->pa_stream_set_write_callback(s->pa, nullptr, nullptr);
   sym->pa_stream_set_read_callback(s->pa, nullptr, nullptr);
   // Set before the wait, which lets the main loop run: a monitor or source answer arriving then
   // must not reconnect the stream or restore its read callback.
   s->disconnected = true;
   pa_operation *op = nullptr;
   if (s->connected && sym->pa_stream_get_state(s->pa) == PA_STREAM_READY) {
      // A drain plays out what is queued, a flush throws it away. libpulse refuses to drain a
      // record stream, so stopping one yields no operation and releases it at once.
      op = drain ? sym->pa_stream_drain(s->pa, drainDone, s)
                 : sym->pa_stream_flush(s->pa, drainDone, s);
   }
   if (op == nullptr) {
      releasePa(s);
      return;
   }
   if (hold.canWait()) {
      waitFor(s->pulse, op);
      // This reference was never tracked, so it is dropped here and not by close.
      sym->pa_operation_unref(op);
      releasePa(s); // cancelled operations run no completion
   } else {
      // On the main-loop thread drainDone completes the work later; until then the reference sits
      // with the stream.
      track(s, op);
   }
}

void pulseStop(SoundLibStream *stream)
{
   PulseStream *s = pulseOf(stream);
   LoopLock hold(s->sym, s->pulse->loop);
   finish(s, true, hold);
}

void pulseAbort(SoundLibStream *stream)
{
   PulseStream *s = pulseOf(stream);
   LoopLock hold(s->sym, s->pulse->loop);
   finish(s, false, hold);
}

// Close ends like an abort, so queued sound is discarded. A stream that was already stopped has no
// libpulse object left, and only its tracked operations remain to be dealt with.
void pulseClose(SoundLibStream *stream)
{
   PulseStream *s = pulseOf(stream);
   {
      LoopLock hold(s->sym, s->pulse->loop);
      finish(s, false, hold);
      for (pa_operation *op : s->pending) {
         if (hold.canWait()) {
            waitFor(s->pulse, op);
         }
         s->sym->pa_operation_unref(op);
      }
      s->pending.clear();
   }
   delete s;
}

const SoundLibStreamOps kPulseStreamOps = {
    SoundPulseStartStream, pulsePause, pulseStop, pulseAbort, pulseClose, nullptr,
};

// Matches both sizes exactly: 24 bits in 32 give PA_SAMPLE_S32LE, while 16 bits in 32 match
// nothing. The invalid format is not checked by the caller; libpulse refuses it in newPa, and
// stream creation fails there.
pa_sample_format_t lookUpFormat(const SoundStreamParams &p)
{
   for (const FormatEntry &e : kFormats) {
      if (e.sampleSize == p.sampleSize && e.containerSize == p.containerSize) {
         return e.format;
      }
   }
   Warning("SOUNDLIB: Unsupported sample format: sample size = %u-bit, container size = "
           "%u-bit.\n",
           p.sampleSize, p.containerSize);
   return PA_SAMPLE_INVALID;
}

SoundLibStream *pulseCreateStream(SoundLibBackend *backend, const SoundStreamParams *params,
                                  uint32_t /*bufferBytes*/, uint32_t /*extraSize*/,
                                  MXUserRecLock *callbackLock, void * /*userData*/)
{
   auto *b = static_cast<PulseBackend *>(backend);
   if (params->mode != SOUNDLIB_MODE_PLAY && params->mode != SOUNDLIB_MODE_RECORD &&
       params->mode != SOUNDLIB_MODE_RECORD_MONITOR) {
      Warning("SOUNDLIB: %s: Unsupported stream mode %u.\n", __func__, params->mode);
      return nullptr;
   }
   // libpulse asserts on channel maps wider than it supports.
   if (params->channels > PA_CHANNELS_MAX) {
      Warning("SOUNDLIB: %s: %u channels are not supported.\n", __func__, params->channels);
      return nullptr;
   }
   auto *s = soundlib::make<PulseStream>();
   Log("SOUNDLIB: %s: Creating Pulseaudio sound stream %p.\n", __func__, static_cast<void *>(s));
   SoundLib_InitStream(s, &kPulseStreamOps, backend, params, callbackLock);
   s->sym = b->sym;
   s->pulse = b;
   s->spec.format = lookUpFormat(*params);
   s->spec.rate = params->rate;
   s->spec.channels = static_cast<uint8_t>(params->channels);
   // Unlike the plain default map, the extended one covers any channel count up to the limit,
   // filling up with auxiliary channels.
   b->sym->pa_channel_map_init_extend(&s->map, params->channels, PA_CHANNEL_MAP_DEFAULT);
   // The stream's name, as the server shows it, comes from the configuration, or is "stream" when
   // nothing is set.
   char *name = Config_GetString(nullptr, "displayName");
   s->name = name != nullptr ? name : kDefaultStreamName;
   free(name);
   bool ok;
   {
      LoopLock hold(b->sym, b->loop);
      ok = newPa(s);
   }
   if (!ok) {
      // A plain delete is enough: no libpulse object was made and no operation tracked.
      delete s;
      return nullptr;
   }
   return s;
}

void drainContextDone(pa_context *context, void *userData)
{
   auto *b = static_cast<PulseBackend *>(userData);
   b->sym->pa_context_disconnect(context);
   b->sym->pa_threaded_mainloop_signal(b->loop, 0);
}

// Also cleans up after a failed connectBackend, so the loop and the context may each be missing.
// The order is fixed: context, loop, back end, and last the library that all those calls go
// through.
void pulseCloseBackend(SoundLibBackend *backend)
{
   auto *b = static_cast<PulseBackend *>(backend);
   SoundPulseSymbols *sym = b->sym;
   if (b->context != nullptr) {
      LoopLock hold(sym, b->loop);
      pa_operation *op = sym->pa_context_drain(b->context, drainContextDone, b);
      // No operation means there is nothing to drain, or the context never became ready, and then
      // nothing may be waited for.
      if (op != nullptr) {
         waitFor(b, op);
         sym->pa_operation_unref(op);
      }
      // drainContextDone has normally done this already; it is repeated for the paths where no
      // drain ran to its end.
      sym->pa_context_disconnect(b->context);
      sym->pa_context_unref(b->context);
      b->context = nullptr;
   }
   if (b->loop != nullptr) {
      // Stopping joins the loop's thread, which needs the lock to finish. The guard's scope has
      // therefore ended above.
      sym->pa_threaded_mainloop_stop(b->loop);
      sym->pa_threaded_mainloop_free(b->loop);
   }
   SoundLib_DestroyBackend(b);
   delete b;
   SoundUnloadPulse(sym);
}

const SoundLibBackendOps kPulseBackendOps = {
    soundlib::headGetApi,   soundlib::headGetCapabilities,
    soundlib::headGetRange, soundlib::headFree,
    pulseCreateStream,      pulseCloseBackend,
};

void connectTimeoutCb(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userData)
{
   auto *b = static_cast<PulseBackend *>(userData);
   b->connectTimedOut = true;
   b->sym->pa_threaded_mainloop_signal(b->loop, 0);
}

// Waits (main loop locked) until the context is ready; false when it fails or the server does
// not answer in time.
bool waitReady(PulseBackend *b)
{
   for (;;) {
      // The flag is tested before the state, so once the time has run out the connection counts as
      // failed even if the context became ready in the same turn.
      if (b->connectTimedOut) {
         Warning("SOUNDLIB: %s: no answer from the Pulse server\n", "SoundLib_CreatePulseBackend");
         return false;
      }
      switch (b->sym->pa_context_get_state(b->context)) {
      case PA_CONTEXT_READY:
         return true;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
         Warning("SOUNDLIB: %s: failed to connect to Pulse server\n",
                 "SoundLib_CreatePulseBackend");
         return false;
      default:
         Log("SOUNDLIB: %s: waiting for connection to Pulse server\n",
             "SoundLib_CreatePulseBackend");
         // Gives up the lock so the main loop can get on with the connection. Each state change or
         // the timer wakes it, and both conditions are tested again.
         b->sym->pa_threaded_mainloop_wait(b->loop);
         break;
      }
   }
}

// On failure the objects made so far stay in the back end, and the caller releases them through
// pulseCloseBackend.
bool connectBackend(PulseBackend *b)
{
   SoundPulseSymbols *sym = b->sym;
   b->loop = sym->pa_threaded_mainloop_new();
   if (b->loop == nullptr) {
      Warning("SOUNDLIB: %s: failed to create the Pulseaudio main loop\n", __func__);
      return false;
   }
   b->api = sym->pa_threaded_mainloop_get_api(b->loop);
   b->context = sym->pa_context_new(b->api, kClientName);
   if (b->context == nullptr) {
      Warning("SOUNDLIB: %s: failed to create Pulseaudio context\n", "SoundLib_CreatePulseBackend");
      return false;
   }
   sym->pa_context_set_state_callback(b->context, contextStateCb, b);
   char *server = soundlib::pulseServerCopy();
   // Runs before the loop's thread exists, so no lock is needed yet. A null server name lets
   // libpulse choose its default.
   int result = sym->pa_context_connect(b->context, server, PA_CONTEXT_NOFLAGS, nullptr);
   free(server);
   if (result < 0) {
      Warning("SOUNDLIB: %s: failed to connect to PA context (%s)\n", "SoundLib_CreatePulseBackend",
              contextError(b));
      return false;
   }
   // Locked before the thread starts, so neither the state callback nor the timer can run until
   // waitReady sleeps. Leaving the function unlocks again, as pulseCloseBackend needs.
   LoopLock hold(sym, b->loop);
   pa_time_event *timeout = sym->pa_context_rttime_new(
       b->context, sym->pa_rtclock_now() + kConnectTimeoutUs, connectTimeoutCb, b);
   if (sym->pa_threaded_mainloop_start(b->loop) < 0) {
      Warning("SOUNDLIB: %s: failed to start the Pulseaudio main loop\n", __func__);
      return false;
   }
   const bool ready = waitReady(b);
   if (timeout != nullptr) {
      // Removed while the lock is still held, so the timer cannot fire on a connected back end
      // later.
      b->api->time_free(timeout);
   }
   return ready;
}

} // namespace

extern "C" {

SoundLibBackend *SoundLib_CreatePulseBackend(const char *device)
{
   SoundPulseSymbols *sym = SoundLoadPulse();
   if (sym == nullptr) {
      Warning("SOUNDLIB: %s: couldn't load Pulse symbols\n", __func__);
      return nullptr;
   }
   auto *b = soundlib::make<PulseBackend>();
   SoundLib_InitBackend(b, &kPulseBackendOps, device, SOUNDLIB_API_PULSE);
   // Must be set before connecting: every libpulse call goes through the table, and so does the
   // cleanup when connecting fails.
   b->sym = sym;
   if (!connectBackend(b)) {
      // Frees the back end and unloads the symbols too, so nothing more is to be released here.
      pulseCloseBackend(b);
      return nullptr;
   }
   return b;
}

} // extern "C"
