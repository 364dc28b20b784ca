// The tight writers against real decoders: JPEG payloads through libjpeg-turbo (tjDecompress2,
// and djpeg as a program), the deflate stage through zlib's inflate (raw and zlib forms, one
// rectangle at a time, after a reset without history), the delta stage through a receiver
// written from the op-list rules, PNG payloads through pngcheck and libpng, Tight's basic
// compression through a reader of the viewer's rules and inflate; fills, compact lengths and
// bands.

#include "vncEncodeTightRect.h"
#include "peerCommand.h"
#include "videoTestSupport.h"
#include "vncEncodeBuf.h"
#include "vncEncodeTightInt.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cmath>
#include <random>

using namespace videotest;

namespace {

// One tight rectangle read back.
struct Tight {
   // Left and top come from the wire; right and bottom are sums with the width and height, so both
   // are exclusive edges. A rectangle {3, 4, 103, 54} travels as 3, 4, 100, 50.
   Rect rect;
   // Signed, because some encodings are negative: the test compares this field with -260 as well
   // as with 7.
   int32_t encoding;
   uint8_t control;
   std::vector<uint8_t> data; // after the compact length (fill: the three colour bytes)
};

// Walks the buffer from rectangle to rectangle: 12 header bytes, one control byte, then either
// three colour bytes or a compact length and its payload. It expects the length in exactly three
// bytes, so rectangles of the basic compression, whose lengths take one to three bytes or are left
// out, need the reader inside their own test.
std::vector<Tight> tightRects(const VNCEncodeBuf &buf)
{
   std::vector<Tight> out;
   size_t at = 0;
   // Thirteen bytes are the header and the control byte. A shorter remainder ends the loop and is
   // then reported by the comparison of the position with the used size.
   while (at + 13 <= buf.used) {
      const uint8_t *p = buf.data + at;
      Tight t;
      const int32_t x = (int32_t)be(p, 2), y = (int32_t)be(p + 2, 2);
      t.rect = {x, y, x + (int32_t)be(p + 4, 2), y + (int32_t)be(p + 6, 2)};
      t.encoding = (int32_t)be(p + 8, 4);
      t.control = p[12];
      // A fill has no length field: its three colour bytes follow the control byte directly, which
      // makes the whole rectangle 16 bytes.
      if (t.control == 0x80) {
         t.data.assign(p + 13, p + 16);
         at += 16;
      } else {
         // The first two bytes give seven bits each and the third all eight, 22 bits together. For
         // 0x80 0x80 0x01 this is 0 | 0 << 7 | 1 << 14 = 16384.
         const uint32_t n = (p[13] & 0x7f) | (p[14] & 0x7f) << 7 | (uint32_t)p[15] << 14;
         EXPECT_LE(at + 16 + n, buf.used);
         t.data.assign(p + 16, p + 16 + n);
         at += 16 + n;
      }
      out.push_back(t);
   }
   EXPECT_EQ(at, buf.used);
   return out;
}

// A smooth picture with some edges, 32-bit BGRX.
std::vector<uint8_t> picture(int w, int h, int seed = 0)
{
   std::vector<uint8_t> px((size_t)w * h * 4);
   for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
         uint8_t *p = &px[((size_t)y * w + x) * 4];
         // The waves stay between 28 and 228, so the cast to a byte cannot wrap. The seed shifts
         // blue and green, giving pictures that differ but compress alike.
         p[0] = (uint8_t)(128 + 100 * std::sin((x + seed) / 9.0));
         p[1] = (uint8_t)(128 + 100 * std::cos((y - seed) / 13.0));
         // The edges come from red alone: squares of 16 pixels that alternate between 200 and 60,
         // independent of the seed.
         p[2] = (uint8_t)((x / 16 + y / 16) % 2 ? 200 : 60);
         p[3] = 0;
      }
   }
   return px;
}

// Compares the three colour bytes of each pixel and leaves out the fourth, which carries no colour
// in BGRX.
double psnrBGR(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t pixels)
{
   double sum = 0;
   for (size_t i = 0; i < pixels; i++) {
      for (int c = 0; c < 3; c++) {
         const double d = (double)a[i * 4 + c] - b[i * 4 + c];
         sum += d * d;
      }
   }
   // The floor of 1e-9 keeps equal pictures from dividing by zero; they score about 138 dB. A mean
   // squared error of 65.025 gives 30 dB.
   return 10 * std::log10(255.0 * 255 / std::max(sum / (pixels * 3.0), 1e-9));
}

// Owns an encoder context for one scope, so it is destroyed also when a failed ASSERT returns from
// the test early.
struct Ctx {
   VNCEncodeTightContext *c;
   Ctx(bool delta, bool deflate) : c(VNCEncodeTightContextCreate(delta, deflate)) {}
   ~Ctx() { VNCEncodeTightContextDestroy(c); }
};

