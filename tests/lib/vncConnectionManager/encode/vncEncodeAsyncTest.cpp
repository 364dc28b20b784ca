// Asynchronous region encoding behind the connection manager, over the fake server OS, with the
// project's client decoder on loopback sockets: lossless region encoders show the desktop
// exactly; several encoders share one capture per frame and a slow one still receives every
// changed block; a scripted region encoder of the creators table drives the results 226, 227
// and 229 (retries, the software fallback, the internal error) and shows what the hardware
// assignment gave each connection on the fake's capability words.

#include "displayHost.h"
#include "logCapture.h"
#include "vncDecodeHarness.h"
#include "vncEncodeInt.h"
#include "vncEncodeRegionInt.h"
#include "vncEncodeRegionTypes.h"
#include "vncError.h"
#include "vthread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

bool Contains(const std::string &text, const std::string &needle)
{
   return text.find(needle) != std::string::npos;
}

size_t Occurrences(const std::string &text, const std::string &needle)
{
   size_t n = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      n++;
   }
   return n;
}

// Our client decoder on a loopback socket to the display host.
class Client {
 public:
   explicit Client(int port, const std::function<void(VNCDecoderOptions &)> &options = nullptr)
   {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
      if (options) {
         options(dec.options);
      }
      dec.sendFd = fd_;
      dec.start();
   }
   ~Client()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   Client(const Client &) = delete;
   Client &operator=(const Client &) = delete;

   bool connected() const { return connected_; }

   // Feeds what arrived to the decoder; what it does not take yet waits for the next call.
   void serve()
   {
      uint8_t buf[1 << 16];
      for (int i = 0; i < 64; i++) {
         ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
         if (n > 0) {
            backlog_.insert(backlog_.end(), buf, buf + n);
         }
         backlog_.erase(backlog_.begin(),
                        backlog_.begin() + static_cast<std::ptrdiff_t>(dec.feed(backlog_)));
         if (n <= 0) {
            return;
         }
      }
   }

   // Whether the decoder shows every screen of the fake exactly (low 24 bits).
   bool showsTheDesktop() const { return meanError() == 0; }

   // The mean absolute difference per colour sample against the fake's screens (a large value
   // before the first frame).
   double meanError() const
   {
      constexpr double kNothing = 1e9;
      const FakeScreenState &s = FakeScreenState::get();
      if (dec.framebuffer == nullptr || dec.status() != VNC_SUCCESS) {
         return kNothing;
      }
      double sum = 0;
      double n = 0;
      for (size_t i = 0; i < s.screens.size(); i++) {
         const VNCServerOSScreen &r = s.screens[i];
         if (static_cast<uint32_t>(r.right) > dec.fbWidth ||
             static_cast<uint32_t>(r.bottom) > dec.fbHeight) {
            return kNothing;
         }
         for (int32_t y = r.top; y < r.bottom; y++) {
            for (int32_t x = r.left; x < r.right; x++) {
               uint32_t want = s.pixels[i][(y - r.top) * s.width(i) + (x - r.left)];
               uint32_t got = dec.pixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
               for (int shift = 0; shift < 24; shift += 8) {
                  sum += std::abs(static_cast<int>((want >> shift) & 0xff) -
                                  static_cast<int>((got >> shift) & 0xff));
                  n++;
               }
            }
         }
      }
      return n > 0 ? sum / n : kNothing;
   }

   vnctest::DecoderHarness dec;

 private:
   int fd_ = -1;
   bool connected_ = false;
   std::vector<uint8_t> backlog_;
};

// A host whose bandwidth cap leaves the small test screens unthrottled, with or without pools.
HostConfig Host(bool pools)
{
   VThread_Init("vncEncodeAsyncTest"); // pool threads (ours, the decoder's) end without the process
   HostConfig c;
   if (pools) {
      c.cmgr.threadPools = 1;
      c.cmgr.poolFixed = 4;
   }
   c.dynamic.maxBandwidthKbpsPerMegaPixelSlope = 0; // the cap is the maximum bandwidth
   c.dynamic.boostFrames = 1;
   return c;
}

HostConfig PooledHost()
{
   return Host(true);
}

void FlarnClient(VNCDecoderOptions &o)
{
   o.allowFlarnCodec = true;
   o.flarnMaxProtocolVersion = 3;
   o.allowFlarnSlices = true;
   o.allowFlarnDynamicSlices = true;
   o.updateCacheKiB = 16384;
   o.updateCacheMaxSlots = 64;
}

void TightClient(VNCDecoderOptions &o)
{
   o.updateCacheKiB = 16384;
   o.updateCacheMaxSlots = 64;
}

