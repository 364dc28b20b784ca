// The connection manager's host interface: the connection table, kinds, host events, the
// orderly stop, the getters with unknown ids, the optimizer presets, the host block layouts, the
// socket transport's statistics and error events, and the host mistakes that stop the process.

#include "displayHost.h"
#include "logCapture.h"
#include "peerProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace {

const std::string kPeer = std::string("/usr/bin/python3 ") + VLK_SOURCE_DIR +
                          "/tests/lib/vncConnectionManager/rfbPeer.py";

bool Contains(const std::string &text, const std::string &needle)
{
   return text.find(needle) != std::string::npos;
}

uint64_t Create(const std::string &vAuth, int32_t kind = VNC_CONNECTION_PRIMARY)
{
   return VNCConnectionManager_CreateConnection(vAuth.c_str(), nullptr, kind, nullptr, 0, nullptr,
                                                0);
}

std::vector<uint64_t> Ids()
{
   uint64_t ids[VNC_CMGR_MAX_CONNECTIONS];
   uint32_t n = VNCConnectionManager_GetConnections(ids, VNC_CMGR_MAX_CONNECTIONS);
   return std::vector<uint64_t>(ids, ids + n);
}

TEST(ConnectionTableTest, FortyFitTheFortyFirstIsRefusedAndIdsNeverComeBack)
{
   LogCapture log;
   DisplayHost host;
   std::vector<uint64_t> ids;
   for (int i = 0; i < VNC_CMGR_MAX_CONNECTIONS; i++) {
      ids.push_back(Create("vauth" + std::to_string(i)));
      EXPECT_EQ(ids.back(), static_cast<uint64_t>(i + 1));
   }
   EXPECT_EQ(Create("one too many"), 0u);
   EXPECT_TRUE(Contains(log.lines(), "VNCConnectionMgr: No space in connection table.\n"));
   EXPECT_EQ(VNCConnectionManager_GetNrConnections(), 40u);

   // Removing one from the middle moves the last record into its place.
   VNCConnectionManager_DestroyConnection(ids[5], nullptr);
   std::vector<uint64_t> order = Ids();
   ASSERT_EQ(order.size(), 39u);
   EXPECT_EQ(order[5], ids[39]);
   uint64_t again = Create("again");
   EXPECT_EQ(again, 41u);
   EXPECT_EQ(VNCConnectionManager_GetConnectionFromVauth("again"), again);
   EXPECT_EQ(VNCConnectionManager_GetConnectionFromVauth("vauth5"), 0u);
   EXPECT_EQ(VNCConnectionManager_GetConnectionFromVauth(nullptr), 0u);
}

TEST(ConnectionTableTest, UnknownIdsAnswerFalseZeroOrNull)
{
   DisplayHost host;
   uint64_t known = Create("known");
   const uint64_t unknown = known + 100;
   uint32_t u32 = 77;
   int32_t kind = 77;
   void *data = &kind;
   char buffer[64] = "untouched";
   VNCCMgrConnectionInfo info;
   VNCCMgrDisplayInfo display;
   EXPECT_FALSE(VNCConnectionManager_HasConsole(unknown));
   EXPECT_FALSE(VNCConnectionManager_GetConnectionInfo(unknown, &info));
   EXPECT_FALSE(VNCConnectionManager_GetDisplayInfo(unknown, &display));
   EXPECT_FALSE(VNCConnectionManager_GetConnectionType(unknown, &kind));
   EXPECT_EQ(kind, 77);
   EXPECT_FALSE(VNCConnectionManager_IsPrimaryConnection(unknown));
   EXPECT_FALSE(VNCConnectionManager_GetVauth(unknown, buffer, sizeof buffer));
   EXPECT_STREQ(buffer, "untouched");
   EXPECT_FALSE(VNCConnectionManager_GetTransportId(unknown, &u32));
   EXPECT_EQ(u32, 77u);
   EXPECT_FALSE(VNCConnectionManager_IsKlcCloseMsgEnabled(unknown));
   EXPECT_FALSE(VNCConnectionManager_GetListenerData(unknown, &data));
   EXPECT_FALSE(VNCConnectionManager_UnregisterFlarnTransport(unknown));
   EXPECT_FALSE(VNCConnectionManager_UnregisterSocketTransport(unknown, nullptr, nullptr));
   VNCConnectionManager_StopConnection(unknown);
   VNCConnectionManager_SetAllowInput(unknown, false);
   VNCConnectionManager_SendCloseSessionMessage(unknown, 3);
   VNCConnectionManager_DestroyConnection(unknown, &data);
   EXPECT_EQ(data, nullptr);
   // A known connection without transport or encoder.
   EXPECT_FALSE(VNCConnectionManager_HasConsole(known));
   EXPECT_FALSE(VNCConnectionManager_GetConnectionInfo(known, &info));
   EXPECT_FALSE(VNCConnectionManager_GetTransportId(known, &u32));
   EXPECT_TRUE(VNCConnectionManager_IsPrimaryConnection(known));
   host.pump(20);
   EXPECT_TRUE(host.events().empty());
}

