// The replay server back end: the 46 VNCServerOS slots over a replay reader chain. Two threads:
// "vnc-replay-reader" pulls batches (the events up to and including the next frame) from the
// reader without the back-end lock; "vnc-replay" plays them (timed, lockstep or one frame per
// space-key release), keeps per-screen 16-pixel change masks and answers the manager's capture
// protocol. One recursive lock guards the state; notifications go through the poll loop.

#include "vncReplay.h"

#include "hardwareContextGL.h"
#include "replayConfig.h"
#include "vncServerReplayAudio.h"

#include "vncr/sineWaveAudioSource.h"

#include "hostinfo.h"
#include "log.h"
#include "userlock.h"
#include "vlkAssert.h"
#include "vncBitmask.h"
#include "vncPoll.h"
#include "vncRect.h"
#include "vthread.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

using vncr::FrameDirtyScreen;
using vncr::FrameEvent;

namespace {

constexpr uint32_t kLockRank = 2000;
constexpr uint32_t kScreenBits = VNC_SERVEROS_SCREENS_DIRTY;
constexpr uint32_t kSpaceScanCode = 0x39;
// One second, the sleep of the event loop when nothing gives it a due time.
constexpr int64_t kIdleWaitNs = 1000000000;
constexpr uint32_t kGLTexture2D = 0xDE1;
// playTopology ignores a whole layout when one of its screens exceeds this.
constexpr int32_t kMaxScreenSide = 16384;

struct BitmaskDestroy {
   void operator()(VNCBitmask *m) const { VNCBitmask_Destroy(m); }
};
using Bitmask = std::unique_ptr<VNCBitmask, BitmaskDestroy>;

uint32_t side(int32_t low, int32_t high)
{
   // Subtracted in 64 bits: edges of -2000000000 and 2000000000 give 4000000000, which is cut to
   // INT32_MAX instead of overflowing. Reversed or equal edges give 0.
   const int64_t d = int64_t{high} - low;
   return d <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(d, INT32_MAX));
}

// Masks made from one rectangle have the same dimensions, which the copies between accumulated and
// captured masks rely on.
Bitmask maskFor(const vncr::TopologyRect &r)
{
   return Bitmask(VNCBitmask_Create(side(r.left, r.right), side(r.top, r.bottom), 16));
}

// A frame and one of its screens; the entry lives as long as the frame reference.
struct DirtyScreenReference {
   std::shared_ptr<FrameEvent> frame;
   size_t index = 0;

   // The pointer leads into the frame's own list, so it is good only while this reference or
   // another one holds the frame.
   FrameDirtyScreen *get() const { return frame ? &frame->dirtyScreens[index] : nullptr; }
};

struct FramebufferScreen {
   explicit FramebufferScreen(const vncr::TopologyRect &r)
       : rect(r), changed(maskFor(r)), accumulated(maskFor(r))
   {
   }
   vncr::TopologyRect rect;
   DirtyScreenReference last;
   Bitmask changed;     // blocks the last frame changed
   Bitmask accumulated; // blocks changed since the last capture
};

struct CapturedFramebuffer {
   DirtyScreenReference ref;
   Bitmask dirty; // what the next MapScreen reports
};

// Holds the frame from mapScreen to unmapScreen, so the pixels or texture handed out outlive newer
// frames, captures and layout changes.
struct AcquiredFrame {
   DirtyScreenReference ref;
   int32_t type;
   uint32_t screen;
};

// All state of the back end, guarded by lock. A frame moves through it in steps: the reader thread
// puts it in eventQueue, the replay thread makes it the last frame of its screens, captureStep
// copies that reference to capturedScreens, and mapScreen adds it to acquiredFrames until it is
// unmapped. Each step holds its own reference, so a later frame can replace an earlier one without
// freeing what an encoder still uses.
struct VNCServerReplayData {
   VNCServerOSStaticConfig staticConfig{};
   VNCServerOSConfig replayConfig{};
   MXUserRecLock *lock = nullptr;
   // Wakes the replay thread out of its timed sleep when a connection, a configuration, a key or
   // an unmapped screen may let it go on.
   MXUserCondVar *captureWake = nullptr;
   MXUserCondVar *threadsChanged = nullptr;
   VThreadID replayThread = 0;
   bool replayThreadRunning = false;
   VThreadID readerThread = 0;
   bool readerThreadRunning = false;
   bool exitRequested = false;
   vncr::ReplaySettings applied; // paths, reader options (with the audio source), rectangles
   std::shared_ptr<vncr::ReplayReader> reader;
   std::deque<std::shared_ptr<vncr::Event>> eventQueue;
   // Wakes the replay thread when it is playing with an empty queue and waits for a batch.
   MXUserCondVar *eventsReady = nullptr;
   bool endOfStream = false;
   // Wakes the reader thread, for an emptied queue as well as for a rewind or an exit.
   MXUserCondVar *queueDrained = nullptr;
   bool playing = false;
   bool rewindRequested = false;
   MXUserCondVar *rewindDone = nullptr;
   vncr::PlaybackMode playbackMode = vncr::PlaybackMode::Timed;
   // Nanoseconds of the system timer at which timestamp 0 falls due; 0 means that no connection
   // has started playback.
   int64_t startTime = 0;
   // False from the announcement of a layout until syncTopology takes it over; meanwhile frames
   // collect in pendingScreens and captures wait.
   bool topologySynced = false;
   std::vector<FramebufferScreen> screens;
   std::vector<FramebufferScreen> pendingScreens;
   std::vector<CapturedFramebuffer> capturedScreens;
   std::vector<AcquiredFrame> acquiredFrames;
   // One bit for each screen with a played but uncaptured frame, plus the capture type flag.
   uint32_t pendingDirtyScreens = 0;
   // Remembers a request that could not be served yet; playFrame or syncTopology serves it later.
   bool captureRequested = false;
   // Screens that were played and not yet unmapped. Lockstep plays the next frame only when this
   // is 0.
   uint32_t outstandingScreens = 0;
   // Starts true so that the first frame shows without a key.
   bool stepAdvance = true;
   bool softwareSubscribed = false;
   bool hardwareSubscribed = false;
   std::shared_ptr<vncr::HardwareContext> hardwareContext;
};