// Paints a scene of stripes, blocks and single pixels over every screen.
void PaintScene(uint32_t seed)
{
   FakeScreenState &s = FakeScreenState::get();
   for (size_t i = 0; i < s.screens.size(); i++) {
      int32_t w = static_cast<int32_t>(s.width(i));
      int32_t h = static_cast<int32_t>(s.height(i));
      s.paint(i, {0, 0, w, h / 3}, 0x00204080 + seed);
      s.paint(i, {w / 4, h / 4, w / 2 + 3, h / 2 + 5}, 0x00ff8000 ^ (seed * 0x10101));
      for (int32_t k = 0; k < 40; k++) {
         int32_t x = static_cast<int32_t>((seed * 7919u + k * 104729u) % static_cast<uint32_t>(w));
         int32_t y = static_cast<int32_t>((seed * 31u + k * 613u) % static_cast<uint32_t>(h));
         s.paint(i, {x, y, x + 1, y + 1}, (seed * 2654435761u + k * 40503u) & 0xffffff);
      }
   }
}

uint64_t FramesSent(uint64_t cnx)
{
   VNCCMgrConnectionInfo info;
   if (!VNCConnectionManager_GetConnectionInfo(cnx, &info)) {
      return 0;
   }
   uint64_t frames;
   memcpy(&frames, info.encoderStatus + 72, sizeof frames);
   return frames;
}

std::string RegionEncoderName(uint64_t cnx)
{
   VNCCMgrConnectionInfo info;
   if (!VNCConnectionManager_GetConnectionInfo(cnx, &info)) {
      return "";
   }
   return std::string(reinterpret_cast<const char *>(info.encoderStatus));
}

// ---- Region encoders through the client decoder ----

struct ClientViewCase {
   const char *name;
   void (*host)(VNCHostDynamicConfig &);
   void (*client)(VNCDecoderOptions &);
   bool pool;
   const char *encoder; // the region encoder's type name
   uint32_t screens;
   double tolerance; // mean error per sample allowed once the screen is still (0: exact)
};

class ClientViewTest : public ::testing::TestWithParam<ClientViewCase> {};

TEST_P(ClientViewTest, TheClientShowsEveryFrameExactlyOrWithinItsTolerance)
{
   const ClientViewCase &c = GetParam();
   LogCapture log;
   HostConfig config = Host(c.pool);
   c.host(config.dynamic);
   DisplayHost host(config, 160, 96, c.screens);
   Client client(host.listen(true), c.client);
   ASSERT_TRUE(client.connected());
   auto shows = [&] {
      client.serve();
      return client.meanError() <= c.tolerance;
   };
   ASSERT_TRUE(host.pumpUntil(shows, 20000)) << client.dec.status() << log.lines();
   EXPECT_EQ(RegionEncoderName(host.lastAccepted()), c.encoder);
   for (uint32_t round = 1; round <= 4; round++) {
      PaintScene(round);
      ASSERT_TRUE(host.pumpUntil(shows, 20000)) << "round " << round << log.lines();
   }
   EXPECT_FALSE(Contains(log.lines(), "VNC Error")) << log.lines();
   EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, ClientViewTest,
    ::testing::Values(
        ClientViewCase{"staticInline", [](VNCHostDynamicConfig &) {}, nullptr, false, "static", 2,
                       0},
        ClientViewCase{"staticPooled", [](VNCHostDynamicConfig &) {}, nullptr, true, "static", 2,
                       0},
        ClientViewCase{"flarnLossless",
                       [](VNCHostDynamicConfig &d) {
                          d.allowFlarnCodec = 1;
                          d.alwaysLossless = 1;
                          d.allowFlarnDespiteLossless = 1;
                          d.allowFlarnSharedCache = 1;
                          d.allowFlarnMultislice = 1;
                          d.useUpdateCache = 1;
                       },
                       FlarnClient, true, "FlarnCodec", 2, 0},
        ClientViewCase{"flarnLosslessInline",
                       [](VNCHostDynamicConfig &d) {
                          d.allowFlarnCodec = 1;
                          d.alwaysLossless = 1;
                          d.allowFlarnDespiteLossless = 1;
                       },
                       FlarnClient, false, "FlarnCodec", 2, 0},
        // JPEG at its top quality: close, not exact. Every screen's adaptive encoder deflates
        // on a stream of its own, which the client follows by the active region.
        ClientViewCase{"adaptive",
                       [](VNCHostDynamicConfig &d) {
                          d.allowAdaptive = 1;
                          d.useUpdateCache = 1;
                       },
                       TightClient, true, "adaptive", 1, 4.0},
        ClientViewCase{"adaptiveTwoScreens",
                       [](VNCHostDynamicConfig &d) {
                          d.allowAdaptive = 1;
                          d.useUpdateCache = 1;
                       },
                       TightClient, true, "adaptive", 2, 4.0},
        ClientViewCase{"adaptiveFourScreensInline",
                       [](VNCHostDynamicConfig &d) { d.allowAdaptive = 1; }, TightClient, false,
                       "adaptive", 4, 4.0},
        // Without JPEG rectangles the adaptive encoder needs the client's tight options (a
        // TightQuality level): then it answers in TightPNG rectangles, else the static encoder
        // sends raw ones.
        ClientViewCase{"adaptiveTightOptionsWithoutJpeg",
                       [](VNCHostDynamicConfig &d) { d.allowAdaptive = 1; },
                       [](VNCDecoderOptions &o) { o.disabledEncodings[VNC_CAP_JPEG_RECT] = true; },
                       true, "adaptive", 2, 4.0},
        ClientViewCase{"adaptiveNeitherJpegNorTightOptions",
                       [](VNCHostDynamicConfig &d) { d.allowAdaptive = 1; },
                       [](VNCDecoderOptions &o) {
                          o.disabledEncodings[VNC_CAP_JPEG_RECT] = true;
                          o.disabledEncodings[VNC_CAP_TIGHT_QUALITY_6] = true;
                       },
                       true, "static", 2, 0}),
    [](const ::testing::TestParamInfo<ClientViewCase> &p) { return p.param.name; });

