// The recording client on the channel layer's side, with a stand-in for the Klc and Flarn
// operations where their faults cannot be reached through the real layers: the connection's
// events arrive on other threads, the display stream (a scripted server: initialisation,
// a two-screen topology, H.264 rectangles of real x264 clips) in chunks of 1 byte to 64 KiB,
// audio and unknown channels are offered, every received buffer goes back once to its own
// channel, and the connection closes in every order of its four closing events.

#include "VncRecorderClient.h"

#include "h264Clips.h"
#include "recorderSslRoot.h"
#include "recordingHost.h"

#include "agentLogLines.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

using std::chrono::milliseconds;

// ---- The stand-in channel layer ----

struct FakeChannel {
   std::string name;
   const KlcChannelEvents *events = nullptr;
   void *clientData = nullptr;
   std::set<void *> outstanding;
   int returned = 0;
   int foreignReturns = 0;
   int closes = 0;
   size_t sentBytes = 0;
};

struct FakeLayer {
   std::mutex lock;
   std::condition_variable changed;
   const KlcListenerEvents *listenerEvents = nullptr;
   void *listenerData = nullptr;
   int listenerCloses = 0;
   std::map<KlcChannelHandle, FakeChannel> channels;
   std::map<std::string, KlcChannelHandle> byName;
   std::vector<std::string> rejected;
   int connects = 0;
   int flarnCloses = 0;
   std::string url;
   bool tls = false;
   FlarnSocketClientConnectionCallbacks callbacks{};
   int nextHandle = 0x100;

   KlcChannelHandle handleFor(const std::string &name)
   {
      auto it = byName.find(name);
      if (it != byName.end()) {
         return it->second;
      }
      auto *h = reinterpret_cast<KlcChannelHandle>(uintptr_t(nextHandle += 0x10));
      byName[name] = h;
      channels[h].name = name;
      return h;
   }
};

FakeLayer *gLayer = nullptr;

KlcStatus FakeCreateListener(uint32_t, int32_t, const char *, const KlcListenerEvents *events,
                             void *cd, KlcListenerHandle *listener)
{
   std::lock_guard<std::mutex> hold(gLayer->lock);
   gLayer->listenerEvents = events;
   gLayer->listenerData = cd;
   *listener = reinterpret_cast<KlcListenerHandle>(uintptr_t(0x42));
   gLayer->changed.notify_all();
   return KLC_STATUS_SUCCESS;
}
KlcStatus FakeActivate(KlcListenerHandle)
{
   return KLC_STATUS_SUCCESS;
}
KlcStatus FakeCloseListener(KlcListenerHandle)
{
   std::lock_guard<std::mutex> hold(gLayer->lock);
   gLayer->listenerCloses++;
   gLayer->changed.notify_all();
   return KLC_STATUS_SUCCESS;
}
KlcStatus FakeAccept(KlcOpenChan *request, uint32_t flags, const KlcChannelEvents *events,
                     const void *, uint32_t, void *cd, uint32_t *id)
{
   EXPECT_EQ(flags, 0x800u);
   std::lock_guard<std::mutex> hold(gLayer->lock);
   auto h = reinterpret_cast<KlcChannelHandle>(request);
   gLayer->channels[h].events = events;
   gLayer->channels[h].clientData = cd;
   *id = uint32_t(uintptr_t(request));
   return KLC_STATUS_SUCCESS;
}
KlcStatus FakeReject(KlcOpenChan *request, uint32_t, const void *, uint32_t)
{
   std::lock_guard<std::mutex> hold(gLayer->lock);
   gLayer->rejected.push_back(gLayer->channels[reinterpret_cast<KlcChannelHandle>(request)].name);
   return KLC_STATUS_SUCCESS;
}
KlcStatus FakeCloseChannel(KlcChannelHandle channel, uint32_t)
{
   std::lock_guard<std::mutex> hold(gLayer->lock);
   gLayer->channels[channel].closes++;
   return KLC_STATUS_SUCCESS;
}
// Sends complete at once, on the caller's thread.
KlcStatus FakeSend(KlcChannelHandle channel, uint32_t, uint32_t, const void *buf, uint32_t len,
                   void *, uint32_t *)
{
   const KlcChannelEvents *events;
   void *cd;
   {
      std::lock_guard<std::mutex> hold(gLayer->lock);
      FakeChannel &c = gLayer->channels[channel];
      c.sentBytes += len;
      events = c.events;
      cd = c.clientData;
   }
   events->onSendComplete(channel, 0, const_cast<void *>(buf), len, cd, nullptr, 0);
   return KLC_STATUS_SUCCESS;
}
KlcStatus FakeRecvComplete(KlcChannelHandle channel, void *buf)
{
   std::lock_guard<std::mutex> hold(gLayer->lock);
   FakeChannel &c = gLayer->channels[channel];
   if (c.outstanding.erase(buf) == 1) {
      c.returned++;
      free(buf);
   } else {
      c.foreignReturns++;
   }
   gLayer->changed.notify_all();
   return KLC_STATUS_SUCCESS;
}
int32_t FakeConnect(int32_t *, FlarnSocketClientConnectParams params)
{
   std::lock_guard<std::mutex> hold(gLayer->lock);
   gLayer->connects++;
   gLayer->url = params.url;
   gLayer->tls = params.sslParams != nullptr;
   gLayer->callbacks = params.callbacks;
   gLayer->changed.notify_all();
   return int32_t(params.klcSessionId);
}
int32_t FakeClose(uint32_t, ZNXConnectionResult reason)
{
   EXPECT_EQ(reason, ZNXCONNECT_USER_INIT_DISCONNECT);
   std::lock_guard<std::mutex> hold(gLayer->lock);
   gLayer->flarnCloses++;
   gLayer->changed.notify_all();
   return 0;
}

