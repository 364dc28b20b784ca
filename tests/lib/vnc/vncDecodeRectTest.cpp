// The decoder's tight (fill, JPEG in its four variants, PNG), video and update-cache rectangles.
// JPEG streams come from cjpeg and must decode exactly as djpeg decodes them; PNG images come from
// Pillow in every colour type; H.264 comes from ffmpeg/libx264 and must reach the owner byte for
// byte as a stream ffprobe accepts. Update-cache block maps are written with the wire-form writer.

#include "vncDecodeHarness.h"
#include "vncTestSupport.h"

#include "peerCommand.h"
#include "vncBitmaskSerialize.h"
#include "vncError.h"
#include "vncProtocol.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <sstream>

using vnctest::Bytes;
using vnctest::DecoderHarness;

namespace {

using Message = std::vector<uint8_t>;

class TempDir {
 public:
   TempDir()
   {
      char t[] = "/tmp/vncRectTestXXXXXX";
      path_ = mkdtemp(t) != nullptr ? t : "";
   }
   ~TempDir() { peerOutput("rm -rf " + shellQuote(path_)); }
   std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
   std::string path_;
};

// A file that cannot be opened yields an empty vector. The callers rely on that: a tool that
// failed to write its output shows up as an empty or too short file.
std::vector<uint8_t> readFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
   std::ofstream(path, std::ios::binary)
       .write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

bool have(const std::string &tool)
{
   return !peerOutputTrimmed("command -v " + tool).empty();
}

// A w x h test picture, 0x00RRGGBB.
std::vector<uint32_t> picture(uint32_t w, uint32_t h, uint32_t seed)
{
   std::vector<uint32_t> p(w * h);
   for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
         // Each channel wraps at 256 on its own, and the seed changes red and green but not blue.
         // With seed 11, pixel (1, 0) is red 1 * 7 + 11 = 18, green 11, blue (1 ^ 0) * 3 = 3:
         // 0x00120b03.
         p[y * w + x] = ((x * 7 + seed) & 0xff) << 16 | ((y * 5 + x * seed) & 0xff) << 8 |
                        ((x ^ y) * 3 & 0xff);
      }
   }
   return p;
}

std::vector<uint8_t> ppm(const std::vector<uint32_t> &pixels, uint32_t w, uint32_t h)
{
   std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
   std::vector<uint8_t> out(head.begin(), head.end());
   for (uint32_t p : pixels) {
      out.push_back((uint8_t)(p >> 16));
      out.push_back((uint8_t)(p >> 8));
      out.push_back((uint8_t)p);
   }
   return out;
}

// The RGB pixels of a binary PPM as 0x00RRGGBB.
std::vector<uint32_t> readPpm(const std::vector<uint8_t> &bytes, uint32_t *w, uint32_t *h)
{
   std::istringstream head(
       std::string(bytes.begin(), bytes.begin() + std::min<size_t>(64, bytes.size())));
   std::string magic;
   uint32_t maxValue = 0;
   head >> magic >> *w >> *h >> maxValue;
   // One whitespace byte separates the header from the pixels. For P6, 48 40 and 255 on three
   // lines, the stream stops at 12 and the pixels start at 13.
   const size_t at = (size_t)head.tellg() + 1;
   std::vector<uint32_t> out;
   for (size_t i = at; i + 2 < bytes.size() + 0 && out.size() < (size_t)*w * *h; i += 3) {
      out.push_back((uint32_t)bytes[i] << 16 | (uint32_t)bytes[i + 1] << 8 | bytes[i + 2]);
   }
   return out;
}

// The compact length of a tight rectangle.
Bytes &compact(Bytes &b, uint32_t n, bool threeBytes = false)
{
   // Seven bits go into each of the first two bytes, low bits first, and the top bit says that
   // another byte follows. 100 is the single byte 0x64.
   if (n < 128 && !threeBytes) {
      return b.u8(n);
   }
   // 300 becomes 0xac 0x02: 300 & 0x7f is 44, with the top bit set 0xac, and 300 >> 7 is 2.
   if (n < 16384 && !threeBytes) {
      return b.u8(0x80 | (n & 0x7f)).u8(n >> 7);
   }
   // The third byte carries eight bits, so the form ends at 4194303. threeBytes forces it for
   // small lengths too: 40 becomes 0xa8 0x80 0x00, which still means 40.
   return b.u8(0x80 | (n & 0x7f)).u8(0x80 | ((n >> 7) & 0x7f)).u8(n >> 14);
}

Bytes tightRect(int32_t encoding, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t control,
                const std::vector<uint8_t> &data, bool threeBytes = false)
{
   Bytes b;
   b.rect(x, y, w, h, encoding).u8(control);
   compact(b, (uint32_t)data.size(), threeBytes).raw(data);
   return b;
}