// Decodes with libjpeg-turbo to the same BGRX layout as the source pictures, so the result can go
// straight into the PSNR. The output buffer is sized from the expected dimensions, and the header
// must agree with them. The chroma subsampling found in the header is returned through subsamp.
std::vector<uint8_t> decodeJpeg(const std::vector<uint8_t> &jpeg, int w, int h, int *subsamp)
{
   tjhandle tj = tjInitDecompress();
   int jw = 0, jh = 0, cs = 0;
   std::vector<uint8_t> out((size_t)w * h * 4);
   EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &jw, &jh, subsamp, &cs), 0)
       << tjGetErrorStr2(tj);
   EXPECT_EQ(jw, w);
   EXPECT_EQ(jh, h);
   EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), w, w * 4, h, TJPF_BGRX, 0), 0)
       << tjGetErrorStr2(tj);
   tjDestroy(tj);
   return out;
}

// Searches the raw bytes without parsing segments. Entropy-coded JPEG data follows each 0xff with
// a stuffed zero or a restart marker, so coded picture data cannot pass for a table marker.
bool hasMarker(const std::vector<uint8_t> &jpeg, uint8_t marker)
{
   for (size_t i = 0; i + 1 < jpeg.size(); i++) {
      if (jpeg[i] == 0xff && jpeg[i + 1] == marker) {
         return true;
      }
   }
   return false;
}

TEST(TightFill, ColourBytesAndEncodings)
{
   // Pairs of the kind handed to the writer and the encoding number expected in the rectangle
   // header; the rest of the rectangle must be the same for each kind.
   const struct {
      uint32_t kind;
      int32_t encoding;
   } kinds[] = {{2, 7}, {3, -260}, {8, 0x4b4c5613}};
   for (const auto &k : kinds) {
      Buf buf;
      const Rect r = {3, 4, 103, 54};
      // The colour is given as 0xRRGGBB and goes out red first: 0xff8000 becomes 255, 128, 0.
      VNCEncodeTightFillRect(&buf.b, k.kind, &r, 0xff8000);
      ASSERT_EQ(buf.b.used, 16u);
      EXPECT_EQ(buf.b.rectCount, 1u);
      std::vector<Tight> t = tightRects(buf.b);
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0].encoding, k.encoding);
      EXPECT_EQ(t[0].control, 0x80);
      EXPECT_EQ(t[0].data, (std::vector<uint8_t>{255, 128, 0}));
      EXPECT_EQ(t[0].rect.right, 103);
      EXPECT_EQ(t[0].rect.bottom, 54);
   }
}

TEST(TightFill, WrongKindStops)
{
   Buf buf;
   const Rect r = {0, 0, 1, 1};
   // The death test runs the call in a child process and matches the text against its error
   // output, so the test program itself survives the stop.
   EXPECT_DEATH(VNCEncodeTightFillRect(&buf.b, 5, &r, 0), "NOT_REACHED vncEncodeTightRect");
}

TEST(TightCompactLength, Table)
{
   const struct {
      // The lengths sit on both sides of each seven-bit boundary, and the form is three bytes long
      // even for 0. 128 has its low seven bits clear, so the first byte is just the continuation
      // bit 0x80, and the 1 moves to the second byte as 0x81. The largest value is 2^22 - 1, since
      // the last byte holds eight bits.
      uint32_t length;
      uint8_t bytes[3];
   } cases[] = {{0, {0x80, 0x80, 0}},     {127, {0xff, 0x80, 0}},
                {128, {0x80, 0x81, 0}},   {16383, {0xff, 0xff, 0}},
                {16384, {0x80, 0x80, 1}}, {(1u << 22) - 1, {0xff, 0xff, 0xff}}};
   for (const auto &c : cases) {
      uint8_t out[3];
      VNCEncodeTightCompactLength(out, c.length);
      EXPECT_EQ(out[0], c.bytes[0]) << c.length;
      EXPECT_EQ(out[1], c.bytes[1]) << c.length;
      EXPECT_EQ(out[2], c.bytes[2]) << c.length;
      // Decoding the bytes again the way a receiver does must return the length.
      EXPECT_EQ((out[0] & 0x7fu) | (out[1] & 0x7fu) << 7 | (uint32_t)out[2] << 14, c.length);
   }
}

// One quality setting with the chroma subsampling it must choose (a TJSAMP value) and the lowest
// PSNR accepted for it.
struct JpegCase {
   int quality;
   int subsamp;
   double minPsnr;
};

class TightJpeg : public ::testing::TestWithParam<JpegCase> {};

