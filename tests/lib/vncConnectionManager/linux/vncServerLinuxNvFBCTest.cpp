// GPU capture of the X11 back end against the test tree's stand-in for NVIDIA's capture library
// (found as "libnvidia-fbc.so.1" through LD_LIBRARY_PATH), with real GLX contexts from Mesa on
// Xvfb: sessions, the GL set-up, the start-up texture rule, every failure of the set-up, the
// re-creation after result 16, and the reference counts of the shared GL contexts.

#include "fakeNvFbcControl.h"
#include "serverOSHarness.h"
#include "xServer.h"

#include "vncServerLinuxGL.h"
#include "vncServerLinuxGLInt.h"
#include "vncServerLinuxInt.h"
#include "vncServerLinuxNvFBC.h"

#include <GL/gl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Each test scripts the fake capture library, starts the back end on a private Xvfb and compares
// what the library counted, what the harness was notified of and what was logged. The script is
// handed over before the back end is initialised, so that every session runs against it. Control
// then goes through the slot table: subscribe, map, unmap, unsubscribe. Session records are freed
// later, on the poll thread, so a test that subscribes drains them before it reads the final
// destroy counts or exits the back end.
constexpr int kWidth = 1280;
// Both sizes are whole multiples of the 16 pixel block: 1280 / 16 = 80 columns and 720 / 16 = 45
// rows, so no block is cut at an edge. SetUp spells the same size out in its Xvfb argument, which
// must change together with these.
constexpr int kHeight = 720;

// Control functions of the loaded library, found by dlsym, so the test is not linked against it.
// The pointers are null until SetUp has filled them.
struct Fake {
   FakeNvFbcSetScriptFn setScript;
   FakeNvFbcPushFrameFn pushFrame;
   FakeNvFbcFailNextGrabFn failNextGrab;
   FakeNvFbcCountersFn counters;
   FakeNvFbcTexturesFn textures;

   // Gives a snapshot: the copy does not follow later activity, so a wait for a count has to call
   // this again on every try.
   FakeNvFbcCounters count() const
   {
      FakeNvFbcCounters c{};
      counters(&c);
      return c;
   }
};

// A new fixture is built for each test, with its own X server, bitmask and working script. The
// library handle is not closed here, so each test sets its script anew before it initialises the
// back end.
class NvFBCTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_TRUE(x.startXvfb({"-screen", "0", "1280x720x24"}));
      if (x.run("glxinfo").find("GLX_EXT_texture_from_pixmap") == std::string::npos) {
         GTEST_SKIP() << "no GLX_BIND_TO_TEXTURE_RGBA_EXT on this server";
      }
      // The loader gives one copy of a library to everyone who opens it by the same name, so the
      // script set through these pointers is the one the back end meets when it opens the library
      // itself.
      void *lib = dlopen("libnvidia-fbc.so.1", RTLD_NOW | RTLD_GLOBAL);
      ASSERT_NE(lib, nullptr) << "the fake library is found through LD_LIBRARY_PATH";
      fake.setScript = reinterpret_cast<FakeNvFbcSetScriptFn>(dlsym(lib, "FakeNvFbc_SetScript"));
      fake.pushFrame = reinterpret_cast<FakeNvFbcPushFrameFn>(dlsym(lib, "FakeNvFbc_PushFrame"));
      fake.failNextGrab =
          reinterpret_cast<FakeNvFbcFailNextGrabFn>(dlsym(lib, "FakeNvFbc_FailNextGrab"));
      fake.counters = reinterpret_cast<FakeNvFbcCountersFn>(dlsym(lib, "FakeNvFbc_Counters"));
      fake.textures = reinterpret_cast<FakeNvFbcTexturesFn>(dlsym(lib, "FakeNvFbc_Textures"));
      ASSERT_TRUE(fake.setScript && fake.pushFrame && fake.failNextGrab && fake.counters &&
                  fake.textures);
      // Only prepared here. The library sees it when a test calls setScript, which leaves the test
      // free to change fields first, such as makeTextures or the start-up indices.
      script = fakeNvFbcWorkingScript(1, kWidth, kHeight);
   }

   // Runs even when SetUp skipped or failed; the bitmask exists by then because a member
   // initialiser creates it.
   void TearDown() override { VNCBitmask_Destroy(dirty); }

   // Maps screen 0 for capture type 1; the texture name the record points at.
   uint32_t mapGpu(sostest::Harness &h, VNCServerOSMappedScreen *out = nullptr)
   {
      VNCServerOSMappedScreen m{};
      // Cleared first, so that a count taken after the call shows what this mapping reported and
      // not bits left from the one before.
      VNCBitmask_Clear(dirty);
      h.os.MapScreen(VNC_SERVEROS_CAPTURE_GPU, 0, dirty, &m);
      // For this capture type pixels points at a texture name, not at pixel data. The name is
      // copied out before UnmapScreen, so nothing reads through the pointer once the mapping has
      // ended.
      const uint32_t name = *static_cast<const uint32_t *>(m.pixels);
      // 0x0DE1 is GL_TEXTURE_2D: the field holds the texture target here, not a row length.
      EXPECT_EQ(m.strideOrTarget, 0x0DE1u);
      EXPECT_NE(m.glContext, nullptr);
      EXPECT_EQ(m.last, -1);
      if (out != nullptr) {
         *out = m;
      }
      h.os.UnmapScreen(VNC_SERVEROS_CAPTURE_GPU, 0);
      return name;
   }

   // Waits until every session record has been freed on the poll thread.
   bool drained(sostest::Harness &h)
   {
      return h.waitFor([] { return VNCServerLinuxNvFBC_LiveCount() == 0; });
   }

   xtest::XServer x;
   Fake fake{};
   FakeNvFbcScript script{};
   // The block size of 16 equals the cell size expected of the session, so one cell of the
   // difference map stands for one bit: cell (2, 1) is block (2, 1).
   VNCBitmask *dirty = VNCBitmask_Create(kWidth, kHeight, 16);
};