VNCServerReplayData *vncServerReplay = nullptr;

// Valid only between VNCServerReplay_Init and exitBackend; code that can run outside that span has
// to test the pointer first, as logoutCallback does.
VNCServerReplayData &R()
{
   return *vncServerReplay;
}

class Locked {
 public:
   Locked() { MXUser_AcquireRecLock(R().lock); }
   ~Locked() { MXUser_ReleaseRecLock(R().lock); }
   Locked(const Locked &) = delete;
   Locked &operator=(const Locked &) = delete;
};

// The lock is given up during the wait, so any state may differ afterwards; the callers test their
// condition again in a loop.
void wait(MXUserCondVar *cv)
{
   MXUser_WaitCondVarRecLock(R().lock, cv);
}

void notify(uint32_t mask)
{
   // The mask travels by value in the pointer argument, so there is nothing to allocate or free
   // and each notification keeps its own bits.
   VNCPoll_ClientDataCallbackInt(reinterpret_cast<PollerFunction>(R().staticConfig.notifyCb),
                                 reinterpret_cast<void *>(static_cast<uintptr_t>(mask)),
                                 "VNCServerReplay notify");
}

int64_t now()
{
   return Hostinfo_SystemTimerNS();
}

// startTime + timestamp ms, saturated.
int64_t dueTime(int64_t timestamp)
{
   constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
   // Limits the milliseconds to 9223372036854 either way, so that the multiplication below cannot
   // overflow. A timestamp of 40 becomes 40000000 ns.
   const int64_t ms = std::clamp<int64_t>(timestamp, -kMax / 1000000, kMax / 1000000);
   const int64_t ns = ms * 1000000;
   return ns > 0 && R().startTime > kMax - ns ? kMax : R().startTime + ns;
}

std::vector<FramebufferScreen> &currentScreens()
{
   // Once a layout is announced, the frames that follow it are numbered by its screens, so they
   // must not be applied to the old list.
   return R().topologySynced ? R().screens : R().pendingScreens;
}

void dropFrames(std::vector<FramebufferScreen> &list)
{
   // The rectangles stay. With no previous frame left to compare against, the next frame marks its
   // whole screen as changed.
   for (FramebufferScreen &fb : list) {
      fb.last = DirtyScreenReference();
      VNCBitmask_Clear(fb.changed.get());
      VNCBitmask_Clear(fb.accumulated.get());
   }
}

void dropCaptured()
{
   for (CapturedFramebuffer &c : R().capturedScreens) {
      c.ref = DirtyScreenReference();
      VNCBitmask_Clear(c.dirty.get());
   }
}

// Under the lock, on the reader thread.
void rewindReader()
{
   // Done on this thread because it is the one that calls Read, so no read of its own is in
   // progress while the position changes.
   R().reader->Rewind();
   R().endOfStream = false;
   R().rewindRequested = false;
   MXUser_BroadcastCondVar(R().rewindDone);
   // Only a running clock is restarted. Zero has to stay zero, because primaryConnectionCreated
   // starts playback on it.
   if (R().startTime != 0) {
      R().startTime = now();
   }
   R().outstandingScreens = 0;
   R().stepAdvance = true;
   dropFrames(R().screens);
   dropFrames(R().pendingScreens);
   dropCaptured();
   MXUser_BroadcastCondVar(R().captureWake);
}

// ---- Capture protocol ----

void captureStep()
{
   const uint32_t d = R().pendingDirtyScreens;
   // Dirty bits of an announced layout wait for SyncTopology, which runs the request.
   if (d == 0 || !R().topologySynced) {
      R().captureRequested = true;
      return;
   }
   const bool typeOne = (d & VNC_SERVEROS_CAPTURE_TYPE_ONE) != 0;
   // syncTopology builds capturedScreens from screens in the same order, so one index serves both
   // lists.
   for (size_t i = 0; i < R().screens.size() && i < VNC_SERVEROS_MAX_SCREENS; i++) {
      if (!(d & (1u << i))) {
         continue;
      }
      FramebufferScreen &fb = R().screens[i];
      VERIFY(fb.last.frame != nullptr);
      // Pixels cannot be made from textures: only textures are recaptured.
      if (typeOne && !fb.last.get()->texture) {
         std::shared_ptr<FrameEvent> again = R().reader->Recapture(false, true, *fb.last.frame);
         VERIFY(again != nullptr);
         // Only the frame is exchanged and the index stays, so this relies on the new frame
         // listing its screens in the same order.
         fb.last.frame = std::move(again);
      }
      CapturedFramebuffer &c = R().capturedScreens[i];
      // Takes the accumulated mask, not that of the last frame: if two frames were played since
      // the last capture, the blocks of both are reported.
      VNCBitmask_Copy(c.dirty.get(), fb.accumulated.get());
      VNCBitmask_Clear(fb.accumulated.get());
      c.ref = fb.last;
   }
   R().captureRequested = false;
   R().pendingDirtyScreens = 0;
   // Uses the saved d, since the pending bits are already cleared; the type flag tells which kind
   // of capture finished.
   notify(VNC_SERVEROS_CAPTURE_FINISHED | (d & VNC_SERVEROS_CAPTURE_TYPE_ONE));
}