TEST_P(TightJpeg, DecodesNearTheSource)
{
   const JpegCase &k = GetParam();
   // The framebuffer is 200 pixels wide and the rectangle 96, so a writer that took the
   // rectangle's width for the stride would read the wrong rows.
   constexpr int kW = 96, kH = 80, kStride = 200 * 4;
   std::vector<uint8_t> fb((size_t)kStride * 120);
   const std::vector<uint8_t> src = picture(kW, kH);
   for (int y = 0; y < kH; y++) {
      // Places the picture at (40, 30) in a framebuffer that is zero elsewhere. Its first byte
      // lies at 30 * 800 + 160 = 24160; pixels read from any other origin would show up in the
      // PSNR.
      memcpy(&fb[(size_t)(y + 30) * kStride + 40 * 4], &src[(size_t)y * kW * 4], kW * 4);
   }
   Ctx ctx(false, false);
   VNCEncodeTightSetJPEGQuality(ctx.c, k.quality);
   Buf buf;
   // The source rectangle selects the pixels in the framebuffer, while the header rectangle
   // supplies the position announced to the client. They differ here, so mixing them up would be
   // noticed.
   const Rect source = {40, 30, 40 + kW, 30 + kH};
   const Rect header = {0, 0, kW, kH};
   VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_TIGHT, &source, &header, &buf.b, fb.data(), kStride);
   std::vector<Tight> t = tightRects(buf.b);
   ASSERT_EQ(t.size(), 1u);
   EXPECT_EQ(buf.b.rectCount, 1u);
   EXPECT_EQ(t[0].encoding, 7);
   // 0x90 marks a plain JPEG payload, neither delta-coded nor deflated, which is what a context
   // created with both stages off must send.
   EXPECT_EQ(t[0].control, 0x90);
   int subsamp = -1;
   const std::vector<uint8_t> out = decodeJpeg(t[0].data, kW, kH, &subsamp);
   EXPECT_EQ(subsamp, k.subsamp);
   EXPECT_GE(psnrBGR(src, out, (size_t)kW * kH), k.minPsnr);

   // djpeg reads the same payload.
   TempDir dir;
   // A second decoder run as a separate program guards against a stream that libjpeg-turbo's API
   // alone would accept. The PPM header "P6", "96 80", "255" takes 13 bytes, so the first 15 bytes
   // of output are enough to check the size.
   writeFile(dir.path() + "/r.jpg", t[0].data);
   const std::string ppm =
       peerOutput("djpeg -ppm " + shellQuote(dir.path() + "/r.jpg") + " | head -c 15");
   EXPECT_EQ(ppm.substr(0, 2), "P6");
   EXPECT_NE(ppm.find("96 80"), std::string::npos) << ppm;
}

// 79 and 80 lie on the two sides of the step from 4:2:2 to 4:4:4 chroma; 60 and 95 check the range
// around it.
INSTANTIATE_TEST_SUITE_P(Qualities, TightJpeg,
                         ::testing::Values(JpegCase{60, TJSAMP_422, 30.0},
                                           JpegCase{79, TJSAMP_422, 32.0},
                                           JpegCase{80, TJSAMP_444, 34.0},
                                           JpegCase{95, TJSAMP_444, 38.0}));

// JpegRect streams after the first are abbreviated; they decode with the first one's tables.
// After a reset, all tables come again.
TEST(TightJpegTables, AbbreviatedAfterTheFirst)
{
   constexpr int kW = 64, kH = 48;
   const std::vector<uint8_t> a = picture(kW, kH, 1), b = picture(kW, kH, 7);
   Ctx ctx(false, false);
   const Rect r = {0, 0, kW, kH};
   Buf buf;
   // All four rectangles go into one buffer through one context, so their order matters: the first
   // brings the tables, the next two rely on them, and the last follows the reset.
   VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_JPEG, &r, &r, &buf.b, a.data(), kW * 4);
   VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_JPEG, &r, &r, &buf.b, b.data(), kW * 4);
   VNCEncodeTightSetJPEGQuality(ctx.c, 60); // the same quality: no tables again
   VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_JPEG, &r, &r, &buf.b, b.data(), kW * 4);
   VNCEncodeTightResetCompressionState(ctx.c);
   VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_JPEG, &r, &r, &buf.b, b.data(), kW * 4);
   std::vector<Tight> t = tightRects(buf.b);
   ASSERT_EQ(t.size(), 4u);
   EXPECT_EQ(t[0].encoding, 0x4b4c5613);
   // 0xdb announces quantization tables and 0xc4 Huffman tables. Both must be present in the first
   // stream and after the reset, and absent in between.
   EXPECT_TRUE(hasMarker(t[0].data, 0xdb));
   EXPECT_TRUE(hasMarker(t[0].data, 0xc4));
   EXPECT_FALSE(hasMarker(t[1].data, 0xdb));
   EXPECT_FALSE(hasMarker(t[1].data, 0xc4));
   EXPECT_FALSE(hasMarker(t[2].data, 0xdb));
   EXPECT_TRUE(hasMarker(t[3].data, 0xdb));
   EXPECT_TRUE(hasMarker(t[3].data, 0xc4));
   // The first stream's tables (everything between SOI and its SOF) spliced into the second.
   size_t sof = 2;
   // Starts behind the two SOI bytes and stops at 0xff 0xc0, the baseline frame header. The tables
   // lie before it, so this position is the end of the part to splice.
   while (!(t[0].data[sof] == 0xff && t[0].data[sof + 1] == 0xc0)) {
      sof++;
   }
   // The second stream has no tables and cannot be decoded by itself. The joined stream is its
   // SOI, then the first stream's table segments, then the rest of the second stream, which is how
   // a client that kept the tables would see it.
   std::vector<uint8_t> joined(t[1].data.begin(), t[1].data.begin() + 2);
   joined.insert(joined.end(), t[0].data.begin() + 2, t[0].data.begin() + (long)sof);
   joined.insert(joined.end(), t[1].data.begin() + 2, t[1].data.end());
   int subsamp = -1;
   const std::vector<uint8_t> out = decodeJpeg(joined, kW, kH, &subsamp);
   // The comparison is with picture b, so the first stream may contribute its tables but not its
   // image.
   EXPECT_GE(psnrBGR(b, out, (size_t)kW * kH), 30.0);
}