const RecorderTransportOps kFakeOps = {
    FakeCreateListener, FakeActivate, FakeCloseListener, FakeAccept,  FakeReject,
    FakeCloseChannel,   FakeSend,     FakeRecvComplete,  FakeConnect, FakeClose};

// ---- The scripted display server ----

struct Wire {
   std::string bytes;
   Wire &u8(uint32_t v)
   {
      bytes += char(v & 0xFF);
      return *this;
   }
   Wire &u16(uint32_t v) { return u8(v >> 8).u8(v); }
   Wire &u32(uint32_t v) { return u16(v >> 16).u16(v); }
   Wire &raw(const std::string &s)
   {
      bytes += s;
      return *this;
   }
   Wire &pixelFormat() // 32 bits, depth 24, little-endian true colour, 8 bits per channel
   {
      return u8(32).u8(24).u8(0).u8(1).u16(255).u16(255).u16(255).u8(16).u8(8).u8(0).raw(
          std::string(3, '\0'));
   }
   Wire &rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t encoding)
   {
      return u16(x).u16(y).u16(w).u16(h).u32(encoding);
   }
};

constexpr uint32_t kDesktopW = 496;
constexpr uint32_t kDesktopH = 240;

std::string ServerInit()
{
   Wire w;
   w.u16(kDesktopW).u16(kDesktopH).pixelFormat().u32(4).raw("desk");
   return w.bytes;
}

// A framebuffer update of the topology (320x240 at 0, 176x144 at 320) and then the video
// rectangles: per screen a reset carrying its first packet, then its other packets.
std::string Update(const std::vector<std::string> &left, const std::vector<std::string> &right)
{
   Wire w;
   w.u8(0).u8(0).u16(uint32_t(1 + left.size() + right.size()));
   w.rect(0, 0, kDesktopW, kDesktopH, VNC_ENCODING_TOPOLOGY_CHANGE).pixelFormat().u16(2);
   w.u32(0).u32(0).u32(320).u32(240).u32(0);
   w.u32(320).u32(0).u32(176).u32(144).u32(0);
   auto video = [&w](uint32_t x, uint32_t width, uint32_t height, uint16_t stream,
                     const std::vector<std::string> &packets) {
      for (size_t i = 0; i < packets.size(); i++) {
         w.rect(x, 0, width, height, VNC_ENCODING_H264_RECT)
             .u16(i == 0 ? 1 : 0)
             .u16(stream)
             .u32(uint32_t(packets[i].size()))
             .raw(packets[i]);
      }
   };
   video(0, 320, 240, 0, left);
   video(320, 176, 144, 1, right);
   return w.bytes;
}

class ChannelTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      UseScratchSslRoot();
      fresh();
   }
   // A new channel layer and host for the next connection.
   void fresh()
   {
      client_.reset();
      layer_ = std::make_unique<FakeLayer>();
      host_ = std::make_unique<RecordingHost>();
      gLayer = layer_.get();
   }
   void TearDown() override
   {
      client_.reset();
      gLayer = nullptr;
   }
   void make(bool tls = false)
   {
      client_ = std::make_shared<VncRecorderClient>(kFakeOps);
      weak_ = client_;
      ASSERT_TRUE(client_->Init(2, 7, "127.0.0.1", "5901", "TkTicket0123456789", tls,
                                RecordingHost::OnData, RecordingHost::OnError, host_.get(),
                                RecordingHost::OnClientError));
   }
   // Connect on the test's thread while another thread plays the connection layer up to the
   // display channel's opening; the audio and an unknown channel are offered too.
   void connect()
   {
      std::thread layerThread([this] {
         {
            std::unique_lock<std::mutex> hold(layer_->lock);
            ASSERT_TRUE(layer_->changed.wait_for(hold, milliseconds(10000),
                                                 [this] { return layer_->connects == 1; }));
         }
         FlarnSocketClientParams params{};
         params.cookie = ";;session=CookieCookie42;Path=/";
         client_->OnFlarnSocketConnected(params);
         const KlcListenerEvents *events;
         void *cd;
         {
            std::lock_guard<std::mutex> hold(layer_->lock);
            events = layer_->listenerEvents;
            cd = layer_->listenerData;
         }
         ASSERT_NE(events, nullptr);
         auto listener = reinterpret_cast<KlcListenerHandle>(uintptr_t(0x42));
         events->onConnect("flarn-*", listener, nullptr, 0, 7, cd);
         for (const char *name : {"FLARN-MKS", "flarn-audio", "flarn-usb"}) {
            KlcChannelHandle h;
            {
               std::lock_guard<std::mutex> hold(layer_->lock);
               h = layer_->handleFor(name);
            }
            events->onPeerOpen(name, listener, reinterpret_cast<KlcOpenChan *>(h), 0, 7, nullptr, 0,
                               cd);
         }
         for (const char *name : {"flarn-audio", "FLARN-MKS"}) {
            const FakeChannel c = channel(name);
            c.events->onOpen(layer_->byName[name], 0, 0, nullptr, 0, c.clientData);
         }
      });
      const bool connected = client_->Connect({});
      layerThread.join();
      ASSERT_TRUE(connected);
   }
   FakeChannel channel(const std::string &name)
   {
      std::lock_guard<std::mutex> hold(layer_->lock);
      return layer_->channels[layer_->byName[name]];
   }
   // Hands bytes to a channel as the layer does: a new buffer the client must return.
   void deliver(const std::string &name, const std::string &bytes)
   {
      KlcChannelHandle h;
      const KlcChannelEvents *events;
      void *cd;
      void *buffer = malloc(bytes.size());
      memcpy(buffer, bytes.data(), bytes.size());
      {
         std::lock_guard<std::mutex> hold(layer_->lock);
         h = layer_->byName[name];
         layer_->channels[h].outstanding.insert(buffer);
         events = layer_->channels[h].events;
         cd = layer_->channels[h].clientData;
      }
      events->onRecv(h, 0, buffer, uint32_t(bytes.size()), cd);
   }
   void closeEvent(int which)
   {
      if (which == 3) {
         client_->OnFlarnSocketClosed(false, ZNXCONNECT_SERVER_DISCONNECTED);
         return;
      }
      if (which == 2) {
         layer_->listenerEvents->onClose(reinterpret_cast<KlcListenerHandle>(uintptr_t(0x42)),
                                         layer_->listenerData);
         return;
      }
      const std::string name = which == 0 ? "FLARN-MKS" : "flarn-audio";
      const FakeChannel c = channel(name);
      c.events->onClose(layer_->byName[name], 0, c.clientData);
   }

   std::unique_ptr<FakeLayer> layer_;
   std::unique_ptr<RecordingHost> host_;
   std::shared_ptr<VncRecorderClient> client_;
   std::weak_ptr<VncRecorderClient> weak_;
   ScratchDir dir_;
};

