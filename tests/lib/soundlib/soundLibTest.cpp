// SoundLib's stream state machine over a recording fake back end, the parameter checks and the
// choice of a back end by API identifier.

#include "soundMux.h"
#include "soundTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps one ordered log for the back end and all its streams, so tests can check the order of
// operations across both. The log lives here because streams are deleted on close, before their
// calls are compared. The flags let a test refuse a stream or fail a start.
struct FakeBackend : SoundLibBackend {
   std::vector<std::string> calls;
   bool refuseStreams = false;
   bool startResult = true;
   bool closed = false;
};

struct FakeStream : SoundLibStream {
   FakeBackend *fake;
};

// The downcast holds because every stream on the fake back end is allocated as a FakeStream by
// fakeCreate.
FakeBackend *fakeOf(SoundLibStream *s)
{
   return static_cast<FakeStream *>(s)->fake;
}

// The call is logged before the result is returned, so a failed start still shows up as "start" in
// the log.
bool fakeStart(SoundLibStream *s)
{
   fakeOf(s)->calls.push_back("start");
   return fakeOf(s)->startResult;
}
void fakePause(SoundLibStream *s)
{
   fakeOf(s)->calls.push_back("pause");
}
void fakeStop(SoundLibStream *s)
{
   fakeOf(s)->calls.push_back("stop");
}
void fakeAbort(SoundLibStream *s)
{
   fakeOf(s)->calls.push_back("abort");
}
void fakeClose(SoundLibStream *s)
{
   fakeOf(s)->calls.push_back("close");
   // SoundLib must have set the closed state before it runs this operation. The check has to come
   // before the delete, which frees the object fakeCreate allocated.
   EXPECT_EQ(SoundLib_GetStreamState(s), SOUNDLIB_STATE_CLOSED);
   delete static_cast<FakeStream *>(s);
}

// The null last entry is the queue-status operation. CreationSetsOwnerStateAndList relies on it to
// see SoundLib report failure when a back end has none.
const SoundLibStreamOps kFakeStreamOps = {fakeStart, fakePause, fakeStop,
                                          fakeAbort, fakeClose, nullptr};

uint32_t fakeApi(SoundLibBackend *b)
{
   return b->api;
}
// These three only fill their slots in the operations table and leave their output arguments
// untouched.
void fakeCaps(SoundLibBackend *, SoundLibCapabilities *) {}
void fakeRange(SoundLibBackend *, uint64_t *, uint64_t *) {}
void fakeFree(SoundLibBackend *, void *) {}
SoundLibStream *fakeCreate(SoundLibBackend *b, const SoundStreamParams *params, uint32_t, uint32_t,
                           MXUserRecLock *lock, void *)
{
   auto *fb = static_cast<FakeBackend *>(b);
   // Logged before the refusal check, so the attempt is visible even when no stream results.
   fb->calls.push_back("create");
   if (fb->refuseStreams) {
      return nullptr;
   }
   auto *s = new FakeStream;
   SoundLib_InitStream(s, &kFakeStreamOps, b, params, lock);
   s->fake = fb;
   return s;
}
void fakeCloseBackend(SoundLibBackend *b)
{
   static_cast<FakeBackend *>(b)->calls.push_back("closeBackend");
   // backend_ is a member of the fixture and is not deleted here. The flag tells TearDown that the
   // test has already closed it, which prevents a second close.
   static_cast<FakeBackend *>(b)->closed = true;
   SoundLib_DestroyBackend(b);
}

const SoundLibBackendOps kFakeBackendOps = {fakeApi,  fakeCaps,   fakeRange,
                                            fakeFree, fakeCreate, fakeCloseBackend};

// Runs the real SoundLib entry points over the fake tables, so the log shows which operations the
// state machine passes on and which it swallows. Tests may close the back end themselves or leave
// that to TearDown, which also closes any streams still open.
class SoundLibCore : public ::testing::Test {
 protected:
   void SetUp() override { SoundLib_InitBackend(&backend_, &kFakeBackendOps, "fake", 0x2); }
   void TearDown() override
   {
      if (!backend_.closed) {
         SoundLib_CloseBackend(&backend_);
      }
   }
   SoundLibStream *open()
   {
      SoundStreamParams p = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_RECORD);
      SoundLibStream *s = nullptr;
      EXPECT_TRUE(SoundLib_CreateSoundStream(&backend_, &p, 4096, 1, Owner::cb, &owner_, &s));
      // Drops "create" and whatever earlier streams logged, so the expected lists hold only what
      // happens after opening.
      backend_.calls.clear();
      return s;
   }
   FakeBackend backend_;
   Owner owner_;
};