TEST_F(NvFBCTest, LoadedLibraryOffersGpuCapture)
{
   vnctest::LogLines log;
   fake.setScript(&script);
   sostest::Harness h;
   h.init(x.display());
   EXPECT_TRUE(log.has("LinuxNvFBCCapture: Loaded NVIDIA NvFBC"));
   // The count goes in as the room in the array and comes back as the number of entries written,
   // here 16 and then 1.
   uint32_t caps[16] = {};
   uint32_t count = 16;
   h.os.GetCaptureCaps(caps, &count);
   ASSERT_EQ(count, 1u);
   EXPECT_EQ(caps[0], VNC_SERVEROS_CAPS_CAPTURE_MEMORY | VNC_SERVEROS_CAPS_CAPTURE_GPU);
   h.exit();
   EXPECT_TRUE(log.has("LinuxNvFBCCapture: NVIDIA NvFBC Unloaded"));
}

TEST_F(NvFBCTest, SessionCapturesIntoTexturesAndReportsTheDifferenceMap)
{
   fake.setScript(&script);
   sostest::Harness h;
   h.init(x.display(), 30);
   size_t from = h.noteCount();
   int32_t pipelined = 0;
   ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_GPU, nullptr, &pipelined));
   // Read with no wait in between: Subscribe must return only after the session, its GL set-up and
   // the start-up grabs are done.
   const FakeNvFbcCounters c = fake.count();
   EXPECT_EQ(c.instances, 1);
   EXPECT_EQ(c.handlesCreated, 1);
   EXPECT_EQ(c.sessionsCreated, 1);
   EXPECT_EQ(c.glSetUps, 1);
   EXPECT_EQ(c.externallyManaged, 1u);
   EXPECT_TRUE(c.glxContextGiven);
   // The period is the frame interval in whole milliseconds: 1000 / 30 = 33.3, cut to 33.
   EXPECT_EQ(c.lastSamplingPeriodMs, 33u);
   EXPECT_EQ(c.lastOutputId, 100u);
   EXPECT_EQ(c.lastFrameWidth, static_cast<uint32_t>(kWidth));
   EXPECT_EQ(c.lastCellSize, 16u);
   EXPECT_TRUE(h.waitNote(0x1 | VNC_SERVEROS_CAPTURE_TYPE_ONE, from)) << "the first frame";

   EXPECT_EQ(mapGpu(h), 12u) << "the second start-up grab's texture";
   EXPECT_EQ(VNCBitmask_PopCount(dirty), 80u * 45u) << "a new session is all dirty";

   const uint32_t columns = kWidth / 16;
   const uint32_t rows = kHeight / 16;
   // One byte per cell, row after row. The last index is 45 * 80 - 1 = 3599, which is column 79 of
   // row 44. The values 1, 0xff and 7 differ on purpose: any byte other than zero marks its block
   // dirty.
   std::vector<uint8_t> cells(columns * rows, 0);
   cells[1 * columns + 2] = 1;
   cells[3 * columns + 5] = 0xff;
   cells[rows * columns - 1] = 7;
   from = h.noteCount();
   // The last argument picks the texture the frame lands in: index 2 gives the name 13 below, as
   // index 1 gave 12 at the start.
   fake.pushFrame(0, cells.data(), columns, rows, 2);
   ASSERT_TRUE(h.waitNote(0x1 | VNC_SERVEROS_CAPTURE_TYPE_ONE, from));
   EXPECT_EQ(mapGpu(h), 13u);
   EXPECT_EQ(VNCBitmask_PopCount(dirty), 3u);
   EXPECT_TRUE(VNCBitmask_TestBlock(dirty, 2, 1));
   EXPECT_TRUE(VNCBitmask_TestBlock(dirty, 5, 3));
   EXPECT_TRUE(VNCBitmask_TestBlock(dirty, columns - 1, rows - 1));

   // A frame without changes notifies nothing.
   std::fill(cells.begin(), cells.end(), 0);
   // Lets notifications still under way arrive before the count is taken; a late one would
   // otherwise look like an answer to the unchanged frame.
   h.pump(100);
   from = h.noteCount();
   fake.pushFrame(0, cells.data(), columns, rows, 0);
   h.pump(300);
   EXPECT_FALSE(h.hasNote(0x1, from));

   // Capture type 1 needs no capture of its own.
   from = h.noteCount();
   h.os.RequestCapture(VNC_SERVEROS_CAPTURE_GPU);
   EXPECT_TRUE(h.waitNote(VNC_SERVEROS_CAPTURE_FINISHED | VNC_SERVEROS_CAPTURE_TYPE_ONE, from));

   h.os.Unsubscribe(VNC_SERVEROS_CAPTURE_GPU);
   EXPECT_TRUE(drained(h));
   EXPECT_EQ(fake.count().sessionsDestroyed, 1);
   EXPECT_EQ(fake.count().handlesDestroyed, 1);
   h.exit();
}