TEST_F(ChannelTest, TheDisplayStreamSurvivesAnyChunkingAndEveryBufferGoesBackOnce)
{
   H264Clip left;
   H264Clip right;
   ASSERT_TRUE(MakeX264Clip(dir_ / "left.264", "", 320, 240, 30, left));
   ASSERT_TRUE(MakeX264Clip(dir_ / "right.264", "--slices 3", 176, 144, 20, right));
   const std::string stream = ServerInit() + Update(left.packets, right.packets);
   struct Chunking {
      const char *name;
      std::function<size_t(std::mt19937 &)> size;
   };
   const Chunking chunkings[] = {
       {"1 byte", [](std::mt19937 &) { return size_t(1); }},
       {"7 bytes", [](std::mt19937 &) { return size_t(7); }},
       {"64 KiB", [](std::mt19937 &) { return size_t(65536); }},
       {"1 byte to 64 KiB", [](std::mt19937 &g) { return size_t(1) << (g() % 17); }},
   };
   for (const Chunking &chunking : chunkings) {
      SCOPED_TRACE(chunking.name);
      fresh();
      make();
      connect();
      // Audio is not recorded: each buffer goes back to the audio channel at once.
      deliver("flarn-audio", "pcm");
      EXPECT_EQ(channel("flarn-audio").returned, 1);
      std::thread feeder([&] {
         std::mt19937 g(7);
         for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min(chunking.size(g), stream.size() - at);
            deliver("FLARN-MKS", stream.substr(at, n));
            at += n;
         }
      });
      feeder.join();
      // START per screen, then a data record per packet.
      ASSERT_TRUE(host_->waitRecords(2 + left.packets.size() + right.packets.size()));
      EXPECT_EQ(channel("FLARN-MKS").outstanding.size(), 0u) << "every byte went to the decoder";
      EXPECT_EQ(channel("FLARN-MKS").foreignReturns, 0);
      EXPECT_EQ(channel("flarn-audio").foreignReturns, 0);
      EXPECT_GT(channel("FLARN-MKS").sentBytes, 0u) << "the client's messages after the init";
      EXPECT_EQ(layer_->rejected, std::vector<std::string>{"flarn-usb"});
      // The connection layer may report its end from two threads at once: handled once.
      std::thread secondReport(
          [this] { client_->OnFlarnSocketClosed(true, ZNXCONNECT_SERVER_ERROR); });
      client_->OnFlarnSocketClosed(true, ZNXCONNECT_SERVER_ERROR);
      secondReport.join();
      ASSERT_TRUE(host_->waitErrors(1));
      ASSERT_EQ(host_->errors().size(), 1u);
      EXPECT_EQ(host_->errors()[0].first, SR_NETWORK_INTERRUPT_ERROR);
      const auto all = host_->records();
      EXPECT_EQ(std::count_if(all.begin(), all.end(),
                              [](const HostRecord &r) { return r.opCode == SR_STREAM_END; }),
                2);
      EXPECT_EQ(host_->errors()[0].second, host_->records().size()) << "after the end records";
      const auto files = host_->files();
      ASSERT_EQ(files.size(), 2u);
      const std::pair<std::pair<uint16_t, int64_t>, const H264Clip *> streams[] = {
          {{0, 1}, &left}, {{1, 1}, &right}};
      for (const auto &s : streams) {
         const std::string path = dir_ / ("screen" + std::to_string(s.first.first) + ".mp4");
         WriteFileBytes(path, files.at(s.first));
         EXPECT_EQ(peerOutput("ffmpeg -v error -i " + shellQuote(path) +
                              " -fps_mode passthrough -f framemd5 - | grep -v '^#' | cut -d, -f6"),
                   peerOutput("ffmpeg -v error -i " + shellQuote(s.second->path) +
                              " -fps_mode passthrough -f framemd5 - | grep -v '^#' | cut -d, -f6"));
      }
      for (const char *name : {"FLARN-MKS", "flarn-audio"}) {
         const FakeChannel c = channel(name);
         layer_->channels[layer_->byName[name]].events->onClose(layer_->byName[name], 0,
                                                                c.clientData);
      }
      layer_->listenerEvents->onClose(reinterpret_cast<KlcListenerHandle>(uintptr_t(0x42)),
                                      layer_->listenerData);
      EXPECT_TRUE(client_->Cleanup());
      client_.reset();
      EXPECT_TRUE(weak_.expired()) << "no self reference outlives the closes";
   }
}

