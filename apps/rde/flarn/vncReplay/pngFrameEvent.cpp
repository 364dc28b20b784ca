// Decoding and encoding the PNG screens of replay frames.

#include "vncr/pngFrameEvent.h"

#include "file.h"
#include "imageUtil.h"
#include "log.h"
#include "util.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace vncr {

namespace {

// Converts between PNG data and 32-bit pixels, one screen per DoWork call. The reading events
// replace a screen's pixels block in place: before the work it holds PNG bytes or a file path,
// afterwards packed pixels, or nothing when markFailed has run. The writing events leave the frame
// unchanged and put the result into a buffer or a file. Each call writes only to what belongs to
// its own index, and a failure costs that screen alone.
constexpr int32_t kReadFlags = IMAGEUTIL_READ_WITH_ALPHA | IMAGEUTIL_READ_ADD_ALPHA;

// Takes the decoded image into the screen; false (image freed) for what is not 32-bit pixels.
bool adoptImage(FrameDirtyScreen &d, ImageUtilImage &image)
{
   // Rows must be packed: an image 1920 wide needs exactly 7680 bytes a line.
   if (image.bpp != 32 || image.width > kMaxPngSide || image.height > kMaxPngSide ||
       image.bytesPerLine != image.width * 4) {
      ImageUtil_FreeImageData(&image);
      return false;
   }
   d.width = static_cast<int32_t>(image.width);
   d.height = static_cast<int32_t>(image.height);
   d.stride = static_cast<int32_t>(image.bytesPerLine);
   // Ownership of the data moves to the screen and the old block goes, so the decoder's input must
   // no longer be needed here.
   d.pixels = AdoptBlock(image.data);
   image.data = nullptr;
   d.size = uint64_t{image.bytesPerLine} * image.height;
   return true;
}

// Drops the undecoded block too, so that nobody takes PNG bytes or a path for pixels.
void markFailed(FrameDirtyScreen &d)
{
   d.failed = true;
   d.pixels.reset();
   d.size = 0;
   d.width = d.height = d.stride = 0;
}

// The screen as a 32-bit image for the encoder, or false when it carries no usable pixels.
bool describeScreen(const FrameDirtyScreen &d, ImageUtilImage &image)
{
   // Padding at the row ends is allowed, but the block must cover every row: 100x50 with a stride
   // of 400 needs 20000 bytes. The sides are tested first, because a negative one would become
   // huge in the unsigned product.
   if (!d.pixels || d.width <= 0 || d.height <= 0 || d.stride < d.width * 4 ||
       d.size < uint64_t(d.stride) * uint64_t(d.height)) {
      return false;
   }
   image = ImageUtilImage();
   image.width = static_cast<uint32_t>(d.width);
   image.height = static_cast<uint32_t>(d.height);
   image.depth = 24;
   image.bpp = 32;
   image.bytesPerLine = static_cast<uint32_t>(d.stride);
   // Borrowed, not owned: the image is valid only as long as the screen keeps its pixels, and must
   // not be freed.
   image.data = d.pixels.get();
   return true;
}

bool encodeScreen(const FrameDirtyScreen &d, DynBuf &png)
{
   ImageUtilImage image;
   if (!describeScreen(d, image)) {
      return false;
   }
   ImageUtilPNGOptions options = {};
   options.dropAlpha = 1;
   return ImageUtil_ConstructPNGBuffer(&image, &options, &png);
}

} // namespace

// Meant to run once per screen, since afterwards the block holds pixels and no longer a PNG.
void FrameEventPngBuffer::DoWork(int index)
{
   FrameDirtyScreen &d = dirtyScreens.at(static_cast<size_t>(index));
   ImageUtilImage image;
   // maxSide can tighten the fixed limit but not raise it.
   const uint32_t side = std::min(maxSide, kMaxPngSide);
   bool decoded = d.pixels && ImageUtil_ReadPNGBufferWithLimits(&image, d.pixels.get(), d.size,
                                                                kReadFlags, side, side);
   if (!decoded || !adoptImage(d, image)) {
      const std::string &origin =
          static_cast<size_t>(index) < origins.size() ? origins[index] : std::string();
      Warning("Failed to decode the PNG image of screen %d of frame %d%s%s\n", d.screen,
              frameNumber, origin.empty() ? "" : " in ", origin.c_str());
      markFailed(d);
   }
}