// ---- Event loop ----

bool sameTopology(const std::vector<vncr::TopologyRect> &rects)
{
   // Compares with the announced layout while one is pending, so announcing it twice does not
   // throw away the frames collected for it. Order counts, because a screen is known by its index.
   const std::vector<FramebufferScreen> &list = currentScreens();
   if (list.size() != rects.size()) {
      return false;
   }
   for (size_t i = 0; i < rects.size(); i++) {
      const Rect a = {list[i].rect.left, list[i].rect.top, list[i].rect.right, list[i].rect.bottom};
      const Rect b = {rects[i].left, rects[i].top, rects[i].right, rects[i].bottom};
      if (!Rect_IsEqual(&a, &b)) {
         return false;
      }
   }
   return true;
}

void playTopology(const vncr::TopologyEvent &t)
{
   std::vector<vncr::TopologyRect> rects = t.rects;
   if (rects.size() > VNC_SERVEROS_MAX_SCREENS) {
      Warning("Replay topology of %zu screens: the first %d are used\n", rects.size(),
              VNC_SERVEROS_MAX_SCREENS);
      rects.resize(VNC_SERVEROS_MAX_SCREENS);
   }
   for (const vncr::TopologyRect &r : rects) {
      // Tested before anything is changed, so a rejected layout leaves the current one and its
      // frames as they were.
      if (side(r.left, r.right) > kMaxScreenSide || side(r.top, r.bottom) > kMaxScreenSide) {
         Warning("Replay topology with a screen above %d pixels a side ignored\n", kMaxScreenSide);
         return;
      }
   }
   if (sameTopology(rects)) {
      return;
   }
   R().pendingScreens.clear();
   for (const vncr::TopologyRect &r : rects) {
      R().pendingScreens.emplace_back(r);
   }
   // Dirty screens of the old layout have no frame in the new one; lockstep stops waiting for
   // them, since they will not be captured.
   R().outstandingScreens &= ~R().pendingDirtyScreens;
   // Must follow the line above, which still needs these bits. With outstanding 3 and pending 2,
   // outstanding becomes 1: screen 0 was captured already, so lockstep still waits for its
   // unmapping. The type flag is kept.
   R().pendingDirtyScreens &= ~kScreenBits;
   R().topologySynced = false;
   notify(VNC_SERVEROS_TOPOLOGY_CHANGED);
}

// Marks what entry changed against the screen's previous frame; false when it does not fit.
bool applyEntry(const std::shared_ptr<FrameEvent> &frame, size_t index, FramebufferScreen &fb)
{
   const FrameDirtyScreen &e = frame->dirtyScreens[index];
   const int32_t w = static_cast<int32_t>(side(fb.rect.left, fb.rect.right));
   const int32_t h = static_cast<int32_t>(side(fb.rect.top, fb.rect.bottom));
   auto usable = [&](const FrameDirtyScreen *s) {
      // Keeps the comparison inside the buffer. A 1920 x 1080 screen needs a stride of at least
      // 7680 bytes and a size of at least stride times 1080, 8294400 at the smallest stride.
      return s != nullptr && s->pixels && s->width == w && s->height == h && s->stride >= 4 * w &&
             s->size >= uint64_t(s->stride) * uint64_t(h);
   };
   // An entry without pixels passes, as a frame may carry textures only; it cannot be compared and
   // marks the whole screen below.
   if (e.pixels && !usable(&e)) {
      Warning("Replay frame %d: screen %d of %d x %d pixels does not fit its %d x %d rectangle; "
              "skipped\n",
              frame->frameNumber, e.screen, e.width, e.height, w, h);
      return false;
   }
   const FrameDirtyScreen *previous = fb.last.get();
   if (usable(&e) && usable(previous)) {
      VNCBitmask_BlitCompare(fb.changed.get(), e.pixels.get(), e.stride, previous->pixels.get(),
                             previous->stride, 0, 0, w, h, 32, false);
   } else {
      // Nothing to compare with, as for a first frame, after dropFrames or for textures only, so
      // the whole screen counts as changed.
      VNCBitmask_Set(fb.changed.get());
   }
   // Adds up over frames until captureStep takes the result, so a frame that is never captured
   // itself does not lose its changes.
   VNCBitmask_Union(fb.accumulated.get(), fb.changed.get());
   fb.last = DirtyScreenReference{frame, index};
   return true;
}