// A sequence of calls on a fresh stream: the operations the back end sees and the final state.
struct Transition {
   const char *name;
   // The step "fail" is no SoundLib call: it makes the fake refuse the starts that follow.
   std::vector<std::string> steps;
   std::vector<std::string> ops;
   uint32_t state;
};

TEST_F(SoundLibCore, StateMachine)
{
   // State and operations are checked apart because they can differ. Stopping and then pausing a
   // stream that was never started reaches the back end with nothing, yet leaves the state at
   // paused; stopping a paused stream changes the state without a stop operation.
   const Transition table[] = {
       {"start", {"start"}, {"start"}, SOUNDLIB_STATE_STARTED},
       {"start twice runs start once", {"start", "start"}, {"start"}, SOUNDLIB_STATE_STARTED},
       {"stop a started stream drains",
        {"start", "stop"},
        {"start", "stop"},
        SOUNDLIB_STATE_STOPPED},
       {"abort discards", {"start", "abort"}, {"start", "abort"}, SOUNDLIB_STATE_STOPPED},
       {"pause", {"start", "pause"}, {"start", "pause"}, SOUNDLIB_STATE_PAUSED},
       {"stop a paused stream runs no stop",
        {"start", "pause", "stop"},
        {"start", "pause"},
        SOUNDLIB_STATE_STOPPED},
       {"start a paused stream again",
        {"start", "pause", "start"},
        {"start", "pause", "start"},
        SOUNDLIB_STATE_STARTED},
       {"start a stopped stream again",
        {"start", "stop", "start"},
        {"start", "stop", "start"},
        SOUNDLIB_STATE_STARTED},
       {"stop or pause a created stream", {"stop", "pause"}, {}, SOUNDLIB_STATE_PAUSED},
       {"a failed start leaves it stopped", {"fail", "start"}, {"start"}, SOUNDLIB_STATE_STOPPED},
   };
   for (const Transition &t : table) {
      // The back end is shared by all rows, so a start failure set by one row must not carry over
      // to the next.
      backend_.startResult = true;
      SoundLibStream *s = open();
      for (const std::string &step : t.steps) {
         if (step == "start") {
            SoundLib_StartStream(s);
         } else if (step == "stop") {
            SoundLib_StopStream(s);
         } else if (step == "abort") {
            SoundLib_AbortStream(s);
         } else if (step == "pause") {
            SoundLib_PauseStream(s);
         } else if (step == "fail") {
            backend_.startResult = false;
         }
      }
      // Compared before the stream is closed, since closing adds its own entries to the log.
      EXPECT_EQ(backend_.calls, t.ops) << t.name;
      EXPECT_EQ(SoundLib_GetStreamState(s), t.state) << t.name;
      SoundLib_CloseStream(s);
   }
}

TEST_F(SoundLibCore, CloseAbortsStartedAndPausedStreamsOnly)
{
   struct Case {
      bool start, pause;
      std::vector<std::string> ops;
   };
   // Closing runs abort for a started stream only. A paused one goes straight to close, as does
   // one that was never started.
   const Case cases[] = {
       {false, false, {"close"}},
       {true, false, {"start", "abort", "close"}},
       {true, true, {"start", "pause", "close"}},
   };
   for (const Case &c : cases) {
      SoundLibStream *s = open();
      if (c.start) {
         SoundLib_StartStream(s);
      }
      if (c.pause) {
         SoundLib_PauseStream(s);
      }
      SoundLib_CloseStream(s);
      EXPECT_EQ(backend_.calls, c.ops);
      // The list is circular, with the head inside the back end; a head that points to itself
      // means the list is empty.
      EXPECT_EQ(backend_.streams.next, &backend_.streams) << "the stream left the list";
   }
}

TEST_F(SoundLibCore, CloseBackendClosesEveryStreamFirst)
{
   SoundLibStream *a = open();
   // The second stream stays in the created state and its pointer is not kept, as closing the back
   // end must find it through the list. This call also clears the log.
   open();
   SoundLib_StartStream(a);
   backend_.calls.clear();
   SoundLib_CloseBackend(&backend_);
   // The single abort belongs to the started stream. It comes first, which shows that the stream
   // opened first is also closed first, and the back end's own close runs after both streams are
   // gone.
   EXPECT_EQ(backend_.calls, (std::vector<std::string>{"abort", "close", "close", "closeBackend"}));
}

TEST_F(SoundLibCore, CreationSetsOwnerStateAndList)
{
   SoundLibStream *s = open();
   EXPECT_EQ(SoundLib_GetStreamState(s), SOUNDLIB_STATE_CREATED);
   EXPECT_EQ(s->userData, &owner_);
   EXPECT_EQ(s->backend, &backend_);
   EXPECT_EQ(backend_.streams.next, &s->links);
   uint32_t queued = 5;
   EXPECT_FALSE(SoundLib_GetStreamAudioQueueStatus(s, &queued)) << "no queue-status operation";
   SoundLib_CloseBackend(&backend_);
}

