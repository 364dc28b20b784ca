// Klc listeners: name and session-id matching, duplicates, argument checks, activation towards
// established sessions and cached channel requests, closing.

#include "klcListener.h"
#include "klcInstance.h"
#include "klcOpenChan.h"
#include "klcSession.h"
#include "klcTestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Drives the library's listener calls against a main instance built on a fake poll back end and
// checks which callbacks arrive, and in what order. Each callback gets the Record given at
// creation as its data pointer and appends a line of text, so a test compares strings. The
// fixture's helpers register every session they make and every listener they create, and TearDown
// closes the listeners before it drops the sessions, the instance reference and the library
// itself. A test that passes a local Record has to close its listener before returning, because
// closing calls back into that Record.
struct Record {
   std::vector<std::string> calls;
   KlcOpenChan *request = nullptr;
};

void onConnect(const char *name, KlcListenerHandle, KlcSessionHandle, uint32_t, uint32_t sid,
               void *data)
{
   static_cast<Record *>(data)->calls.push_back("connect " + std::string(name) + " " +
                                                std::to_string(sid));
}
void onPeerOpen(const char *name, KlcListenerHandle, KlcOpenChan *req, uint32_t, uint32_t sid,
                const void *initial, uint32_t len, void *data)
{
   auto *r = static_cast<Record *>(data);
   // Kept only so a test can compare it with the request it queued; no reference is taken here.
   r->request = req;
   // The initial data comes with a length and is not read as a terminated string, so the text is
   // built from pointer and count.
   r->calls.push_back("peerOpen " + std::string(name) + " " + std::to_string(sid) + " " +
                      std::string(static_cast<const char *>(initial), len));
}
void onClose(KlcListenerHandle, void *data)
{
   // create() passes a null record unless told otherwise, and TearDown closes those listeners too,
   // so null does arrive here.
   if (data != nullptr) {
      static_cast<Record *>(data)->calls.push_back("close");
   }
}

const KlcListenerEvents kFull = {onConnect, onPeerOpen, onClose, nullptr};

class KlcListenerTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      KlcInstanceBe be = KlcFakePoll::be();
      ASSERT_EQ(KLCLIB_Init(KLC_INSTANCE_FLAG_MAIN, nullptr, "main", &be, nullptr, &handle_), 0u);
      // The resolved object is held under the diagnostic tag, and TearDown releases it under the
      // same tag before KLCLIB_Uninit.
      instance_ = KlcResolve<KlcInstance>(handle_, kKlcMagicInstance, kKlcTagDiag, "t");
      ASSERT_NE(instance_, nullptr);
   }
   void TearDown() override
   {
      for (KlcListenerHandle l : listeners_) {
         KLCLIB_CloseListener(l); // 1 for those a test closed itself
      }
      for (KlcSession *s : sessions_) {
         KlcReleaseSession(s, kKlcTagCreation, "t");
      }
      KlcReleaseInstance(instance_, kKlcTagDiag, "t");
      EXPECT_EQ(KLCLIB_Uninit(handle_), 0u);
   }
   KlcSession *session(int32_t id, uint32_t state = kKlcSessionEstablished)
   {
      KlcSession *s = KlcNewSession(instance_, id, 0, nullptr, nullptr);
      // Written without the session lock, which is fine only while no other thread knows the
      // session; tests call this before starting threads.
      s->state = state;
      sessions_.push_back(s);
      return s;
   }
   KlcStatus create(int32_t id, const char *name, KlcListenerHandle *out = nullptr,
                    Record *record = nullptr)
   {
      KlcListenerHandle h = nullptr;
      KlcStatus status = KLCLIB_CreateListener(0, id, name, &kFull, record, &h);
      if (status == KLC_STATUS_SUCCESS) {
         // Failed creations are left out, so TearDown closes only handles that were once valid.
         listeners_.push_back(h);
      }
      if (out != nullptr) {
         *out = h;
      }
      return status;
   }

   KlcConfigEnv config_;
   KlcInstanceHandle handle_ = nullptr;
   KlcInstance *instance_ = nullptr;
   std::vector<KlcSession *> sessions_;
   std::vector<KlcListenerHandle> listeners_;
};

