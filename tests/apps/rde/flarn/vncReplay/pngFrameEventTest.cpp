// PNG frame events against real tools: frames from ffmpeg and ImageMagick decode to the bytes
// ImageMagick gives, what the write events produce passes pngcheck and reads back, and images
// that cannot be decoded end the stream with a warning naming their file.

#include "vncr/pngFrameEvent.h"
#include "containerWriter.h"
#include "replayTestSupport.h"
#include "vncr/packagedSource.h"
#include "vncr/readers.h"

#include "logCapture.h"
#include "peerCommand.h"

#include <gmock/gmock.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using ::testing::HasSubstr;

namespace {

// A one-screen frame naming path, worked on this thread.
vncr::FrameDirtyScreen decodeFile(const std::string &path)
{
   vncr::FrameEventPngFile frame;
   // The slot must exist before a file name can be stored in it.
   frame.dirtyScreens.resize(1);
   frame.SetDirtyScreenFilename(0, path);
   frame.workCount = 1;
   frame.DoWork(0);
   // This is a copy, and the frame dies on return, so the screen's pixels must outlive the frame
   // they came from.
   return frame.dirtyScreens[0];
}

vncr::FrameDirtyScreen decodeBytes(const std::string &bytes)
{
   vncr::FrameEventPngBuffer frame;
   frame.dirtyScreens.resize(1);
   // AdoptBlock takes over the malloc block, so nothing is freed here.
   void *block = malloc(bytes.size());
   memcpy(block, bytes.data(), bytes.size());
   frame.dirtyScreens[0].pixels = vncr::AdoptBlock(block);
   // Before DoWork, size is the length of the encoded PNG; after a successful decode it is the
   // length of the pixels.
   frame.dirtyScreens[0].size = bytes.size();
   frame.workCount = 1;
   frame.DoWork(0);
   return frame.dirtyScreens[0];
}

// A file that cannot be read gives an empty string, which the failure test below relies on for its
// missing path.
std::string slurp(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream out;
   out << in.rdbuf();
   return out.str();
}

// Takes the pixel block as one run of bytes. It can be compared with ImageMagick's raw output only
// because rows have no padding: the stride is 4 times the width.
std::string pixelsOf(const vncr::FrameDirtyScreen &d)
{
   return std::string(reinterpret_cast<const char *>(d.pixels.get()), d.size);
}

// ImageMagick's decoding of a file as blue, green, red, alpha bytes (8 bits each).
std::string bgraOf(const std::string &path)
{
   return peerOutput("/usr/bin/convert " + shellQuote(path) + " -depth 8 bgra:-");
}

// Equal byte strings, or where they first differ.
::testing::AssertionResult sameBytes(const std::string &a, const std::string &b)
{
   // Returns a result with a short message, so that a mismatch does not print megabytes of binary
   // data as EXPECT_EQ would.
   if (a == b) {
      return ::testing::AssertionSuccess();
   }
   // When one string is a prefix of the other, i stops at the shorter length and the sizes tell
   // the rest.
   size_t i = 0;
   while (i < a.size() && i < b.size() && a[i] == b[i]) {
      i++;
   }
   return ::testing::AssertionFailure()
          << "sizes " << a.size() << " and " << b.size() << ", first difference at byte " << i;
}

// Gives each test its own temporary directory and a way to make input images with an outside tool.
class PngPeerTest : public ::testing::Test {
 protected:
   // A file made by ImageMagick: convertArguments, then the output format prefix and the path.
   std::string make(const std::string &name, const std::string &convertArguments,
                    const std::string &format = "")
   {
      const std::string path = dir_.file(name);
      peerOutput("/usr/bin/convert " + convertArguments + " " + format + shellQuote(path));
      // pngcheck must accept the file first, so that a later decoding failure cannot be blamed on
      // a broken input. "ok" is printed only when its exit status is 0.
      EXPECT_EQ(peerOutputTrimmed("pngcheck -q " + shellQuote(path) + " && echo ok"), "ok") << name;
      return path;
   }
   TempDir dir_;
};

// Each frame is decoded twice, from its file and from its bytes in memory, and both must give the
// same pixels. ffmpeg numbers its output from 1, hence the loop bounds.
TEST_F(PngPeerTest, FfmpegFramesDecodeAsImageMagickReadsThem)
{
   peerOutput("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 3 " +
              shellQuote(dir_.file("frame%d.png")));
   for (int i = 1; i <= 3; i++) {
      const std::string path = dir_.file("frame" + std::to_string(i) + ".png");
      vncr::FrameDirtyScreen d = decodeFile(path);
      ASSERT_FALSE(d.failed) << path;
      EXPECT_EQ(d.width, 320);
      EXPECT_EQ(d.height, 240);
      EXPECT_EQ(d.stride, 1280);
      EXPECT_TRUE(sameBytes(pixelsOf(d), bgraOf(path))) << path;
      vncr::FrameDirtyScreen fromBytes = decodeBytes(slurp(path));
      EXPECT_TRUE(sameBytes(pixelsOf(fromBytes), pixelsOf(d))) << path;
   }
}

TEST_F(PngPeerTest, FullHdFrameHasOpaqueAlpha)
{
   peerOutput("ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 " +
              shellQuote(dir_.file("big.png")));
   vncr::FrameDirtyScreen d = decodeFile(dir_.file("big.png"));
   EXPECT_EQ(d.width, 1920);
   EXPECT_EQ(d.height, 1080);
   // 1920 pixels of 4 bytes make a row of 7680 bytes, and 1080 rows make 8294400.
   EXPECT_EQ(d.stride, 7680);
   EXPECT_EQ(d.size, 8294400u);
   size_t opaque = 0;
   // Alpha is the fourth byte of each pixel, so the scan starts at 3 and steps by 4. The count
   // must reach 1920 x 1080 = 2073600.
   for (uint64_t i = 3; i < d.size; i += 4) {
      opaque += d.pixels.get()[i] == 255;
   }
   EXPECT_EQ(opaque, 1920u * 1080u);
}

TEST_F(PngPeerTest, ImageMagickFormats)
{
   struct Format {
      const char *name;
      const char *arguments;
      const char *format;
   };
   // The format prefix fixes the PNG type ImageMagick writes, so each entry exercises another
   // input layout: plain RGB, RGB with alpha, 16 bits a channel, and interlaced rows.
   const Format formats[] = {
       {"rgb.png", "-size 37x19 gradient:red-blue", "PNG24:"},
       {"rgba.png", "-size 1x1 xc:'rgba(255,0,0,0)' xc:'rgba(0,255,0,0.5)' +append", "PNG32:"},
       // 8-bit values widened, so that reducing the channels back to 8 bits is exact.
       {"rgb16.png", "-size 23x5 gradient:yellow-navy -depth 8 -depth 16", "PNG48:"},
       {"interlaced.png", "-size 33x17 gradient:red-blue -interlace PNG", "PNG24:"},
   };
   for (const Format &f : formats) {
      const std::string path = make(f.name, f.arguments, f.format);
      vncr::FrameDirtyScreen d = decodeFile(path);
      ASSERT_FALSE(d.failed) << f.name;
      EXPECT_TRUE(sameBytes(pixelsOf(d), bgraOf(path))) << f.name;
      EXPECT_TRUE(sameBytes(pixelsOf(decodeBytes(slurp(path))), pixelsOf(d))) << f.name;
   }
   // Uses the file the loop left behind: two pixels side by side, so bytes 3 and 7 are their alpha
   // values. Fully transparent gives 0 and half transparent 127, which shows that stored alpha is
   // kept and not replaced by 255.
   vncr::FrameDirtyScreen rgba = decodeFile(dir_.file("rgba.png"));
   EXPECT_EQ(rgba.pixels.get()[3], 0);
   EXPECT_EQ(rgba.pixels.get()[7], 127);
}

TEST_F(PngPeerTest, PaletteImagesDecodeFromFilesOnly)
{
   const std::string path = make("palette.png", "-size 29x7 gradient:red-blue", "PNG8:");
   // Confirms that the input really has a palette; otherwise the test could pass on an ordinary
   // RGB image.
   ASSERT_THAT(peerOutput("pngcheck " + shellQuote(path)), HasSubstr("palette"));
   vncr::FrameDirtyScreen d = decodeFile(path);
   ASSERT_FALSE(d.failed);
   const std::string expected = bgraOf(path);
   ASSERT_EQ(d.size, expected.size());
   // The colours must equal ImageMagick's, but the alpha bytes must not, so the expected string is
   // adjusted before comparing.
   std::string withZeroAlpha = expected;
   for (size_t i = 3; i < withZeroAlpha.size(); i += 4) {
      withZeroAlpha[i] = 0; // palette pixels carry a fourth byte of 0
   }
   EXPECT_TRUE(sameBytes(pixelsOf(d), withZeroAlpha));
   LogCapture log;
   // The same image fails when decoded from memory, and the warning names the screen number
   // because there is no file name.
   EXPECT_TRUE(decodeBytes(slurp(path)).failed);
   EXPECT_THAT(log.lines(), HasSubstr("Failed to decode the PNG image of screen 0"));
}

// Covers greyscale, one pixel over the width limit, a changed byte, a cut file, an empty file, a
// missing file and a directory. Each must fail both from its path and from its bytes.
TEST_F(PngPeerTest, UndecodableImagesFailWithTheirName)
{
   const std::string grey = make("grey.png", "-size 8x8 gradient:white-black -define "
                                             "png:color-type=0 -depth 8");
   // ImageMagick's policy stops at 16K pixels a side: Pillow writes the widest images.
   const std::string wide = dir_.file("wide.png");
   const std::string widest = dir_.file("widest.png");
   peerOutput("/usr/bin/python3 -c 'from PIL import Image; import sys; "
              "Image.new(\"RGB\", (16385, 1)).save(sys.argv[1]); "
              "Image.new(\"RGB\", (16384, 1)).save(sys.argv[2])' " +
              shellQuote(wide) + " " + shellQuote(widest));
   std::string corrupt = slurp(make("crc.png", "-size 8x8 xc:blue", "PNG24:"));
   // Flips four bits of the middle byte without updating any checksum.
   corrupt[corrupt.size() / 2] ^= 0x55;
   const std::string damaged = dir_.write("damaged.png", corrupt);
   // 40 bytes hold the 8-byte signature and the 25-byte header chunk, then end 7 bytes into the
   // next chunk.
   const std::string truncated = dir_.write("truncated.png", corrupt.substr(0, 40));
   const std::string empty = dir_.write("empty.png", "");
   LogCapture log;
   for (const std::string &path :
        {grey, wide, damaged, truncated, empty, dir_.file("missing.png"), dir_.path()}) {
      // Cleared each round so that the warning found belongs to this path.
      log.clear();
      vncr::FrameDirtyScreen d = decodeFile(path);
      EXPECT_TRUE(d.failed) << path;
      // Before decoding, pixels holds the file name; a failure must not leave that block to be
      // taken for an image.
      EXPECT_EQ(d.pixels, nullptr) << path;
      EXPECT_THAT(log.lines(), HasSubstr("Failed to decode the PNG file " + path)) << path;
      EXPECT_TRUE(decodeBytes(slurp(path)).failed) << path;
   }
   // 16384 pixels is the widest image accepted here, while 16385 fails above.
   EXPECT_FALSE(decodeFile(widest).failed);
}

// Frame 1 has one good screen and one that cannot be decoded. The single bad screen fails the
// whole frame, and the reader ends there without giving frame 2, although that one is good.
TEST_F(PngPeerTest, FailedScreenEndsTheStreamBeforeTheDisplay)
{
   const std::string good = make("good.png", "-size 4x4 xc:green", "PNG24:");
   const std::string grey = make("grey.png", "-size 4x4 xc:gray -define png:color-type=0");
   ContainerWriter w;
   w.frame(0, {{0, slurp(good)}})
       .frame(40, {{0, slurp(good)}, {1, slurp(grey)}})
       .frame(80, {{0, slurp(good)}});
   auto reader = vncr::CreateSynchronousReader(
       vncr::CreatePackagedSource(std::make_unique<std::istringstream>(w.bytes()), "rec.vncr"));
   LogCapture log;
   auto first = reader->Read();
   ASSERT_NE(first, nullptr);
   EXPECT_FALSE(asFrame(first).Failed());
   EXPECT_EQ(reader->Read(), nullptr);
   // A second read after the end must still give null, not the good frame that follows.
   EXPECT_EQ(reader->Read(), nullptr);
   EXPECT_THAT(log.lines(), HasSubstr("screen 1 of frame 1 in rec.vncr at offset"));
}

TEST_F(PngPeerTest, SetDirtyScreenFilenameReplacesTheBlock)
{
   vncr::FrameEventPngFile frame;
   frame.dirtyScreens.resize(1);
   frame.SetDirtyScreenFilename(0, "/data/rec/frame1.png");
   // The path has 20 characters and is stored with its terminating zero, so the size is 21 and
   // byte 20 is 0. Setting the name does not open the file; this one need not exist.
   EXPECT_EQ(frame.dirtyScreens[0].size, 21u);
   EXPECT_EQ(frame.dirtyScreens[0].pixels.get()[20], 0);
   // A shorter name must bring its own size, 5 + 1 = 6, with nothing left of the longer one.
   frame.SetDirtyScreenFilename(0, "a.png");
   EXPECT_EQ(frame.dirtyScreens[0].size, 6u);
   EXPECT_STREQ(reinterpret_cast<const char *>(frame.dirtyScreens[0].pixels.get()), "a.png");
}

TEST_F(PngPeerTest, WrittenPngsPassPngcheckAndReadBack)
{
   peerOutput("ffmpeg -v error -f lavfi -i testsrc2=size=64x48 -frames:v 1 " +
              shellQuote(dir_.file("src.png")));
   auto frame = std::make_shared<vncr::FrameEvent>();
   frame->frameNumber = 7;
   frame->dirtyScreens.push_back(decodeFile(dir_.file("src.png")));
   frame->dirtyScreens.push_back(makeFrame(0, 0, {{1, 2, 2}})->dirtyScreens[0]);
   const std::string source = pixelsOf(frame->dirtyScreens[0]);

   vncr::FrameWriteEventPngBuffer buffers(frame);
   // One piece of work per screen: DoWork(i) fills buffers[i].
   ASSERT_EQ(buffers.workCount, 2);
   buffers.DoWork(0);
   buffers.DoWork(1);
   const std::string written(reinterpret_cast<const char *>(buffers.buffers[0].bytes.get()),
                             buffers.buffers[0].length);
   const std::string path = dir_.write("buffer.png", written);
   EXPECT_THAT(peerOutput("pngcheck " + shellQuote(path)), HasSubstr("24-bit RGB"));
   // The written file is 24-bit and stores no alpha, so the round trip matches only because the
   // source alpha is what the decoder fills in for RGB images.
   EXPECT_TRUE(sameBytes(pixelsOf(decodeFile(path)), source));

   // The 2 x 2 screen: ImageMagick reads its red, green and blue bytes.
   const std::string small = dir_.write(
       "small.png", std::string(reinterpret_cast<const char *>(buffers.buffers[1].bytes.get()),
                                buffers.buffers[1].length));
   const std::string rgb = peerOutput("/usr/bin/convert " + shellQuote(small) + " rgb:-");
   const std::string screen = pixelsOf(frame->dirtyScreens[1]);
   ASSERT_EQ(rgb.size(), 12u);
   for (int p = 0; p < 4; p++) {
      // Screens hold blue, green, red, alpha and the tool prints red, green, blue. For p = 1,
      // bytes 3 to 5 of rgb must equal screen bytes 6, 5 and 4.
      EXPECT_EQ(rgb.substr(3 * p, 3),
                (std::string{screen[4 * p + 2], screen[4 * p + 1], screen[4 * p]}));
   }

   // Files replace what has the name, a symbolic link included (never followed).
   const std::string target = dir_.write("target", "keep");
   ASSERT_EQ(symlink(target.c_str(), dir_.file("b.png").c_str()), 0);
   dir_.write("a.png", "old");
   // The names go by screen: screen 0 replaces the old a.png and screen 1 replaces the link b.png.
   vncr::FrameWriteEventPngFile files(frame, dir_.path(), {"a.png", "b.png"});
   files.DoWork(0);
   files.DoWork(1);
   EXPECT_TRUE(sameBytes(pixelsOf(decodeFile(dir_.file("a.png"))), source));
   EXPECT_EQ(slurp(target), "keep");
   struct stat st;
   // lstat looks at b.png itself, where stat would follow a link and report a regular file even if
   // the link were still there.
   ASSERT_EQ(lstat(dir_.file("b.png").c_str(), &st), 0);
   EXPECT_TRUE(S_ISREG(st.st_mode));
   EXPECT_THAT(peerOutput("pngcheck " + shellQuote(dir_.file("b.png"))), HasSubstr("OK"));
}

// A screen that was never given pixels leaves its buffer null and logs a warning, so a caller must
// check bytes before using a buffer.
TEST_F(PngPeerTest, ScreensWithoutPixelsAreNotWritten)
{
   auto frame = std::make_shared<vncr::FrameEvent>();
   frame->dirtyScreens.resize(1);
   vncr::FrameWriteEventPngBuffer buffers(frame);
   LogCapture log;
   buffers.DoWork(0);
   EXPECT_EQ(buffers.buffers[0].bytes, nullptr);
   EXPECT_THAT(log.lines(), HasSubstr("Failed to encode screen 0"));
}

} // namespace
