// The encoder's two hot paths beside what they cannot beat: parsing a stream of client messages
// (pointer, key and acknowledgement messages) against a memcpy of the same bytes, and the update
// pump of a full 1080p frame (raw rectangle into one update message, queued for the transport)
// against one pwritev of the same number of bytes into memory (goal: under 1.2x).

#include "fakeServerOS.h"

#include "vlkPoll.h"
#include "vncConnectionManager.h"
#include "vncConnectionManagerInt.h"
#include "vncBitmask.h"
#include "vncEncodeInt.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

void NoEvent(VNCConnectionManagerHostEvent *event)
{
   free(event);
}

struct Setup {
   explicit Setup(uint32_t w, uint32_t h)
   {
      Poll_InitDefault();
      FakeScreenState::get().reset(w, h);
      VNCConnectionManagerSetServerOSInit(FakeScreenState::init);
      cmgr.desktopName = "bench";
      server.asyncUpdates = 1;
      dynamic.maxFPS = 30;
      VNCConnectionManager_Init(NoEvent, nullptr, &cmgr, &server, &dynamic);
      encoder = VNCEncode_CreateEncoder(&server, &dynamic, true, false, 777, nullptr, 0);
   }
   ~Setup()
   {
      VNCEncode_DestroyEncoder(encoder);
      drain();
      VNCConnectionManager_Exit();
      VNCConnectionManagerSetServerOSInit(nullptr);
      Poll_Exit();
   }
   static void drain()
   {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
      VNCConnectionManagerDrainEncoderEvents();
   }
   VNCConnectionManagerConfig cmgr{};
   VNCServerConfig server{};
   VNCHostDynamicConfig dynamic{};
   VNCEncoder *encoder = nullptr;
};

std::vector<uint8_t> ClientStream(size_t bytes)
{
   static const uint8_t pointer[6] = {5, 1, 0, 10, 0, 20};
   static const uint8_t key[8] = {4, 1, 0, 0, 0, 0, 0, 0x61};
   static const uint8_t ack[8] = {127, 4, 0, 8, 0, 0, 0, 0};
   std::vector<uint8_t> s;
   while (s.size() + 22 <= bytes) {
      s.insert(s.end(), pointer, pointer + 6);
      s.insert(s.end(), key, key + 8);
      s.insert(s.end(), ack, ack + 8);
   }
   return s;
}

constexpr size_t kStream = 1 << 20;

void BM_ParseClientMessages(benchmark::State &state)
{
   Setup s(64, 48);
   std::vector<uint8_t> stream = ClientStream(kStream);
   for (auto _ : state) {
      size_t at = 0;
      uint8_t *buf;
      uint32_t room, wanted;
      VNCEncode_GetReadBuffer(s.encoder, &buf, &room, &wanted);
      while (at < stream.size() && buf != nullptr) {
         uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(stream.size() - at));
         memcpy(buf, stream.data() + at, n);
         at += n;
         VNCEncode_CompleteRead(s.encoder, n, &buf, &room, &wanted);
      }
      Setup::drain();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParseClientMessages)->Unit(benchmark::kMicrosecond);

void BM_MemcpyClientMessages(benchmark::State &state)
{
   std::vector<uint8_t> stream = ClientStream(kStream);
   std::vector<uint8_t> out(stream.size());
   for (auto _ : state) {
      memcpy(out.data(), stream.data(), stream.size());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpyClientMessages)->Unit(benchmark::kMicrosecond);

void BM_Pump1080p(benchmark::State &state)
{
   Setup s(1920, 1080);
   VNCEncoder *e = s.encoder;
   VNCServerOSMappedScreen mapped{};
   auto &pixels = FakeScreenState::get().pixels[0];
   mapped.pixels = pixels.data();
   mapped.strideOrTarget = 1920 * 4;
   mapped.timestamp = 1;
   VNCBitmask *dirty[16] = {};
   VNCLock_Acquire(e->lock, "bench");
   e->screenCount = 1;
   e->screens[0] = {0, 0, 1920, 1080, 0, 0, 0, 0};
   e->width = 1920;
   e->height = 1080;
   e->encodings = 1; /* Raw */
   VNCEncodeAsync_ValidateRegionEncoders(e); /* the static encoder: raw rectangles */
   e->frameScreenCount = 1;
   e->frameWidth[0] = 1920;
   e->frameHeight[0] = 1080;
   for (auto _ : state) {
      VNCBitmask_Set(e->async->dirty[0]);
      e->updateFlags = kVNCUpdateFbImage;
      e->frame = &mapped;
      e->frameDirty = dirty;
      VNCEncodePump(e);
      VNCEncode_NotifyCallback(e); /* the completion, from the encoder's delay queue */
      state.PauseTiming();
      e->sendsOutstanding = 0;
      e->updatesOutstanding = 0;
      Setup::drain();
      state.ResumeTiming();
   }
   VNCLock_Release(e->lock);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1920 * 1080 * 4));
}
BENCHMARK(BM_Pump1080p)->Unit(benchmark::kMillisecond);

void BM_Writev1080p(benchmark::State &state)
{
   std::vector<uint32_t> pixels(1920 * 1080, 0x123456);
   uint8_t header[16] = {};
   int fd = memfd_create("pumpBaseline", 0);
   for (auto _ : state) {
      struct iovec iov[2] = {{header, sizeof header}, {pixels.data(), pixels.size() * 4}};
      benchmark::DoNotOptimize(pwritev(fd, iov, 2, 0));
   }
   close(fd);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1920 * 1080 * 4));
}
BENCHMARK(BM_Writev1080p)->Unit(benchmark::kMillisecond);

} // namespace
