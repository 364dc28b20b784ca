// The replay sound back end and its playback thread.

#include "vncServerReplayAudio.h"

#include "log.h"
#include "userlock.h"
#include "vlkAssert.h"
#include "vthread.h"

#include <deque>
#include <new>

namespace {

constexpr uint32_t kLockRank = 0xFF000000u;

enum StreamState : int32_t { kPaused = 0, kRunning = 1, kEnded = 2 };

struct ReplayStream;

struct VNCServerReplayAudio {
   SoundLibBackend head; // first: the sound library's view of the record
   ReplayStream *stream = nullptr;
   MXUserRecLock *lock = nullptr;
   MXUserCondVar *changed = nullptr;
   std::deque<std::shared_ptr<vncr::AudioEvent>> audioQueue;
};

struct ReplayStream {
   SoundLibStream head; // first: the sound library's view of the stream
   VNCServerReplayAudio *owner;
   uint32_t extraSize;
   VThreadID thread = 0;
   int32_t state = kPaused; // under owner->lock
};

VNCServerReplayAudio *gAudio = nullptr;

class Locked {
 public:
   explicit Locked(VNCServerReplayAudio *a) : a_(a) { MXUser_AcquireRecLock(a_->lock); }
   ~Locked() { MXUser_ReleaseRecLock(a_->lock); }
   Locked(const Locked &) = delete;
   Locked &operator=(const Locked &) = delete;

 private:
   VNCServerReplayAudio *a_;
};

ReplayStream *streamOf(SoundLibStream *s)
{
   return reinterpret_cast<ReplayStream *>(s);
}

// An ended stream stays ended: its thread may be gone already, or about to see the end.
bool setState(SoundLibStream *s, int32_t state)
{
   ReplayStream *r = streamOf(s);
   Locked hold(r->owner);
   if (r->state == kEnded) {
      return state == kEnded;
   }
   r->state = state;
   MXUser_BroadcastCondVar(r->owner->changed);
   return true;
}

// Ends the stream's thread and waits for it; the stream stays allocated.
void endThread(ReplayStream *r)
{
   setState(&r->head, kEnded);
   if (r->thread != 0) {
      VThread_DestroyThread(r->thread);
      r->thread = 0;
   }
}

// False for a stream that was stopped or replaced: nothing would play.
bool streamStart(SoundLibStream *s)
{
   return setState(s, kRunning);
}
void streamPause(SoundLibStream *s)
{
   setState(s, kPaused);
}
void streamEnd(SoundLibStream *s)
{
   setState(s, kEnded);
}
void streamClose(SoundLibStream *s)
{
   ReplayStream *r = streamOf(s);
   endThread(r);
   {
      Locked hold(r->owner);
      if (r->owner->stream == r) {
         r->owner->stream = nullptr;
      }
   }
   delete r;
}

const SoundLibStreamOps kStreamOps = {streamStart, streamPause, streamEnd,
                                      streamEnd,   streamClose, nullptr};

void playbackThread(void *arg)
{
   ReplayStream *r = static_cast<ReplayStream *>(arg);
   VNCServerReplayAudio *a = r->owner;
   for (;;) {
      std::deque<std::shared_ptr<vncr::AudioEvent>> taken;
      {
         Locked hold(a);
         while (r->state != kEnded && (r->state == kPaused || a->audioQueue.empty())) {
            MXUser_WaitCondVarRecLock(a->lock, a->changed);
         }
         if (r->state == kEnded) {
            return; // blocks still queued stay for the record's owner to drop
         }
         taken.swap(a->audioQueue);
      }
      for (const auto &audio : taken) {
         SoundLibData data = {reinterpret_cast<uint8_t *>(audio->samples.get()),
                              static_cast<size_t>(audio->size)};
         SoundLib_NotifyStream(&r->head, SOUNDLIB_EVENT_DATA, &data, sizeof data);
      }
   }
}

uint32_t backendApi(SoundLibBackend *)
{
   return SOUNDLIB_API_REPLAY;
}
void backendCapabilities(SoundLibBackend *, SoundLibCapabilities *caps)
{
   *caps = SoundLibCapabilities{};
}
void backendRange(SoundLibBackend *, uint64_t *low, uint64_t *high)
{
   *low = 0;
   *high = 0;
}
void backendFree(SoundLibBackend *, void *) {}

SoundLibStream *backendCreateStream(SoundLibBackend *backend, const SoundStreamParams *params,
                                    uint32_t, uint32_t extraSize, MXUserRecLock *callbackLock,
                                    void *)
{
   auto *a = reinterpret_cast<VNCServerReplayAudio *>(backend);
   ReplayStream *previous = nullptr;
   {
      Locked hold(a);
      previous = a->stream;
      a->stream = nullptr;
   }
   if (previous != nullptr) {
      endThread(previous); // the sound library still owns it until it closes it
   }
   auto *r = new ReplayStream{};
   SoundLib_InitStream(&r->head, &kStreamOps, backend, params, callbackLock);
   r->owner = a;
   r->extraSize = extraSize;
   if (!VThread_CreateThread(playbackThread, r, "SoundStreamReplay", &r->thread)) {
      Warning("Failed to create the SoundStreamReplay thread\n");
      delete r;
      return nullptr;
   }
   Locked hold(a);
   a->stream = r;
   return &r->head;
}

void backendClose(SoundLibBackend *) {}

const SoundLibBackendOps kBackendOps = {backendApi,  backendCapabilities, backendRange,
                                        backendFree, backendCreateStream, backendClose};

void destroy(VNCServerReplayAudio *a)
{
   ReplayStream *stream = nullptr;
   {
      Locked hold(a);
      stream = a->stream;
      a->stream = nullptr;
      a->audioQueue.clear();
   }
   if (stream != nullptr) {
      endThread(stream);
      delete stream;
   }
   MXUser_DestroyCondVar(a->changed);
   MXUser_DestroyRecLock(a->lock);
   SoundLib_DestroyBackend(&a->head);
   delete a;
}

} // namespace

void VNCServerReplayAudio_Init(void)
{
   if (gAudio != nullptr) {
      destroy(gAudio);
      gAudio = nullptr;
   }
   auto *a = new VNCServerReplayAudio();
   SoundLib_InitBackend(&a->head, &kBackendOps, "replay", SOUNDLIB_API_REPLAY);
   a->lock = MXUser_CreateRecLock("vncServerReplayAudio", kLockRank);
   VERIFY(a->lock != nullptr);
   a->changed = MXUser_CreateCondVarRecLock(a->lock);
   VERIFY(a->changed != nullptr);
   gAudio = a;
}

SoundLibBackend *VNCServerReplayAudio_GetSoundlibBackend(void)
{
   return gAudio != nullptr ? &gAudio->head : nullptr;
}

void VNCServerReplayAudio_SubmitAudio(std::shared_ptr<vncr::AudioEvent> audio)
{
   VNCServerReplayAudio *a = gAudio;
   if (a == nullptr || !audio) {
      return;
   }
   Locked hold(a);
   if (a->stream == nullptr) {
      while (a->audioQueue.size() > 1) {
         a->audioQueue.pop_front();
      }
   }
   a->audioQueue.push_back(std::move(audio));
   MXUser_BroadcastCondVar(a->changed);
}

void VNCServerReplayAudio_Exit(void)
{
   if (gAudio != nullptr) {
      destroy(gAudio);
      gAudio = nullptr;
   }
}