TEST_F(NvFBCTest, MappedContextSharesTheTexturesAndIsCounted)
{
   // Makes the library create real GL textures, which glIsTexture below needs; the scripted names
   // are plain numbers.
   script.makeTextures = true;
   fake.setScript(&script);
   sostest::Harness h;
   h.init(x.display());
   int32_t pipelined = 0;
   ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_GPU, nullptr, &pipelined));
   VNCServerOSMappedScreen m{};
   VNCBitmask_Clear(dirty);
   h.os.MapScreen(VNC_SERVEROS_CAPTURE_GPU, 0, dirty, &m);
   auto *ctx = static_cast<VNCServerLinuxGLCtx *>(m.glContext);
   ASSERT_NE(ctx, nullptr);
   EXPECT_EQ(VNCServerLinuxGLCtxRefs(ctx), 2) << "the thread's and the mapping's";
   const uint32_t name = *static_cast<const uint32_t *>(m.pixels);
   uint32_t names[3] = {};
   fake.textures(names);
   // Index 1 is the texture of the second start-up grab, as in the test above.
   EXPECT_EQ(name, names[1]);

   // An encoder's context made from the mapped one sees the capture thread's textures.
   VNCServerLinux_LockGL();
   // Making a child takes a reference on its parent, so the count goes from 2 to 3 here, back to 2
   // when the child is destroyed and to 1 at UnmapScreen, which leaves the thread's own.
   VNCServerLinuxGLCtx *encoder = VNCServerLinux_NewGLCtx(ctx);
   VNCServerLinux_UnlockGL();
   ASSERT_NE(encoder, nullptr);
   EXPECT_EQ(VNCServerLinuxGLCtxRefs(ctx), 3);
   ASSERT_TRUE(VNCServerLinux_MakeGLCurrent(encoder, true));
   // The answer holds for the current context, so the name is known here only if the encoder's
   // context shares objects with the capture thread's.
   EXPECT_TRUE(glIsTexture(name));
   // The context is released from this thread before it is destroyed, since GLX puts off
   // destroying a context that is still current.
   EXPECT_TRUE(VNCServerLinux_MakeGLCurrent(encoder, false));
   VNCServerLinux_LockGL();
   VNCServerLinux_DestroyGLCtx(&encoder);
   VNCServerLinux_UnlockGL();
   EXPECT_EQ(encoder, nullptr);
   EXPECT_EQ(VNCServerLinuxGLCtxRefs(ctx), 2);

   h.os.UnmapScreen(VNC_SERVEROS_CAPTURE_GPU, 0);
   EXPECT_EQ(VNCServerLinuxGLCtxRefs(ctx), 1);
   h.os.Unsubscribe(VNC_SERVEROS_CAPTURE_GPU);
   EXPECT_TRUE(drained(h));
   h.exit();
}