TEST(ConnectionTableTest, GetVauthRefusesShortBuffers)
{
   DisplayHost host;
   uint64_t cnx = Create("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd");
   char buffer[64];
   memset(buffer, 'x', sizeof buffer);
   EXPECT_FALSE(VNCConnectionManager_GetVauth(cnx, buffer, 7));
   EXPECT_EQ(buffer[0], 'x');
   EXPECT_FALSE(VNCConnectionManager_GetVauth(cnx, buffer, 40)); // no room for the NUL
   EXPECT_EQ(buffer[0], 'x');
   EXPECT_TRUE(VNCConnectionManager_GetVauth(cnx, buffer, 41));
   EXPECT_STREQ(buffer, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd");
}

TEST(ConnectionTableTest, AudioOutputsAndScreensCountForPrimaryConnectionsOnly)
{
   LogCapture log;
   DisplayHost host;
   FakeScreenState::get().supportsAudioOutputs = true;
   VNCCMgrAudioOutput outputs[9] = {};
   for (int i = 0; i < 9; i++) {
      snprintf(outputs[i].name, sizeof outputs[i].name, "speaker %d", i);
   }
   VNCCMgrScreen screens[2] = {{0, 0, 800, 600, 1, 60, 96, 0}, {800, 0, 1600, 600, 0, 60, 96, 0}};
   VNCConnectionManager_CreateConnection("collab", nullptr, VNC_CONNECTION_COLLABORATION, screens,
                                         2, outputs, 9);
   VNCServerConfig server;
   VNCConnectionManager_GetConfigs(&server, nullptr);
   EXPECT_EQ(server.audioOutputCount, 0u);
   EXPECT_FALSE(Contains(log.lines(), "First connect screen"));

   VNCConnectionManager_CreateConnection("primary", nullptr, VNC_CONNECTION_PRIMARY, screens, 2,
                                         outputs, 9);
   VNCConnectionManager_GetConfigs(&server, nullptr);
   EXPECT_EQ(server.audioOutputCount, 8u);
   EXPECT_TRUE(Contains(log.lines(),
                        "VNCConnectionMgr: 9 Audio output devices specified, trimming to 8\n"));
   EXPECT_TRUE(Contains(log.lines(), "VNCConnectionMgr: Audio output device speaker 7 \n"));
   EXPECT_FALSE(Contains(log.lines(), "speaker 8"));
   EXPECT_TRUE(Contains(log.lines(),
                        "VNCConnectionMgr: cnx:2 First connect screen[1]: (800, 0, 800, 600), "
                        "isHDR = 0"));
   host.pump(20);
   EXPECT_EQ(FakeScreenState::get().audioOutputsSet, 8u);
}

TEST(ConnectionTableTest, TerminationsReachTheRightKinds)
{
   DisplayHost host;
   uint64_t primary = Create("p");
   uint64_t collab = Create("c", VNC_CONNECTION_COLLABORATION);
   uint64_t rec = Create("r", VNC_CONNECTION_RECORDING);
   host.setManual(true);
   VNCConnectionManager_SetAllowInput(primary, false);
   VNCConnectionManager_TerminateCollaborationConnections(17);
   VNCConnectionManager_StopConnection(primary);
   host.pump(30);
   EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_TERMINATE, collab), 1u);
   EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_TERMINATE, rec), 1u);
   EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_TERMINATE, primary), 0u);
   for (const auto &e : host.events()) {
      if (e.type == VNC_CMGR_EVENT_TERMINATE) {
         EXPECT_EQ(e.argument, e.cnx == collab ? 17u : 0u);
      }
   }
   VNCConnection *c = nullptr;
   VNCConnectionManagerLock();
   c = VNCConnectionManagerFind(primary);
   EXPECT_TRUE(c != nullptr && c->allowInput);
   VNCConnectionManagerUnlock();
   // A primary connection without transport stops at once.
   EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_STOPPED, primary), 0u);
}