void playFrame(const std::shared_ptr<FrameEvent> &frame)
{
   std::vector<FramebufferScreen> &list = currentScreens();
   uint32_t v = 0;
   for (size_t i = 0; i < frame->dirtyScreens.size(); i++) {
      const int32_t s = frame->dirtyScreens[i].screen;
      if (s < 0 || s >= VNC_SERVEROS_MAX_SCREENS || static_cast<size_t>(s) >= list.size()) {
         Warning("Replay frame %d names screen %d of %zu; skipped\n", frame->frameNumber, s,
                 list.size());
         continue;
      }
      if (applyEntry(frame, i, list[static_cast<size_t>(s)])) {
         // Screens 0 and 2 give 5. A skipped entry sets no bit, so nobody is asked to capture a
         // screen without a frame.
         v |= 1u << s;
      }
   }
   if (R().hardwareSubscribed) {
      v |= VNC_SERVEROS_CAPTURE_TYPE_ONE;
   }
   R().pendingDirtyScreens |= v;
   // The type flag is masked out, since unmapScreen clears screen bits only and lockstep would
   // otherwise never see 0.
   R().outstandingScreens |= v & kScreenBits;
   // A played frame uses up the step, so the next one needs another key release.
   R().stepAdvance = false;
   // Without a waiting request the dirty screens are announced. A waiting request is answered at
   // once by the capture itself, or by syncTopology when a layout is still pending.
   if (!R().captureRequested) {
      notify(v);
   } else if (R().topologySynced) {
      captureStep();
   }
}

// Whether the head event may play now (W: the dispatch time). In lockstep and step mode a new
// layout waits as a frame does: played at once, it would take the screens of the frame before it
// away before their capture, and that frame would never reach an encoder.
bool mayPlay(const vncr::Event &head, int64_t w)
{
   const bool waits = head.type == vncr::EventType::Frame || head.type == vncr::EventType::Topology;
   switch (R().playbackMode) {
   case vncr::PlaybackMode::Timed:
      // Events that are late are all due, so a backlog is played in one go and no event is
      // dropped.
      return w >= dueTime(head.timestamp);
   case vncr::PlaybackMode::Lockstep:
      return !waits || R().outstandingScreens == 0;
   case vncr::PlaybackMode::StepByKey:
      return !waits || R().stepAdvance;
   }
   return true;
}

void dispatch()
{
   // Taken once for the whole run, so events that fall due while others play are left to the next
   // round.
   const int64_t w = now();
   // Asked again for each event, because playing a frame changes outstandingScreens and
   // stepAdvance and so can stop the loop in lockstep and step mode.
   while (!R().eventQueue.empty() && mayPlay(*R().eventQueue.front(), w)) {
      std::shared_ptr<vncr::Event> e = std::move(R().eventQueue.front());
      R().eventQueue.pop_front();
      // The reader thread reads on only when the queue is empty and tests that itself, so waking
      // it after each event does no harm.
      MXUser_BroadcastCondVar(R().queueDrained);
      switch (e->type) {
      case vncr::EventType::Topology:
         playTopology(static_cast<const vncr::TopologyEvent &>(*e));
         break;
      case vncr::EventType::Frame:
         if (auto frame = std::dynamic_pointer_cast<FrameEvent>(e)) {
            playFrame(frame);
         }
         break;
      case vncr::EventType::Audio:
         VNCServerReplayAudio_SubmitAudio(std::static_pointer_cast<vncr::AudioEvent>(e));
         break;
      }
   }
}

void logoutCallback(void *)
{
   // The delay may outlast the back end, and Locked would already use the state, so the pointer is
   // tested first.
   if (vncServerReplay == nullptr) {
      return;
   }
   Locked hold;
   notify(VNC_SERVEROS_USER_LOGOUT);
}

void endOfReplay()
{
   const uint32_t flags = vncr::ReplayFlags(R().replayConfig);
   if (flags & vncr::kReplayLogoutAtEnd) {
      // A negative delay counts as 0. The delay goes from milliseconds to microseconds: 1500
      // becomes 1500000.
      const int64_t delayMs = std::max(vncr::ReplayLogoutDelayMs(R().replayConfig), 0);
      VNCPoll_DelayedCallbackInt(logoutCallback, delayMs * 1000, "VNCServerReplay logout");
   }
   // Keeps the event loop from ending the replay again on its next round. startTime stays set, so
   // another primary connection does not restart playback before the last one is gone.
   R().playing = false;
}

int64_t deadline()
{
   const int64_t t = now();
   int64_t d = t + kIdleWaitNs;
   const bool headIsFrame =
       !R().eventQueue.empty() && R().eventQueue.front()->type == vncr::EventType::Frame;
   // Without this a new layout or audio at the head would sleep for the idle time in step mode, or
   // until the deadline below, although mayPlay already lets it through.
   if (R().playing && !R().eventQueue.empty() && !headIsFrame &&
       R().playbackMode != vncr::PlaybackMode::Timed && mayPlay(*R().eventQueue.front(), t)) {
      return t; // topology and audio play without a step
   }
   if (R().playing) {
      switch (R().playbackMode) {
      case vncr::PlaybackMode::Timed:
         if (!R().eventQueue.empty()) {
            // May lie in the past, in which case the event loop does not sleep at all.
            d = dueTime(R().eventQueue.front()->timestamp);
         }
         break;
      case vncr::PlaybackMode::Lockstep:
         // With screens outstanding the idle wait stands, and unmapScreen cuts it short when the
         // last one is returned.
         d = R().outstandingScreens == 0 ? t : d;
         break;
      case vncr::PlaybackMode::StepByKey:
         d = R().stepAdvance ? t : d;
         break;
      }
   }
   return d == 0 ? t + kIdleWaitNs : d;
}

