// Replay decoding and generation. PNG frames (1920 x 1080, ffmpeg's testsrc2) decoded by the
// asynchronous reader with 4 workers beside one thread calling libpng directly (goal: 3.2x the
// frames per second) and beside "ffmpeg -threads 4" decoding the same files; noise frames filled
// by the noise source beside a bare xoshiro128** loop writing a new frame (goal: within 1.1x).

#include "vncr/metadata.h"
#include "vncr/noiseSource.h"
#include "vncr/readers.h"
#include "vncr/unpackagedSource.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 24;
// The ffmpeg command in frameDirectory() spells out 1920x1080 itself, so both places have to
// change together; the libpng buffer is sized from these constants.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The frame directory, made once and removed at exit.
const std::string &frameDirectory()
{
   // The lambda runs once, on the first call, so all benchmarks share one set of files.
   static const std::string dir = [] {
      char tmpl[] = "/tmp/vncrBenchXXXXXX";
      std::string d = mkdtemp(tmpl);
      const std::string make = "ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 "
                               "-frames:v " +
                               std::to_string(kFrames) + " '" + d + "/frame%05d.png'";
      if (std::system(make.c_str()) != 0) {
         abort();
      }
      // The handler passed to atexit cannot capture anything, so the command is static. It is
      // built before the handler is registered and is therefore destroyed only after the handler
      // has run.
      static std::string removal = "rm -rf '" + d + "'";
      atexit([] { (void)std::system(removal.c_str()); });
      return d;
   }();
   return dir;
}

std::vector<std::string> framePaths()
{
   std::vector<std::string> paths;
   // ffmpeg numbers its output from 1, so the names run from frame00001.png to frame00024.png.
   for (int i = 1; i <= kFrames; i++) {
      char name[32];
      snprintf(name, sizeof name, "/frame%05d.png", i);
      paths.push_back(frameDirectory() + name);
   }
   return paths;
}

void BM_PngDecode_AsyncReader4(benchmark::State &state)
{
   const std::optional<vncr::Metadata> md = vncr::Metadata::FromDirectory(frameDirectory());
   for (auto _ : state) {
      // The metadata is read once outside the loop, but reader and worker threads are made anew in
      // each iteration and count in the time. Up to 8 frames are read ahead.
      auto reader = vncr::CreateAsynchronousReader(vncr::CreateUnpackagedSource(*md), 4, 8);
      int frames = 0;
      while (auto e = reader->Read()) {
         frames++;
      }
      // A frame that fails to decode ends the reader with null, just like the normal end, so only
      // the count tells them apart.
      if (frames != kFrames) {
         state.SkipWithError("frames missing");
      }
   }
   state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_PngDecode_SyncReader(benchmark::State &state)
{
   const std::optional<vncr::Metadata> md = vncr::Metadata::FromDirectory(frameDirectory());
   for (auto _ : state) {
      auto reader = vncr::CreateSynchronousReader(vncr::CreateUnpackagedSource(*md));
      // The body is empty because Read() has already decoded the frame when it returns.
      while (auto e = reader->Read()) {
      }
   }
   state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_PngDecode_LibpngOneThread(benchmark::State &state)
{
   const std::vector<std::string> paths = framePaths();
   // One buffer serves all frames, so its allocation is not timed.
   std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
   for (auto _ : state) {
      for (const std::string &path : paths) {
         std::ifstream in(path, std::ios::binary);
         // Each file is loaded again in every iteration, so file access is part of this time.
         std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
         png_image image;
         // libpng expects the structure zeroed and its version set before the read begins.
         memset(&image, 0, sizeof image);
         image.version = PNG_IMAGE_VERSION;
         if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
            state.SkipWithError("libpng refused a frame");
            return;
         }
         // The format is set between the two calls: the first fills in what the file holds, the
         // second converts to this one. Four bytes a pixel match the buffer's size.
         image.format = PNG_FORMAT_BGRA;
         png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
         benchmark::DoNotOptimize(pixels.data());
      }
   }
   state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_PngDecode_Ffmpeg4(benchmark::State &state)
{
   // The null output discards the decoded frames. Starting the process counts in the time.
   const std::string command =
       "ffmpeg -v error -threads 4 -i '" + frameDirectory() + "/frame%05d.png' -f null -";
   for (auto _ : state) {
      if (std::system(command.c_str()) != 0) {
         state.SkipWithError("ffmpeg failed");
      }
   }
   state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_NoiseFill_Source(benchmark::State &state)
{
   auto source = vncr::CreateNoiseSource({{0, 0, kWidth, kHeight}}, 1, -1);
   // The first event is taken before the timing starts, since the loop casts what it reads to
   // FrameEvent.
   source->Read();
   for (auto _ : state) {
      auto frame = source->Read();
      // The work item is run directly on this thread, with no reader or pool in between, so the
      // result compares with the bare loop.
      frame->DoWork(0);
      benchmark::DoNotOptimize(static_cast<vncr::FrameEvent &>(*frame).dirtyScreens[0].pixels);
   }
   state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 4);
}

void BM_NoiseFill_BareXoshiro(benchmark::State &state)
{
   // The state must not be all zero, or every output would be 0.
   uint32_t s[4] = {1, 2, 3, 4};
   const size_t words = size_t(kWidth) * kHeight;
   for (auto _ : state) {
      // Allocating and freeing inside the loop makes the cost of fresh memory part of each frame.
      auto *out = static_cast<uint32_t *>(malloc(words * 4));
      for (size_t i = 0; i < words; i++) {
         const uint32_t x = s[1] * 5;
         out[i] = ((x << 7) | (x >> 25)) * 9;
         // The old s[1] is saved shifted here because the XORs below change it before it is
         // needed.
         const uint32_t t = s[1] << 9;
         s[2] ^= s[0];
         s[3] ^= s[1];
         s[1] ^= s[2];
         s[0] ^= s[3];
         s[2] ^= t;
         s[3] = (s[3] << 11) | (s[3] >> 21);
      }
      benchmark::DoNotOptimize(out);
      free(out);
   }
   // One iteration counts 1920 x 1080 x 4 = 8294400 bytes, the same as for the noise source.
   state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 4);
}

} // namespace

// Wall time is used for the decoders because CPU time of the calling thread would leave out the
// worker threads and the ffmpeg process.
BENCHMARK(BM_PngDecode_AsyncReader4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngDecode_SyncReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngDecode_LibpngOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PngDecode_Ffmpeg4)->Unit(benchmark::kMillisecond)->UseRealTime();
// The noise fills run wholly on the calling thread, so the default CPU time covers them.
BENCHMARK(BM_NoiseFill_Source)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoiseFill_BareXoshiro)->Unit(benchmark::kMillisecond);