// The delta receiver: ops against the previous rectangle's data at the same offsets.
std::vector<uint8_t> undelta(const std::vector<uint8_t> &payload, const std::vector<uint8_t> &prev)
{
   // Op 1 copies n bytes from the previous data at the offset the output has reached, op 2 takes n
   // literal bytes, and op 3 ends the list, leaving the rest of the payload as a literal tail.
   // With previous data A B C D, the payload 1 2, 2 1 X, 3, Y rebuilds to A B X Y.
   std::vector<uint8_t> out;
   size_t i = 0;
   while (i < payload.size()) {
      const uint8_t op = payload[i++];
      if (op == 3) {
         break;
      }
      // One byte of count limits an op to 255 bytes. The checked access throws when the payload
      // ends between an op and its count.
      const uint8_t n = payload.at(i++);
      if (op == 2) {
         out.insert(out.end(), payload.begin() + (long)i, payload.begin() + (long)i + n);
         i += n;
      } else {
         EXPECT_EQ(op, 1);
         EXPECT_LE(out.size() + n, prev.size());
         // The copy starts at the output's present length, so there is no separate source offset:
         // literals also move the position in the previous data forward.
         out.insert(out.end(), prev.begin() + (long)out.size(),
                    prev.begin() + (long)out.size() + n);
      }
   }
   out.insert(out.end(), payload.begin() + (long)i, payload.end());
   return out;
}

// Takes the inflater by reference because the deflate stream runs on from one rectangle to the
// next: later data may refer back to earlier output. The caller therefore has to pass the payloads
// in the order they were written.
std::vector<uint8_t> inflateAll(z_stream &z, const std::vector<uint8_t> &in)
{
   std::vector<uint8_t> out;
   z.next_in = const_cast<uint8_t *>(in.data());
   z.avail_in = (uInt)in.size();
   uint8_t chunk[4096];
   do {
      z.next_out = chunk;
      z.avail_out = sizeof chunk;
      // The stream must stay open, so Z_STREAM_END counts as a failure here. Z_BUF_ERROR only says
      // that no progress was possible: when the output fills the 4096-byte chunk exactly as the
      // input runs out, the loop goes round once more and ends that way.
      const int rc = inflate(&z, Z_SYNC_FLUSH);
      EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
      out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
      if (rc != Z_OK) {
         break;
      }
   } while (z.avail_in > 0 || z.avail_out == 0);
   // Leftover input would mean that the inflater stopped inside the rectangle's payload.
   EXPECT_EQ(z.avail_in, 0u);
   return out;
}