void eventLoop(void *)
{
   // Held for the life of the thread and given up only inside the waits, so dispatch and all it
   // calls run under it.
   Locked hold;
   R().replayThreadRunning = true;
   MXUser_BroadcastCondVar(R().threadsChanged);
   notify(VNC_SERVEROS_CURSOR_VISIBILITY | VNC_SERVEROS_CURSOR_SHAPE | VNC_SERVEROS_MOUSE_CAPS);
   while (!R().exitRequested) {
      if (R().playing) {
         while (R().eventQueue.empty() && !R().endOfStream && R().playing && !R().exitRequested) {
            wait(R().eventsReady);
         }
         if (R().exitRequested) {
            break;
         }
         // Events handed over with the end play first.
         if (R().playing && R().endOfStream && R().eventQueue.empty()) {
            endOfReplay();
         }
      }
      int64_t until = deadline();
      bool play = false;
      for (;;) {
         const int64_t t = now();
         if (t < until) {
            // Rounded down, so the loop can wake up to a millisecond early: 0.4 ms left gives a
            // wait of 0. mayPlay then refuses the event and the outer loop works out a new
            // deadline.
            const int64_t ms = (until - t) / 1000000;
            // The timed wait takes 32 bits of milliseconds; anything longer becomes a wait without
            // limit, ended by a signal.
            if (ms > int64_t{0xFFFFFFFE}) {
               wait(R().captureWake);
            } else {
               MXUser_TimedWaitCondVarRecLock(R().lock, R().captureWake, static_cast<uint32_t>(ms));
            }
         }
         if (R().exitRequested) {
            break;
         }
         // Any wake-up during playback leads to dispatch, which checks for itself whether the head
         // may play, so an early or needless signal is harmless.
         if (R().playing) {
            play = true;
            break;
         }
         // While nothing plays, the thread stays in this inner loop and looks again every second
         // or when signalled.
         until = now() + kIdleWaitNs;
      }
      if (R().exitRequested) {
         break;
      }
      if (play) {
         dispatch();
      }
   }
   R().replayThreadRunning = false;
   MXUser_BroadcastCondVar(R().threadsChanged);
}

// ---- Reader thread ----

void readerLoop(void *)
{
   {
      // Scoped so that the lock is free again before the first read.
      Locked hold;
      R().readerThreadRunning = true;
      MXUser_BroadcastCondVar(R().threadsChanged);
   }
   for (;;) {
      // A reference of its own keeps the reader alive during the unlocked read, even if
      // applyConfig replaces it meanwhile.
      std::shared_ptr<vncr::ReplayReader> reader;
      {
         Locked hold;
         for (;;) {
            if (R().exitRequested) {
               break;
            }
            // Comes before the queue test, because a rewind has to go ahead at the end of the
            // stream too, where nothing else would let this thread continue.
            if (R().rewindRequested) {
               rewindReader();
               break;
            }
            // Reads only for an empty queue, so at most one batch lies ahead of playback.
            if (!R().endOfStream && R().eventQueue.empty()) {
               break;
            }
            wait(R().queueDrained);
         }
         if (R().exitRequested) {
            break;
         }
         reader = R().reader;
      }
      std::vector<std::shared_ptr<vncr::Event>> batch;
      bool ended = false;
      try {
         for (;;) {
            std::shared_ptr<vncr::Event> e = reader->Read();
            if (!e) {
               ended = true;
               break;
            }
            const bool frame = e->type == vncr::EventType::Frame;
            batch.push_back(std::move(e));
            // A batch closes with its frame, so layout and audio events before the frame reach the
            // queue together with it.
            if (frame) {
               break;
            }
         }
      } catch (const std::exception &error) {
         Warning("Replay reader stopped: %s\n", error.what());
         // An error counts as the end of the stream; the events read before it stay in the batch
         // and still play.
         ended = true;
      }
      Locked hold;
      if (R().exitRequested) {
         break;
      }
      // A rewind was asked for during the read, so the batch belongs to the old position and is
      // discarded.
      if (R().rewindRequested) {
         rewindReader();
      } else if (R().reader == reader) {
         // Reached only if the reader is still the current one; a batch from a replaced reader is
         // dropped.
         R().eventQueue.insert(R().eventQueue.end(), batch.begin(), batch.end());
         R().endOfStream = R().endOfStream || ended;
         MXUser_BroadcastCondVar(R().eventsReady);
      }
   }
   Locked hold;
   R().readerThreadRunning = false;
   MXUser_BroadcastCondVar(R().threadsChanged);
}

// ---- Configuration ----

void applyConfig(const VNCServerOSConfig *record)
{
   vncr::ReplayReaderOptions appliedOptions;
   {
      Locked hold;
      appliedOptions = R().applied.readerOptions;
   }
   vncr::ReplaySettings candidate = vncr::ParseReplayConfig(*record, appliedOptions);
   {
      Locked hold;
      if (candidate.wantsTone) {
         // The existing tone source is reused because SameReplaySettings compares audio by
         // identity: a new one for each record would rebuild the reader every time.
         candidate.readerOptions.audioSource = R().applied.readerOptions.audioSource
                                                   ? R().applied.readerOptions.audioSource
                                                   : vncr::CreateSineWaveAudioSource();
      }
      // Stored before the comparison, so that the flags, the logout delay and the playback mode
      // take effect even when the reader is kept.
      R().replayConfig = *record;
      R().playbackMode = candidate.playbackMode;
      if (R().reader && vncr::SameReplaySettings(candidate, R().applied)) {
         return;
      }
   }
   // Built without the lock, so playback goes on meanwhile. If no source or reader results, the
   // old reader and its settings stay in place.
   std::shared_ptr<vncr::Source> source = vncr::CreateReplaySource(candidate);
   if (!source) {
      return;
   }
   std::shared_ptr<vncr::ReplayReader> reader =
       vncr::CreateReplayReader(candidate.readerOptions, source);
   if (!reader) {
      return;
   }
   Locked hold;
   // The context goes first, since SetCaptureRequestTypes can make an uploader only when there is
   // one. Both are set before the reader becomes visible to the other threads.
   reader->SetHardwareContext(R().hardwareContext);
   reader->SetCaptureRequestTypes(R().softwareSubscribed, R().hardwareSubscribed);
   R().reader = std::move(reader);
   R().applied = std::move(candidate);
   // The queued events come from the old reader; emptying the queue also lets the reader thread
   // fetch from the new one.
   R().eventQueue.clear();
   MXUser_BroadcastCondVar(R().queueDrained);
   R().outstandingScreens &= ~R().pendingDirtyScreens; // never captured now
   R().pendingDirtyScreens = 0;
   if (R().startTime != 0) {
      // The timestamps of the new replay count from now, not from the start of the one before.
      R().startTime = now();
   }
   MXUser_SignalCondVar(R().captureWake);
}