struct OptimizerCase {
   uint8_t level;
   uint32_t fps;
   uint32_t slope;
   uint8_t quality;
   bool enable;
   uint32_t wantFps;
   uint32_t wantSlope;
   uint8_t wantQuality;
   int logLines;
};

TEST(OptimizerTest, PresetsRewriteOnlyDefaults)
{
   const OptimizerCase cases[] = {
       {9, 30, 6200, 1, true, 60, 25000, 5, 3}, {1, 30, 6200, 1, true, 10, 4000, 1, 3},
       {5, 30, 6200, 1, true, 30, 6200, 1, 0},  {7, 30, 6200, 1, true, 40, 15000, 3, 3},
       {9, 24, 6200, 1, true, 24, 25000, 5, 2}, {9, 30, 6000, 2, true, 60, 6000, 2, 1},
       {9, 30, 6200, 1, false, 30, 6200, 1, 0}, {4, 30, 6200, 1, true, 25, 5500, 1, 3},
   };
   LogCapture log;
   for (const OptimizerCase &c : cases) {
      log.clear();
      VNCHostDynamicConfig d{};
      d.optimizerLevel = c.level;
      d.maxFPS = c.fps;
      d.maxBandwidthKbpsPerMegaPixelSlope = c.slope;
      d.encoderGlobalQualityLevel = c.quality;
      VNCConnectionManager_SetFlarnOptimizerConfig(&d, c.enable, c.enable, c.enable);
      EXPECT_EQ(d.maxFPS, c.wantFps) << int(c.level);
      EXPECT_EQ(d.maxBandwidthKbpsPerMegaPixelSlope, c.wantSlope) << int(c.level);
      EXPECT_EQ(d.encoderGlobalQualityLevel, c.wantQuality) << int(c.level);
      int lines = 0;
      for (size_t at = 0; (at = log.lines().find("changed from", at)) != std::string::npos; at++) {
         lines++;
      }
      EXPECT_EQ(lines, c.logLines) << int(c.level);
   }
   log.clear();
   VNCHostDynamicConfig d{};
   d.optimizerLevel = 9;
   d.maxFPS = 30;
   VNCConnectionManager_SetFlarnOptimizerConfig(&d, true, false, false);
   EXPECT_TRUE(Contains(log.lines(),
                        "VNCConnectionMgr: VNCConnectionManager_SetFlarnOptimizerConfig: "
                        "maxFPS changed from 30 to 60"));
}