// One continuous deflate stream, each rectangle's part ending with a sync flush.
class Deflater {
 public:
   explicit Deflater(bool raw = false)
   {
      // Negative window bits give raw deflate without the zlib header; positive ones put that
      // header before the first part only.
      deflateInit2(&z_, 9, Z_DEFLATED, raw ? -MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
   }
   ~Deflater() { deflateEnd(&z_); }
   std::vector<uint8_t> part(const std::vector<uint8_t> &in)
   {
      // Twice the input plus 64 bytes leaves room for data that does not compress, such as a JPEG,
      // so one deflate() call takes it all in and writes it all out.
      std::vector<uint8_t> out(in.size() * 2 + 64);
      z_.next_in = const_cast<uint8_t *>(in.data());
      z_.avail_in = (uInt)in.size();
      z_.next_out = out.data();
      z_.avail_out = (uInt)out.size();
      // The sync flush ends the part on a byte boundary with all its data out, but keeps the
      // window. Later parts may therefore refer back to earlier ones and cannot be inflated
      // without them.
      deflate(&z_, Z_SYNC_FLUSH);
      out.resize(out.size() - z_.avail_out);
      return out;
   }

 private:
   z_stream z_ = {};
};

void connect(DecoderHarness &h, uint32_t w, uint32_t hgt)
{
   h.start();
   // The whole server side of the handshake goes in at once: version, one security type offered
   // (1, no authentication), result 0, ServerInit. The decoder's replies are not waited for
   // between the steps.
   h.feed(Bytes().str("RFB 003.008\n").u8(1).u8(1).u32(0).serverInit(w, hgt));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   h.take();
}

void expectPicture(const DecoderHarness &h, uint32_t x0, uint32_t y0, uint32_t w, uint32_t hgt,
                   const std::vector<uint32_t> &expected)
{
   size_t differ = 0;
   for (uint32_t y = 0; y < hgt; y++) {
      for (uint32_t x = 0; x < w; x++) {
         differ += (h.pixel(x0 + x, y0 + y) & 0xffffff) != expected[y * w + x];
      }
   }
   EXPECT_EQ(differ, 0u);
}

// ---- JPEG ----

class VNCDecodeJpeg : public ::testing::Test {
 protected:
   void SetUp() override
   {
      if (!have("cjpeg") || !have("djpeg")) {
         GTEST_SKIP() << "cjpeg/djpeg missing";
      }
      for (int i = 0; i < 2; i++) {
         writeFile(dir.file("in.ppm"), ppm(picture(kW, kH, 11 + 40 * i), kW, kH));
         peerOutput("cjpeg -quality 85 " + dir.file("in.ppm") + " > " + dir.file("out.jpg"));
         jpeg[i] = readFile(dir.file("out.jpg"));
         // JPEG loses detail, so the decoder is compared with djpeg's output for the same file and
         // not with the picture it was made from.
         peerOutput("djpeg -ppm " + dir.file("out.jpg") + " > " + dir.file("ref.ppm"));
         uint32_t w = 0;
         uint32_t h = 0;
         reference[i] = readPpm(readFile(dir.file("ref.ppm")), &w, &h);
         ASSERT_EQ(w, kW);
         ASSERT_FALSE(jpeg[i].empty());
      }
   }

   // cjpeg's default chroma subsampling works in units of 16 x 16. 48 is three of them but 40 is
   // two and a half, so the last row of units is cut off by the picture's edge.
   static constexpr uint32_t kW = 48;
   static constexpr uint32_t kH = 40;
   TempDir dir;
   std::vector<uint8_t> jpeg[2];
   std::vector<uint32_t> reference[2];
};

TEST_F(VNCDecodeJpeg, PlainAndDeflatedEqualDjpeg)
{
   for (bool rawDeflate : {false, true}) {
      DecoderHarness h;
      connect(h, 128, 64);
      Deflater z(rawDeflate);
      const std::vector<uint8_t> first = z.part(jpeg[0]);
      const std::vector<uint8_t> second = z.part(jpeg[1]);
      // The first two rectangles decode, plain under 0x90 and deflated under 0xc0. The third
      // announces 40 - 16 = 24 rows for a JPEG of 40. It spans y 40 to 63 and so fits the
      // desktop's 64 rows: the error comes from the JPEG's size, not from the position.
      h.feed(Bytes()
                 .update(3)
                 .add(tightRect(VNC_ENCODING_JPEG_RECT, 0, 0, kW, kH, 0x90, jpeg[0]))
                 .add(tightRect(VNC_ENCODING_TIGHT_PNG_RECT, kW, 0, kW, kH, 0xc0, first))
                 .add(tightRect(VNC_ENCODING_JPEG_RECT, 0, kH, kW, kH - 16, 0xc0, second)),
             9);
      ASSERT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_JPEG_DECODE}) << "third is too short";
      expectPicture(h, 0, 0, kW, kH, reference[0]);
      expectPicture(h, kW, 0, kW, kH, reference[0]);
   }
   // The continuous stream carries over: the second deflated rectangle needs the first's history.
   DecoderHarness h;
   connect(h, 128, 64);
   Deflater z;
   const std::vector<uint8_t> first = z.part(jpeg[0]);
   const std::vector<uint8_t> second = z.part(jpeg[1]);
   h.feed(Bytes()
              .update(2)
              .add(tightRect(VNC_ENCODING_JPEG_RECT, 0, 0, kW, kH, 0xc0, first))
              .add(tightRect(VNC_ENCODING_JPEG_RECT, kW, 0, kW, kH, 0xc0, second)));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   expectPicture(h, 0, 0, kW, kH, reference[0]);
   expectPicture(h, kW, 0, kW, kH, reference[1]);
}

// Every screen's region encoder deflates on a stream of its own; the active region rectangle
// names the screen whose stream the next rectangles continue. Without the server's active
// region capability the connection has one stream.
TEST_F(VNCDecodeJpeg, EachActiveRegionScreenContinuesItsOwnDeflateStream)
{
   for (bool activeRegionCap : {true, false}) {
      SCOPED_TRACE(activeRegionCap ? "active region" : "no active region");
      DecoderHarness h;
      connect(h, 2 * kW, kH);
      if (activeRegionCap) {
         h.feed(Bytes().vlk(10, 16).u32(5).u64(0x200));
      }
      h.take();
      Bytes layout;
      layout.rect(0, 0, 2 * kW, kH, VNC_ENCODING_TOPOLOGY_CHANGE).pixelFormat().u16(2);
      layout.u32(0).u32(0).u32(kW).u32(kH).u32(0).u32(kW).u32(0).u32(kW).u32(kH).u32(0);
      h.feed(Bytes().update(1).add(layout));
      ASSERT_EQ(h.status(), VNC_SUCCESS);
      ASSERT_EQ(h.screens.size(), 2u);
      Deflater left;
      Deflater right;
      auto region = [](uint16_t screen) {
         Bytes b;
         b.rect(screen * kW, 0, kW, kH, VNC_ENCODING_ACTIVE_REGION).u16(screen);
         return b;
      };
      // Each stream's second part needs its own first part's history.
      h.feed(Bytes()
                 .update(8)
                 .add(region(0))
                 .add(tightRect(VNC_ENCODING_JPEG_RECT, 0, 0, kW, kH, 0xc0, left.part(jpeg[0])))
                 .add(region(1))
                 .add(tightRect(VNC_ENCODING_JPEG_RECT, kW, 0, kW, kH, 0xc0, right.part(jpeg[1])))
                 .add(region(0))
                 .add(tightRect(VNC_ENCODING_JPEG_RECT, 0, 0, kW, kH, 0xc0, left.part(jpeg[1])))
                 .add(region(1))
                 .add(tightRect(VNC_ENCODING_JPEG_RECT, kW, 0, kW, kH, 0xc0, right.part(jpeg[0]))));
      // The first rectangle decodes. The second one's data starts a new zlib stream in the middle
      // of the only one, so its JPEG cannot be recovered.
      if (!activeRegionCap) {
         // One stream: the second screen's first part is not a continuation of the first's.
         EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_JPEG_DECODE});
         continue;
      }
      ASSERT_EQ(h.status(), VNC_SUCCESS) << h.errors.size();
      expectPicture(h, 0, 0, kW, kH, reference[1]);
      expectPicture(h, kW, 0, kW, kH, reference[0]);
   }
}