TEST_F(NvFBCTest, StartUpTextureRule)
{
   // The mapped name is that of the second grab, textures[second]. The log line appears only when
   // the index moved but the name did not: 0 then 1 over {11, 11, 13} gives 11 twice and is
   // logged, while 2 then 2 stays on one index and is not.
   struct {
      uint32_t first, second;
      uint32_t textures[3];
      uint32_t name;
      bool unchangedLog;
   } cases[] = {
       {0, 1, {11, 12, 13}, 12, false},
       {0, 1, {11, 11, 13}, 11, true},
       {2, 2, {11, 12, 13}, 13, false},
       {2, 0, {13, 12, 13}, 13, true},
   };
   vnctest::LogLines log;
   sostest::Harness h;
   for (const auto &c : cases) {
      // The log collector lives through all cases, so each case is judged by the growth of the
      // count, not by its total.
      const size_t before = log.count("Texture not changed, using original texture at startup");
      script.firstGrabIndex = c.first;
      script.secondGrabIndex = c.second;
      std::copy(c.textures, c.textures + 3, script.textures);
      fake.setScript(&script);
      h.init(x.display());
      int32_t pipelined = 0;
      ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_GPU, nullptr, &pipelined));
      EXPECT_EQ(mapGpu(h), c.name) << c.first << " then " << c.second;
      EXPECT_EQ(log.count("Texture not changed, using original texture at startup") - before,
                c.unchangedLog ? 1u : 0u);
      h.os.Unsubscribe(VNC_SERVEROS_CAPTURE_GPU);
      EXPECT_TRUE(drained(h));
      h.exit();
   }
}