// Identical JPEG rectangles: the second is delta-coded with a short op list (0xB0; 0xD0 when
// also deflated) and rebuilds to the first one's bytes.
TEST(TightDelta, RepeatedRectangleIsDeltaCoded)
{
   constexpr int kW = 64, kH = 64;
   const std::vector<uint8_t> a = picture(kW, kH, 3);
   const Rect r = {0, 0, kW, kH};
   // The same sequence runs with and without the deflate stage, since delta coding comes first and
   // its result may then be deflated.
   for (bool deflate : {false, true}) {
      Ctx ctx(true, deflate);
      Buf buf;
      // Three times the same picture: the first has nothing to refer to, the second can refer to
      // the first, and the third follows a reset that must drop the reference.
      VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_TIGHT, &r, &r, &buf.b, a.data(), kW * 4);
      VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_TIGHT, &r, &r, &buf.b, a.data(), kW * 4);
      VNCEncodeTightResetCompressionState(ctx.c);
      VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_TIGHT, &r, &r, &buf.b, a.data(), kW * 4);
      std::vector<Tight> t = tightRects(buf.b);
      ASSERT_EQ(t.size(), 3u);
      EXPECT_EQ(t[0].control, deflate ? 0xC0 : 0x90);
      EXPECT_EQ(t[1].control, deflate ? 0xD0 : 0xB0);
      EXPECT_EQ(t[2].control, deflate ? 0xC0 : 0x90) << "no delta after a reset";
      std::vector<uint8_t> p0 = t[0].data, p1 = t[1].data, p2 = t[2].data;
      if (deflate) {
         z_stream z = {};
         // Negative window bits select raw deflate without a zlib header, here with the full 32 KB
         // window. One inflater reads the three payloads in order.
         ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
         p0 = inflateAll(z, p0);
         p1 = inflateAll(z, p1);
         p2 = inflateAll(z, p2);
         inflateEnd(&z);
      }
      const std::vector<uint8_t> rebuilt = undelta(p1, p0);
      EXPECT_EQ(rebuilt, p0);
      // Copies cost two bytes for up to 255 bytes of data, so a payload of 3000 equal bytes needs
      // about 12 ops, or 24 bytes. The limit is far looser, but a rectangle sent as literals would
      // exceed it once the JPEG is larger than 128 bytes.
      EXPECT_LT(p1.size(), p0.size() / 2 + 64);
      EXPECT_EQ(p2, p0);
   }
}

// Deflate: raw after the stripped header, the zlib form after the CMF header request; each
// rectangle inflates whole at its sync flush; after a reset a new inflater needs no history.
TEST(TightDeflate, StreamFormsAndResets)
{
   constexpr int kW = 48, kH = 32;
   const std::vector<uint8_t> a = picture(kW, kH, 5), b = picture(kW, kH, 9);
   const Rect r = {0, 0, kW, kH};
   // A context without the deflate stage writes the same two pictures, which gives the exact JPEG
   // bytes that the inflated payloads must equal.
   Ctx plain(false, false);
   Buf ref;
   VNCEncodeTightRect(plain.c, VNC_TIGHT_KIND_TIGHT, &r, &r, &ref.b, a.data(), kW * 4);
   VNCEncodeTightRect(plain.c, VNC_TIGHT_KIND_TIGHT, &r, &r, &ref.b, b.data(), kW * 4);
   const std::vector<Tight> jpegs = tightRects(ref.b);
   for (bool header : {false, true}) {
      Ctx ctx(false, true);
      if (header) {
         // Requested before any rectangle is written, because a zlib header can only stand at the
         // start of the stream.
         VNCEncodeTightSendDeflateCMFHeader(ctx.c);
      }
      Buf buf;
      VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_TIGHT_PNG, &r, &r, &buf.b, a.data(), kW * 4);
      VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_TIGHT_PNG, &r, &r, &buf.b, b.data(), kW * 4);
      VNCEncodeTightResetCompressionState(ctx.c);
      VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_TIGHT_PNG, &r, &r, &buf.b, b.data(), kW * 4);
      std::vector<Tight> t = tightRects(buf.b);
      ASSERT_EQ(t.size(), 3u);
      EXPECT_EQ(t[0].encoding, -260);
      z_stream z = {};
      // inflateInit insists on the zlib header and the raw form would fail on it, so the choice of
      // inflater itself checks which form was sent.
      ASSERT_EQ(header ? inflateInit(&z) : inflateInit2(&z, -15), Z_OK);
      EXPECT_EQ(inflateAll(z, t[0].data), jpegs[0].data);
      // Read with the inflater that has already seen the first rectangle, whose output the second
      // may use as history.
      EXPECT_EQ(inflateAll(z, t[1].data), jpegs[1].data);
      inflateEnd(&z);
      // The third one, alone: the full flush cut the history (its tables come again).
      z_stream fresh = {};
      // Raw inflate is used in both rounds: after the reset the data starts without a zlib header
      // even if one was requested at the beginning.
      ASSERT_EQ(inflateInit2(&fresh, -15), Z_OK);
      const std::vector<uint8_t> third = inflateAll(fresh, t[2].data);
      inflateEnd(&fresh);
      EXPECT_EQ(third, jpegs[1].data);
   }
   // Quality 80 and above: never deflated.
   Ctx hq(false, true);
   // 80 is the first quality at which the deflate stage is skipped, although the context was
   // created with it, so the control byte is that of a plain JPEG.
   VNCEncodeTightSetJPEGQuality(hq.c, 80);
   Buf buf;
   VNCEncodeTightRect(hq.c, VNC_TIGHT_KIND_TIGHT, &r, &r, &buf.b, a.data(), kW * 4);
   EXPECT_EQ(tightRects(buf.b)[0].control, 0x90);
}