// ---- Flarn codec versions ----

struct VersionCase {
   const char *name;
   uint32_t clientVersion; // the decoder's highest Flarn version; 0: the codec is not offered
   uint32_t hostVersion;   // the host's highest Flarn version
   const char *encoder;
   int32_t version; // the version of the stream (0: none)
};

class FlarnVersionTest : public ::testing::TestWithParam<VersionCase> {};

// Our client decoder and our host agree on the highest version both take, and the client then
// shows the desktop through the codec; without a common version the host falls back.
TEST_P(FlarnVersionTest, ClientAndHostAgreeOnTheHighestCommonVersion)
{
   const VersionCase &c = GetParam();
   LogCapture log;
   HostConfig config = Host(true);
   config.dynamic.allowFlarnCodec = 1;
   config.dynamic.allowAdaptive = 1;
   config.dynamic.flarnMaxVersion = c.hostVersion;
   DisplayHost host(config, 160, 96, 1);
   Client client(host.listen(true), [&](VNCDecoderOptions &o) {
      FlarnClient(o);
      o.allowFlarnCodec = c.clientVersion != 0;
      o.flarnMaxProtocolVersion = c.clientVersion;
   });
   ASSERT_TRUE(client.connected());
   auto shows = [&] {
      client.serve();
      return client.meanError() <= 4.0;
   };
   ASSERT_TRUE(host.pumpUntil(shows, 20000)) << client.dec.status() << log.lines();
   EXPECT_EQ(RegionEncoderName(host.lastAccepted()), c.encoder) << log.lines();
   const std::string lines = log.lines();
   if (c.version != 0) {
      EXPECT_TRUE(Contains(lines, "protocolVersion " + std::to_string(c.version) + " caps"))
          << lines;
      EXPECT_TRUE(Contains(lines, "got protocol version " + std::to_string(c.version))) << lines;
   } else {
      EXPECT_TRUE(Contains(lines, "no overlap of supported FlarnCodec versions")) << lines;
   }
   EXPECT_FALSE(Contains(lines, "VNC Error")) << lines;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, FlarnVersionTest,
    ::testing::Values(VersionCase{"bothThree", 3, 3, "FlarnCodec", 3},
                      VersionCase{"clientThreeHostTwo", 3, 2, "FlarnCodec", 2},
                      VersionCase{"clientTwoHostThree", 2, 3, "FlarnCodec", 2},
                      VersionCase{"bothTwo", 2, 2, "FlarnCodec", 2},
                      VersionCase{"clientWithoutTheCodec", 0, 3, "adaptive", 0}),
    [](const ::testing::TestParamInfo<VersionCase> &p) { return p.param.name; });

// ---- Layout changes during a session ----

// Gives the fake screen source a new layout, every screen of it painted afresh, and reports it
// as the X11 back end does.
void ChangeLayout(const std::vector<Rect> &layout)
{
   FakeScreenState &s = FakeScreenState::get();
   s.screens.clear();
   for (size_t i = 0; i < layout.size(); i++) {
      const Rect &r = layout[i];
      s.screens.push_back({r.left, r.top, r.right, r.bottom, 0, 60, 96, 0});
      if (i >= s.pixels.size()) {
         s.pixels.emplace_back();
         s.mapped.emplace_back();
         s.damage.emplace_back();
      }
      s.pixels[i].assign(static_cast<size_t>(s.width(i)) * s.height(i), 0x00102030);
      s.damage[i].clear();
   }
   s.notify(VNC_SERVEROS_TOPOLOGY_CHANGED);
}

struct LayoutCase {
   const char *name;
   uint32_t screensBefore; // side by side, 160x96 each
   std::vector<Rect> after;
   void (*host)(VNCHostDynamicConfig &);
   void (*client)(VNCDecoderOptions &);
   double tolerance;
};

class LayoutChangeTest : public ::testing::TestWithParam<LayoutCase> {};