TEST_F(NvFBCTest, EverySetUpFailureRefusesTheSubscription)
{
   // The two counts tell how far the set-up came. A failure before the handle exists has nothing
   // to destroy, one between handle and session destroys the handle alone, and one from the GL
   // step on destroys both.
   struct Case {
      const char *what;
      void (*apply)(FakeNvFbcScript &);
      const char *log;
      int handlesDestroyed;
      int sessionsDestroyed;
   };
   const Case cases[] = {
       {"instance", [](FakeNvFbcScript &s) { s.createInstanceResult = 4; },
        "Unable to create NvFBC instance (status: 4)", 0, 0},
       {"handle", [](FakeNvFbcScript &s) { s.createHandleResult = 5; },
        "Failed to create NvFBC handle (error 5)", 0, 0},
       {"status", [](FakeNvFbcScript &s) { s.getStatusResult = 6; },
        "Failed to get NvFBC Status (error 6). scripted failure", 1, 0},
       {"cannot create", [](FakeNvFbcScript &s) { s.canCreate = 0; },
        "Unable to create capture session on this system", 1, 0},
       {"no output", [](FakeNvFbcScript &s) { s.outputCount = 0; },
        "Unable to setup capture session (error -1)", 1, 0},
       {"session", [](FakeNvFbcScript &s) { s.createSessionResult = 7; },
        "Unable to setup capture session (error 7). scripted failure", 1, 0},
       {"gl", [](FakeNvFbcScript &s) { s.glSetUpResult = 8; },
        "Failed to setup GL (error 8). scripted failure", 1, 1},
       {"first grab", [](FakeNvFbcScript &s) { s.firstGrabResult = 9; },
        "First frame grab failed (error: 9). scripted failure", 1, 1},
       {"second grab", [](FakeNvFbcScript &s) { s.secondGrabResult = 10; },
        "Second frame grab failed (error 10). scripted failure", 1, 1},
   };
   vnctest::LogLines log;
   sostest::Harness h;
   for (const Case &c : cases) {
      const std::string line =
          std::string("LinuxNvFBCCapture: VNCServerLinuxNvFBCThread: ") + c.log;
      const size_t before = log.count(line);
      // Starts from a working script each time, so the step the case breaks is the only one that
      // fails.
      FakeNvFbcScript s = fakeNvFbcWorkingScript(1, kWidth, kHeight);
      c.apply(s);
      fake.setScript(&s);
      h.init(x.display());
      int32_t pipelined = 0;
      EXPECT_FALSE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_GPU, nullptr, &pipelined)) << c.what;
      EXPECT_EQ(log.count(line), before + 1) << c.what;
      // The failed session's record is also freed on the poll thread, and the next case needs a
      // live count of zero to start from.
      EXPECT_TRUE(drained(h)) << c.what;
      // Compared as plain numbers, not as growth, so the counts must start from zero for every
      // case.
      const FakeNvFbcCounters n = fake.count();
      EXPECT_EQ(n.handlesDestroyed, c.handlesDestroyed) << c.what;
      EXPECT_EQ(n.sessionsDestroyed, c.sessionsDestroyed) << c.what;
      // The session table is shared with the back end's threads, hence the lock. The check is an
      // EXPECT because a failed ASSERT would return with the lock still held.
      VNCServerLinuxLock();
      EXPECT_EQ(vncServerLinux.nvfbc[0], nullptr) << c.what;
      VNCServerLinuxUnlock();
      h.exit();
   }
}

TEST_F(NvFBCTest, LostSessionIsCreatedAgainInPlace)
{
   vnctest::LogLines log;
   fake.setScript(&script);
   sostest::Harness h;
   h.init(x.display());
   int32_t pipelined = 0;
   ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_GPU, nullptr, &pipelined));
   mapGpu(h);
   // Result 16 is the one failure that is answered with a new session; handle and session are both
   // made again, so each created count goes from 1 to 2 with no new Subscribe.
   fake.failNextGrab(16);
   ASSERT_TRUE(log.waitFor("Now re-creating capture session."));
   EXPECT_TRUE(log.has("The capture session must be recreated, exiting."));
   ASSERT_TRUE(h.waitFor([&] { return fake.count().sessionsCreated == 2; }));
   EXPECT_EQ(fake.count().handlesCreated, 2);
   EXPECT_EQ(fake.count().sessionsDestroyed, 1);

   const uint32_t columns = kWidth / 16;
   std::vector<uint8_t> cells(columns * (kHeight / 16), 0);
   cells[0] = 1;
   h.pump(100);
   // Takes the all-dirty report of the new session out of the way. Without this the single changed
   // cell below could not be counted as 1.
   mapGpu(h);
   const size_t from = h.noteCount();
   fake.pushFrame(0, cells.data(), columns, kHeight / 16, 0);
   ASSERT_TRUE(h.waitNote(0x1 | VNC_SERVEROS_CAPTURE_TYPE_ONE, from)) << "the same screen bit";
   EXPECT_EQ(mapGpu(h), 11u);
   EXPECT_EQ(VNCBitmask_PopCount(dirty), 1u);

   // Any other failure ends the session.
   fake.failNextGrab(3);
   ASSERT_TRUE(log.waitFor("NvFBC Capture failure (error: 3), exiting."));
   h.os.Unsubscribe(VNC_SERVEROS_CAPTURE_GPU);
   EXPECT_TRUE(drained(h));
   // Still 2 after everything has drained, so result 3 started no third session.
   EXPECT_EQ(fake.count().sessionsCreated, 2);
   h.exit();
}