// Every field of the three host blocks, written at its offset and read back by name.
TEST(HostBlockTest, FieldsSitAtTheirOffsets)
{
   struct Field {
      size_t offset;
      size_t width;
      std::function<uint64_t(const uint8_t *)> read;
   };
   auto cm = [](const uint8_t *b) {
      return reinterpret_cast<const VNCConnectionManagerConfig *>(b);
   };
   const Field cmgr[] = {
       {0, 4, [&](const uint8_t *b) { return cm(b)->typematicA; }},
       {4, 4, [&](const uint8_t *b) { return cm(b)->typematicB; }},
       {32, 1, [&](const uint8_t *b) { return cm(b)->closeSessionMessages; }},
       {33, 1, [&](const uint8_t *b) { return cm(b)->statusPoll; }},
       {34, 1, [&](const uint8_t *b) { return cm(b)->encoderFlag; }},
       {36, 4, [&](const uint8_t *b) { return cm(b)->hardwareEncoders; }},
       {48, 1, [&](const uint8_t *b) { return cm(b)->vncPassword; }},
       {52, 1, [&](const uint8_t *b) { return cm(b)->keySchedule[0]; }},
       {180, 1, [&](const uint8_t *b) { return cm(b)->threadPools; }},
       {192, 4, [&](const uint8_t *b) { return static_cast<uint32_t>(cm(b)->poolMin); }},
       {196, 4, [&](const uint8_t *b) { return static_cast<uint32_t>(cm(b)->poolMax); }},
       {200, 4, [&](const uint8_t *b) { return static_cast<uint32_t>(cm(b)->poolFixed); }},
       {204, 1, [&](const uint8_t *b) { return cm(b)->enableAudio; }},
       {205, 1, [&](const uint8_t *b) { return cm(b)->audioSilenceDetection; }},
       {206, 1, [&](const uint8_t *b) { return cm(b)->audioMissingFill; }},
       {212, 4, [&](const uint8_t *b) { return cm(b)->recordingFps; }},
       {216, 4, [&](const uint8_t *b) { return cm(b)->recordingSlope; }},
       {229, 1, [&](const uint8_t *b) { return cm(b)->captureBytes224[5]; }},
       {245, 1,
        [&](const uint8_t *b) { return static_cast<uint8_t>(cm(b)->replayRecorderSetting); }},
       {248, 1, [&](const uint8_t *b) { return cm(b)->replayRecorderSettings[0]; }},
       {264, 1, [&](const uint8_t *b) { return cm(b)->replay; }},
       {644, 1, [&](const uint8_t *b) { return cm(b)->captureStatsAlways; }},
       {648, 4, [&](const uint8_t *b) { return cm(b)->captureStatsLogLimit; }},
       {652, 4, [&](const uint8_t *b) { return cm(b)->captureStatsInterval; }},
   };
   auto dy = [](const uint8_t *b) { return reinterpret_cast<const VNCHostDynamicConfig *>(b); };
   const Field dyn[] = {
       {0, 4, [&](const uint8_t *b) { return dy(b)->maxFPS; }},
       {20, 4, [&](const uint8_t *b) { return dy(b)->maxBandwidthKbpsPerMegaPixelSlope; }},
       {28, 4, [&](const uint8_t *b) { return static_cast<uint32_t>(dy(b)->updateCacheSizeKB); }},
       {45, 1, [&](const uint8_t *b) { return dy(b)->allowH264; }},
       {49, 1, [&](const uint8_t *b) { return dy(b)->allowAV1; }},
       {58, 1, [&](const uint8_t *b) { return dy(b)->allowNvidiaH264; }},
       {63, 1, [&](const uint8_t *b) { return dy(b)->allowIntelAV1; }},
       {84, 1, [&](const uint8_t *b) { return dy(b)->nrHWEncoders; }},
       {101, 1, [&](const uint8_t *b) { return dy(b)->cacheMemoryFactor; }},
       {102, 1, [&](const uint8_t *b) { return dy(b)->encoderGlobalQualityLevel; }},
       {140, 1, [&](const uint8_t *b) { return dy(b)->cacheMemoryThreshold; }},
       {205, 1, [&](const uint8_t *b) { return dy(b)->boostFrames; }},
       {223, 1, [&](const uint8_t *b) { return dy(b)->pointerEventByte; }},
       {284, 4, [&](const uint8_t *b) { return dy(b)->clientFrameTimeWindow; }},
       {288, 4, [&](const uint8_t *b) { return dy(b)->clientFrameTimeThresholdMs; }},
       {292, 1, [&](const uint8_t *b) { return dy(b)->optimizerLevel; }},
   };
   auto sv = [](const uint8_t *b) { return reinterpret_cast<const VNCServerConfig *>(b); };
   const Field server[] = {
       {1, 1, [&](const uint8_t *b) { return sv(b)->asyncUpdates; }},
       {2, 1, [&](const uint8_t *b) { return sv(b)->replay; }},
       {4, 1, [&](const uint8_t *b) { return sv(b)->keyType1; }},
       {5, 1, [&](const uint8_t *b) { return sv(b)->keyType2; }},
       {7, 1, [&](const uint8_t *b) { return sv(b)->heartbeats; }},
       {11, 1, [&](const uint8_t *b) { return sv(b)->closeMessage; }},
       {19, 1, [&](const uint8_t *b) { return sv(b)->encodingDisabled[0]; }},
       {61, 1, [&](const uint8_t *b) { return sv(b)->encodingDisabled[42]; }},
       {64, 1, [&](const uint8_t *b) { return sv(b)->capOption64; }},
       {65, 1, [&](const uint8_t *b) { return sv(b)->vncAuth; }},
       {68, 1, [&](const uint8_t *b) { return sv(b)->keySchedule[0]; }},
       {200, 4, [&](const uint8_t *b) { return sv(b)->audioFormats; }},
       {204, 4, [&](const uint8_t *b) { return sv(b)->wheelOption; }},
       {212, 4, [&](const uint8_t *b) { return sv(b)->audioOutputCount; }},
       {217, 1, [&](const uint8_t *b) { return sv(b)->audioMixerScale; }},
   };
   auto check = [](const Field *fields, size_t n, size_t size, const char *block) {
      for (size_t i = 0; i < n; i++) {
         alignas(8) uint8_t bytes[680] = {};
         ASSERT_LE(fields[i].offset + fields[i].width, size);
         uint64_t value = 0xa5a5a5a5a5a5a5a5ull &
                          ((fields[i].width == 8 ? 0 : (1ull << (8 * fields[i].width))) - 1);
         memcpy(bytes + fields[i].offset, &value, fields[i].width);
         EXPECT_EQ(fields[i].read(bytes), value) << block << " offset " << fields[i].offset;
      }
   };
   check(cmgr, sizeof cmgr / sizeof cmgr[0], sizeof(VNCConnectionManagerConfig), "cmgr");
   check(dyn, sizeof dyn / sizeof dyn[0], sizeof(VNCHostDynamicConfig), "dynamic");
   check(server, sizeof server / sizeof server[0], sizeof(VNCServerConfig), "server");
   EXPECT_EQ(offsetof(VNCConnectionManagerHostEvent, type), 8u);
   EXPECT_EQ(offsetof(VNCConnectionManagerHostEvent, argument), 12u);
   EXPECT_EQ(offsetof(VNCCMgrScreen, hdr), 16u);
   EXPECT_EQ(offsetof(VNCCMgrConnectionInfo, bandwidth), 192u);
   EXPECT_EQ(offsetof(VNCCMgrConnectionInfo, screens), 220u);
   EXPECT_EQ(offsetof(VNCCMgrDisplayInfo, monitorCount), 1288u);
}