// The connected client's layout follows the change, and later damage on every screen keeps
// reaching it as updates.
TEST_P(LayoutChangeTest, UpdatesKeepComingAfterTheLayoutChanged)
{
   const LayoutCase &c = GetParam();
   LogCapture log;
   HostConfig config = Host(true);
   c.host(config.dynamic);
   DisplayHost host(config, 160, 96, c.screensBefore);
   Client client(host.listen(true), c.client);
   ASSERT_TRUE(client.connected());
   auto shows = [&] {
      client.serve();
      return client.meanError() <= c.tolerance;
   };
   ASSERT_TRUE(host.pumpUntil(shows, 20000)) << client.dec.status() << log.lines();
   ChangeLayout(c.after);
   ASSERT_TRUE(host.pumpUntil(
       [&] { return shows() && client.dec.screens.size() == c.after.size(); }, 20000))
       << client.dec.status() << log.lines();
   for (uint32_t round = 1; round <= 3; round++) {
      const uint64_t frames = FramesSent(host.lastAccepted());
      PaintScene(round);
      // A frame comes, and the client shows the repainted screens (it reads first, so that it
      // acknowledges what came before).
      ASSERT_TRUE(host.pumpUntil(
          [&] {
             const bool showing = shows();
             return showing && FramesSent(host.lastAccepted()) > frames;
          },
          20000))
          << "round " << round << " error " << client.meanError() << log.lines();
   }
   EXPECT_FALSE(Contains(log.lines(), "VNC Error")) << log.lines();
   EXPECT_EQ(host.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED), 0u);
}

void StaticHost(VNCHostDynamicConfig &) {}

void AdaptiveHost(VNCHostDynamicConfig &d)
{
   d.allowAdaptive = 1;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutChangeTest,
    ::testing::Values(
        LayoutCase{"oneToTwo", 1, {{0, 0, 160, 96}, {160, 0, 288, 80}}, StaticHost, nullptr, 0},
        LayoutCase{"oneToFourClones",
                   1,
                   {{0, 0, 160, 96}, {0, 0, 160, 96}, {0, 0, 160, 96}, {0, 0, 160, 96}},
                   StaticHost,
                   nullptr,
                   0},
        LayoutCase{"twoToOne", 2, {{0, 0, 160, 96}}, StaticHost, nullptr, 0},
        LayoutCase{
            "twoToTwoStacked", 2, {{0, 0, 160, 96}, {0, 96, 160, 192}}, StaticHost, nullptr, 0},
        // New region encoders deflate on new streams: those of new screens begin one at the
        // client, those of kept screens continue the screen's stream.
        LayoutCase{"oneToTwoAdaptive",
                   1,
                   {{0, 0, 160, 96}, {160, 0, 288, 80}},
                   AdaptiveHost,
                   TightClient,
                   4.0},
        LayoutCase{"twoToThreeAdaptive",
                   2,
                   {{0, 0, 160, 96}, {160, 0, 320, 96}, {320, 0, 448, 96}},
                   AdaptiveHost,
                   TightClient,
                   4.0}),
    [](const ::testing::TestParamInfo<LayoutCase> &p) { return p.param.name; });

// ---- Fan-out ----

// Counts the manager's trace events by name (the slot is called from pool threads too).
struct TraceCounter {
   static std::mutex &lock()
   {
      static std::mutex m;
      return m;
   }
   static std::map<std::string, int> &counts()
   {
      static std::map<std::string, int> c;
      return c;
   }
   static void record(const char *name, uint32_t, uint32_t, const char *, int64_t)
   {
      std::lock_guard<std::mutex> g(lock());
      counts()[name]++;
   }
   static int get(const char *name)
   {
      std::lock_guard<std::mutex> g(lock());
      return counts()[name];
   }
};

void InitWithTraces(const VNCServerOSStaticConfig *sc, const VNCServerOSConfig *c, VNCServerOS *os)
{
   FakeScreenState::init(sc, c, os);
   os->TraceEvent = TraceCounter::record;
}

TEST(FanOutTest, FourEncodersShareOneCapturePerFrame)
{
   LogCapture log;
   DisplayHost host(PooledHost(), 128, 64, 1, InitWithTraces);
   int port = host.listen(true);
   std::vector<std::unique_ptr<Client>> clients;
   for (int i = 0; i < 4; i++) {
      clients.push_back(std::make_unique<Client>(port));
   }
   auto all = [&] {
      bool ok = true;
      for (auto &c : clients) {
         c->serve();
         ok = c->showsTheDesktop() && ok;
      }
      return ok;
   };
   ASSERT_TRUE(host.pumpUntil(all, 20000)) << log.lines();
   FakeScreenState &fake = FakeScreenState::get();
   int mapsBefore = fake.maps;
   int capturesBefore = fake.captures;
   int encodesBefore = TraceCounter::get("VNCconnectionMgr.EncodeMappedScreens");
   for (uint32_t round = 1; round <= 40; round++) {
      PaintScene(round);
      host.pumpUntil([&] { return all() && false; }, 5);
   }
   ASSERT_TRUE(host.pumpUntil(all, 20000)) << log.lines();
   int maps = fake.maps - mapsBefore;
   int captures = fake.captures - capturesBefore;
   int encodes = TraceCounter::get("VNCconnectionMgr.EncodeMappedScreens") - encodesBefore;
   // Captures are shared: an encoder without one of its own would need a capture per frame it
   // encodes. How many encoders share each depends on how far apart they finish (1.3-1.6 frames
   // a capture under a sanitizer), and a mapping is only ever made of a finished capture.
   EXPECT_GT(captures, 0);
   EXPECT_GT(encodes, captures) << "captures " << captures << " encodes " << encodes;
   EXPECT_LE(maps, encodes);
   EXPECT_LE(fake.unmaps, fake.maps);
   EXPECT_GE(fake.unmaps, fake.maps - 1);
   EXPECT_FALSE(Contains(log.lines(), "VNC Error")) << log.lines();
}