TEST(KlcListenerMatchTest, Names)
{
   struct Case {
      const char *pattern, *name;
      bool match;
   };
   // Case is ignored throughout. A trailing star accepts any rest, even an empty one, so "abc*"
   // takes "abc" but not "ab"; without it the lengths must agree, so "abc" refuses "abcd".
   const Case cases[] = {{"abc*", "abc", true}, {"abc*", "ABCdef", true}, {"abc*", "ab", false},
                         {"abc", "ABC", true},  {"abc", "abcd", false},   {"*", "x", true},
                         {"abc", "ab", false}};
   for (const Case &c : cases) {
      EXPECT_EQ(KlcMatchListenerName(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
   }
}

TEST(KlcListenerMatchTest, SessionIds)
{
   uint32_t current = 0;
   KlcGetCurrentSessionId(&current);
   const int32_t cur = static_cast<int32_t>(current);
   const int32_t shadow = kKlcShadowSessionBit | (1 << 24) | 5;
   struct Case {
      int32_t session;
      bool agent;
      int32_t listener;
      bool match;
   };
   // The columns are session id, agent side, listener id and result. Listener id -1 takes ordinary
   // session 5, but on the agent side only the current session, so that row's result is computed
   // from cur. A shadow session is refused by -1 and taken by -5, while -4 takes neither kind.
   const Case cases[] = {
       {5, false, 5, true},        {6, false, 5, false},      {5, false, -1, true},
       {5, true, -1, cur == 5},    {cur, true, -1, true},     {5, false, -4, false},
       {shadow, false, -1, false}, {shadow, false, -5, true}, {shadow, false, -4, false},
       {5, false, -3, true},       {5, false, -6, false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(KlcMatchListenerSessionIds(c.session, c.agent, c.listener), c.match)
          << c.session << " " << c.agent << " " << c.listener;
   }
   // A wildcard id is not expanded for a concrete query: -1 answers -5 but not 5. Equal ids match.
   EXPECT_TRUE(KlcListenerIdMatchesQuery(-1, -5));
   EXPECT_FALSE(KlcListenerIdMatchesQuery(-1, 5));
   EXPECT_FALSE(KlcListenerIdMatchesQuery(-4, -1));
   EXPECT_TRUE(KlcListenerIdMatchesQuery(7, 7));
}

TEST_F(KlcListenerTest, Duplicates)
{
   struct Case {
      int32_t id;
      const char *name;
      KlcStatus status;
   };
   // The rows build on each other, since accepted listeners stay open. "chan" on 5 and "CHAN" on 6
   // coexist, but -1 would overlap both and gets 3. "chan*" counts as a different name from
   // "chan", and "other" on -1 then blocks "other" on 7.
   const Case cases[] = {{5, "chan", 0}, {6, "CHAN", 0},  {-1, "chan", 3},  {-4, "chan", 0},
                         {5, "chan", 3}, {5, "chan*", 0}, {-1, "other", 0}, {7, "other", 3}};
   for (const Case &c : cases) {
      EXPECT_EQ(create(c.id, c.name), c.status) << c.id << " " << c.name;
   }
   KlcListenerHandle h = nullptr;
   EXPECT_EQ(KLCLIB_GetListenerHandle(6, "Chan", &h), 0u);
   int32_t id = 0;
   EXPECT_EQ(KLCLIB_GetListenerSessionId(h, &id), 0u);
   EXPECT_EQ(id, 6);
   // The lookup hands out a reference of its own, which is given back here; the listener itself
   // stays open until TearDown.
   EXPECT_EQ(KLCLIB_ReleaseListener(h), 0u);
   EXPECT_EQ(KLCLIB_GetListenerHandle(9, "nothing", &h), KLC_STATUS_NOT_FOUND);
}

TEST_F(KlcListenerTest, ArgumentChecks)
{
   // The first table lacks the close callback, the second has nothing but it. Both are refused:
   // closing must be reported, and so must at least one kind of connection.
   const KlcListenerEvents noClose = {onConnect, nullptr, nullptr, nullptr};
   const KlcListenerEvents onlyClose = {nullptr, nullptr, onClose, nullptr};
   KlcListenerHandle h = nullptr;
   EXPECT_EQ(KLCLIB_CreateListener(0, 1, "a", &noClose, nullptr, &h), 3u);
   EXPECT_EQ(KLCLIB_CreateListener(0, 1, "a", &onlyClose, nullptr, &h), 3u);
   EXPECT_EQ(KLCLIB_CreateListener(0, 1, "a", nullptr, nullptr, &h), 3u);
   EXPECT_EQ(KLCLIB_CreateListener(0, 1, nullptr, &kFull, nullptr, &h), 3u);
   EXPECT_EQ(KLCLIB_CreateListener(0, 1, "a", &kFull, nullptr, nullptr), 3u);
   EXPECT_EQ(KLCLIB_CreateListener(0, 1, "", &kFull, nullptr, &h), 3u);
   // The longest accepted name has 255 characters, so 256 fails and 255 succeeds.
   EXPECT_EQ(KLCLIB_CreateListener(0, 1, std::string(256, 'n').c_str(), &kFull, nullptr, &h), 3u);
   EXPECT_EQ(KLCLIB_CreateListener(0, 1, std::string(255, 'n').c_str(), &kFull, nullptr, &h), 0u);
   // This listener was not made through create(), so it is registered by hand for TearDown.
   listeners_.push_back(h);
   // A bad handle gives 1, whereas a bad argument gives 3.
   EXPECT_EQ(KLCLIB_CreateListenerInstance(nullptr, 0, 1, "b", &kFull, nullptr, &h), 1u);
   EXPECT_EQ(KLCLIB_ActivateListener(nullptr), 1u);
   EXPECT_EQ(KLCLIB_GetListenerSessionId(h, nullptr), 3u);
   uint32_t sid = 0;
   EXPECT_EQ(KLCLIB_GetCurrentProcessSessionId(nullptr), 3u);
   EXPECT_EQ(KLCLIB_GetCurrentProcessSessionId(&sid), 0u);
   // The session id is the low 16 bits of the process group id; group 70000, for example, gives
   // 4464.
   EXPECT_EQ(sid, static_cast<uint32_t>(getpgrp()) & 0xFFFF);
}

TEST_F(KlcListenerTest, CurrentSessionIdReplacesMinusTwo)
{
   KlcListenerHandle h = nullptr;
   ASSERT_EQ(create(-2, "mine", &h), 0u);
   int32_t id = 0;
   // The special id is resolved at creation, so reading it back gives the real session id and not
   // -2.
   ASSERT_EQ(KLCLIB_GetListenerSessionId(h, &id), 0u);
   EXPECT_EQ(id, static_cast<int32_t>(getpgrp() & 0xFFFF));
}

TEST_F(KlcListenerTest, ActivationConnectsEstablishedSessions)
{
   // Only session 5 fits both conditions: 6 is merely started and has another id, and 7 is
   // established but not the one listened for.
   session(5);
   session(6, kKlcSessionStarted);
   session(7);
   Record r;
   KlcListenerHandle h = nullptr;
   ASSERT_EQ(create(5, "disp*", &h, &r), 0u);
   EXPECT_TRUE(r.calls.empty()) << "nothing before activation";
   ASSERT_EQ(KLCLIB_ActivateListener(h), 0u);
   EXPECT_EQ(r.calls, (std::vector<std::string>{"connect disp* 5"}));
   EXPECT_EQ(KLCLIB_ActivateListener(h), KLC_STATUS_INVALID_STATE);
   // This extra reference keeps the handle resolvable after closing, so the second close reports a
   // wrong state instead of an unknown handle.
   ASSERT_EQ(KLCLIB_AddRefListener(h), 0u);
   ASSERT_EQ(KLCLIB_CloseListener(h), 0u);
   EXPECT_EQ(KLCLIB_CloseListener(h), KLC_STATUS_INVALID_STATE);
   EXPECT_EQ(r.calls.back(), "close");
   EXPECT_EQ(KLCLIB_ReleaseListener(h), 0u) << "the caller's reference was the last";
   EXPECT_EQ(KLCLIB_AddRefListener(h), 1u) << "gone";
}

// A session's state changes under its own lock while listeners are activated: activation reads
// it under that lock as well (the thread sanitizer tells), and connects only while established.
TEST_F(KlcListenerTest, ActivationReadsTheStateASessionChangesUnderItsLock)
{
   KlcSession *s = session(5);
   {
      std::atomic<bool> done{false};
      // The flag is atomic because both threads use it outside the session lock. The count caps
      // the work if the main loop takes long.
      std::thread flipper([&] {
         for (int i = 0; i < 20000 && !done.load(); i++) {
            KlcSessionLock guard(s);
            KlcSetSessionState(s, i % 2 == 0 ? kKlcSessionStarted : kKlcSessionEstablished);
         }
      });
      for (int i = 0; i < 200; i++) {
         Record r;
         KlcListenerHandle h = nullptr;
         // Checks up to the join use EXPECT, not ASSERT: an early return would destroy a joinable
         // std::thread, which terminates the process.
         EXPECT_EQ(KLCLIB_CreateListener(0, 5, "display", &kFull, &r, &h), 0u);
         EXPECT_EQ(KLCLIB_ActivateListener(h), 0u);
         // Either state may be current at activation, so no call and one call are both right.
         EXPECT_LE(r.calls.size(), 1u);
         EXPECT_EQ(KLCLIB_CloseListener(h), 0u);
      }
      done = true;
      flipper.join();
   }
   {
      // The flipper may have stopped in either state, so the state is set explicitly before the
      // exact check.
      KlcSessionLock guard(s);
      KlcSetSessionState(s, kKlcSessionStarted);
   }
   Record r;
   KlcListenerHandle h = nullptr;
   ASSERT_EQ(create(5, "display", &h, &r), 0u);
   ASSERT_EQ(KLCLIB_ActivateListener(h), 0u);
   EXPECT_TRUE(r.calls.empty()) << "a session not established is not connected";
   ASSERT_EQ(KLCLIB_CloseListener(h), 0u);
}

TEST_F(KlcListenerTest, ActivationDeliversCachedRequestAndCancelsItsTimeout)
{
   KlcSession *s = session(5);
   const char initial[] = "hi";
   KlcOpenChan *req =
       KlcCreateOpenChan(s, nullptr, 3, 0x1a000002, 500, 0,
                         {"display", 7, reinterpret_cast<const uint8_t *>(initial), 2});
   {
      // Puts the request where activation looks for it, as if the peer had asked before any
      // listener existed.
      KlcSessionLock guard(s);
      KlcListInsertTail(&s->openChans, &req->link);
   }
   // The pending time-out owns a reference of its own, taken before the poll gets the pointer as
   // callback data.
   KlcAddRefOpenChan(req, kKlcTagOpenChanTimeout);
   ASSERT_EQ(KlcFakePoll::add(KlcOpenChanTimeoutCb, req, 0, 500000), 0u);

   Record r;
   KlcListenerHandle h = nullptr;
   ASSERT_EQ(create(-1, "DISPLAY", &h, &r), 0u);
   ASSERT_EQ(KLCLIB_ActivateListener(h), 0u);
   // The cached request is delivered before the session's connect. It carries the name the peer
   // asked for, while connect carries the listener's own spelling.
   EXPECT_EQ(r.calls, (std::vector<std::string>{"peerOpen display 5 hi", "connect DISPLAY 5"}));
   EXPECT_EQ(r.request, req);
   EXPECT_EQ(KlcFakePoll::pending(), 0u) << "the time-out was removed";
   {
      KlcSessionLock guard(s);
      EXPECT_TRUE(KlcListEmpty(&s->openChans));
   }
   ASSERT_EQ(KLCLIB_CloseListener(h), 0u);
}

} // namespace