// Content of few colours for the palette filter: colour c of n at each pixel, 32-bit BGRX.
std::vector<uint8_t> fewColours(int w, int h, int n)
{
   std::vector<uint8_t> px((size_t)w * h * 4);
   for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
         // With n = 257, pixel (0, 4) gets colour 256 and pixel (1, 4) starts again at 0.
         const int c = (x + y * 64) % n; // all n of them on 64 x 64 pixels
         uint8_t *p = &px[((size_t)y * w + x) * 4];
         p[0] = (uint8_t)c;
         // Green keeps colours above 255 distinct. Colours 0 and 256 both have blue 0 and red 0
         // after the casts, but green is 7 for the one and 107 for the other.
         p[1] = (uint8_t)(100 * (c >> 8) + 7);
         p[2] = (uint8_t)(c * 3);
         p[3] = 0xee; // ignored
      }
   }
   return px;
}

// Tight's basic compression as a viewer reads it: a fill, or a control byte (stream 0; the first
// rectangle of the context resets the stream; 0x40 when a filter id follows), the palette
// filter's count and colours, then the filtered data, as it is under 12 bytes, else a compact
// length of 1 to 3 bytes and data of the one zlib stream. Tall rectangles come in bands of at
// most 65536 pixels. Every pixel must come back.
TEST(TightBasic, ViewerReadsEveryPixelBack)
{
   // Each case names the content, the number of bands it must split into and the form the encoder
   // must pick for it.
   struct Case {
      const char *name;
      int w, h;
      int colours; // 0: a smooth picture
      uint32_t bands;
      int filter; // -1 fill, 0 copy, 1 palette
   };
   // The sizes aim at the limits: 16 x 5000 splits into 4096 and 904 rows, 2048 x 40 into 32 and
   // 8. 256 colours still fit a palette and 257 do not. The 3 x 2 and 1 x 3 cases produce 2 and 3
   // bytes of data, below the 12-byte limit for compression.
   const Case cases[] = {
       {"photo 48x32", 48, 32, 0, 1, 0},          {"photo tall 16x5000", 16, 5000, 0, 2, 0},
       {"photo wide 2048x40", 2048, 40, 0, 2, 0}, {"two colours 37x9", 37, 9, 2, 1, 1},
       {"two colours tiny 3x2", 3, 2, 2, 1, 1},   {"sixteen colours 64x20", 64, 20, 16, 1, 1},
       {"three pixels 1x3", 1, 3, 3, 1, 1},       {"one colour 40x40", 40, 40, 1, 1, -1},
       {"256 colours 64x64", 64, 64, 256, 1, 1},  {"257 colours 64x64", 64, 64, 257, 1, 0},
   };
   // One encoder context and one inflater serve all the cases, because the zlib stream continues
   // across rectangles. A case that went wrong would also disturb those after it.
   Ctx ctx(false, false);
   z_stream z = {};
   ASSERT_EQ(inflateInit(&z), Z_OK);
   bool first = true;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<uint8_t> px =
          c.colours == 0 ? picture(c.w, c.h, c.w) : fewColours(c.w, c.h, c.colours);
      const Rect r = {0, 0, c.w, c.h};
      const Rect announced = {5, 7, 5 + c.w, 7 + c.h};
      Buf buf;
      VNCEncodeTightBasicRect(ctx.c, &r, &announced, &buf.b, px.data(), c.w * 4);
      EXPECT_EQ(buf.b.rectCount, c.bands);
      std::vector<uint32_t> got; // 0x00RRGGBB per pixel
      size_t at = 0;
      // Top edge expected of the next band, starting at the announced 7 and growing by each band's
      // height. At the end it must reach the announced bottom, which proves that the bands meet
      // without gaps or overlap.
      int32_t y = 7;
      const uint8_t *d = buf.b.data;
      for (uint32_t band = 0; band < c.bands; band++) {
         ASSERT_LE(at + 13, buf.b.used);
         const int32_t h = (int32_t)be(d + at + 6, 2);
         EXPECT_EQ((int32_t)be(d + at, 2), 5);
         EXPECT_EQ((int32_t)be(d + at + 2, 2), y);
         EXPECT_EQ((int32_t)be(d + at + 4, 2), c.w);
         EXPECT_EQ((int32_t)be(d + at + 8, 4), 7);
         y += h;
         const uint8_t control = d[at + 12];
         at += 13;
         const size_t pixels = (size_t)c.w * h;
         if (c.filter == -1) {
            ASSERT_EQ(control, 0x80);
            // A fill has no filter and no data, so its colour stands for every pixel of the band
            // and the remaining parsing is skipped.
            got.insert(got.end(), pixels, (uint32_t)be(d + at, 3));
            at += 3;
            continue;
         }
         // The low four bits ask for a reset of the zlib streams, one bit each. Only stream 0 is
         // in use, and only the first band that is not a fill may reset it; a later reset would
         // not match the inflater kept here.
         EXPECT_EQ(control & 0x0f, first ? 1 : 0);
         first = false;
         std::vector<uint32_t> palette;
         if (c.filter == 1) {
            ASSERT_EQ(control & 0xf0, 0x40);
            EXPECT_EQ(d[at], 1);
            // The count is sent less one, so that a byte can express 256 colours as 255.
            const uint32_t count = d[at + 1] + 1u;
            at += 2;
            for (uint32_t i = 0; i < count; i++, at += 3) {
               palette.push_back((uint32_t)be(d + at, 3));
            }
            EXPECT_EQ(palette.size(), (size_t)c.colours);
         } else {
            ASSERT_EQ(control & 0xf0, 0x00);
         }
         // Two-colour data takes one bit per pixel, and each row is padded to a whole byte: 37
         // pixels need (37 + 7) / 8 = 5 bytes.
         const size_t rowBytes = (size_t)(c.w + 7) / 8;
         // Size before compression: three bytes per pixel without a palette, packed bits for two
         // colours, otherwise one index byte per pixel. It decides whether a length follows, so
         // the reader must work it out before looking at the data. For 37 x 9 in two colours it is
         // 5 * 9 = 45.
         const size_t size = palette.empty()       ? pixels * 3
                             : palette.size() == 2 ? rowBytes * h
                                                   : pixels;
         std::vector<uint8_t> data;
         // Short data is sent bare, without a length and outside the zlib stream, so the inflater
         // must not see it.
         if (size < 12) {
            data.assign(d + at, d + at + size);
            at += size;
         } else {
            uint32_t n = 0;
            for (int i = 0; i < 3; i++) {
               const uint8_t b = d[at++];
               // Unlike the fixed three-byte form, this length stops at the first byte whose top
               // bit is clear. 300 is sent as 0xac 0x02: 44 | 2 << 7. A third byte counts with all
               // its eight bits.
               n |= (i < 2 ? b & 0x7fu : b) << (7 * i);
               if (i < 2 && (b & 0x80) == 0) {
                  break;
               }
            }
            ASSERT_LE(at + n, buf.b.used);
            data = inflateAll(z, std::vector<uint8_t>(d + at, d + at + n));
            at += n;
         }
         ASSERT_EQ(data.size(), size);
         for (size_t i = 0; i < pixels; i++) {
            const size_t px0 = i % c.w, row = i / c.w;
            if (palette.empty()) {
               got.push_back((uint32_t)be(&data[i * 3], 3));
            } else if (palette.size() == 2) {
               // The leftmost pixel is the highest bit: pixel 10 of a row is in byte 1, shifted
               // down by 7 - 2 = 5.
               got.push_back(palette[data[row * rowBytes + px0 / 8] >> (7 - px0 % 8) & 1]);
            } else {
               ASSERT_LT(data[i], palette.size());
               got.push_back(palette[data[i]]);
            }
         }
      }
      EXPECT_EQ(at, buf.b.used);
      EXPECT_EQ(y, 7 + c.h);
      ASSERT_EQ(got.size(), (size_t)c.w * c.h);
      for (size_t i = 0; i < got.size(); i++) {
         // The source is BGRX and the collected pixels are 0x00RRGGBB, so the bytes are rearranged
         // and the fourth one dropped. The comparison is exact for photographic content too, since
         // this path loses nothing.
         const uint32_t want =
             (uint32_t)px[i * 4 + 2] << 16 | (uint32_t)px[i * 4 + 1] << 8 | px[i * 4];
         ASSERT_EQ(got[i], want) << i;
      }
   }
   inflateEnd(&z);
}