// ---- Slots ----

void setConfig(const VNCServerOSConfig *config)
{
   applyConfig(config);
}

void getCaptureCaps(uint32_t *caps, uint32_t *count)
{
   Locked hold;
   const uint32_t n = static_cast<uint32_t>(R().screens.size());
   // On entry count is the room in caps. The first entry is filled even without screens, while the
   // count returned is then 0.
   VERIFY(*count >= n);
   if (*count > 0) {
      caps[0] = 7;
   }
   for (uint32_t i = 0; i < n; i++) {
      caps[i] = 7;
   }
   *count = n;
}

void getDisplayCaps(uint32_t *flags)
{
   *flags = 0;
}

bool subscribe(VNCServerOSCaptureType type, const uint32_t *formats, int32_t *pipelined)
{
   Locked hold;
   VERIFY(formats == nullptr || formats[0] == 0);
   if (type == VNC_SERVEROS_CAPTURE_MEMORY) {
      *pipelined = 1;
      // The subscription flags are only ever set, as unsubscribe does nothing, so a reader once
      // asked for both kinds goes on delivering both.
      if (!R().softwareSubscribed) {
         R().softwareSubscribed = true;
         R().reader->SetCaptureRequestTypes(true, R().hardwareSubscribed);
      }
      return true;
   }
   if (type == VNC_SERVEROS_CAPTURE_GPU) {
      // Made at the first GPU subscription and kept, so that applyConfig can hand it to later
      // readers. After a failure the next subscription tries again.
      if (!R().hardwareContext) {
         R().hardwareContext =
             vncr::CreateHardwareContextVncServerLinuxGL(vncr::HardwareContextOptions{});
         R().reader->SetHardwareContext(R().hardwareContext);
         if (!R().hardwareContext) {
            Warning("Failed to create hardware context");
            return false;
         }
      }
      *pipelined = 1;
      if (!R().hardwareSubscribed) {
         R().hardwareSubscribed = true;
         R().reader->SetCaptureRequestTypes(R().softwareSubscribed, true);
      }
      return true;
   }
   *pipelined = 1;
   return true;
}

void unsubscribe(VNCServerOSCaptureType) {}

void primaryConnectionCreated(const VNCServerOSScreen *, uint32_t)
{
   Locked hold;
   // Further primary connections find the clock running and change nothing;
   // lastConnectionDestroyed sets it back to 0.
   if (R().startTime == 0) {
      R().playing = true;
      R().startTime = now();
      MXUser_SignalCondVar(R().captureWake);
      MXUser_BroadcastCondVar(R().queueDrained);
   }
}

void lastConnectionDestroyed()
{
   Locked hold;
   // Every mapped screen has to be unmapped before the last connection goes.
   VERIFY(R().acquiredFrames.empty());
   R().startTime = 0;
   R().playing = false;
   // The rewind is left to the reader thread, which may be in the middle of a read. The wait below
   // gives up the lock so that it can proceed, and an exit ends the wait too.
   R().rewindRequested = true;
   R().eventQueue.clear();
   MXUser_BroadcastCondVar(R().queueDrained);
   while (R().rewindRequested && !R().exitRequested) {
      wait(R().rewindDone);
   }
   // Screens that were announced but never captured still get a finished notification, sent before
   // their bits are cleared.
   if (R().pendingDirtyScreens != 0) {
      notify(VNC_SERVEROS_CAPTURE_FINISHED |
             (R().pendingDirtyScreens & VNC_SERVEROS_CAPTURE_TYPE_ONE));
   }
   // Cleared here as well as in rewindReader, because an exit can end the wait without a rewind.
   R().outstandingScreens = 0;
   R().pendingDirtyScreens = 0;
   R().captureRequested = false;
   R().stepAdvance = true;
   dropFrames(R().screens);
   dropFrames(R().pendingScreens);
   dropCaptured();
   MXUser_SignalCondVar(R().captureWake);
}

void nothing() {}

// The manager gives a new first encoder its topology only on a topology notification: one that
// came before the encoder (at the first connection) is announced again.
void encoderCreated()
{
   Locked hold;
   if (!R().screens.empty() || !R().pendingScreens.empty()) {
      notify(VNC_SERVEROS_TOPOLOGY_CHANGED);
   }
}

