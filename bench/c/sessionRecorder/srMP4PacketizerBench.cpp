// The packetizer over x264 streams of the sizes a display server sends (1080p at 60 and 2160p at
// 30 frames per second, testsrc2 through x264's ultrafast preset at CRF 23, one packet per
// picture), timed two ways:
//   Copy:   every packet made into its record (and the header at the end) beside copying every
//           packet into a new buffer (malloc, memcpy, free), alternately in one loop. The ratio
//           counter is copy/ours: goal 0.5 or more (ours at most twice a bare copy).
//   Ffmpeg: the whole clip made into an MP4 file (records and header written to /tmp) beside
//           `ffmpeg -c copy -f mp4` of the same Annex B file. ffmpeg's time counts without its
//           start and end: its wall time less that of the same command on the clip's first
//           packet alone. The ratio counter is ours/ffmpeg: goal under 1 (ratio_wall: against
//           ffmpeg's whole run).

#include "SrMP4Packetizer.h"

#include "h264Clips.h"
#include "scratchDir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

struct Clip {
   H264Clip clip;
   size_t bytes = 0;
   int height = 0;
};

ScratchDir &Scratch()
{
   static ScratchDir dir;
   return dir;
}

// Made once per size, on first use.
const Clip &ClipOf(int height)
{
   static std::map<int, std::unique_ptr<Clip>> clips;
   auto &slot = clips[height];
   if (!slot) {
      slot = std::make_unique<Clip>();
      slot->height = height;
      const int width = height * 16 / 9;
      const int fps = height >= 2160 ? 30 : 60;
      const std::string path = Scratch() / ("clip" + std::to_string(height) + ".264");
      MakeX264Clip(path, "--preset ultrafast --crf 23 --fps " + std::to_string(fps), width, height,
                   fps, slot->clip);
      for (const std::string &p : slot->clip.packets) {
         slot->bytes += p.size();
      }
   }
   return *slot;
}

// Every packet into its record, then the header; into the file when given.
void Packetize(const Clip &c, FILE *file)
{
   SrMP4Packetizer packetizer;
   double now = 0;
   packetizer.SetClock([&now] { return now; });
   packetizer.onStreamStart(0);
   const unsigned height = unsigned(c.height);
   const unsigned width = height * 16 / 9;
   unsigned frame = 0;
   for (const std::string &p : c.clip.packets) {
      unsigned char *record = nullptr;
      unsigned size = 0;
      packetizer.onStreamContent(reinterpret_cast<const unsigned char *>(p.data()), int(p.size()),
                                 16, frame++, width, height, &record, &size);
      if (file != nullptr && size > 0) {
         fwrite(record, 1, size, file);
      }
      benchmark::DoNotOptimize(record);
      free(record);
      now += 1.0 / 60;
   }
   unsigned char *header = nullptr;
   unsigned size = 0;
   packetizer.GenerateRegularMP4(&header, &size);
   if (file != nullptr) {
      // Its bytes are written too (the host puts them in front of the records).
      fwrite(header, 1, size, file);
   }
   benchmark::DoNotOptimize(header);
   free(header);
}

void Copy(const Clip &c)
{
   for (const std::string &p : c.clip.packets) {
      void *copy = malloc(p.size());
      memcpy(copy, p.data(), p.size());
      benchmark::DoNotOptimize(copy);
      free(copy);
   }
}

void BM_PacketizerBesideCopy(benchmark::State &state)
{
   const Clip &c = ClipOf(int(state.range(0)));
   if (c.clip.packets.empty()) {
      state.SkipWithError("x264 made no clip");
      return;
   }
   Clock::duration ours{};
   Clock::duration copy{};
   for (auto _ : state) {
      const auto a = Clock::now();
      Packetize(c, nullptr);
      const auto b = Clock::now();
      Copy(c);
      const auto d = Clock::now();
      ours += b - a;
      copy += d - b;
   }
   const double n = double(state.iterations());
   state.counters["packets"] = double(c.clip.packets.size());
   state.counters["MiB"] = double(c.bytes) / (1 << 20);
   state.counters["ours_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
   state.counters["copy_us"] = std::chrono::duration<double, std::micro>(copy).count() / n;
   state.counters["ratio"] = double(copy.count()) / double(ours.count());
}

// The wall time of ffmpeg's copy of an Annex B file into an MP4 file, in seconds; negative
// when it made no file.
double FfmpegSeconds(const std::string &annexB, const std::string &out)
{
   remove(out.c_str());
   const auto a = Clock::now();
   peerOutput("ffmpeg -hide_banner -nostdin -y -v error -fflags +genpts -r 60 -f h264 -i " +
              shellQuote(annexB) + " -c copy -f mp4 " + shellQuote(out) + " 2>&1");
   const auto b = Clock::now();
   FILE *made = fopen(out.c_str(), "rb");
   if (made == nullptr) {
      return -1;
   }
   fclose(made);
   return std::chrono::duration<double>(b - a).count();
}

void BM_PacketizerBesideFfmpeg(benchmark::State &state)
{
   const Clip &c = ClipOf(int(state.range(0)));
   if (c.clip.packets.empty()) {
      state.SkipWithError("x264 made no clip");
      return;
   }
   const std::string ourFile = Scratch() / "ours.mp4";
   const std::string peerFile = Scratch() / "ffmpeg.mp4";
   const std::string firstPacket = Scratch() / ("first" + std::to_string(c.height) + ".264");
   WriteFileBytes(firstPacket, c.clip.packets[0]);
   double ours = 0;
   double peer = 0;
   double peerStart = 0;
   for (auto _ : state) {
      const auto a = Clock::now();
      FILE *file = fopen(ourFile.c_str(), "wb");
      Packetize(c, file);
      fclose(file);
      const auto b = Clock::now();
      const double whole = FfmpegSeconds(c.clip.path, peerFile);
      const double start = FfmpegSeconds(firstPacket, peerFile);
      if (whole < 0 || start < 0) {
         state.SkipWithError("ffmpeg made no file");
         return;
      }
      ours += std::chrono::duration<double>(b - a).count();
      peer += whole;
      peerStart += start;
   }
   const double n = double(state.iterations());
   state.counters["ours_ms"] = ours * 1000 / n;
   state.counters["ffmpeg_ms"] = (peer - peerStart) * 1000 / n;
   state.counters["ffmpeg_wall_ms"] = peer * 1000 / n;
   state.counters["ratio"] = ours / std::max(peer - peerStart, 1e-9);
   state.counters["ratio_wall"] = ours / peer;
   remove(ourFile.c_str());
   remove(peerFile.c_str());
}

} // namespace

BENCHMARK(BM_PacketizerBesideCopy)->Arg(1080)->Arg(2160)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacketizerBesideFfmpeg)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);