// A rectangle above 1024 x 1024 pixels goes out in bands of whole rows.
TEST(TightJpegBands, LargeRectangleIsSplit)
{
   constexpr int kW = 1500, kH = 1400;
   const std::vector<uint8_t> a = picture(kW, kH);
   Ctx ctx(false, false);
   Buf buf;
   const Rect r = {0, 0, kW, kH};
   const Rect announced = {10, 20, 10 + kW, 20 + kH};
   // 1024 * 1024 / 1500 gives 699 whole rows, so 1400 rows become bands of 699, 699 and 2.
   VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_TIGHT, &r, &announced, &buf.b, a.data(), kW * 4);
   std::vector<Tight> t = tightRects(buf.b);
   ASSERT_EQ(t.size(), 3u); // 699 rows per band
   EXPECT_EQ(buf.b.rectCount, 3u);
   int32_t y = 20;
   for (const Tight &band : t) {
      EXPECT_EQ(band.rect.top, y);
      EXPECT_EQ(band.rect.left, 10);
      y = band.rect.bottom;
      int subsamp;
      // Each band must be a complete JPEG that decodes alone at its own height, including the last
      // one of two rows.
      decodeJpeg(band.data, kW, band.rect.bottom - band.rect.top, &subsamp);
   }
   EXPECT_EQ(y, 20 + kH);
}