void exitBackend()
{
   {
      // The scope must close before the state is deleted, since releasing the lock reads it from
      // there.
      Locked hold;
      R().exitRequested = true;
      // Each condition is woken, because a thread may be waiting on any of them and tests
      // exitRequested only after waking.
      MXUser_BroadcastCondVar(R().captureWake);
      MXUser_BroadcastCondVar(R().queueDrained);
      MXUser_BroadcastCondVar(R().rewindDone);
      MXUser_BroadcastCondVar(R().eventsReady);
      while (R().replayThreadRunning || R().readerThreadRunning) {
         wait(R().threadsChanged);
      }
   }
   VThread_DestroyThread(R().replayThread);
   VThread_DestroyThread(R().readerThread);
   VNCServerReplayData *data = vncServerReplay;
   // The lock and the conditions are plain pointers that deleting the state does not destroy, so
   // they are saved first and destroyed after it.
   MXUserRecLock *lock = data->lock;
   MXUserCondVar *conditions[] = {data->captureWake, data->threadsChanged, data->eventsReady,
                                  data->queueDrained, data->rewindDone};
   // Cleared before the deletion, so a logout callback that comes later finds null and returns.
   vncServerReplay = nullptr;
   delete data;
   for (MXUserCondVar *cv : conditions) {
      MXUser_DestroyCondVar(cv);
   }
   MXUser_DestroyRecLock(lock);
   VNCServerReplayAudio_Exit();
}

bool syncTopology()
{
   Locked hold;
   if (R().topologySynced) {
      return true;
   }
   // The pending screens bring along the frames played since the announcement, so the new layout
   // can be captured without waiting for another frame.
   R().screens = std::move(R().pendingScreens);
   R().pendingScreens.clear();
   R().capturedScreens.clear();
   for (const FramebufferScreen &fb : R().screens) {
      // Starts without frames: until a capture, mapScreen returns null pointers for these screens.
      // Frames still mapped from the old layout are held by acquiredFrames.
      R().capturedScreens.push_back(CapturedFramebuffer{DirtyScreenReference(), maskFor(fb.rect)});
   }
   R().topologySynced = true;
   // A request that came while the layout was pending is served now; if no screen is dirty it goes
   // on waiting for a frame.
   if (R().captureRequested) {
      captureStep();
   }
   return true;
}

void getTopology(uint32_t *count, VNCServerOSScreen *records, uint32_t *formats)
{
   Locked hold;
   // The arrays need room for the largest layout whatever the current one is. The synced layout is
   // reported, not one that is only announced.
   VERIFY(*count >= VNC_SERVEROS_MAX_SCREENS);
   *count = static_cast<uint32_t>(R().screens.size());
   for (uint32_t i = 0; i < *count; i++) {
      const vncr::TopologyRect &r = R().screens[i].rect;
      records[i].left = r.left;
      records[i].top = r.top;
      records[i].right = r.right;
      records[i].bottom = r.bottom;
      records[i].hdr = 0;
      records[i].refreshRate = 0;
      records[i].dpi = 0;
      if (formats != nullptr) {
         formats[i] = 0;
      }
   }
}

void requestCapture(VNCServerOSCaptureType)
{
   Locked hold;
   // The requested type is not used; the type flag in the pending bits decides whether textures
   // are ensured.
   captureStep();
}

void mapScreen(VNCServerOSCaptureType type, uint32_t screen, VNCBitmask *mask,
               VNCServerOSMappedScreen *out)
{
   Locked hold;
   out->previous = nullptr; // no previous frames here: encoders keep their own
   out->sequence = 0;
   // Nothing is recorded as acquired for an unknown screen, so its unmapping finds no entry to
   // remove.
   if (screen >= R().capturedScreens.size()) {
      out->pixels = nullptr;
      out->glContext = nullptr;
      out->strideOrTarget = 0;
      return;
   }
   CapturedFramebuffer &c = R().capturedScreens[screen];
   if (mask != nullptr) {
      VNCBitmask_Copy(mask, c.dirty.get());
   }
   // Cleared even when the caller passes no mask, so a second map without a capture in between
   // reports no changes.
   VNCBitmask_Clear(c.dirty.get());
   const FrameDirtyScreen *e = c.ref.get();
   if (type == VNC_SERVEROS_CAPTURE_GPU) {
      out->pixels = e != nullptr && e->texture ? e->texture->GetTexturePointer() : nullptr;
      out->glContext = e != nullptr && e->texture ? e->texture->GetDevicePointer() : nullptr;
      out->strideOrTarget = kGLTexture2D;
   } else {
      out->pixels = e != nullptr && e->pixels ? e->pixels.get() : nullptr;
      out->strideOrTarget = e != nullptr ? static_cast<uint32_t>(e->stride) : 0;
      out->timestamp = static_cast<double>(now()) * 1e-9;
   }
   // The number of the captured frame, or -1 when the screen has none.
   out->last = c.ref.frame ? c.ref.frame->frameNumber : -1;
   R().acquiredFrames.push_back(AcquiredFrame{c.ref, type, screen});
}

void unmapScreen(VNCServerOSCaptureType type, uint32_t screen)
{
   Locked hold;
   auto &acquired = R().acquiredFrames;
   auto it = std::find_if(acquired.begin(), acquired.end(), [&](const AcquiredFrame &a) {
      return a.type == type && a.screen == screen;
   });
   if (it != acquired.end()) {
      // Removes one entry only, so a screen mapped twice has to be unmapped twice before both
      // references are gone.
      acquired.erase(it);
   }
   // Cleared in every mode: a configuration may turn to lockstep while frames played by time
   // or by key are still counted.
   if (screen < VNC_SERVEROS_MAX_SCREENS) {
      // With outstanding 3, unmapping screen 1 leaves 1; unmapping screen 0 then gives 0 and wakes
      // the replay thread in lockstep.
      R().outstandingScreens &= ~(1u << screen);
      if (R().playbackMode == vncr::PlaybackMode::Lockstep && R().outstandingScreens == 0) {
         MXUser_SignalCondVar(R().captureWake);
      }
   }
}