// ---- With a client over the socket transport ----

struct Session {
   DisplayHost &host;
   PeerProcess peer;
   uint64_t cnx = 0;

   Session(DisplayHost &h, int port, const std::string &args)
       : host(h), peer(kPeer + " " + std::to_string(port) + " " + args)
   {
      EXPECT_TRUE(host.pumpUntil([&] {
         cnx = host.lastAccepted();
         return (cnx != 0 && VNCConnectionManager_HasConsole(cnx)) || peer.finished();
      }));
   }
};

// A display host that leaves stops and destroys to the test, with one peer connected.
struct ManualSession {
   explicit ManualSession(const std::string &args, const HostConfig &config = HostConfig())
       : host(config), port(ListenManual(host)), s(host, port, args)
   {
   }
   static int ListenManual(DisplayHost &h)
   {
      int p = h.listen(true);
      h.setManual(true);
      return p;
   }
   DisplayHost host;
   int port;
   Session s;
};

TEST(LifecycleTest, EncoderCreatedThenOrderlyStop)
{
   LogCapture log;
   DisplayHost host;
   int port = host.listen(true);
   host.setManual(true);
   Session s(host, port, "--updates 50");
   ASSERT_NE(s.cnx, 0u);
   ASSERT_TRUE(
       host.pumpUntil([&] { return host.countEvents(VNC_CMGR_EVENT_ENCODER_CREATED, s.cnx) > 0; }));
   EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_ENCODER_CREATED, s.cnx), 1u);
   EXPECT_EQ(host.events().front().argument, 1u);
   // The socket transport is its own statistics source: the fallback values.
   VNCCMgrConnectionInfo info;
   ASSERT_TRUE(VNCConnectionManager_GetConnectionInfo(s.cnx, &info));
   EXPECT_EQ(info.bandwidth, 125000.0);
   EXPECT_EQ(info.rtt, 0.07);
   EXPECT_EQ(info.screenCount, 1u);
   EXPECT_EQ(info.screens[0][2], 64);
   uint32_t id = 0;
   EXPECT_TRUE(VNCConnectionManager_GetTransportId(s.cnx, &id));
   EXPECT_NE(id, 0u);

   VNCConnectionManager_StopConnection(s.cnx);
   VNCConnectionManager_StopConnection(s.cnx);
   ASSERT_TRUE(host.pumpUntil([&] { return host.countEvents(VNC_CMGR_EVENT_STOPPED, s.cnx) > 0; }));
   EXPECT_TRUE(Contains(log.lines(), "VNCConnectionManagerRequestStop cnx:1 already stopping"));
   EXPECT_TRUE(Contains(log.lines(), "call VNCEncode_Stop"));
   EXPECT_TRUE(Contains(log.lines(), "call CloseChannels on cnx:1"));
   host.pump(50);
   EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_STOPPED, s.cnx), 1u);
   host.teardown(s.cnx);
   EXPECT_EQ(VNCConnectionManager_GetNrConnections(), 0u);
   EXPECT_EQ(FakeScreenState::get().encodersDestroyed, 1);
}