// A PNG quality and the PNG colour type it must produce: 3 is a palette image, 2 is truecolour.
struct PngCase {
   uint32_t quality;
   int colourType;
};

class TightPng : public ::testing::TestWithParam<PngCase> {};

TEST_P(TightPng, PassesPngcheckAndDecodes)
{
   const PngCase &k = GetParam();
   constexpr int kW = 40, kH = 24, kStride = 64 * 4;
   std::vector<uint8_t> fb((size_t)kStride * kH);
   for (int y = 0; y < kH; y++) {
      for (int x = 0; x < kW; x++) {
         uint8_t *p = &fb[(size_t)y * kStride + x * 4];
         // Only two colours occur, in a pattern that changes along both axes, and the stride is
         // wider than the rectangle, so wrong row addressing would show.
         const bool ink = (x / 4 + y / 3) % 3 == 0;
         p[0] = ink ? 0x20 : 0xf0;
         p[1] = ink ? 0x40 : 0xe0;
         p[2] = ink ? 0x90 : 0xd0;
         p[3] = 0;
      }
   }
   Ctx ctx(false, false);
   VNCEncodeTightSetPNGQuality(ctx.c, k.quality);
   Buf buf;
   const Rect r = {0, 0, kW, kH};
   const Rect announced = {5, 6, 5 + kW, 6 + kH};
   VNCEncodeTightPNGRect(ctx.c, 0, &r, &announced, &buf.b, fb.data(), kStride);
   std::vector<Tight> t = tightRects(buf.b);
   ASSERT_EQ(t.size(), 1u);
   EXPECT_EQ(t[0].encoding, -260);
   EXPECT_EQ(t[0].control, 0xA0);
   EXPECT_EQ(t[0].rect.left, 5);
   TempDir dir;
   writeFile(dir.path() + "/r.png", t[0].data);
   const std::string check = peerOutput("pngcheck " + shellQuote(dir.path() + "/r.png"));
   // pngcheck's report must begin with "OK:"; finding the text further on would not count.
   EXPECT_EQ(check.rfind("OK:", 0), 0u) << check;
   png_image img = {};
   img.version = PNG_IMAGE_VERSION;
   ASSERT_TRUE(png_image_begin_read_from_memory(&img, t[0].data.data(), t[0].data.size()));
   EXPECT_EQ((int)img.width, kW);
   // libpng's simplified reader sets the colormap flag for palette images. It has to be read
   // before the format is replaced with the wanted output format.
   EXPECT_EQ(((img.format & PNG_FORMAT_FLAG_COLORMAP) != 0), k.colourType == 3);
   img.format = PNG_FORMAT_BGRA;
   std::vector<uint8_t> out((size_t)kW * kH * 4);
   ASSERT_TRUE(png_image_finish_read(&img, nullptr, out.data(), kW * 4, nullptr));
   // The two colours are few enough for every palette: each pixel comes back as it was, or
   // (fixed 3-3-2 classes) as its class's colour.
   for (int y = 0; y < kH; y++) {
      for (int x = 0; x < kW; x++) {
         for (int c = 0; c < 3; c++) {
            const int want = fb[(size_t)y * kStride + x * 4 + c];
            const int got = out[((size_t)y * kW + x) * 4 + c];
            // Quality 0 may miss each channel by up to 40 because of its fixed classes; the other
            // qualities must reproduce the source exactly.
            ASSERT_LE(std::abs(want - got), k.quality == 0 ? 40 : 0) << x << "," << y;
         }
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Qualities, TightPng,
                         ::testing::Values(PngCase{0, 3}, PngCase{1, 3}, PngCase{2, 2}));

TEST(TightPngEdges, OnePixelAndEdgeRectangles)
{
   // A single pixel is the smallest rectangle, with a stride of just four bytes.
   const uint8_t px[4] = {1, 2, 3, 0};
   for (uint32_t q = 0; q < 3; q++) {
      Ctx ctx(true, false);
      VNCEncodeTightSetPNGQuality(ctx.c, q);
      Buf buf;
      const Rect r = {0, 0, 1, 1};
      VNCEncodeTightPNGRect(ctx.c, 0, &r, &r, &buf.b, px, 4);
      // The JPEG follows a PNG in the same context with delta coding on. The control byte 0x90
      // checks that the PNG did not become the reference for a delta.
      VNCEncodeTightRect(ctx.c, VNC_TIGHT_KIND_TIGHT, &r, &r, &buf.b, px, 4);
      std::vector<Tight> t = tightRects(buf.b);
      ASSERT_EQ(t.size(), 2u);
      int subsamp;
      EXPECT_EQ(t[1].control, 0x90);
      decodeJpeg(t[1].data, 1, 1, &subsamp);
   }
}

} // namespace