TEST_F(VNCDecodeJpeg, DifferenceCodedHeaders)
{
   // The second JPEG's first 300 bytes as instructions against the first JPEG's header: runs
   // copied where they agree, literals elsewhere, then the rest literally.
   const std::vector<uint8_t> &a = jpeg[0];
   const std::vector<uint8_t> &b = jpeg[1];
   std::vector<uint8_t> ops;
   uint32_t at = 0;
   // Instruction 1 copies a run from the other header at the same offset, instruction 2 carries
   // literal bytes. The count is one byte, hence the limit of 255; longer stretches take several
   // instructions. Both JPEGs must hold at least 300 bytes.
   while (at < 300) {
      uint32_t run = 0;
      while (at + run < 300 && run < 255 && a[at + run] == b[at + run]) {
         run++;
      }
      // A run of 0 means that the bytes at this offset differ, so the literal loop below takes at
      // least one and the outer loop always moves on.
      if (run > 0) {
         ops.insert(ops.end(), {1, (uint8_t)run});
         at += run;
         continue;
      }
      uint32_t lit = 0;
      while (at + lit < 300 && lit < 255 && a[at + lit] != b[at + lit]) {
         lit++;
      }
      ops.insert(ops.end(), {2, (uint8_t)lit});
      ops.insert(ops.end(), b.begin() + at, b.begin() + at + lit);
      at += lit;
   }
   ops.push_back(3);
   std::vector<uint8_t> diff = ops;
   diff.insert(diff.end(), b.begin() + 300, b.end());
   // 0xb0 is the difference form of 0x90 and 0xd0 that of 0xc0. For 0xd0 both parts come from one
   // Deflater, so the first rectangle is needed twice over: for the stream's history and for the
   // header that the instructions copy from.
   for (uint8_t control : {0xb0, 0xd0}) {
      DecoderHarness h;
      connect(h, 128, 64);
      Deflater z;
      const bool deflated = control == 0xd0;
      h.feed(Bytes()
                 .update(2)
                 .add(tightRect(VNC_ENCODING_JPEG_RECT, 0, 0, kW, kH, deflated ? 0xc0 : 0x90,
                                deflated ? z.part(a) : a))
                 .add(tightRect(VNC_ENCODING_JPEG_RECT, kW, 8, kW, kH, control,
                                deflated ? z.part(diff) : diff)),
             13);
      ASSERT_EQ(h.status(), VNC_SUCCESS) << (int)control;
      expectPicture(h, kW, 8, kW, kH, reference[1]);
   }
   // Instructions that end without instruction 3 cannot be decoded.
   vnctest::LogLines logs;
   // The bytes are one instruction 2 with a count of 3 and its literals 1, 2, 3. The last 3 is
   // therefore data and not the end instruction.
   DecoderHarness h;
   connect(h, 128, 64);
   h.feed(Bytes().update(1).add(
       tightRect(VNC_ENCODING_JPEG_RECT, 0, 0, kW, kH, 0xb0, std::vector<uint8_t>{2, 3, 1, 2, 3})));
   EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_JPEG_DECODE});
   EXPECT_TRUE(logs.has("Cannot decode TightDiff buffer."));
}

struct JpegFailCase {
   const char *name;
   int32_t encoding;
   // The high half is what gets sent. A low half of 1 is a mark for the test to spoil the data:
   // 0x91 goes out as 0x90 with a corrupt header, 0xc1 as 0xc0 with bytes that are no deflate
   // stream.
   uint8_t control;
   uint32_t width; // 0: the JPEG's own
   int32_t status;
   const char *log;
};

class VNCDecodeJpegFailure : public VNCDecodeJpeg,
                             public ::testing::WithParamInterface<JpegFailCase> {};

TEST_P(VNCDecodeJpegFailure, Status)
{
   vnctest::LogLines logs;
   const JpegFailCase &c = GetParam();
   std::vector<uint8_t> data = jpeg[0];
   if (c.control == 0x91) { // corrupt: the header's markers overwritten
      std::fill(data.begin() + 2, data.begin() + 200, 0x55);
   }
   DecoderHarness h;
   connect(h, 128, 64);
   Deflater z;
   if (c.control == 0xc1) { // a deflate stream that is not one
      // 0xff fails in both framings: as a zlib header its low half names method 15 instead of 8,
      // and as raw deflate it opens with the reserved block type 3.
      data.assign(300, 0xff);
   }
   h.feed(Bytes().update(1).add(
       tightRect(c.encoding, 0, 0, c.width == 0 ? kW : c.width, kH, c.control & 0xf0, data)));
   EXPECT_EQ(h.errors, std::vector<int32_t>{c.status});
   if (c.log != nullptr) {
      EXPECT_TRUE(logs.has(c.log)) << c.log;
   }
}