void FrameEventPngFile::DoWork(int index)
{
   FrameDirtyScreen &d = dirtyScreens.at(static_cast<size_t>(index));
   // Copies the path out of the block, because decoding or markFailed replaces that block and the
   // warning still needs the text.
   std::string path = d.pixels ? reinterpret_cast<const char *>(d.pixels.get()) : "";
   ImageUtilImage image;
   if (path.empty() || !ImageUtil_ReadPNG32(&image, path.c_str(), kReadFlags) ||
       !adoptImage(d, image)) {
      Warning("Failed to decode the PNG file %s (screen %d of frame %d)\n", path.c_str(), d.screen,
              frameNumber);
      markFailed(d);
   }
}

void FrameEventPngFile::SetDirtyScreenFilename(int index, const std::string &path)
{
   FrameDirtyScreen &d = dirtyScreens.at(static_cast<size_t>(index));
   // Room for the closing zero, which DoWork relies on to find the end: "a.png" takes 6 bytes.
   void *block = UtilSafeMalloc0(path.size() + 1);
   memcpy(block, path.c_str(), path.size() + 1);
   d.pixels = AdoptBlock(block);
   d.size = path.size() + 1;
}

FrameWriteEventPngBuffer::FrameWriteEventPngBuffer(std::shared_ptr<FrameEvent> written)
    : FrameWriteEvent(std::move(written)), buffers(frame->dirtyScreens.size())
{
}

void FrameWriteEventPngBuffer::DoWork(int index)
{
   const FrameDirtyScreen &d = frame->dirtyScreens.at(static_cast<size_t>(index));
   OwnedBytes &out = buffers.at(static_cast<size_t>(index));
   // Cleared first, so a failed encoding leaves an empty buffer and not an earlier result.
   out = OwnedBytes();
   DynBuf png;
   if (!encodeScreen(d, png)) {
      Warning("Failed to encode screen %d of frame %d as PNG\n", d.screen, frame->frameNumber);
      return;
   }
   // The length is read before Detach gives the block away.
   out.length = png.size;
   out.bytes.reset(static_cast<uint8_t *>(DynBuf_Detach(&png)));
}

FrameWriteEventPngFile::FrameWriteEventPngFile(std::shared_ptr<FrameEvent> written,
                                               std::string directory,
                                               const std::vector<std::string> &names)
    : FrameWriteEvent(std::move(written)), outputDirectory(std::move(directory)), fileNames(names)
{
   // Makes the names match the screens: missing ones become empty and surplus ones are dropped, so
   // at(index) finds an entry for each screen.
   fileNames.resize(frame->dirtyScreens.size());
}

void FrameWriteEventPngFile::DoWork(int index)
{
   const FrameDirtyScreen &d = frame->dirtyScreens.at(static_cast<size_t>(index));
   char *joined = File_PathJoin(outputDirectory.c_str(), fileNames.at(index).c_str());
   VERIFY_MEM_ALLOC(joined != nullptr);
   std::string path(joined);
   free(joined);
   // The checks below run in order: a screen without usable pixels stops before unlink, so an
   // existing file is not lost for it. A file that was not there (ENOENT) is no failure.
   ImageUtilImage image;
   ImageUtilPNGOptions options = {};
   options.dropAlpha = 1;
   // The writer creates files exclusively; an old file of the name goes first.
   bool written = describeScreen(d, image) && (unlink(path.c_str()) == 0 || errno == ENOENT) &&
                  ImageUtil_WritePNG(&image, path.c_str(), &options);
   if (!written) {
      Warning("Failed to write screen %d of frame %d to %s\n", d.screen, frame->frameNumber,
              path.c_str());
   }
}

} // namespace vncr
