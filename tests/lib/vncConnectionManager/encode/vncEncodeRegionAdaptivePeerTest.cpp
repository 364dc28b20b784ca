// The adaptive encoder's JPEG and PNG payloads against the stock tools: every JPEG rectangle of
// a frame decodes with djpeg to exactly what the client decoder shows, every PNG rectangle passes
// pngcheck and converts (ImageMagick) to exactly the source pixels.

#include "vncEncodeRegionAdaptiveInt.h"

#include "frameTestSupport.h"
#include "peerCommand.h"
#include "regionServerDouble.h"
#include "vncProtocol.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using regiontest::ServerDouble;
using regiontest::WireRect;

namespace {

// The image data of a tight rectangle: after the control byte and the compact length.
std::vector<uint8_t> tightData(const VNCEncodeBuf &b, const WireRect &r)
{
   const uint8_t *p = b.data + r.offset;
   size_t at = 14;
   if (p[13] & 0x80) {
      at = (p[14] & 0x80) ? 16 : 15;
   }
   return std::vector<uint8_t>(p + at, p + r.size);
}

// The table segments (DQT, DHT) of a JPEG stream up to its first scan.
std::vector<uint8_t> tableSegments(const std::vector<uint8_t> &jpeg)
{
   std::vector<uint8_t> out;
   size_t at = 2;
   while (at + 4 <= jpeg.size() && jpeg[at] == 0xff && jpeg[at + 1] != 0xda) {
      const size_t len = (size_t)jpeg[at + 2] << 8 | jpeg[at + 3];
      if (jpeg[at + 1] == 0xdb || jpeg[at + 1] == 0xc4) {
         out.insert(out.end(), jpeg.begin() + (long)at, jpeg.begin() + (long)(at + 2 + len));
      }
      at += 2 + len;
   }
   return out;
}

// A stream the stand-alone decoder takes: the later rectangles of a frame leave out the tables
// the first one carried (the client keeps them), so they are put back after the start marker.
std::vector<uint8_t> withTables(std::vector<uint8_t> jpeg, std::vector<uint8_t> *tables)
{
   const std::vector<uint8_t> own = tableSegments(jpeg);
   bool hasQuant = false;
   for (size_t i = 0; i + 1 < own.size(); i++) {
      hasQuant = hasQuant || (own[i] == 0xff && own[i + 1] == 0xdb);
   }
   if (hasQuant) {
      *tables = own;
      return jpeg;
   }
   jpeg.insert(jpeg.begin() + 2, tables->begin(), tables->end());
   return jpeg;
}

void writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
   std::ofstream out(path, std::ios::binary);
   out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

// Width, height and RGB bytes of a binary PPM (P6, maximum 255).
bool readPpm(const std::string &data, uint32_t *w, uint32_t *h, std::vector<uint8_t> *rgb)
{
   std::istringstream in(data);
   std::string magic;
   int maxValue = 0;
   in >> magic >> *w >> *h >> maxValue;
   in.get();
   if (magic != "P6" || maxValue != 255) {
      return false;
   }
   rgb->resize((size_t)*w * *h * 3);
   in.read(reinterpret_cast<char *>(rgb->data()), (std::streamsize)rgb->size());
   return in.gcount() == (std::streamsize)rgb->size();
}

class TempDir {
 public:
   TempDir()
   {
      char tmpl[] = "/tmp/vlkAdaptivePeerXXXXXX";
      if (mkdtemp(tmpl) != nullptr) {
         path_ = tmpl;
      }
   }
   ~TempDir()
   {
      if (!path_.empty()) {
         peerOutput("rm -rf " + shellQuote(path_));
      }
   }
   const std::string &path() const { return path_; }