// In sizeMismatch the rectangle is one column narrower than the 48 x 40 JPEG. In pngInJpegRect the
// control byte 0xa0, which the PNG tests send with the PNG encoding, arrives under the JPEG
// encoding and ends in a different status from the other cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, VNCDecodeJpegFailure,
    ::testing::Values(
        JpegFailCase{"sizeMismatch", VNC_ENCODING_JPEG_RECT, 0x90, 47, VNC_ERR_JPEG_DECODE,
                     "JPEG dimensions do not match: output: 48x40@32bpp, decoder: 47x40@32bpp"},
        JpegFailCase{"corrupt", VNC_ENCODING_JPEG_RECT, 0x91, 0, VNC_ERR_JPEG_DECODE, nullptr},
        JpegFailCase{"inflateError", VNC_ENCODING_JPEG_RECT, 0xc1, 0, VNC_ERR_JPEG_DECODE,
                     "inflate failed"},
        JpegFailCase{"pngInJpegRect", VNC_ENCODING_JPEG_RECT, 0xa0, 0, VNC_ERR_INTERNAL, nullptr},
        JpegFailCase{"unknownControl", VNC_ENCODING_TIGHT_PNG_RECT, 0x70, 0, VNC_ERR_JPEG_DECODE,
                     "unknown tight control"}),
    [](const ::testing::TestParamInfo<JpegFailCase> &p) { return std::string(p.param.name); });

// ---- Fill and PNG ----

TEST(VNCDecodeTight, FillWritesRedGreenBlue)
{
   for (bool swap : {false, true}) {
      DecoderHarness h;
      h.options.swapRedBlue = swap;
      connect(h, 32, 32);
      h.feed(Bytes()
                 .update(1)
                 .rect(3, 4, 5, 6, VNC_ENCODING_TIGHT_PNG_RECT)
                 .u8(0x80)
                 .u8(0x11)
                 .u8(0x22)
                 .u8(0x33));
      ASSERT_EQ(h.status(), VNC_SUCCESS);
      // The 5 x 6 rectangle at (3, 4) covers x 3 to 7 and y 4 to 9, so (7, 9) is its last pixel
      // and (8, 9) the first one beyond it in that row.
      EXPECT_EQ(h.pixel(7, 9), swap ? 0xff332211u : 0xff112233u);
      EXPECT_EQ(h.pixel(8, 9), 0u);
   }
}

struct PngCase {
   const char *mode; // Pillow's image mode
   bool exact;       // the colours survive the mode
};

class VNCDecodePng : public ::testing::TestWithParam<PngCase> {};

TEST_P(VNCDecodePng, EveryColourTypeDecodesExactly)
{
   if (!have("/usr/bin/python3")) {
      GTEST_SKIP();
   }
   TempDir dir;
   // 37 is not a multiple of 8, so in mode 1, with one bit a pixel, each row ends inside a byte.
   const uint32_t w = 37;
   const uint32_t hgt = 21;
   const std::vector<uint32_t> pic = picture(w, hgt, 5);
   writeFile(dir.file("in.ppm"), ppm(pic, w, hgt));
   // Pillow converts the same in-memory image back to RGB for the reference, so modes that lose
   // colour are compared with what the PNG really holds and not with the original picture.
   const std::string script = "from PIL import Image; im = Image.open('" + dir.file("in.ppm") +
                              "').convert('" + GetParam().mode + "'); im.save('" +
                              dir.file("out.png") + "'); im.convert('RGB').save('" +
                              dir.file("ref.ppm") + "')";
   peerOutput("/usr/bin/python3 -c " + shellQuote(script));
   const std::vector<uint8_t> png = readFile(dir.file("out.png"));
   ASSERT_GT(png.size(), 8u);
   uint32_t rw = 0;
   uint32_t rh = 0;
   const std::vector<uint32_t> reference = readPpm(readFile(dir.file("ref.ppm")), &rw, &rh);
   DecoderHarness h;
   connect(h, 64, 32);
   h.feed(Bytes().update(1).add(
              tightRect(VNC_ENCODING_TIGHT_PNG_RECT, 20, 9, w, hgt, 0xa0, png, true)),
          100);
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   expectPicture(h, 20, 9, w, hgt, reference);
   if (GetParam().exact) {
      expectPicture(h, 20, 9, w, hgt, pic);
   }
   EXPECT_EQ(h.pixel(20, 9) >> 24, 0xffu); // the filler byte
}

INSTANTIATE_TEST_SUITE_P(Modes, VNCDecodePng,
                         ::testing::Values(PngCase{"RGB", true}, PngCase{"RGBA", true},
                                           PngCase{"L", false}, PngCase{"LA", false},
                                           PngCase{"P", false}, PngCase{"1", false}),
                         [](const ::testing::TestParamInfo<PngCase> &p) {
                            return std::string("mode_") + p.param.mode;
                         });

TEST(VNCDecodeTight, PngFailures)
{
   struct Case {
      std::vector<uint8_t> data;
      int32_t status;
      const char *log;
   };
   // A full eight-byte signature and the header chunk's length of 13, but nothing after it, so the
   // data passes the signature check and fails inside libpng.
   std::vector<uint8_t> garbage = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
   // Seven bytes are one short of the signature; forty bytes of 0x11 are long enough but do not
   // match it.
   const Case cases[] = {
       {std::vector<uint8_t>(7, 0x89), VNC_ERR_INVALID_RECT, "PNG update below minimum size."},
       {std::vector<uint8_t>(40, 0x11), VNC_ERR_INVALID_RECT, "the signature does not match"},
       {garbage, VNC_ERR_INTERNAL, "libpng longjmp'd out."},
   };
   for (const Case &c : cases) {
      vnctest::LogLines logs;
      DecoderHarness h;
      connect(h, 32, 32);
      h.feed(Bytes().update(1).add(
          tightRect(VNC_ENCODING_TIGHT_PNG_RECT, 0, 0, 8, 8, 0xa0, c.data, true)));
      EXPECT_EQ(h.errors, std::vector<int32_t>{c.status});
      EXPECT_TRUE(logs.has(c.log)) << c.log;
   }
}