TEST_F(SoundLibCore, InvalidParametersAreRefused)
{
   struct Case {
      const char *name;
      SoundStreamParams p;
      uint32_t bufferBytes;
      uint32_t extraSize;
   };
   const SoundStreamParams ok = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_PLAY);
   // Copies the valid set and applies one change, so each row below is wrong in a single value and
   // its refusal can be put down to that value.
   auto with = [&](auto change) {
      SoundStreamParams p = ok;
      change(p);
      return p;
   };
   // In the second row 24-bit samples meet the default 16-bit container. The last two rows keep
   // valid stream parameters and zero one of the separate size arguments instead.
   const Case cases[] = {
       {"container 12", with([](SoundStreamParams &p) { p.containerSize = 12; }), 4096, 1},
       {"container below sample", with([](SoundStreamParams &p) { p.sampleSize = 24; }), 4096, 1},
       {"rate 0", with([](SoundStreamParams &p) { p.rate = 0; }), 4096, 1},
       {"sample size 0", with([](SoundStreamParams &p) { p.sampleSize = 0; }), 4096, 1},
       {"channels 0", with([](SoundStreamParams &p) { p.channels = 0; }), 4096, 1},
       {"mode 0", with([](SoundStreamParams &p) { p.mode = 0; }), 4096, 1},
       {"first further value 0", with([](SoundStreamParams &p) { p.extra1 = 0; }), 4096, 1},
       {"buffer 0", ok, 0, 1},
       {"second size 0", ok, 4096, 0},
   };
   for (const Case &c : cases) {
      // A new log for each row, so a message from an earlier row cannot satisfy this one.
      LogLines log;
      SoundLibStream *s = nullptr;
      EXPECT_FALSE(SoundLib_CreateSoundStream(&backend_, &c.p, c.bufferBytes, c.extraSize,
                                              Owner::cb, &owner_, &s))
          << c.name;
      EXPECT_TRUE(log.contains("SOUNDLIB: SoundLib_CreateSyncSoundStream: Invalid sound stream "
                               "parameters.\n"))
          << c.name;
   }
   // Has to come before the valid creation below, which does reach the back end and logs "create".
   EXPECT_TRUE(backend_.calls.empty()) << "the back end never saw them";
   SoundStreamParams extra = ok;
   extra.extra2 = 0;
   SoundLibStream *s = nullptr;
   EXPECT_TRUE(SoundLib_CreateSoundStream(&backend_, &extra, 4096, 1, Owner::cb, &owner_, &s))
       << "the second further value may be 0";
   SoundLib_CloseStream(s);
}

TEST_F(SoundLibCore, BackEndRefusalIsReported)
{
   LogLines log;
   backend_.refuseStreams = true;
   SoundStreamParams p = streamParams(48000, 16, 16, 2, SOUNDLIB_MODE_PLAY);
   SoundLibStream *s = nullptr;
   EXPECT_FALSE(SoundLib_CreateSoundStream(&backend_, &p, 4096, 1, Owner::cb, &owner_, &s));
   EXPECT_TRUE(log.contains("SOUNDLIB: SoundLib_CreateSyncSoundStream: Failed to create sound "
                            "stream.\n"));
   // A refused creation leaves the caller's pointer as it was, here null.
   EXPECT_EQ(s, nullptr);
}

TEST(SoundLibApi, SupportedSetAndEchoCancellation)
{
   uint32_t mask = 0;
   EXPECT_TRUE(SoundLib_GetSupportedAPIs(&mask));
   // 0x653 is 0x400 + 0x200 + 0x40 + 0x10 + 0x2 + 0x1, so six bits are set. The value 0x40
   // expected for echo cancellation below is one of them.
   EXPECT_EQ(mask, 0x653u);
   LogLines log;
   EXPECT_FALSE(SoundLib_GetSupportedAPIs(nullptr));
   EXPECT_TRUE(log.contains("SOUNDLIB: SoundLib_GetSupportedAPIs: Invalid bit map.\n"));
   EXPECT_EQ(SoundLib_GetApiForEchoCancellation(), 0x40u);
}

TEST(SoundLibApi, UnsupportedApisAreRefused)
{
   // The first seven values are single bits outside the 0x653 mask. 0x3 joins two supported bits
   // and 0 has none, so a request must name exactly one API.
   for (uint32_t api : {0x4u, 0x8u, 0x20u, 0x80u, 0x100u, 0x800u, 0x100000u, 0x3u, 0u}) {
      LogLines log;
      EXPECT_EQ(SoundLib_CreateBackendMulti(0, api, nullptr), nullptr) << std::hex << api;
      char want[80];
      snprintf(want, sizeof want,
               "SOUNDLIB: SoundLib_CreateBackendMulti: API: %x is not supported.\n", api);
      EXPECT_TRUE(log.contains(want)) << log.all();
   }
}