TEST_F(NvFBCTest, UnloadWaitsForStoppedSessions)
{
   vnctest::LogLines log;
   fake.setScript(&script);
   sostest::Harness h;
   h.init(x.display());
   int32_t pipelined = 0;
   ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_GPU, nullptr, &pipelined));
   h.os.Unsubscribe(VNC_SERVEROS_CAPTURE_GPU); // the record waits for its poll callback
   // Must follow Unsubscribe with no pump between them: once the poll loop runs, the record is
   // freed and the unload would no longer be refused.
   VNCServerLinuxNvFBC_Unload();
   EXPECT_TRUE(log.has("LinuxNvFBCCapture: Unable to unload NvFBC, refcount still high."));
   EXPECT_FALSE(log.has("NVIDIA NvFBC Unloaded"));
   EXPECT_TRUE(drained(h));
   h.exit();
   EXPECT_TRUE(log.has("NVIDIA NvFBC Unloaded"));
}

TEST_F(NvFBCTest, MemoryCaptureLeavesDirtyReportsToTheGpuSessions)
{
   fake.setScript(&script);
   sostest::Harness h;
   h.init(x.display());
   int32_t pipelined = 0;
   ASSERT_TRUE(h.os.Subscribe(VNC_SERVEROS_CAPTURE_MEMORY, nullptr, &pipelined));
   // Subscribing to memory capture starts a GPU session as well when the library is there; it then
   // serves as the source of dirty reports for the screen.
   EXPECT_EQ(fake.count().sessionsCreated, 1);
   xtest::Probe probe(x.display());
   h.pump(200);
   size_t from = h.noteCount();
   ASSERT_TRUE(probe.send("fill 0 0 64 64 ff0000"));
   h.pump(300);
   EXPECT_FALSE(h.hasNote(0x1, from)) << "X damage of a screen with a GPU session";
   // Its pixels are still captured from the X server.
   ASSERT_TRUE(h.waitFor([] {
      VNCServerLinuxLock();
      const bool damaged = !VNCBitmask_IsEmpty(vncServerLinux.screens[0].damage);
      VNCServerLinuxUnlock();
      return damaged;
   }));
   ASSERT_TRUE(h.capture());
   VNCServerOSMappedScreen m{};
   h.os.MapScreen(VNC_SERVEROS_CAPTURE_MEMORY, 0, dirty, &m);
   // The fill covers the pixel at the origin. Its bytes lie as blue, green, red, so ff0000 puts
   // 0xff at offset 2.
   EXPECT_EQ(static_cast<const uint8_t *>(m.pixels)[2], 0xff);
   EXPECT_EQ(m.glContext, nullptr);
   h.os.UnmapScreen(VNC_SERVEROS_CAPTURE_MEMORY, 0);
   h.os.Unsubscribe(VNC_SERVEROS_CAPTURE_MEMORY);
   EXPECT_TRUE(drained(h));
   h.exit();
}

TEST_F(NvFBCTest, ChildReleasedOnceLeavesTheParentsCount)
{
   sostest::Harness h;
   fake.setScript(&script);
   h.init(x.display());
   VNCServerLinux_LockGL();
   VNCServerLinuxGLCtx *parent = VNCServerLinux_NewGLCtx(nullptr);
   VNCServerLinux_UnlockGL();
   ASSERT_NE(parent, nullptr);
   EXPECT_EQ(VNCServerLinuxGLCtxRefs(parent), 1);
   VNCServerLinux_LockGL();
   VNCServerLinuxGLCtx *child = VNCServerLinux_NewGLCtx(parent);
   VNCServerLinux_UnlockGL();
   ASSERT_NE(child, nullptr);
   EXPECT_EQ(VNCServerLinuxGLCtxRefs(parent), 2);
   VNCServerLinuxGLCtx *extra = VNCServerLinux_RefCountGL(child);
   EXPECT_EQ(extra, child);
   // Gives back only the additional reference: the child goes from 2 to 1 and lives on. The
   // parent's reference must be returned just once, when the child's last one goes, or the parent
   // would end at 0 instead of 1.
   VNCServerLinux_DestroyGLCtx(&extra);
   EXPECT_EQ(VNCServerLinuxGLCtxRefs(child), 1);
   VNCServerLinux_LockGL();
   VNCServerLinux_DestroyGLCtx(&child);
   VNCServerLinux_UnlockGL();
   EXPECT_EQ(VNCServerLinuxGLCtxRefs(parent), 1) << "as before the child was made";
   VNCServerLinux_LockGL();
   VNCServerLinux_DestroyGLCtx(&parent);
   VNCServerLinux_UnlockGL();
   h.exit();
}

} // namespace