// ---- Video ----

struct VideoLog {
   std::vector<std::string> events;
   std::vector<uint8_t> h264;
   int32_t resetResult = VNC_SUCCESS;
};

class VNCDecodeVideo : public ::testing::Test {
 protected:
   // The callbacks are lambdas without captures and ignore their context argument, so they reach
   // the running test's log through this static. SetUp points it at the fixture's own member
   // before the decoder is started.
   static VideoLog *log;

   void SetUp() override
   {
      log = &videoLog_;
      h.options.allowH264 = true;
      h.callbacks.h264Data = [](void *, const uint8_t *d, uint32_t n, uint16_t s, uint32_t f) {
         log->h264.insert(log->h264.end(), d, d + n);
         log->events.push_back("h264 " + std::to_string(n) + " " + std::to_string(s) + " " +
                               std::to_string(f));
      };
      h.callbacks.hevcData = [](void *, const uint8_t *, uint32_t n, uint16_t, uint32_t) {
         log->events.push_back("hevc " + std::to_string(n));
      };
      h.callbacks.av1Data = [](void *, const uint8_t *, uint32_t n, uint16_t, uint32_t) {
         log->events.push_back("av1 " + std::to_string(n));
      };
      h.callbacks.h264Reset = [](void *, uint16_t s, const VNCScreenRect *a) {
         log->events.push_back("reset " + std::to_string(s) + " " + std::to_string(a->x) + "," +
                               std::to_string(a->y) + " " + std::to_string(a->width) + "x" +
                               std::to_string(a->height));
         return log->resetResult;
      };
      h.callbacks.videoStreamEnd = [](void *, uint16_t s, uint32_t f) {
         log->events.push_back("end " + std::to_string(s) + " " + std::to_string(f));
      };
      connect(h, 64, 48);
   }

   static Bytes video(uint16_t opcode, const std::vector<uint8_t> &payload, bool yuv444 = false,
                      uint32_t x = 8, uint32_t y = 8)
   {
      Bytes b;
      b.rect(x, y, 32, 16, yuv444 ? VNC_ENCODING_H264_YUV444_RECT : VNC_ENCODING_H264_RECT)
          .u16(opcode)
          .u16(0)
          .u32((uint32_t)payload.size())
          .raw(payload);
      return b;
   }

   VideoLog videoLog_;
   DecoderHarness h;
};

VideoLog *VNCDecodeVideo::log = nullptr;

TEST_F(VNCDecodeVideo, ResetGatesDataAndEverythingReachesTheOwner)
{
   vnctest::LogLines logs;
   const std::vector<uint8_t> p(5, 7);
   // Opcode 0 leaves no event because no reset came before it. The reset gives two: the reset with
   // its rectangle, then its own payload as data. The last number of an h264 event is 1 only for
   // the rectangle in the 4:4:4 encoding. The closing empty update has to parse too, which shows
   // that the decoder is still aligned with the stream.
   h.feed(Bytes()
              .update(6)
              .add(video(0, p))         // before any reset: skipped
              .add(video(1, p))         // reset with its payload
              .add(video(2, p, true))   // data of the 4:4:4 form
              .add(video(5, {1, 2, 3})) // HEVC data
              .add(video(9, {1, 2}))    // AV1 data
              .rect(8, 8, 32, 16, VNC_ENCODING_H264_RECT)
              .u16(6)
              .u16(0)
              .u32(0) // end of stream
              .update(0),
          4);
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_TRUE(logs.has("Skipping H264/HEVC/AV1 data when no RESET received"));
   EXPECT_EQ(log->events, (std::vector<std::string>{"reset 0 8,8 32x16", "h264 5 0 0", "h264 5 0 1",
                                                    "hevc 3", "av1 2", "end 0 0"}));
}

TEST_F(VNCDecodeVideo, ResetResults)
{
   log->resetResult = VNC_ERR_INVALID_RECT; // skip the payload, go on
   h.feed(Bytes().update(2).add(video(1, {9, 9, 9})).add(video(1, {9})));
   EXPECT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_TRUE(log->h264.empty());
   log->resetResult = VNC_ERR_INTERNAL;
   h.feed(Bytes().update(1).add(video(1, {9})));
   EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_INTERNAL});
}

TEST_F(VNCDecodeVideo, BadOpcodeAndDisabledVideo)
{
   h.feed(Bytes().update(2).add(video(1, {})).add(video(10, {})));
   EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_UNSUPPORTED_MESSAGE});
   DecoderHarness off;
   off.options.allowH264 = true;
   connect(off, 64, 48);
   // The first rectangle's implicit layout would enable video again.
   off.feed(Bytes().update(1).rect(0, 0, 64, 48, VNC_ENCODING_DESKTOP_SIZE));
   VNCDecode_DisableH264(off.dec);
   vnctest::LogLines logs;
   off.feed(Bytes().update(2).add(video(1, {1, 2})).add(video(4, {1})));
   EXPECT_EQ(off.status(), VNC_SUCCESS);
   EXPECT_EQ(logs.count("skipping H.264/HEVC/AV1 rectangle"), 2u);
   // Outside the desktop: refused.
   DecoderHarness outside;
   outside.options.allowH264 = true;
   connect(outside, 64, 48);
   // 40 + 32 = 72 passes the width of 64, and 40 + 16 = 56 the height of 48.
   outside.feed(Bytes().update(1).add(video(1, {}, false, 40, 40)));
   EXPECT_EQ(outside.errors, std::vector<int32_t>{VNC_ERR_INVALID_RECT});
}