// Dummy and file back ends, with the multiplexer slot off and on.
TEST(SoundLibApi, DummyAndFileAreWrappedWhenTheSlotIsOn)
{
   struct Case {
      uint32_t api;
      const char *name;
      const char *wantName;
   };
   const Case cases[] = {
       {SOUNDLIB_API_DUMMY, "ignored", nullptr},
       {SOUNDLIB_API_FILE, nullptr, "AudioFile"},
       {SOUNDLIB_API_FILE, "/tmp/prefix", "/tmp/prefix"},
   };
   for (const Case &c : cases) {
      // Created while slot 2 is off, so it serves as the unwrapped reference for the operations
      // table compared below.
      SoundLibBackend *plain = SoundLib_CreateBackendMulti(2, c.api, c.name);
      ASSERT_NE(plain, nullptr);
      EXPECT_EQ(plain->ops->getApi(plain), c.api);
      EXPECT_EQ(plain->name == nullptr, c.wantName == nullptr);
      if (c.wantName != nullptr) {
         EXPECT_STREQ(plain->name, c.wantName);
      }
      SoundMux_PowerOnMulti(2, 1312);
      SoundLibBackend *wrapped = SoundLib_CreateBackendMulti(2, c.api, c.name);
      ASSERT_NE(wrapped, nullptr);
      EXPECT_NE(wrapped->ops, plain->ops) << "a multiplexer back end";
      EXPECT_EQ(wrapped->ops->getApi(wrapped), c.api) << "get-API is forwarded";
      SoundLibCapabilities caps;
      wrapped->ops->getCapabilities(wrapped, &caps);
      EXPECT_EQ(caps.eventDriven, 1u);
      // Both start at 9, so a sum of 0 shows that the call wrote them and did not leave them
      // alone.
      uint64_t lo = 9, hi = 9;
      wrapped->ops->getRange(wrapped, &lo, &hi);
      EXPECT_EQ(lo + hi, 0u);
      SoundLib_CloseBackend(wrapped);
      SoundLib_CloseBackend(plain);
      // Switched off again so that the next row's plain back end is created unwrapped.
      SoundMux_PowerOffMulti(2);
   }
}

// Without a PulseAudio server the physical APIs fall back to ALSA; local comes unwrapped.
TEST(SoundLibApi, PhysicalFallsBackToAlsa)
{
   TempDir dir;
   SoundLib_SetPulseServer(("unix:" + (dir / "no-server")).c_str());
   SoundMux_PowerOn(1312);
   // Created directly, without the API selection, to obtain the bare ALSA operations table that
   // the loop compares against.
   SoundLibBackend *alsa = SoundLib_CreateAlsaBackend(nullptr);
   ASSERT_NE(alsa, nullptr) << "libasound loads on this machine";
   for (uint32_t api :
        {SOUNDLIB_API_PHYSICAL, SOUNDLIB_API_PULSE, SOUNDLIB_API_LOCAL, SOUNDLIB_API_ALSA}) {
      SoundLibBackend *b = SoundLib_CreateBackend(api, nullptr);
      ASSERT_NE(b, nullptr) << api;
      EXPECT_EQ(b->ops->getApi(b), SOUNDLIB_API_ALSA) << api;
      // The two sides must agree for each API: local shares the bare table, while the other three,
      // a direct request for ALSA included, get the multiplexer's table and only forward the API
      // value.
      EXPECT_EQ(b->ops == alsa->ops, api == SOUNDLIB_API_LOCAL) << "only local is unwrapped";
      SoundLib_CloseBackend(b);
   }
   SoundLib_CloseBackend(alsa);
   SoundMux_PowerOff();
   SoundLib_SetPulseServer(nullptr);
}

TEST(SoundLibApi, NoBackEndAtAll)
{
   TempDir dir;
   SoundLib_SetPulseServer(("unix:" + (dir / "no-server")).c_str());
   // With no PulseAudio server and ALSA disabled through this variable, the fallback has nothing
   // left to return. The environment belongs to the whole process, so it is unset after the loop;
   // EXPECT, unlike ASSERT, makes sure that line is reached after a failure.
   setenv("VM_ZUBLOADER_DISABLE_ALSA", "test", 1);
   for (uint32_t api : {SOUNDLIB_API_PHYSICAL, SOUNDLIB_API_LOCAL, SOUNDLIB_API_ALSA}) {
      EXPECT_EQ(SoundLib_CreateBackend(api, nullptr), nullptr) << api;
   }
   unsetenv("VM_ZUBLOADER_DISABLE_ALSA");
   SoundLib_SetPulseServer(nullptr);
}

} // namespace
