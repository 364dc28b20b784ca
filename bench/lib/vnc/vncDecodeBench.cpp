// Client decoder throughput: a full-screen raw rectangle (1920 x 1080) fed in 64 KiB pieces, and
// an update of 1000 small rectangles (raw 16 x 16, fills and copies), each against memcpy of the
// same bytes into a buffer ("vsMemcpy": the decoder's time over memcpy's; the decoder copies each
// byte twice, into its read buffer and into the framebuffer). A 512 x 384 JPEG rectangle against
// tjDecompress2 of the same stream, a PNG rectangle against libpng reading the same image with the
// same transformations ("overhead": the decoder's time over the library's, minus 1), and Ogg Opus
// audio against opusdec ("rtf": seconds of audio decoded per second, for both).

#include "vncDecode.h"

#include "imageUtil.h"

#include <benchmark/benchmark.h>
#include <png.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Builds RFB server messages in memory, pushes them through a VNCDecoder and times that against a
// library or tool given the same data. Bytes assembles the streams and Owner plays the transport:
// the decoder's read callback leaves a buffer and its room in Owner, and feed() fills that buffer
// and completes the read until the stream is used up. The raw, JPEG and PNG benchmarks then
// alternate decoder and reference rounds after the library's own loop and report a ratio of the
// summed times. The audio benchmark instead sets its mean time per iteration against one opusdec
// run.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr size_t kPiece = 65536;

// Appends integers in network byte order and returns itself so that calls chain. u8 keeps the low
// 8 bits, which is what lets u16 and u32 pass unmasked shifts: u16(0x1234) stores 0x12, then 0x34.
// A negative encoding goes out as two's complement, so -260 becomes ff ff fe fc.
struct Bytes {
   std::vector<uint8_t> v;
   Bytes &u8(uint32_t x)
   {
      v.push_back((uint8_t)x);
      return *this;
   }
   Bytes &u16(uint32_t x) { return u8(x >> 8).u8(x); }
   Bytes &u32(uint32_t x) { return u16(x >> 16).u16(x); }
   Bytes &rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t e)
   {
      return u16(x).u16(y).u16(w).u16(h).u32((uint32_t)e);
   }
};

// Owns the decoder and is also the user data of its callbacks, so an Owner has to stay at one
// address for as long as the decoder lives. Writes are completed at once and their bytes dropped,
// since no server is there to read them; a decoder error aborts the process, so a broken stream
// can't yield a timing.
struct Owner {
   VNCDecoder *dec = nullptr;
   uint8_t *buf = nullptr;
   uint32_t room = 0;

   Owner() : Owner(VNCDecoderOptions{}, callbacks()) {}

   static VNCDecoderCallbacks callbacks()
   {
      VNCDecoderCallbacks cb = {};
      cb.read = [](void *ud, uint8_t *b, uint32_t, uint32_t r) {
         static_cast<Owner *>(ud)->buf = b;
         static_cast<Owner *>(ud)->room = r;
      };
      cb.write = [](void *ud, uint8_t *b, uint32_t) {
         VNCDecode_CompleteWrite(static_cast<Owner *>(ud)->dec, b);
      };
      cb.error = [](void *, int32_t) { abort(); };
      return cb;
   }

   Owner(const VNCDecoderOptions &options, const VNCDecoderCallbacks &cb)
   {
      VNCDecode_CreateDecoder(&options, &cb, &dec);
      VNCDecode_Start(dec, this, nullptr);
      Bytes init;
      // The stream begins at RFB's ServerInit, 24 bytes: the size, 32 bits per pixel at depth 24,
      // little-endian true colour with red at bit 16, green at 8 and blue at 0, three bytes of
      // padding and a zero name length. It must be fed before any update.
      init.u16(kWidth).u16(kHeight).u8(32).u8(24).u8(0).u8(1).u16(255).u16(255).u16(255);
      init.u8(16).u8(8).u8(0).u8(0).u8(0).u8(0).u32(0);
      feed(init.v);
   }
   ~Owner() { VNCDecode_FreeDecoder(dec); }

   // With audio delivered to a counter.
   static Owner *withAudio()
   {
      VNCDecoderOptions options = {};
      VNCDecoderCallbacks cb = {};
      cb.read = [](void *ud, uint8_t *b, uint32_t, uint32_t r) {
         static_cast<Owner *>(ud)->buf = b;
         static_cast<Owner *>(ud)->room = r;
      };
      cb.write = [](void *ud, uint8_t *b, uint32_t) {
         VNCDecode_CompleteWrite(static_cast<Owner *>(ud)->dec, b);
      };
      cb.error = [](void *, int32_t) { abort(); };
      cb.audioData = [](void *ud, const uint8_t *, uint32_t n, uint32_t, uint32_t, uint32_t,
                        uint32_t, uint32_t, uint64_t, double,
                        double) { static_cast<Owner *>(ud)->audioBytes += n; };
      return new Owner(options, cb);
   }
   uint64_t audioBytes = 0;