TEST(LifecycleTest, StopWhileAFrameIsEncodedWaitsForTheUnmap)
{
   LogCapture log;
   DisplayHost host;
   int port = host.listen(true);
   host.setManual(true);
   Session s(host, port, "--updates 50");
   ASSERT_NE(s.cnx, 0u);
   ASSERT_TRUE(host.pumpUntil([&] { return FakeScreenState::get().maps > 0; }));
   // The next map happens inside the fan-out: stop the connection right there.
   bool stopped = false;
   int mapsBefore = FakeScreenState::get().maps;
   FakeScreenState::get().paint(0, {0, 0, 8, 8}, 0xffffff);
   ASSERT_TRUE(host.pumpUntil([&] {
      if (!stopped && FakeScreenState::get().maps > mapsBefore) {
         VNCConnectionManagerLock();
         VNCConnection *c = VNCConnectionManagerFind(s.cnx);
         bool encoding = c != nullptr && c->encoding;
         VNCConnectionManagerUnlock();
         if (encoding) {
            VNCConnectionManager_StopConnection(s.cnx);
            stopped = true;
         }
      }
      return host.countEvents(VNC_CMGR_EVENT_STOPPED, s.cnx) > 0 ||
             FakeScreenState::get().maps > mapsBefore + 20;
   }));
   if (stopped) {
      EXPECT_TRUE(Contains(log.lines(), "cnx:1 waiting for unmap")) << log.lines();
      size_t wait = log.lines().find("waiting for unmap");
      size_t encoderStop = log.lines().find("call VNCEncode_Stop");
      EXPECT_LT(wait, encoderStop);
      EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_STOPPED, s.cnx), 1u);
   } else {
      GTEST_SKIP() << "the frame was unmapped before the poll loop came back";
   }
}

// The replay toggle an encoder asks for: the recorder is not part of this build, so it stays off,
// and the encoders get their dynamic configuration again.
TEST(LifecycleTest, ReplayToggleReloadsTheEncoders)
{
   LogCapture log;
   ManualSession m("--updates 5");
   DisplayHost &host = m.host;
   ASSERT_TRUE(VNCConnectionManager_HasConsole(m.s.cnx));
   log.clear();
   VNCEncodeEventToggleReplay(m.s.cnx);
   const std::string toggled =
       "VNCConnectionMgr: VNCConnectionManagerToggleReplay toggle replay: off\n";
   ASSERT_TRUE(host.pumpUntil([&] { return Contains(log.lines(), toggled); })) << log.lines();
   EXPECT_TRUE(Contains(log.lines().substr(log.lines().find(toggled)),
                        "VNCConnectionMgr: ReloadEncoderDynamicConfig: 0: cnx:1: "));
}

// A connection's frames leave their steps in the trace ring, which the stop dumps: damage, the
// map request, a capture requested and finished, the fan-out, the output written, the frame given
// back and unmapped.
TEST(LifecycleTest, AStopDumpsTheCaptureStepsOfTheFrames)
{
   LogCapture log;
   HostConfig config;
   config.cmgr.captureStatsAlways = 1;
   config.cmgr.captureStatsInterval = 3600000;
   ManualSession m("--updates 50", config);
   DisplayHost &host = m.host;
   ASSERT_NE(m.s.cnx, 0u);
   FakeScreenState &fake = FakeScreenState::get();
   ASSERT_TRUE(host.pumpUntil([&] { return fake.unmaps > 0; })) << log.lines();
   int unmaps = fake.unmaps;
   fake.paint(0, {0, 0, 8, 8}, 0xffffff);
   ASSERT_TRUE(host.pumpUntil([&] { return fake.unmaps > unmaps; })) << log.lines();
   log.clear();
   VNCConnectionManager_StopConnection(m.s.cnx);
   const std::string &text = log.lines();
   size_t at = text.find("VNCConnectionMgr: cmgr: ");
   ASSERT_NE(at, std::string::npos) << text;
   std::string ring = text.substr(at + 24, text.find('\n', at) - at - 24);
   for (char step : std::string("d<()*s>u")) {
      EXPECT_NE(ring.find(step), std::string::npos) << step << " in " << ring;
   }
   EXPECT_LT(ring.find('('), ring.find(')')) << ring;
   EXPECT_LT(ring.find(')'), ring.rfind('>')) << ring;
   EXPECT_LT(ring.rfind('>'), ring.rfind('u')) << ring;
}