TEST_F(VNCDecodeVideo, FfmpegBitstreamArrivesByteForByte)
{
   if (!have("ffmpeg") || !have("ffprobe")) {
      GTEST_SKIP() << "ffmpeg missing";
   }
   TempDir dir;
   // h264_mp4toannexb gives start-code framing, which ffprobe can read as a bare .h264 file. The
   // 32 x 16 size is that of the rectangles made by video().
   peerOutput("ffmpeg -loglevel error -f lavfi -i testsrc=size=32x16:rate=10 -frames:v 5 "
              "-c:v libx264 -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264 " +
              dir.file("in.h264"));
   const std::vector<uint8_t> stream = readFile(dir.file("in.h264"));
   ASSERT_GT(stream.size(), 100u);
   // The first part as the reset's payload, the rest as data rectangles of up to 700 bytes.
   Bytes updates;
   const size_t first = std::min<size_t>(stream.size(), 400);
   updates.update(1).add(video(1, std::vector<uint8_t>(stream.begin(), stream.begin() + first)));
   // Each part travels in an update of its own. The split ignores the borders of the stream's
   // units, so the owner must get plain bytes in order.
   for (size_t at = first; at < stream.size(); at += 700) {
      const size_t n = std::min<size_t>(700, stream.size() - at);
      updates.update(1).add(
          video(0, std::vector<uint8_t>(stream.begin() + at, stream.begin() + at + n)));
   }
   h.feed(updates, 333);
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(log->h264, stream);
   writeFile(dir.file("out.h264"), log->h264);
   const std::string probe = peerOutput("ffprobe -v error -f h264 -show_entries "
                                        "stream=codec_name,width,height -of csv=p=0 " +
                                        dir.file("out.h264"));
   EXPECT_EQ(probe, "h264,32,16\n");
}

// ---- Update cache ----

std::vector<uint8_t> wireForm(const std::vector<bool> &bits)
{
   std::vector<uint32_t> words(bits.size() / 32 + 1, 0);
   for (size_t i = 0; i < bits.size(); i++) {
      // Bits count from the lowest: bit 33 is word 1, value 2.
      words[i / 32] |= bits[i] ? 1u << (i % 32) : 0;
   }
   std::vector<uint8_t> out(VNCBitmask_GetSerializedMaskSizeBound((uint32_t)bits.size()) + 8);
   out.resize(VNCBitmask_SerializeMask(words.data(), (uint32_t)bits.size(), out.data(),
                                       (uint32_t)out.size()));
   return out;
}

Bytes cacheRect(uint8_t op, uint16_t slot, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                const std::vector<uint8_t> &payload)
{
   Bytes b;
   // As the tests use it, op 0 is Init, 1 Begin, 2 End, 3 replay and 6 BackCopy. The payload's
   // length is 16 bits wide, and what the payload means depends on op: Init's settings, Begin's
   // recycle map or a block map.
   b.rect(x, y, w, h, VNC_ENCODING_UPDATE_CACHE)
       .u8(op)
       .u16(slot)
       .u16((uint32_t)payload.size())
       .raw(payload);
   return b;
}

Bytes cacheInit(uint16_t slots, uint32_t kib, uint32_t flags = 0x6)
{
   Bytes p;
   p.u32(0).u32(flags).u16(slots).u32(kib);
   return cacheRect(0, 0, 0, 0, 0, 0, p.v);
}

Bytes fillRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t colour)
{
   return Bytes().rect(x, y, w, h, VNC_ENCODING_ROP_FILL_RECT).u32(colour).u32(3);
}

class VNCDecodeUpdateCache : public ::testing::Test {
 protected:
   void SetUp() override
   {
      h.options.updateCacheKiB = 16;
      h.options.updateCacheMaxSlots = 4;
      connect(h, 64, 64);
   }
   DecoderHarness h;
};

TEST_F(VNCDecodeUpdateCache, RecordPlaceReplayAndBackCopy)
{
   // Record two blocks (32 x 16) into slot 1: nothing of it reaches the screen.
   h.feed(Bytes()
              .update(4)
              .add(cacheInit(4, 16))
              .add(cacheRect(1, 1, 0, 0, 32, 16, wireForm({false, false, false, false})))
              .add(fillRect(0, 0, 16, 16, 0xa1))
              .add(fillRect(16, 0, 16, 16, 0xb2)));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(h.layouts, 1u);
   // While a recording is open, the fills go to the slot: the screen keeps its 0 pixels and no
   // rectangle is reported.
   EXPECT_EQ(h.pixel(0, 0), 0u);
   EXPECT_TRUE(h.rects.empty());
   // End places them at (16, 32): the two blocks of the 32 x 16 rectangle are both active. (The
   // recording ends with its update: Begin and End share one.)
   h.feed(Bytes()
              .update(4)
              .add(cacheRect(1, 1, 0, 0, 32, 16, wireForm({false, false, false, false})))
              .add(fillRect(0, 0, 16, 16, 0xa1))
              .add(fillRect(16, 0, 16, 16, 0xb2))
              .add(cacheRect(2, 1, 16, 32, 32, 16, wireForm({true, true}))));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(h.pixel(16, 32), 0xff0000a1u);
   // (47, 47) is the last pixel of the placed rectangle: 16 + 32 - 1 and 32 + 16 - 1. (48, 47)
   // lies just outside.
   EXPECT_EQ(h.pixel(47, 47), 0xff0000b2u);
   EXPECT_EQ(h.pixel(48, 47), 0u);
   EXPECT_EQ(h.rects, (std::vector<std::array<uint32_t, 4>>{{16, 32, 32, 16}}));
   // Wipe the screen, replay only the second stored block.
   h.rects.clear();
   // A replay map has one bit for each block stored in the slot, here two, although the rectangle
   // spans the desktop. The blocks return to where End placed them: the second one goes to (32,
   // 32).
   h.feed(Bytes()
              .update(2)
              .add(fillRect(0, 0, 64, 64, 0x7))
              .add(cacheRect(3, 1, 0, 0, 64, 64, wireForm({false, true}))));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(h.pixel(16, 32), 0xff000007u);
   EXPECT_EQ(h.pixel(32, 32), 0xff0000b2u);
   // BackCopy the screen's first block into the slot, then replay both.
   h.feed(Bytes()
              .update(3)
              .add(fillRect(16, 32, 16, 16, 0xc3))
              .add(cacheRect(6, 1, 0, 0, 64, 64, wireForm({true, false})))
              .add(fillRect(0, 0, 64, 64, 0x7)));
   // Only the first bit was set in the BackCopy, so the slot now holds 0xc3 from the screen in its
   // first block and still 0xb2 from the recording in its second. The wipe to 7 before this shows
   // that both come from the slot.
   h.feed(Bytes().update(1).add(cacheRect(3, 1, 0, 0, 64, 64, wireForm({true, true}))));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(h.pixel(16, 32), 0xff0000c3u);
   EXPECT_EQ(h.pixel(32, 32), 0xff0000b2u);
}