   void feed(const std::vector<uint8_t> &bytes)
   {
      for (size_t at = 0; at < bytes.size();) {
         // CompleteRead has to bring a new read callback before the next pass, because buf and
         // room describe one read only. A room of 0 would give n = 0 and the loop would never
         // advance.
         const size_t n = std::min({kPiece, bytes.size() - at, (size_t)room});
         memcpy(buf, bytes.data() + at, n);
         at += n;
         VNCDecode_CompleteRead(dec, (uint32_t)n);
      }
   }
};

// One message of 4 + 12 + 1920 * 1080 * 4 = 8,294,416 bytes. The multiplier is odd, so the product
// modulo 2^32 differs for each pixel index and no two pixels are equal.
std::vector<uint8_t> fullScreenRaw()
{
   Bytes b;
   b.u8(0).u8(0).u16(1).rect(0, 0, kWidth, kHeight, 0);
   for (uint32_t i = 0; i < kWidth * kHeight; i++) {
      b.u32(i * 2654435761u);
   }
   return b.v;
}

std::vector<uint8_t> smallRects()
{
   Bytes b;
   b.u8(0).u8(0).u16(1000);
   for (uint32_t i = 0; i < 1000; i++) {
      // The moduli keep each rectangle on the screen: x is at most 1903 and y at most 1063, so the
      // right and bottom edges reach at most 1919 and 1079.
      const uint32_t x = (i * 37) % (kWidth - 16);
      const uint32_t y = (i * 53) % (kHeight - 16);
      switch (i % 3) {
      case 0:
         b.rect(x, y, 16, 16, 0);
         for (uint32_t p = 0; p < 256; p++) {
            b.u32(p + i);
         }
         break;
      case 1:
         b.rect(x, y, 16, 16, 0x4b4c5600).u32(i).u32(3);
         break;
      default:
         // A copy carries only its source position, here 16 pixels to the right in the same rows
         // and wrapped by the same modulus. For i = 2 the rectangle at (74, 106) is copied from
         // (90, 106).
         b.rect(x, y, 16, 16, 1).u16((x + 16) % (kWidth - 16)).u16(y);
         break;
      }
   }
   return b.v;
}

template <typename Op> double seconds(Op op)
{
   const auto start = std::chrono::steady_clock::now();
   op();
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void copyInPieces(const std::vector<uint8_t> &bytes, std::vector<uint8_t> &into)
{
   for (size_t at = 0; at < bytes.size(); at += kPiece) {
      memcpy(into.data() + at, bytes.data() + at, std::min(kPiece, bytes.size() - at));
      // Makes the compiler treat the copied bytes as read, so it can't drop copies whose result is
      // never used.
      benchmark::ClobberMemory();
   }
}

// The first feed is untimed and keeps one-time work of the first update out of the figures. The
// ratio counts stream bytes, not pixels: a fill takes 20 bytes of stream and a copy 16, though
// each paints 256 pixels, so memcpy has far less to move than the decoder paints.
void measure(benchmark::State &state, const std::vector<uint8_t> &update)
{
   Owner owner;
   owner.feed(update);
   for (auto _ : state) {
      owner.feed(update);
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)update.size());
   std::vector<uint8_t> into(update.size());
   double ours = 0;
   double theirs = 0;
   for (int i = 0; i < 5; i++) {
      ours += seconds([&] { owner.feed(update); });
      theirs += seconds([&] { copyInPieces(update, into); });
   }
   state.counters["vsMemcpy"] = ours / theirs;
}

void BM_FullScreenRawRect(benchmark::State &state)
{
   // Static because the library may call the function several times while it settles on an
   // iteration count; the stream is built once.
   static const std::vector<uint8_t> update = fullScreenRaw();
   measure(state, update);
}
BENCHMARK(BM_FullScreenRawRect)->Unit(benchmark::kMillisecond);