// Damage noted after a frame's capture but before an encoder takes that frame: in pipelined mode
// the next capture runs while the frame is encoded. Waiting for the encoder's next map request
// instead leaves the screen uncaptured for a whole encode, and the damage goes out merged with
// whatever comes after it.
TEST(LifecycleTest, DamageAfterACaptureIsCapturedWhileThatFrameIsEncoded)
{
   ManualSession m("--updates 1000");
   DisplayHost &host = m.host;
   FakeScreenState &fake = FakeScreenState::get();
   ASSERT_TRUE(host.pumpUntil([&] { return fake.unmaps > 0; }));
   host.pump(200);
   int whileEncoding = 0;
   fake.onCapture = [&] {
      const VNCConnection *c = VNCConnectionManagerFind(m.s.cnx);
      whileEncoding += c != nullptr && c->encoding ? 1 : 0;
   };
   const int captures = fake.captures;
   // Both notifications are queued before the first one's capture finishes.
   fake.paint(0, {0, 0, 8, 8}, 0xffffff);
   fake.paint(0, {16, 16, 8, 8}, 0x00ff00);
   ASSERT_TRUE(host.pumpUntil([&] {
      VNCConnectionManagerLock();
      const VNCConnection *c = VNCConnectionManagerFind(m.s.cnx);
      const bool idle = c != nullptr && !c->encoding;
      VNCConnectionManagerUnlock();
      return fake.captures >= captures + 2 && idle;
   }));
   fake.onCapture = nullptr;
   EXPECT_EQ(whileEncoding, 1);
}

// The screen source's audio-output notifications run as poll callbacks: the outputs are read
// again and stored, or applied.
TEST(LifecycleTest, AudioOutputNotificationsRunOnThePollLoop)
{
   DisplayHost host;
   FakeScreenState &fake = FakeScreenState::get();
   fake.supportsAudioOutputs = true;
   fake.audioOutputs.resize(3);
   snprintf(fake.audioOutputs[2].deviceId, sizeof fake.audioOutputs[2].deviceId, "speakers");
   fake.notify(VNC_SERVEROS_REINIT_AUDIO_OUTPUTS);
   VNCConnectionManager *m = VNCConnectionManagerGet();
   EXPECT_TRUE(host.pumpUntil([&] { return m->audioOutputCount == 3; }));
   EXPECT_STREQ(m->audioOutputs[2].deviceId, "speakers");
   EXPECT_EQ(fake.audioOutputsApplied, 0);
   fake.notify(VNC_SERVEROS_APPLY_AUDIO_OUTPUTS);
   EXPECT_TRUE(host.pumpUntil([&] { return fake.audioOutputsApplied == 1; }));
   // Without audio-output support the notifications are ignored.
   fake.supportsAudioOutputs = false;
   fake.notify(VNC_SERVEROS_APPLY_AUDIO_OUTPUTS);
   host.pump(30);
   EXPECT_EQ(fake.audioOutputsApplied, 1);
}

// Audio an encoder queued before a chunk of desktop audio arrives goes out with that chunk, not on
// the next poll callback: the audio list is empty when the call returns (written to the socket,
// or freed for a connection that is gone).
TEST(LifecycleTest, QueuedAudioIsWrittenWithTheNextChunk)
{
   ManualSession session("--updates 1");
   uint64_t cnx = session.s.cnx;
   ASSERT_TRUE(VNCConnectionManager_HasConsole(cnx));
   auto *audio = static_cast<uint8_t *>(malloc(4));
   memcpy(audio, "\xfe\xfe\xfe\xfe", 4);
   VNCEncodeEventWriteAudioOutput(cnx, audio, 4);
   VNCEncodeEventWriteAudioOutput(cnx + 1000, malloc(8), 8);
   VNCConnectionManager *m = VNCConnectionManagerGet();
   EXPECT_NE(m->audioHead, nullptr);
   const uint8_t silence[64] = {};
   VNCConnectionManager_NotifyRawAudio(0, 48000, 16, 16, 2, 0, silence, sizeof silence);
   VNCConnectionManagerLock();
   EXPECT_EQ(m->audioHead, nullptr);
   EXPECT_EQ(m->audioTail, nullptr);
   VNCConnectionManagerUnlock();
}

TEST(LifecycleTest, TwoTransportErrorsGiveOneEvent)
{
   LogCapture log;
   DisplayHost host;
   int port = host.listen(true);
   host.setManual(true);
   Session s(host, port, "--updates 50");
   ASSERT_NE(s.cnx, 0u);
   size_t before = host.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED, s.cnx);
   VNCTransport *t = VNCConnectionManager_GetLockedTransport(s.cnx);
   ASSERT_NE(t, nullptr);
   VNCTransportRaiseError(t);
   VNCTransportRaiseError(t);
   VNCTransportUnlock(t);
   host.pump(50);
   EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED, s.cnx), before + 1);
   EXPECT_EQ(log.lines().find("an unrecoverable error was raised"),
             log.lines().rfind("an unrecoverable error was raised"));
}