struct CacheFailCase {
   const char *name;
   std::vector<uint8_t> rects; // after an Init of 4 slots and 16 KiB
   int32_t status;
};

class VNCDecodeUpdateCacheFailure : public VNCDecodeUpdateCache,
                                    public ::testing::WithParamInterface<CacheFailCase> {};

TEST_P(VNCDecodeUpdateCacheFailure, Status)
{
   const Bytes rects = Bytes().raw(GetParam().rects);
   uint32_t count = 0;
   // Walks the raw bytes to find how many rectangles the update must announce. 12 bytes of
   // rectangle header, 1 of op and 2 of slot put the length at offset 15, and its 2 bytes make 17
   // before the payload: a one-byte map advances by 18.
   for (size_t at = 0; at < rects.v.size(); count++) {
      at += 17 + vnctest::be16(rects.v, at + 15);
   }
   h.feed(Bytes().update(1 + count).add(cacheInit(4, 16)).add(rects), 5);
   EXPECT_EQ(h.errors, std::vector<int32_t>{GetParam().status});
}

// beyondBudget needs 64 * 65 * 4 = 16640 bytes, one row more than the 16384 of the cache.
// slotOutOfRange asks for slot 4 where four slots end at 3, and initSlots and initKiB each pass
// the client's limit by one.
INSTANTIATE_TEST_SUITE_P(
    Cases, VNCDecodeUpdateCacheFailure,
    ::testing::Values(
        CacheFailCase{"replayWithoutEnd", cacheRect(3, 0, 0, 0, 16, 16, {0x80}).v,
                      VNC_ERR_INVALID_OPERATION},
        CacheFailCase{"backCopyWithoutEnd", cacheRect(6, 0, 0, 0, 16, 16, {0x80}).v,
                      VNC_ERR_INVALID_OPERATION},
        CacheFailCase{"endWithoutBegin", cacheRect(2, 0, 0, 0, 16, 16, {0x80}).v,
                      VNC_ERR_INVALID_OPERATION},
        CacheFailCase{"slotOutOfRange", cacheRect(1, 4, 0, 0, 16, 16, {0x80}).v,
                      VNC_ERR_INVALID_OPERATION},
        CacheFailCase{"beyondBudget", cacheRect(1, 0, 0, 0, 64, 65, {0x80}).v, VNC_ERR_CACHE_FULL},
        CacheFailCase{"unknownOp", cacheRect(4, 0, 0, 0, 16, 16, {}).v,
                      VNC_ERR_UNSUPPORTED_SERVER_MESSAGE},
        CacheFailCase{"initLength", cacheRect(0, 0, 0, 0, 0, 0, {1, 2, 3}).v,
                      VNC_ERR_INVALID_OPERATION},
        CacheFailCase{"initFlags", cacheInit(4, 16, 0x1).v, VNC_ERR_INVALID_OPERATION},
        CacheFailCase{"initSlots", cacheInit(5, 16).v, VNC_ERR_REQUEST_TOO_LARGE},
        CacheFailCase{"initKiB", cacheInit(4, 17).v, VNC_ERR_REQUEST_TOO_LARGE}),
    [](const ::testing::TestParamInfo<CacheFailCase> &p) { return std::string(p.param.name); });

TEST_F(VNCDecodeUpdateCache, RecycleMapFreesSlotsAndTheBudgetComesBack)
{
   // Three 64 x 16 slots take 12 KiB of the 16; a fourth fits only after the recycle map of its
   // Begin frees the others (start bit 1: one run over all four slots).
   Bytes b;
   b.update(7).add(cacheInit(4, 16));
   for (uint16_t slot = 0; slot < 3; slot++) {
      // 64 x 16 is four blocks of 16 x 16 and 64 * 16 * 4 = 4096 bytes. Begin's map has one bit
      // for each of the four slots and frees none; End's has one for each block and places them
      // all.
      b.add(cacheRect(1, slot, 0, 0, 64, 16, wireForm({false, false, false, false})))
          .add(cacheRect(2, slot, 0, 0, 64, 16, wireForm({true, true, true, true})));
   }
   h.feed(b);
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   // This slot needs 64 * 32 * 4 = 8 KiB. With the 12 KiB in use that makes 20, over the budget of
   // 16, so the Begin succeeds only if its recycle map is applied before the budget is checked.
   h.feed(Bytes().update(1).add(cacheRect(1, 3, 0, 0, 64, 32, wireForm({true, true, true, true}))));
   EXPECT_EQ(h.status(), VNC_SUCCESS);
   // Without recycling the same Begin does not fit.
   DecoderHarness tight;
   tight.options.updateCacheKiB = 16;
   tight.options.updateCacheMaxSlots = 4;
   connect(tight, 64, 64);
   tight.feed(b);
   tight.feed(Bytes().update(1).add(
       cacheRect(1, 3, 0, 0, 64, 32, wireForm({false, false, false, false}))));
   EXPECT_EQ(tight.errors, std::vector<int32_t>{VNC_ERR_CACHE_FULL});
}