 private:
   std::string path_;
};

TEST(VNCEncodeRegionAdaptivePeer, PayloadsDecodeWithDjpegAndPngcheck)
{
   if (access("/usr/bin/djpeg", X_OK) != 0 || access("/usr/bin/pngcheck", X_OK) != 0 ||
       access("/usr/bin/convert", X_OK) != 0) {
      GTEST_SKIP() << "djpeg, pngcheck or convert missing";
   }
   TempDir dir;
   ASSERT_FALSE(dir.path().empty());
   ServerDouble s({{0, 0, 384, 256}});
   // Plain JPEG and PNG data: no delta coding, no deflate.
   s.client.options.disabledEncodings[VNC_CAP_TIGHT_DIFF_COMP_RECT] = true;
   s.client.options.disabledEncodings[VNC_CAP_TIGHT_DEFLATE_RECT] = true;
   VNCDynamicConfig &dc = s.base.dynamicConfig;
   dc.allowAdaptive = 1;
   dc.adaptiveSplit = 1;
   dc.adaptiveClassifyText = 1;
   s.base.excludeStartup = 1;
   s.base.clientTightOptions = 1;
   ASSERT_NO_FATAL_FAILURE(s.connect());
   s.createEncoders();
   TestFrame f(384, 256);
   fillText(f, 0, 0, 384, 128, 3);
   for (uint32_t y = 128; y < 256; y++) { // a photo-like gradient with a little grain
      TestRandom rnd(y);
      for (uint32_t x = 0; x < 384; x++) {
         const uint32_t g = rnd.next() % 9;
         f.at(x, y) = (uint32_t)((x * 255 / 383 + g) & 0xff) << 16 |
                      (uint32_t)((y * 2 + g) & 0xff) << 8 | (uint32_t)((x + y) / 3 & 0xff);
      }
   }
   s.update({&f}, {nullptr}, 1.0, 1e9);

   size_t jpegs = 0;
   size_t pngs = 0;
   std::vector<uint8_t> tables;
   for (const WireRect &r : s.screenRects[0]) {
      if (r.encoding != VNC_ENCODING_JPEG_RECT && r.encoding != VNC_ENCODING_TIGHT_PNG_RECT) {
         continue;
      }
      const uint8_t control = s.last.b.data[r.offset + 12];
      const std::string base = dir.path() + "/r" + std::to_string(jpegs + pngs);
      if (control == 0x90) {
         jpegs++;
         writeFile(base + ".jpg", withTables(tightData(s.last.b, r), &tables));
         uint32_t w = 0, h = 0;
         std::vector<uint8_t> rgb;
         ASSERT_TRUE(
             readPpm(peerOutput("/usr/bin/djpeg -pnm " + shellQuote(base + ".jpg")), &w, &h, &rgb));
         ASSERT_EQ(w, (uint32_t)r.w);
         ASSERT_EQ(h, (uint32_t)r.h);
         for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
               const uint8_t *p = &rgb[((size_t)y * w + x) * 3];
               const uint32_t want = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
               ASSERT_EQ(s.shown((uint32_t)r.x + x, (uint32_t)r.y + y), want)
                   << "JPEG at " << r.x << "," << r.y << " pixel " << x << "," << y;
            }
         }
      } else if (control == 0xa0) {
         pngs++;
         writeFile(base + ".png", tightData(s.last.b, r));
         EXPECT_EQ(peerOutputTrimmed("/usr/bin/pngcheck -q " + shellQuote(base + ".png") +
                                     " >/dev/null && echo ok"),
                   "ok");
         const std::string raw =
             peerOutput("/usr/bin/convert " + shellQuote(base + ".png") + " -depth 8 rgb:-");
         ASSERT_EQ(raw.size(), (size_t)r.w * r.h * 3);
         for (int32_t y = 0; y < r.h; y++) {
            for (int32_t x = 0; x < r.w; x++) {
               const uint8_t *p =
                   reinterpret_cast<const uint8_t *>(&raw[((size_t)y * r.w + x) * 3]);
               const uint32_t got = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
               ASSERT_EQ(got, f.at((uint32_t)(r.x + x), (uint32_t)(r.y + y)) & 0xffffff)
                   << "PNG at " << r.x << "," << r.y;
               ASSERT_EQ(s.shown((uint32_t)(r.x + x), (uint32_t)(r.y + y)), got);
            }
         }
      }
   }
   EXPECT_GT(jpegs, 0u) << "the gradient goes out as JPEG";
   EXPECT_GT(pngs, 0u) << "the text goes out lossless";
}

} // namespace