// ---- Scripted region encoders ----

// The creators table with the static creator replaced: a "hardware" encoder (an NVIDIA type
// number over the static encoder's output) while the NVIDIA encoders are allowed, else the
// static encoder itself, each with scripted results and delays.
struct Script {
   std::mutex m;
   int32_t hardwareResult = VNC_SUCCESS; // returned by every hardware encode
   int32_t softwareResult = VNC_SUCCESS;
   int differingCreations = 0; // creations whose screen 1 asks for capture type 1
   bool differAlways = false;  // also without the NVIDIA encoders
   uint32_t slowId = 0;        // encodes of this connection take slowMs
   int slowMs = 0;
   int hardwareCreated = 0;
   int softwareCreated = 0;
   int creations = 0;                                  // screen-0 creations
   std::map<uint32_t, int> encodes;                    // encode calls per screen index
   std::map<uint32_t, VNCRegionEncoderConfig> configs; // last record per connection
};

Script &S()
{
   static Script s;
   return s;
}

using EncodeFn = int32_t (*)(VNCRegionEncoder *, const VNCRegionEncoderFrame *, VNCEncodeBuf *);
std::atomic<EncodeFn> gStaticEncode{nullptr}; // the static encoder's own, set at creation

int32_t ScriptedEncode(VNCRegionEncoder *e, const VNCRegionEncoderFrame *f, VNCEncodeBuf *b)
{
   int32_t result;
   int slow;
   {
      std::lock_guard<std::mutex> g(S().m);
      result = e->type == VNC_REGENC_NVENC_H264_420 ? S().hardwareResult : S().softwareResult;
      slow = e->config.id == S().slowId ? S().slowMs : 0;
      S().encodes[e->config.screenIndex]++;
   }
   if (slow > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(slow));
   }
   int32_t r = gStaticEncode.load()(e, f, b);
   return r == VNC_SUCCESS ? result : r;
}

VNCRegionEncoder *ScriptedCreate(const VNCRegionEncoderConfig *config)
{
   VNCRegionEncoder *e = VNCEncodeRegionStatic_Create(config);
   gStaticEncode = e->encode;
   e->encode = ScriptedEncode;
   std::lock_guard<std::mutex> g(S().m);
   Script &s = S();
   bool hardware = config->dynamicConfig.allowNvidiaH264 != 0;
   if (config->screenIndex == 0) {
      s.creations++;
   }
   if (hardware) {
      e->type = VNC_REGENC_NVENC_H264_420;
      s.hardwareCreated++;
   } else {
      s.softwareCreated++;
   }
   if (config->screenIndex == 1 &&
       (s.differAlways || (hardware && s.creations <= s.differingCreations))) {
      e->captureType = 1;
   }
   s.configs[config->id] = *config;
   return e;
}

class ScriptedTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      {
         std::lock_guard<std::mutex> g(S().m);
         S().hardwareResult = S().softwareResult = VNC_SUCCESS;
         S().differingCreations = 0;
         S().differAlways = false;
         S().slowId = 0;
         S().slowMs = 0;
         S().hardwareCreated = S().softwareCreated = S().creations = 0;
         S().configs.clear();
         S().encodes.clear();
      }
      creators_ = VNCRegionEncoderGetCreators();
      creators_.staticEncoder = ScriptedCreate;
      VNCRegionEncoderSetCreators(&creators_);
   }
   void TearDown() override { VNCRegionEncoderSetCreators(nullptr); }

   static void CaptureCaps(uint32_t *caps, uint32_t *count)
   {
      for (uint32_t i = 0; i < *count; i++) {
         caps[i] = capsWord();
      }
   }
   static uint32_t &capsWord()
   {
      static uint32_t w = VNC_SERVEROS_CAPS_CAPTURE_MEMORY;
      return w;
   }
   static void InitWithCaps(const VNCServerOSStaticConfig *sc, const VNCServerOSConfig *c,
                            VNCServerOS *os)
   {
      FakeScreenState::init(sc, c, os);
      os->GetCaptureCaps = CaptureCaps;
   }

   VNCRegionEncoderCreators creators_{};
};

// Two screens at one place (cloned outputs showing one picture): only the first is encoded, the
// client still shows both; once nothing changes no region encoder is called at all, and a change
// is encoded again, once.
TEST_F(ScriptedTest, ACloneIsNotEncodedAndAnUnchangedDesktopNotAtAll)
{
   LogCapture log;
   DisplayHost host(PooledHost(), 96, 64, 2);
   FakeScreenState &fake = FakeScreenState::get();
   fake.screens[1] = fake.screens[0];
   fake.pixels[1] = fake.pixels[0];
   Client client(host.listen(true));
   auto shows = [&] {
      client.serve();
      return client.showsTheDesktop();
   };
   auto encodes = [](uint32_t screen) {
      std::lock_guard<std::mutex> g(S().m);
      return S().encodes[screen];
   };
   ASSERT_TRUE(host.pumpUntil(shows, 20000)) << log.lines();
   host.pumpUntil([&] { return !shows(); }, 500); // whatever follows the first frame
   const int settled = encodes(0);
   EXPECT_GT(settled, 0);
   host.pumpUntil([&] { return !shows(); }, 1500);
   EXPECT_EQ(encodes(0), settled) << "encode calls for an unchanged desktop";
   PaintScene(5);
   ASSERT_TRUE(host.pumpUntil([&] { return shows() && encodes(0) > settled; }, 20000))
       << log.lines();
   EXPECT_EQ(encodes(1), 0) << "the clone was encoded";
   EXPECT_FALSE(Contains(log.lines(), "VNC Error")) << log.lines();
}