TEST(VNCDecodeUpdateCacheOff, DisabledEncodingIsRefused)
{
   DecoderHarness h;
   h.options.disabledEncodings[VNC_CAP_UPDATE_CACHE] = true;
   connect(h, 16, 16);
   // One slot and 0 KiB is a modest request, so the refusal comes from the disabled encoding and
   // not from a limit.
   h.feed(Bytes().update(1).add(cacheInit(1, 0)));
   EXPECT_EQ(h.errors, std::vector<int32_t>{VNC_ERR_INVALID_OPERATION});
}

} // namespace

namespace {

// ---- PNG cursors ----

// A PNG from Pillow: mode "RGBA" or "RGB", w x h, pixel (x, y) from a formula.
std::vector<uint8_t> pillowPng(const TempDir &dir, const std::string &mode, uint32_t w, uint32_t h)
{
   // The slice by len(im.mode) cuts the four values to the channels of the mode, as RGB and RGBA
   // have one letter for each. Odd columns get alpha 128 and even ones 255.
   const std::string script =
       "from PIL import Image\nim = Image.new('" + mode + "', (" + std::to_string(w) + ", " +
       std::to_string(h) +
       "))\nfor y in range(im.size[1]):\n  for x in range(im.size[0]):\n    im.putpixel((x, y), "
       "(x * 20, y * 30, 99, 128 if x % 2 else 255)[:len(im.mode)])\nim.save('" +
       dir.file("c.png") + "')\n";
   std::ofstream(dir.file("c.py")) << script;
   peerOutput("/usr/bin/python3 " + dir.file("c.py"));
   return readFile(dir.file("c.png"));
}

Bytes pngCursor(uint32_t hotX, uint32_t hotY, uint32_t form, const std::vector<uint8_t> &first,
                const std::vector<uint8_t> &second)
{
   Bytes b;
   // The rectangle header is reused: its position is the hot spot, its width the form and its
   // height 0. The two lengths are little-endian and come before both images.
   b.rect(hotX, hotY, form, 0, VNC_ENCODING_PNG_CURSOR)
       .u32le((uint32_t)first.size())
       .u32le((uint32_t)second.size());
   return b.raw(first).raw(second);
}

TEST(VNCDecodePngCursor, AlphaAndMaskForms)
{
   TempDir dir;
   const std::vector<uint8_t> rgba = pillowPng(dir, "RGBA", 5, 4);
   const std::vector<uint8_t> rgb = pillowPng(dir, "RGB", 5, 4);
   const std::vector<uint8_t> rgbOther = pillowPng(dir, "RGB", 6, 4);
   ASSERT_FALSE(rgba.empty());
   DecoderHarness h;
   connect(h, 16, 16);
   h.feed(Bytes().update(1).add(pngCursor(2, 3, 1, rgba, {})), 7);
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   ASSERT_NE(h.cursor, nullptr);
   EXPECT_EQ(h.cursor->kind, (uint32_t)MKS_CURSOR_ALPHA);
   EXPECT_EQ(h.cursor->hotX, 2u);
   EXPECT_EQ(h.cursor->width, 5u);
   // Red 1 * 20 = 0x14, green 1 * 30 = 0x1e, blue 99 = 0x63. The colours are expected as stored,
   // not multiplied by the alpha of 0x80.
   EXPECT_EQ(h.cursor->alphaImage[1 * 5 + 1], 0x80141e63u); // x 1, y 1: alpha 128
   EXPECT_EQ(h.cursor->alphaImage[1 * 5 + 2], 0xff281e63u);
   // Form 0: the XOR image and the AND mask, both at 32 bits with an opaque filler.
   h.feed(Bytes().update(1).add(pngCursor(0, 0, 0, rgb, rgb)));
   ASSERT_EQ(h.status(), VNC_SUCCESS);
   EXPECT_EQ(h.cursor->kind, (uint32_t)MKS_CURSOR_MASK);
   EXPECT_EQ(h.cursor->imageBpp, 32u);
   EXPECT_EQ(h.cursor->maskDepth, 24u);
   uint32_t p;
   // The image is addressed in bytes: row 1, column 2 is pixel 5 + 2 = 7, at offset 28. The RGB
   // file has no alpha, so the top byte is the filler.
   memcpy(&p, h.cursor->xorImage + 4 * (5 + 2), 4);
   EXPECT_EQ(p, 0xff281e63u);
   // Both lengths 0: no shape.
   h.feed(Bytes().update(1).add(pngCursor(0, 0, 0, {}, {})));
   EXPECT_EQ(h.cursor, nullptr);

   struct Case {
      Bytes rect;
      int32_t status;
   };
   // In order: a mask of another size than the image, form 0 without its mask, an unknown form 2,
   // bytes that are no PNG, and lengths that are refused before any image data, as none is sent.
   const Case failures[] = {
       {pngCursor(0, 0, 0, rgb, rgbOther), VNC_ERR_UNSUPPORTED_CURSOR},
       {pngCursor(0, 0, 0, rgb, {}), VNC_ERR_UNSUPPORTED_CURSOR},
       {pngCursor(0, 0, 2, rgb, {}), VNC_ERR_UNSUPPORTED_CURSOR},
       {pngCursor(0, 0, 1, std::vector<uint8_t>(40, 7), {}), VNC_ERR_UNSUPPORTED_CURSOR},
       {Bytes().rect(0, 0, 1, 0, VNC_ENCODING_PNG_CURSOR).u32le(0x10000).u32le(0x10001),
        VNC_ERR_REQUEST_TOO_LARGE},
   };
   for (const Case &c : failures) {
      DecoderHarness f;
      connect(f, 16, 16);
      f.feed(Bytes().update(1).add(c.rect));
      EXPECT_EQ(f.errors, std::vector<int32_t>{c.status});
   }
}

} // namespace