void BM_ThousandSmallRects(benchmark::State &state)
{
   static const std::vector<uint8_t> update = smallRects();
   measure(state, update);
   state.counters["rects"] =
       benchmark::Counter(1000.0 * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThousandSmallRects)->Unit(benchmark::kMicrosecond);

// ---- JPEG and PNG ----

constexpr uint32_t kImageW = 512;
constexpr uint32_t kImageH = 384;

std::vector<uint8_t> testPixels()
{
   std::vector<uint8_t> bgrx((size_t)kImageW * kImageH * 4);
   for (uint32_t y = 0; y < kImageH; y++) {
      for (uint32_t x = 0; x < kImageW; x++) {
         uint8_t *p = &bgrx[((size_t)y * kImageW + x) * 4];
         p[0] = (uint8_t)(128 + 100 * std::sin(x * 0.05));
         // The casts wrap modulo 256: at x = 511, y = 383 the quotient is 2017, stored as 225.
         // Blue stays smooth, between 28 and 228, while the other two channels have sharp edges
         // where they wrap.
         p[1] = (uint8_t)(x * y / 97);
         p[2] = (uint8_t)((x ^ y) * 3);
         p[3] = 0;
      }
   }
   return bgrx;
}

// Wraps compressed data as one Tight rectangle. The length is always written in its three-byte
// form of 7, 7 and 8 bits, low bits first, even where fewer bytes would do, so the data starts at
// a fixed offset. A size of 100,000 becomes a0 8d 06; the form holds at most 4,194,303.
std::vector<uint8_t> tightUpdate(uint8_t control, const std::vector<uint8_t> &data)
{
   const uint32_t n = (uint32_t)data.size();
   Bytes b;
   b.u8(0).u8(0).u16(1).rect(0, 0, kImageW, kImageH, control == 0xa0 ? -260 : 0x4b4c5613);
   b.u8(control).u8(0x80 | (n & 0x7f)).u8(0x80 | ((n >> 7) & 0x7f)).u8(n >> 14);
   b.v.insert(b.v.end(), data.begin(), data.end());
   return b.v;
}

void BM_JpegRect(benchmark::State &state)
{
   const std::vector<uint8_t> pixels = testPixels();
   tjhandle compressor = tjInitCompress();
   unsigned char *jpeg = nullptr;
   unsigned long jpegSize = 0;
   tjCompress2(compressor, pixels.data(), kImageW, kImageW * 4, kImageH, TJPF_BGRX, &jpeg,
               &jpegSize, TJSAMP_420, 80, 0);
   const std::vector<uint8_t> update =
       tightUpdate(0x90, std::vector<uint8_t>(jpeg, jpeg + jpegSize));
   tjFree(jpeg);
   tjDestroy(compressor);
   Owner owner;
   owner.feed(update);
   for (auto _ : state) {
      owner.feed(update);
   }
   tjhandle decompressor = tjInitDecompress();
   std::vector<uint8_t> out(pixels.size());
   // Skips 16 bytes of message and rectangle header, then the control byte and three length bytes,
   // so both decoders read the very same JPEG data.
   const uint8_t *stream = update.data() + 16 + 4;
   double ours = 0;
   double theirs = 0;
   for (int i = 0; i < 50; i++) {
      ours += seconds([&] { owner.feed(update); });
      theirs += seconds([&] {
         tjDecompress2(decompressor, stream, jpegSize, out.data(), kImageW, kImageW * 4, kImageH,
                       TJPF_BGRX, 0);
      });
   }
   tjDestroy(decompressor);
   state.counters["overhead"] = ours / theirs - 1;
}
BENCHMARK(BM_JpegRect)->Unit(benchmark::kMicrosecond);

// libpng reading the image into a BGRX buffer with the decoder's transformations.
void pngDirect(const uint8_t *data, size_t length, std::vector<uint8_t> &out)
{
   struct Input {
      const uint8_t *p;
      size_t n;
   } in = {data, length};
   png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
   png_infop info = png_create_info_struct(png);
   // The lambda captures nothing, as libpng takes a plain function pointer; its position in the
   // data travels through the io pointer instead.
   png_set_read_fn(png, &in, [](png_structp p, png_bytep dst, png_size_t n) {
      auto *i = static_cast<Input *>(png_get_io_ptr(p));
      memcpy(dst, i->p, n);
      i->p += n;
   });
   png_read_info(png, info);
   // Transformations must be requested after png_read_info and before png_read_update_info, which
   // applies them to the row layout. Dropping alpha and then adding a filler gives four bytes per
   // pixel whether or not the image had alpha, and the row stride below relies on that.
   png_set_strip_16(png);
   png_set_palette_to_rgb(png);
   png_set_strip_alpha(png);
   png_set_bgr(png);
   png_set_filler(png, 0xff, PNG_FILLER_AFTER);
   png_read_update_info(png, info);
   for (uint32_t y = 0; y < kImageH; y++) {
      png_read_row(png, out.data() + (size_t)y * kImageW * 4, nullptr);
   }
   png_read_end(png, nullptr);
   png_destroy_read_struct(&png, &info, nullptr);
}

void BM_PngRect(benchmark::State &state)
{
   std::vector<uint8_t> pixels = testPixels();
   ImageUtilImage image = {};
   image.width = kImageW;
   image.height = kImageH;
   image.depth = 24;
   image.bpp = 32;
   image.bytesPerLine = kImageW * 4;
   image.data = pixels.data();
   DynBuf pngBytes;
   ImageUtil_ConstructPNGBuffer(&image, nullptr, &pngBytes);
   // Copied out so that the DynBuf can be released before the timing starts.
   const std::vector<uint8_t> png(reinterpret_cast<uint8_t *>(pngBytes.data),
                                  reinterpret_cast<uint8_t *>(pngBytes.data) + pngBytes.size);
   DynBuf_Destroy(&pngBytes);
   const std::vector<uint8_t> update = tightUpdate(0xa0, png);
   Owner owner;
   owner.feed(update);
   for (auto _ : state) {
      owner.feed(update);
   }
   std::vector<uint8_t> out(pixels.size());
   double ours = 0;
   double theirs = 0;
   for (int i = 0; i < 20; i++) {
      ours += seconds([&] { owner.feed(update); });
      // Each reference round also creates and destroys libpng's read structures, so that setup
      // counts in its time.
      theirs += seconds([&] { pngDirect(png.data(), png.size(), out); });
   }
   state.counters["overhead"] = ours / theirs - 1;
}
BENCHMARK(BM_PngRect)->Unit(benchmark::kMicrosecond);

// ---- Audio ----

std::string benchDir()
{
   static const std::string dir = [] {
      char t[] = "/tmp/vncDecodeBenchXXXXXX";
      return std::string(mkdtemp(t) != nullptr ? t : "/tmp");
   }();
   return dir;
}

int shell(const std::string &command)
{
   return system(command.c_str());
}

void BM_OggOpusAudio(benchmark::State &state)
{
   const std::string dir = benchDir();
   const double audioSeconds = 20;
   shell("sox -n -r 48000 -c 2 -b 16 " + dir +
         "/a.wav synth 20 sine 440 sine 550 gain -3 "
         "2>/dev/null && opusenc --quiet --serial 3 " +
         dir + "/a.wav " + dir + "/a.opus");
   std::ifstream in(dir + "/a.opus", std::ios::binary);
   const std::vector<uint8_t> ogg((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
   // The shell's exit status is not looked at; a failed tool shows up here as a missing or empty
   // file.
   if (ogg.empty()) {
      state.SkipWithError("sox or opusenc missing");
      return;
   }
   // One full audio message, then incremental messages of 4000 bytes.
   Bytes stream;
   const size_t first = std::min<size_t>(4000, ogg.size());
   // The length of 36 covers the 4 header bytes and eight 32-bit fields but not the audio behind
   // them, whose size is the first field. Incremental messages do count their data: 10,000 bytes
   // of Ogg give 4000 here, then messages with lengths 4004 and 2004.
   stream.u8(127)
       .u8(3)
       .u16(36)
       .u32((uint32_t)first)
       .u32(48000)
       .u32(2)
       .u32(16)
       .u32(0)
       .u32(1)
       .u32(0)
       .u32(3u << 24);
   stream.v.insert(stream.v.end(), ogg.begin(), ogg.begin() + first);
   for (size_t at = first; at < ogg.size(); at += 4000) {
      const size_t n = std::min<size_t>(4000, ogg.size() - at);
      stream.u8(127).u8(9).u16((uint32_t)(4 + n));
      stream.v.insert(stream.v.end(), ogg.begin() + at, ogg.begin() + at + n);
   }
   double ours = 0;
   for (auto _ : state) {
      // A new decoder for each pass, as the stream opens with a full message and the Ogg headers.
      // Creating and deleting it stays outside the summed time.
      Owner *owner = Owner::withAudio();
      ours += seconds([&] { owner->feed(stream.v); });
      delete owner;
   }
   const double oursPerRun = ours / (double)state.iterations();
   // Includes starting the process and its file reads and writes, which the decoder's side doesn't
   // have.
   const double theirs = seconds(
       [&] { shell("opusdec --quiet --no-dither " + dir + "/a.opus " + dir + "/ref.wav"); });
   state.counters["rtf"] = audioSeconds / oursPerRun;
   state.counters["opusdecRtf"] = audioSeconds / theirs;
   state.counters["vsOpusdec"] = oursPerRun / theirs;
   shell("rm -rf " + dir);
}
BENCHMARK(BM_OggOpusAudio)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