void reserved15(void *, uint32_t *out)
{
   *out = 0;
}

void injectMouse(const VNCServerOSMouseEvent *) {}

void injectKey(uint32_t, uint32_t key, bool down)
{
   Locked hold;
   // Reacts to the release, so holding the key down does not run through frames. Several releases
   // before the next frame count as one step.
   if (R().playbackMode == vncr::PlaybackMode::StepByKey && key == kSpaceScanCode && !down) {
      R().stepAdvance = true;
      MXUser_SignalCondVar(R().captureWake);
   }
}

bool keyTypeSupported(uint32_t keyType)
{
   return keyType == 0;
}

void getLeds(uint32_t *leds)
{
   *leds = 0;
}

void setLeds(uint32_t) {}
void setLocales(const VNCServerOSLocale *, uint32_t) {}

void getMouseCaps(uint32_t *a, uint32_t *b, uint32_t *c)
{
   *a = 1;
   *b = 2;
   *c = 3;
}

void processData(const void *) {}

bool no()
{
   return false;
}

bool yes()
{
   return true;
}

void getCursor(MKSCursor **cursor)
{
   *cursor = nullptr;
}

void getCursorPosition(int32_t *x, int32_t *y)
{
   *x = 0;
   *y = 0;
}

void getCursorVisibility(uint8_t *visible)
{
   *visible = 0;
}

bool setTopology(const VNCServerOSScreen *, uint32_t)
{
   // Refused, because the layout comes from the replay.
   return false;
}

void notImplemented()
{
   NOT_IMPLEMENTED();
}

void setAudioOutputs(const void *, uint32_t) {}

void getAudioOutputs(void *, uint32_t *count)
{
   *count = 0;
}

bool getVolume(uint32_t, uint32_t, double *)
{
   return false;
}

bool getMute(uint32_t, bool *)
{
   return false;
}

bool getDisplayInfo(void *)
{
   return false;
}

void getMonitorInfo(void *, uint32_t *count)
{
   *count = 0;
}

void traceEvent(const char *, uint32_t, uint32_t, const char *, int64_t) {}

// Filled by position, so the order must follow the slots of VNCServerOS. Stubs such as no, nothing
// and processData serve several slots of the same signature, and the last slot is null.
const VNCServerOS kReplayTable = {
    setConfig,
    getCaptureCaps,
    getDisplayCaps,
    subscribe,
    unsubscribe,
    primaryConnectionCreated,
    lastConnectionDestroyed,
    encoderCreated,
    nothing,
    exitBackend,
    syncTopology,
    getTopology,
    requestCapture,
    mapScreen,
    unmapScreen,
    reserved15,
    injectMouse,
    injectKey,
    keyTypeSupported,
    getLeds,
    setLeds,
    setLocales,
    getMouseCaps,
    processData,
    no,
    getCursor,
    getCursorPosition,
    getCursorVisibility,
    setTopology,
    notImplemented,
    yes,
    notImplemented,
    processData,
    no,
    nothing,
    setAudioOutputs,
    nothing,
    getAudioOutputs,
    no,
    no,
    getVolume,
    getMute,
    getDisplayInfo,
    getMonitorInfo,
    traceEvent,
    nullptr,
};

MXUserCondVar *condition()
{
   // Bound to the lock of the state, which therefore has to be created before any condition.
   MXUserCondVar *cv = MXUser_CreateCondVarRecLock(R().lock);
   VERIFY(cv != nullptr);
   return cv;
}

} // namespace

void VNCServerReplay_Init(const VNCServerOSStaticConfig *staticConfig,
                          const VNCServerOSConfig *config, VNCServerOS *os)
{
   *os = kReplayTable;
   // A second initialisation first shuts the running back end down, threads included.
   if (vncServerReplay != nullptr) {
      exitBackend();
   }
   vncServerReplay = new VNCServerReplayData();
   R().lock = MXUser_CreateRecLock("vncServerOS", kLockRank);
   VERIFY(R().lock != nullptr);
   R().captureWake = condition();
   R().threadsChanged = condition();
   R().eventsReady = condition();
   R().queueDrained = condition();
   R().rewindDone = condition();
   R().staticConfig = *staticConfig;
   // Runs before the threads exist. They use the reader without testing it, so a configuration
   // that yields none ends the process below.
   applyConfig(config);
   if (!R().reader) {
      Warning("Failed to open replay.\n");
      exit(-1);
   }
   VNCServerReplayAudio_Init();
   // Taken before the threads are created, so they stop at their own lock until the wait below
   // releases it, and the thread ids are stored by then.
   Locked hold;
   if (!VThread_CreateThread(eventLoop, nullptr, "vnc-replay", &R().replayThread)) {
      Panic("Failed to create VNC replay event loop thread\n");
   }
   if (!VThread_CreateThread(readerLoop, nullptr, "vnc-replay-reader", &R().readerThread)) {
      Panic("Failed to create VNC replay read thread\n");
   }
   // Returns only when both threads have reported in; exitBackend goes by the same flags and would
   // otherwise take a thread that has not started yet for a finished one.
   while (!R().replayThreadRunning || !R().readerThreadRunning) {
      wait(R().threadsChanged);
   }
}