struct EncodeResultCase {
   const char *name;
   int32_t hardwareResult;
   bool delivered;    // the frames reach the client
   bool fallsBack;    // the connection ends on the software encoder
   int32_t errorCode; // handled as the frame's error (0: none)
};

class EncodeResultTest : public ScriptedTest,
                         public ::testing::WithParamInterface<EncodeResultCase> {};

TEST_P(EncodeResultTest, ResultDecidesOutputFallbackAndError)
{
   const EncodeResultCase &c = GetParam();
   S().hardwareResult = c.hardwareResult;
   capsWord() = VNC_SERVEROS_CAPS_CAPTURE_MEMORY | VNC_SERVEROS_CAPS_CAPTURE_GPU;
   LogCapture log;
   HostConfig config = PooledHost();
   config.cmgr.hardwareEncoders = 2;
   config.dynamic.allowNvidiaH264 = 1;
   DisplayHost host(config, 96, 64, 1, InitWithCaps);
   Client client(host.listen(true));
   auto shows = [&] {
      client.serve();
      return client.showsTheDesktop();
   };
   if (c.errorCode != 0) {
      ASSERT_TRUE(host.pumpUntil(
          [&] {
             client.serve();
             return host.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED) > 0;
          },
          20000))
          << log.lines();
      EXPECT_TRUE(Contains(log.lines(), "VNC Error " + std::to_string(c.errorCode) + ":"))
          << log.lines();
      EXPECT_FALSE(client.showsTheDesktop()) << "the failed job's output was sent";
      return;
   }
   ASSERT_TRUE(host.pumpUntil(shows, 20000)) << log.lines();
   PaintScene(3);
   ASSERT_TRUE(host.pumpUntil(shows, 20000)) << log.lines();
   EXPECT_EQ(c.delivered, true);
   EXPECT_EQ(RegionEncoderName(host.lastAccepted()),
             c.fallsBack ? "static" : "NVIDIA NvEnc H264 4:2:0");
   std::lock_guard<std::mutex> g(S().m); // taken under the manager's lock: not around its calls
   EXPECT_GE(S().hardwareCreated, 1);
   const VNCRegionEncoderConfig &last = S().configs.at(static_cast<uint32_t>(host.lastAccepted()));
   EXPECT_EQ(last.dynamicConfig.allowNvidiaH264, c.fallsBack ? 0 : 1);
   EXPECT_FALSE(Contains(log.lines(), "VNC Error")) << log.lines();
}

INSTANTIATE_TEST_SUITE_P(
    Results, EncodeResultTest,
    ::testing::Values(
        EncodeResultCase{"success", VNC_SUCCESS, true, false, 0},
        EncodeResultCase{"asyncPendingKept", VNC_ERR_ASYNC_ENCODE_PENDING, true, false, 0},
        EncodeResultCase{"retryKept", VNC_ERR_RETRY, true, false, 0},
        EncodeResultCase{"hardwareFailedFallsBack", VNC_ERR_HW_ENCODE_FAILED, true, true, 0},
        EncodeResultCase{"otherErrorEnds", VNC_ERR_INTERNAL, false, false, VNC_ERR_INTERNAL}),
    [](const ::testing::TestParamInfo<EncodeResultCase> &p) { return p.param.name; });

struct CreationCase {
   const char *name;
   int differing;      // creations whose capture types differ
   bool always;        // also the software creation
   size_t recreations; // "Capture modes differ" lines
   const char *encoder;
   bool error212;
};

class CreationRetryTest : public ScriptedTest,
                          public ::testing::WithParamInterface<CreationCase> {};