TEST_F(ChannelTest, TheConnectionClosesInEveryOrder)
{
   std::vector<int> order = {0, 1, 2, 3};
   int orders = 0;
   do {
      SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) +
                   std::to_string(order[2]) + std::to_string(order[3]));
      fresh();
      make();
      connect();
      // A display buffer the decoder has not taken yet goes back when its channel closes.
      deliver("FLARN-MKS", ServerInit().substr(0, 10));
      // Half of the orders: the host's Stop starts it and waits for the closing events.
      const bool hostFirst = orders % 2 == 0;
      std::thread stopper;
      std::atomic<bool> stopped{false};
      if (hostFirst) {
         stopper = std::thread([&] {
            EXPECT_TRUE(client_->Cleanup());
            stopped = true;
         });
         std::unique_lock<std::mutex> hold(layer_->lock);
         ASSERT_TRUE(layer_->changed.wait_for(hold, milliseconds(10000),
                                              [this] { return layer_->flarnCloses == 1; }));
      }
      // Stop waits for the channels' and the listener's closes; the connection's own close it
      // handles itself (a late callback finds it handled), so it may return before that one.
      for (int which : order) {
         if (which != 3) {
            EXPECT_FALSE(stopped.load()) << "Stop waits for every channel and listener close";
         }
         closeEvent(which);
      }
      if (hostFirst) {
         stopper.join();
      } else {
         EXPECT_TRUE(client_->Cleanup());
         EXPECT_EQ(layer_->flarnCloses, 0) << "nothing left to close";
      }
      EXPECT_TRUE(channel("FLARN-MKS").outstanding.empty());
      const auto records = host_->records();
      EXPECT_TRUE(records.empty()) << "no stream had started";
      client_.reset();
      EXPECT_TRUE(weak_.expired());
      orders++;
   } while (std::next_permutation(order.begin(), order.end()));
   EXPECT_EQ(orders, 24);
}

TEST_F(ChannelTest, AStopWhoseConnectionEndsWithoutItsCloseCallbackHandlesTheClose)
{
   // A forced close of the channel session: the channels and, once the client closes it, the
   // listener report their ends; the connection's close callback never comes.
   fresh();
   make();
   connect();
   std::atomic<bool> stopped{false};
   std::thread stopper([&] {
      EXPECT_TRUE(client_->Cleanup());
      stopped = true;
   });
   {
      std::unique_lock<std::mutex> hold(layer_->lock);
      ASSERT_TRUE(layer_->changed.wait_for(hold, milliseconds(10000),
                                           [this] { return layer_->flarnCloses == 1; }));
   }
   for (int which : {0, 1}) {
      closeEvent(which);
   }
   {
      std::unique_lock<std::mutex> hold(layer_->lock);
      ASSERT_TRUE(layer_->changed.wait_for(hold, milliseconds(10000),
                                           [this] { return layer_->listenerCloses == 1; }));
   }
   EXPECT_FALSE(stopped.load()) << "Stop waits for the listener's end";
   closeEvent(2);
   stopper.join();
   EXPECT_TRUE(host_->errors().empty()) << "a stop is no failure";
   client_.reset();
   EXPECT_TRUE(weak_.expired());
}

TEST_F(ChannelTest, TheUrlAndTheLogsForPlainAndTlsConnections)
{
   AgentLogLines log;
   make(false);
   connect();
   EXPECT_EQ(layer_->url, "ws://127.0.0.1:5901/d/0b95d47c-e28a-4f61-9c3d-7a1e65f0b82d/"
                          "?vauth=TkTicket0123456789");
   EXPECT_FALSE(layer_->tls);
   EXPECT_TRUE(log.has("Reconnect Cookie is sessio*****")) << "the cookie up to its ';'";
   EXPECT_TRUE(log.has("with vAuth: TkTick*****"));
   EXPECT_FALSE(log.has("TkTicket0123")) << "the ticket never whole";
   EXPECT_FALSE(client_->Connect({})) << "a connected client refuses a second connect";
   closeEvent(3);
   for (int which : {0, 1, 2}) {
      closeEvent(which);
   }
   EXPECT_TRUE(client_->Cleanup());

   fresh();
   client_ = std::make_shared<VncRecorderClient>(kFakeOps);
   ASSERT_TRUE(client_->Init(1, 7, "::1", "22443", "v", true, RecordingHost::OnData, nullptr,
                             host_.get(), nullptr));
   connect();
   EXPECT_EQ(layer_->url, "wss://[::1]:22443/d/0b95d47c-e28a-4f61-9c3d-7a1e65f0b82d/?vauth=v");
   EXPECT_TRUE(layer_->tls);
   closeEvent(3);
   for (int which : {0, 1, 2}) {
      closeEvent(which);
   }
}

} // namespace