TEST(LifecycleTest, TransportErrorDuringShutdownIsReported)
{
   LogCapture log;
   DisplayHost host;
   int port = host.listen(true);
   host.setManual(true);
   Session s(host, port, "--updates 50");
   ASSERT_NE(s.cnx, 0u);
   VNCConnectionManagerLock();
   VNCConnection *c = VNCConnectionManagerFind(s.cnx);
   c->stopRequested = true; // a stop is under way, the channels are not closed yet
   VNCTransportRaiseError(c->transport);
   VNCConnectionManagerUnlock();
   host.pump(50);
   EXPECT_TRUE(Contains(log.lines(), "cnx:1 transport reported error during shutdown"));
   EXPECT_GE(host.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED, s.cnx), 1u);
}

TEST(FlarnTransportTest, RegistrationFailsWithoutAChannelLayer)
{
   LogCapture log;
   DisplayHost host;
   uint64_t cnx = Create("flarn");
   EXPECT_FALSE(VNCConnectionManager_RegisterFlarnTransport(cnx, "client", "token", 7));
   uint32_t id = 0;
   EXPECT_FALSE(VNCConnectionManager_GetTransportId(cnx, &id));
   EXPECT_TRUE(
       Contains(log.lines(), "Flarn-Transport: Failed to create KLC listener: \"flarn-mks\""));
   EXPECT_FALSE(VNCConnectionManager_UnregisterFlarnTransport(cnx));
}

// Encoder events queued from several threads at once while the poll thread handles them: every
// one is handled once, with 40 connections in the table.
TEST(EncoderEventQueueTest, EventsFromManyThreadsAreAllHandled)
{
   DisplayHost host;
   std::vector<uint64_t> ids;
   for (int i = 0; i < VNC_CMGR_MAX_CONNECTIONS; i++) {
      ids.push_back(Create("q" + std::to_string(i)));
   }
   host.setManual(true);
   constexpr int kThreads = 4;
   constexpr int kPerThread = 500;
   std::atomic<int> done{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kPerThread; i++) {
            uint64_t cnx = ids[(t * kPerThread + i) % ids.size()];
            if (i % 2 == 0) {
               VNCEncodeEventUnmapFrame(cnx);
            } else {
               VNCEncodeEventRequestDestroyConnection(cnx);
            }
         }
         done++;
      });
   }
   EXPECT_TRUE(host.pumpUntil([&] {
      return done.load() == kThreads &&
             host.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED) == kThreads * kPerThread / 2;
   }));
   for (std::thread &t : threads) {
      t.join();
   }
   host.pump(20);
   EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED), size_t{kThreads * kPerThread / 2});
}

// ---- Host mistakes that stop the process ----

using HostMistakeDeathTest = ::testing::Test;

TEST_F(HostMistakeDeathTest, DuplicateVauth)
{
   EXPECT_DEATH(
       {
          DisplayHost host;
          Create("same");
          Create("same");
       },
       "cnx:1 was unexpectedly found");
}

TEST_F(HostMistakeDeathTest, SeventeenFirstConnectScreens)
{
   EXPECT_DEATH(
       {
          DisplayHost host;
          VNCCMgrScreen screens[17] = {};
          VNCConnectionManager_CreateConnection("x", nullptr, 0, screens, 17, nullptr, 0);
       },
       "VERIFY");
}

TEST_F(HostMistakeDeathTest, TransportForAnUnknownConnection)
{
   EXPECT_DEATH(
       {
          DisplayHost host;
          VNCConnectionManager_RegisterFlarnTransport(99, "n", "t", 1);
       },
       "NOT_REACHED");
}

TEST_F(HostMistakeDeathTest, InvalidKind)
{
   EXPECT_DEATH(
       {
          DisplayHost host;
          Create("k", 3);
       },
       "An invalid VNC connection type was found");
}

TEST_F(HostMistakeDeathTest, OptimizerLevelOutOfRange)
{
   VNCHostDynamicConfig d{};
   d.optimizerLevel = 10;
   EXPECT_DEATH(VNCConnectionManager_SetFlarnOptimizerConfig(&d, true, true, true),
                "invalid optimizer level");
   d.optimizerLevel = 0;
   EXPECT_DEATH(VNCConnectionManager_SetFlarnOptimizerConfig(&d, true, true, true),
                "invalid optimizer level");
}

} // namespace