TEST_P(CreationRetryTest, DifferingCaptureTypesAreRetriedThenHardwareGoes)
{
   const CreationCase &c = GetParam();
   S().differingCreations = c.differing;
   S().differAlways = c.always;
   capsWord() =
       VNC_SERVEROS_CAPS_CAPTURE_MEMORY | VNC_SERVEROS_CAPS_CAPTURE_GPU | VNC_SERVEROS_CAPS_MIXED;
   LogCapture log;
   HostConfig config = PooledHost();
   config.cmgr.hardwareEncoders = 2;
   config.dynamic.allowNvidiaH264 = 1;
   DisplayHost host(config, 64, 48, 2, InitWithCaps);
   Client client(host.listen(true));
   if (c.error212) {
      ASSERT_TRUE(host.pumpUntil(
          [&] {
             client.serve();
             return host.countEvents(VNC_CMGR_EVENT_DESTROY_REQUESTED) > 0;
          },
          20000))
          << log.lines();
      EXPECT_TRUE(Contains(log.lines(), "VNC Error 212: Internal error")) << log.lines();
   } else {
      ASSERT_TRUE(host.pumpUntil(
          [&] {
             client.serve();
             return client.showsTheDesktop();
          },
          20000))
          << log.lines();
      EXPECT_EQ(RegionEncoderName(host.lastAccepted()), c.encoder);
   }
   // Each failed attempt recreates once; the log counts the first round of creations only.
   size_t lines =
       Occurrences(log.lines(), "Capture modes differ between region encoders, recreating.");
   EXPECT_GE(lines, c.recreations) << log.lines();
   if (!c.error212) {
      EXPECT_EQ(lines, c.recreations) << log.lines();
   }
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, CreationRetryTest,
    ::testing::Values(CreationCase{"firstAttemptDiffers", 1, false, 1, "NVIDIA NvEnc H264 4:2:0",
                                   false},
                      CreationCase{"twoAttemptsThenSoftware", 2, false, 2, "static", false},
                      CreationCase{"threeAttemptsEndWith212", 0, true, 3, "", true}),
    [](const ::testing::TestParamInfo<CreationCase> &p) { return p.param.name; });

TEST_F(ScriptedTest, ASlowEncoderStillGetsEveryChangedBlock)
{
   LogCapture log;
   DisplayHost host(PooledHost(), 128, 96, 1);
   int port = host.listen(true);
   Client fast(port);
   ASSERT_TRUE(host.pumpUntil([&] { return host.accepted().size() == 1; }));
   Client slow(port);
   ASSERT_TRUE(host.pumpUntil([&] { return host.accepted().size() == 2; }));
   {
      std::lock_guard<std::mutex> g(S().m);
      S().slowId = static_cast<uint32_t>(host.accepted()[1]);
      S().slowMs = 30;
   }
   auto both = [&] {
      fast.serve();
      slow.serve();
      return fast.showsTheDesktop() && slow.showsTheDesktop();
   };
   ASSERT_TRUE(host.pumpUntil(both, 20000)) << log.lines();
   uint64_t fastBefore = FramesSent(host.accepted()[0]);
   uint64_t slowBefore = FramesSent(host.accepted()[1]);
   FakeScreenState &fake = FakeScreenState::get();
   // Forty small blocks, each changed once, while the slow connection is still busy.
   for (int32_t k = 0; k < 40; k++) {
      int32_t x = (k * 37) % 120;
      int32_t y = (k * 23) % 88;
      fake.paint(0, {x, y, x + 5, y + 5}, 0x00010203u * static_cast<uint32_t>(k + 1));
      host.pumpUntil(
          [&] {
             fast.serve();
             if (k % 8 == 0) {
                slow.serve(); // a slow client too: its encoder waits for it and skips frames
             }
             return false;
          },
          25);
   }
   ASSERT_TRUE(host.pumpUntil(both, 20000)) << log.lines();
   uint64_t fastFrames = FramesSent(host.accepted()[0]) - fastBefore;
   uint64_t slowFrames = FramesSent(host.accepted()[1]) - slowBefore;
   EXPECT_LT(slowFrames, fastFrames) << "the slow encoder skipped no frame";
   EXPECT_GT(slowFrames, 0u);
}

struct AssignmentCase {
   const char *name;
   uint32_t caps;
   uint32_t hardwareEncoders;
   uint32_t screens;
   uint8_t assigned;    // nrHWEncoders of the region encoders' record
   bool nvidiaKept;     // allowNvidiaH264 still set
   const char *logLine; // expected in the log
};

class HardwareAssignmentTest : public ScriptedTest,
                               public ::testing::WithParamInterface<AssignmentCase> {};

TEST_P(HardwareAssignmentTest, CapabilityWordsDecide)
{
   const AssignmentCase &c = GetParam();
   capsWord() = c.caps;
   LogCapture log;
   HostConfig config = PooledHost();
   config.cmgr.hardwareEncoders = c.hardwareEncoders;
   config.dynamic.allowNvidiaH264 = 1;
   DisplayHost host(config, 48, 32, c.screens, InitWithCaps);
   Client client(host.listen(true));
   ASSERT_TRUE(host.pumpUntil(
       [&] {
          client.serve();
          return client.showsTheDesktop();
       },
       20000))
       << log.lines();
   std::lock_guard<std::mutex> g(S().m);
   const VNCRegionEncoderConfig &r = S().configs.at(static_cast<uint32_t>(host.lastAccepted()));
   EXPECT_EQ(r.dynamicConfig.nrHWEncoders, c.assigned);
   EXPECT_EQ(r.dynamicConfig.allowNvidiaH264 != 0, c.nvidiaKept);
   EXPECT_TRUE(Contains(log.lines(), c.logLine)) << log.lines();
}

INSTANTIATE_TEST_SUITE_P(
    Words, HardwareAssignmentTest,
    ::testing::Values(
        AssignmentCase{"noGpuCapture", VNC_SERVEROS_CAPS_CAPTURE_MEMORY, 2, 1, 0, false,
                       "HW encoders allowed no assigned 0 available 0"},
        AssignmentCase{"oneScreenTwoEncoders",
                       VNC_SERVEROS_CAPS_CAPTURE_MEMORY | VNC_SERVEROS_CAPS_CAPTURE_GPU, 2, 1, 1,
                       true, "HW encoders allowed yes assigned 1 available 1"},
        AssignmentCase{"threeScreensTwoEncodersNoMixed",
                       VNC_SERVEROS_CAPS_CAPTURE_MEMORY | VNC_SERVEROS_CAPS_CAPTURE_GPU, 2, 3, 0,
                       false,
                       "Total active screens: 3 more than available HW encoders: 2 and mixed mode "
                       "capture not supported"},
        AssignmentCase{"threeScreensTwoEncodersMixed",
                       VNC_SERVEROS_CAPS_CAPTURE_MEMORY | VNC_SERVEROS_CAPS_CAPTURE_GPU |
                           VNC_SERVEROS_CAPS_MIXED,
                       2, 3, 2, true, "HW encoders allowed yes assigned 2 available 0"}),
    [](const ::testing::TestParamInfo<AssignmentCase> &p) { return p.param.name; });

TEST_F(ScriptedTest, ARecordingConnectionsOverridesStayItsOwn)
{
   capsWord() = VNC_SERVEROS_CAPS_CAPTURE_MEMORY;
   LogCapture log;
   HostConfig config = PooledHost();
   config.cmgr.recordingFps = 12;
   config.cmgr.recordingSlope = 900;
   DisplayHost host(config, 48, 32, 1, InitWithCaps);
   int port = host.listen(true);
   host.setNextKind(VNC_CONNECTION_RECORDING);
   Client recorder(port);
   ASSERT_TRUE(host.pumpUntil([&] { return host.accepted().size() == 1; }));
   host.setNextKind(VNC_CONNECTION_PRIMARY);
   Client primary(port);
   ASSERT_TRUE(host.pumpUntil(
       [&] {
          recorder.serve();
          primary.serve();
          return recorder.showsTheDesktop() && primary.showsTheDesktop();
       },
       20000))
       << log.lines();
   std::lock_guard<std::mutex> g(S().m);
   const VNCRegionEncoderConfig &rec = S().configs.at(static_cast<uint32_t>(host.accepted()[0]));
   const VNCRegionEncoderConfig &pri = S().configs.at(static_cast<uint32_t>(host.accepted()[1]));
   EXPECT_EQ(rec.dynamicConfig.allowH264, 1);
   EXPECT_EQ(rec.dynamicConfig.nvenc.frameRate, 12u);
   EXPECT_EQ(pri.dynamicConfig.allowH264, 0);
   EXPECT_EQ(pri.dynamicConfig.nvenc.frameRate, 30u);
}

// ---- The capture-state loop ----

// A back end that drops every capture it is asked for while forgetting is on: the manager asks
// again in every pass, so its loop never runs out of progress.
std::atomic<bool> gForgetCaptures{false};
std::atomic<int> gCaptureRequests{0};

void ForgetfulCapture(VNCServerOSCaptureType type)
{
   gCaptureRequests++;
   if (gForgetCaptures) {
      VNCConnectionManagerGet()->capture[type].pending = 0;
      return;
   }
   fakeos::requestCapture(type);
}

void InitForgetful(const VNCServerOSStaticConfig *sc, const VNCServerOSConfig *c, VNCServerOS *os)
{
   FakeScreenState::init(sc, c, os);
   os->RequestCapture = ForgetfulCapture;
}

TEST(CaptureLoopTest, ALoopWithoutEndStopsWithAnInternalErrorAfter1000Passes)
{
   LogCapture log;
   DisplayHost host(Host(false), 32, 32, 1, InitForgetful);
   Client client(host.listen(true));
   ASSERT_TRUE(host.pumpUntil(
       [&] {
          client.serve();
          return client.showsTheDesktop();
       },
       20000));
   gCaptureRequests = 0;
   gForgetCaptures = true;
   VNCConnectionManagerLock();
   VNCCMgrCapture &cap = VNCConnectionManagerGet()->capture[0];
   cap.requested = cap.damage = cap.captured + 1;
   int32_t result = VNCConnectionManagerUpdateCaptureState();
   VNCConnectionManagerUnlock();
   gForgetCaptures = false;
   EXPECT_EQ(result, VNC_ERR_INTERNAL);
   EXPECT_EQ(gCaptureRequests.load(), 1000);
   EXPECT_EQ(Occurrences(log.lines(), "Too many iterations updating capture state"), 10u);
   EXPECT_TRUE(Contains(log.lines(), "no end after 1000 iterations")) << log.lines();
   // The state is sound afterwards: the next frame still arrives.
   PaintScene(9);
   EXPECT_TRUE(host.pumpUntil(
       [&] {
          client.serve();
          return client.showsTheDesktop();
       },
       20000));
}

} // namespace
