// The tight rectangle writers: fills, JPEG through a chain of output stages (delta against the
// previous JPEG rectangle, deflate on the connection's stream, append to the update buffer),
// PNG with the display base's colour quantiser, and Tight's basic compression (copy or palette
// filter).

#include "vncEncodeTightRect.h"
#include "vncEncodeTightInt.h"

#include "log.h"
#include "panic.h"
#include "vncEncodeBuf.h"
#include "vncQuantize.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace {

// Shared by the JPEG output buffer, the deflate output buffer and the limit on a delta's
// operations.
constexpr uint32_t kStageBytes = 4096;
constexpr uint32_t kHistoryBytes = 1024;
constexpr uint32_t kMinRun = 21; // runs longer than 20 bytes
// The last length byte holds the bits from 14 up, which leaves 22 bits in all: 4194303.
constexpr uint32_t kMaxLength = (1u << 22) - 1;
constexpr uint32_t kMaxBandPixels = 1024 * 1024;
constexpr uint8_t kFill = 0x80;
constexpr uint8_t kJpeg = 0x90;
constexpr uint8_t kPng = 0xA0;
constexpr uint8_t kDelta = 0xB0;
constexpr uint8_t kDeflated = 0xC0;
constexpr uint8_t kDeltaDeflated = 0xD0;
constexpr int kDefaultJpegQuality = 60;
constexpr int kSubsampleBelow = 80;
constexpr uint8_t kOpCopy = 1;
constexpr uint8_t kOpLiteral = 2;
constexpr uint8_t kOpEnd = 3;
constexpr uint8_t kBasicResetStream0 = 0x01;   // basic compression on stream 0
constexpr uint8_t kBasicExplicitFilter = 0x40; // a filter id follows (else the copy filter)
constexpr uint8_t kBasicPaletteFilter = 1;
constexpr uint32_t kBasicRawBelow = 12; // shorter data goes uncompressed, without length
constexpr uint32_t kBasicBandPixels = 65536;

int32_t encodingOf(uint32_t kind)
{
   switch (kind) {
   case VNC_TIGHT_KIND_TIGHT:
      return 7;
   case VNC_TIGHT_KIND_TIGHT_PNG:
      return -260;
   case VNC_TIGHT_KIND_JPEG:
      return 0x4b4c5613;
   default:
      Panic("NOT_REACHED %s:%d\n", "vncEncodeTightRect", __LINE__);
   }
}

// Appends bytes to the rectangle in progress (no new rectangle is counted).
uint8_t *appendRaw(VNCEncodeBuf *buf, uint32_t n)
{
   uint8_t *p = VNCEncodeBufExpand(buf, n);
   buf->rectCount--;
   return p;
}

// Writes the 12-byte header in big-endian order: left, top, width and height with 16 bits each,
// then the encoding with 32. The encoding -260 becomes FF FF FE FC.
void putHeader(uint8_t *p, const Rect &r, int32_t encoding)
{
   const uint32_t v[4] = {(uint32_t)r.left, (uint32_t)r.top, (uint32_t)(r.right - r.left),
                          (uint32_t)(r.bottom - r.top)};
   for (int i = 0; i < 4; i++) {
      p[2 * i] = (uint8_t)(v[i] >> 8);
      p[2 * i + 1] = (uint8_t)v[i];
   }
   for (int i = 0; i < 4; i++) {
      p[8 + i] = (uint8_t)((uint32_t)encoding >> (24 - 8 * i));
   }
}

// Control byte and compact length at the 4-byte field at offset `at`.
void putField(VNCEncodeBuf *buf, uint32_t at, uint8_t control, uint32_t length)
{
   // A longer value would lose its upper bits in the compact form and leave the receiver out of
   // step with the stream, so it ends the process instead.
   if (length > kMaxLength) {
      Panic("vncEncodeTightRect: compressed rectangle of %u bytes exceeds the compact length\n",
            length);
   }
   // The address is worked out from the offset after the payload has been appended, so no pointer
   // has to survive the growth of the buffer.
   uint8_t *p = buf->data + at;
   p[0] = control;
   VNCEncodeTightCompactLength(p + 1, length);
}

} // namespace

// Uses three bytes even for short lengths, so the field can be reserved before the length is
// known. 10000 gives 16 | 0x80 = 0x90, then 78 | 0x80 = 0xCE, then 0.
void VNCEncodeTightCompactLength(uint8_t out[3], uint32_t length)
{
   out[0] = (uint8_t)((length & 0x7f) | 0x80);
   out[1] = (uint8_t)(((length >> 7) & 0x7f) | 0x80);
   out[2] = (uint8_t)(length >> 14);
}

namespace {

// Ties deflateEnd to the object's lifetime. ready is set after deflateInit has succeeded, so a
// stream that was never used is not ended.
struct ZStream {
   z_stream z = {};
   bool ready = false;
   ~ZStream()
   {
      if (ready) {
         deflateEnd(&z);
      }
   }
};

struct JpegError {
   jpeg_error_mgr mgr;
};

// libjpeg requires error_exit not to return, since its callers carry on as if the error had not
// happened; Panic ends the process.
[[noreturn]] void jpegFatal(j_common_ptr cinfo)
{
   char text[JMSG_LENGTH_MAX];
   cinfo->err->format_message(cinfo, text);
   Log("JPEG: %s\n", text);
   jpeg_destroy(cinfo);
   Panic("Jpeg Failure\n");
}

void jpegMessage(j_common_ptr cinfo)
{
   char text[JMSG_LENGTH_MAX];
   cinfo->err->format_message(cinfo, text);
   Log("JPEG: %s\n", text);
}

} // namespace

// State that outlives a rectangle: the JPEG tables, the delta history and two deflate streams. The
// receiver follows the same state, so rectangles have to be sent in the order they were encoded.
// libjpeg holds pointers into this object, so it must stay at its address.
struct VNCEncodeTightContext {
   jpeg_compress_struct cinfo;
   JpegError error;
   jpeg_destination_mgr dest;
   std::vector<uint8_t> jpegOut; // the destination buffer
   VNCEncodeBuf *buf = nullptr;  // of the rectangle in progress
   uint8_t history[kHistoryBytes];
   // Valid bytes in history; 0 means there is nothing to compare with and disables the delta for
   // the next rectangle.
   uint32_t historyCount = 0;
   bool deltaAllowed = false;
   bool deltaThisRect = false;
   bool firstChunk = false;
   bool deflateAllowed = false;
   bool deflateThisRect = false;
   bool deflateReset = false;
   ZStream zs;
   ZStream basic; // zlib stream 0 of Tight's basic compression
   std::vector<uint8_t> zOut;
   // The control byte of the rectangle in progress. toDelta changes it while the JPEG data passes
   // through, so it is written to the buffer at the end.
   uint32_t control = 0;
   uint32_t fieldAt = 0;
   int32_t jpegQuality = kDefaultJpegQuality;
   int32_t tablesQuality = -1; // of the quantisation tables in cinfo
   uint32_t pngQuality = 0;
   bool subsample = true;
   bool qualityChanged = true;
   // Cleared once the header has been cut off, as a stream has one header at its very beginning.
   bool stripZlibHeader = true;

   // Stage chain: delta -> deflate -> append.
   void toAppend(const uint8_t *data, uint32_t n)
   {
      if (n > 0) {
         memcpy(appendRaw(buf, n), data, n);
      }
   }
   void toDeflate(const uint8_t *data, uint32_t n, bool last);
   void toDelta(const uint8_t *data, uint32_t n, bool last);
   // Entry to the chain for the libjpeg callbacks. last marks the end of the rectangle, which the
   // deflate stage needs for its flush.
   void emit(const uint8_t *data, uint32_t n, bool last)
   {
      if (deltaThisRect) {
         toDelta(data, n, last);
      } else if (deflateThisRect) {
         toDeflate(data, n, last);
      } else {
         toAppend(data, n);
      }
   }
   void afterDelta(const uint8_t *data, uint32_t n, bool last)
   {
      if (deflateThisRect) {
         toDeflate(data, n, last);
      } else {
         toAppend(data, n);
      }
   }
   void jpegBand(uint32_t kind, const Rect &src, const Rect &header, const uint8_t *fb,
                 int32_t stride);
   void basicBand(const Rect &header, const uint8_t *pixels, int32_t stride);
};

void VNCEncodeTightContext::toDeflate(const uint8_t *data, uint32_t n, bool last)
{
   auto run = [&](int flush) {
      // A full output buffer may mean that more is waiting, so deflate runs again until it leaves
      // room. If the output ended exactly at the buffer's edge, the extra call returns
      // Z_BUF_ERROR, which here just means there was nothing left to do.
      do {
         zs.z.next_out = zOut.data();
         zs.z.avail_out = kStageBytes;
         const int rc = deflate(&zs.z, flush);
         if (rc != Z_OK && rc != Z_BUF_ERROR) {
            Panic("deflate failed %d: %s (size %d flushType %d in %d out %d)\n", rc,
                  zs.z.msg != nullptr ? zs.z.msg : "", (int)n, flush, (int)zs.z.avail_in,
                  (int)zs.z.avail_out);
         }
         uint32_t produced = kStageBytes - zs.z.avail_out;
         const uint8_t *out = zOut.data();
         // Cuts the two zlib header bytes from the first output of the stream. Both have to be in
         // that first piece, as the cut is made once.
         if (stripZlibHeader && produced > 0) {
            if (produced < 2) {
               Panic("VERIFY %s:%d\n", "vncEncodeTightRect", __LINE__);
            }
            out += 2;
            produced -= 2;
            stripZlibHeader = false;
         }
         toAppend(out, produced);
      } while (zs.z.avail_out == 0);
   };
   // A full flush without input makes deflate forget its dictionary, so what follows can be
   // decoded without earlier data. The bytes it produces become part of the current rectangle.
   if (deflateReset) {
      zs.z.next_in = nullptr;
      zs.z.avail_in = 0;
      run(Z_FULL_FLUSH);
      deflateReset = false;
   }
   zs.z.next_in = const_cast<uint8_t *>(data);
   zs.z.avail_in = n;
   // The sync flush at the end of a rectangle pushes out all pending data to a byte boundary, so
   // the receiver can decode it at once, while the dictionary is kept for the next one.
   run(last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
}

// Compares the first chunk of a rectangle with the start of the previous one at the same
// positions, which pays off because JPEG headers repeat. The result is a list of copy and literal
// operations closed by an end mark, followed by the rest of the chunk unchanged. Later chunks pass
// straight through.
void VNCEncodeTightContext::toDelta(const uint8_t *data, uint32_t n, bool last)
{
   if (!firstChunk) {
      afterDelta(data, n, last);
      return;
   }
   firstChunk = false;
   const uint32_t m = std::min(historyCount, n);
   std::vector<uint8_t> ops;
   uint32_t emitted = 0; // chunk bytes covered by ops so far
   bool tooLong = false;
   // Emits the bytes between two copied runs, split into pieces of at most 255 because the count
   // is one byte.
   auto literal = [&](uint32_t from, uint32_t to) {
      while (from < to) {
         const uint32_t c = std::min<uint32_t>(255, to - from);
         ops.push_back(kOpLiteral);
         ops.push_back((uint8_t)c);
         ops.insert(ops.end(), data + from, data + from + c);
         from += c;
      }
   };
   for (uint32_t i = 0; i < m && !tooLong;) {
      if (data[i] != history[i]) {
         i++;
         continue;
      }
      uint32_t j = i;
      while (j < m && data[j] == history[j]) {
         j++;
      }
      // Shorter matches stay inside the surrounding literal. A copy carries no offset, as it
      // refers to its own position. If the first 300 of 500 bytes match, the list is copy 255,
      // copy 45 and end, five bytes, followed by 200 plain bytes.
      if (j - i >= kMinRun) {
         literal(emitted, i);
         for (uint32_t k = i; k < j; k += 255) {
            ops.push_back(kOpCopy);
            ops.push_back((uint8_t)std::min<uint32_t>(255, j - k));
         }
         emitted = j;
         tooLong = ops.size() + 1 > kStageBytes;
      }
      i = j;
   }
   ops.push_back(kOpEnd);
   // The history takes the original bytes, not the operations, and it does so whether or not the
   // delta is used, because the receiver ends up with the same JPEG data either way. It has to
   // come after the comparison above.
   historyCount = std::min(n, kHistoryBytes);
   memcpy(history, data, historyCount);
   // The delta must be shorter than the bytes it replaces. Without a long run emitted is 0, so the
   // chunk goes out plain.
   if (!tooLong && ops.size() <= kStageBytes && ops.size() < emitted) {
      control = kDelta;
      afterDelta(ops.data(), (uint32_t)ops.size(), false);
      // The rest carries the last flag and is passed on even when it is empty; otherwise the
      // deflate stage would miss its flush.
      afterDelta(data + emitted, n - emitted, last);
   } else {
      afterDelta(data, n, last);
   }
}

namespace {

VNCEncodeTightContext *owner(j_compress_ptr cinfo)
{
   return static_cast<VNCEncodeTightContext *>(cinfo->client_data);
}

void destInit(j_compress_ptr cinfo)
{
   VNCEncodeTightContext *c = owner(cinfo);
   c->dest.next_output_byte = c->jpegOut.data();
   c->dest.free_in_buffer = kStageBytes;
}

// libjpeg expects the entire buffer to be written here, whatever free_in_buffer says. Returning
// TRUE tells it that the space is available again.
boolean destEmpty(j_compress_ptr cinfo)
{
   VNCEncodeTightContext *c = owner(cinfo);
   c->emit(c->jpegOut.data(), kStageBytes, false);
   c->dest.next_output_byte = c->jpegOut.data();
   c->dest.free_in_buffer = kStageBytes;
   return TRUE;
}

void destTerm(j_compress_ptr cinfo)
{
   VNCEncodeTightContext *c = owner(cinfo);
   // Sends what the last buffer holds. Even with 0 bytes the call is needed, since it carries the
   // last flag.
   c->emit(c->jpegOut.data(), kStageBytes - (uint32_t)c->dest.free_in_buffer, true);
}

// Rows of at most 1024 x 1024 pixels per band.
int32_t bandRows(const Rect &r)
{
   const int64_t w = std::max<int64_t>(1, (int64_t)r.right - r.left);
   return (int32_t)std::max<int64_t>(1, kMaxBandPixels / w);
}

} // namespace

// Encodes one band as a rectangle of its own. Header and control field are reserved first, the
// JPEG data flows through the stages into the buffer, and the field is filled in last, when
// control byte and length are known.
void VNCEncodeTightContext::jpegBand(uint32_t kind, const Rect &src, const Rect &header,
                                     const uint8_t *fb, int32_t stride)
{
   const int32_t encoding = encodingOf(kind);
   deltaThisRect = deltaAllowed;
   firstChunk = true;
   // Deflate is used below quality 80, the same range in which the chroma is subsampled.
   deflateThisRect = deflateAllowed && jpegQuality <= kSubsampleBelow - 1;
   if (deflateThisRect && !zs.ready) {
      if (deflateInit(&zs.z, 9) != Z_OK) {
         Panic("deflateInit failed\n");
      }
      zs.ready = true;
   }
   // Taken before the expansion moves used on. The 16 reserved bytes are 12 of header, one control
   // byte and three of length.
   this->fieldAt = buf->used + 12;
   uint8_t *p = VNCEncodeBufExpand(buf, 16);
   putHeader(p, header, encoding);
   control = kJpeg;

   cinfo.image_width = (JDIMENSION)(src.right - src.left);
   cinfo.image_height = (JDIMENSION)(src.bottom - src.top);
   cinfo.comp_info[0].h_samp_factor = subsample ? 2 : 1;
   cinfo.comp_info[0].v_samp_factor = 1;
   cinfo.dct_method = JDCT_IFAST;
   // The plain JPEG kind relies on the receiver keeping the tables and sends them when the quality
   // changed or the state was reset. The other kinds carry full tables in each band.
   boolean allTables = kind != VNC_TIGHT_KIND_JPEG;
   if (qualityChanged) {
      // The scaled tables stay in the compressor while the quality holds; only their sending
      // is due again.
      if (jpegQuality != tablesQuality) {
         jpeg_set_quality(&cinfo, jpegQuality, TRUE);
         tablesQuality = jpegQuality;
      }
      qualityChanged = false;
      allTables = TRUE;
   }
   jpeg_start_compress(&cinfo, allTables);
   // src is in frame-buffer coordinates, so fb points at pixel (0, 0) and not at the rectangle.
   const uint8_t *row0 = fb + (ptrdiff_t)src.top * stride + (ptrdiff_t)src.left * 4;
   while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<uint8_t *>(row0 + (ptrdiff_t)cinfo.next_scanline * stride);
      jpeg_write_scanlines(&cinfo, &row, 1);
   }
   // Runs destTerm, so on return the whole rectangle has passed the stages and control is final.
   jpeg_finish_compress(&cinfo);
   if (deflateThisRect) {
      control = control == kDelta ? kDeltaDeflated : kDeflated;
   }
   putField(buf, fieldAt, (uint8_t)control, buf->used - fieldAt - 4);
}

VNCEncodeTightContext *VNCEncodeTightContextCreate(bool deltaAllowed, bool deflateAllowed)
{
   auto *c = new VNCEncodeTightContext();
   c->deltaAllowed = deltaAllowed;
   c->deflateAllowed = deflateAllowed;
   // The error handlers must be in place before jpeg_CreateCompress, which already reports
   // problems through them.
   c->cinfo.err = jpeg_std_error(&c->error.mgr);
   c->error.mgr.error_exit = jpegFatal;
   c->error.mgr.output_message = jpegMessage;
   // The library compares the version and the structure size with its own and raises an error on a
   // mismatch.
   jpeg_CreateCompress(&c->cinfo, 62, sizeof c->cinfo);
   c->cinfo.client_data = c;
   c->jpegOut.resize(kStageBytes);
   c->zOut.resize(kStageBytes);
   c->dest.init_destination = destInit;
   c->dest.empty_output_buffer = destEmpty;
   c->dest.term_destination = destTerm;
   c->cinfo.dest = &c->dest;
   c->cinfo.in_color_space = JCS_EXT_BGRX;
   c->cinfo.input_components = 4;
   // jpeg_set_defaults derives its settings from the input colour space, so that has to be
   // assigned before.
   jpeg_set_defaults(&c->cinfo);
   return c;
}

void VNCEncodeTightContextDestroy(VNCEncodeTightContext *ctx)
{
   if (ctx == nullptr) {
      return;
   }
   // Runs while the context still exists, because the compressor points at the error and
   // destination managers inside it.
   jpeg_destroy_compress(&ctx->cinfo);
   delete ctx;
}

void VNCEncodeTightSetJPEGQuality(VNCEncodeTightContext *ctx, int32_t quality)
{
   // An unchanged quality must not set qualityChanged, or the tables would be sent again for
   // nothing.
   if (quality == ctx->jpegQuality) {
      return;
   }
   ctx->jpegQuality = quality;
   ctx->qualityChanged = true;
   ctx->subsample = quality < kSubsampleBelow;
}

void VNCEncodeTightSetPNGQuality(VNCEncodeTightContext *ctx, uint32_t quality)
{
   ctx->pngQuality = quality;
}

// Has an effect before the first deflated output; after that the header has already been removed.
void VNCEncodeTightSendDeflateCMFHeader(VNCEncodeTightContext *ctx)
{
   ctx->stripZlibHeader = false;
}

// Prepares for a receiver without earlier state: the next JPEG band carries its tables, has no
// history for a delta, and the next deflated band starts with a full flush.
void VNCEncodeTightResetCompressionState(VNCEncodeTightContext *ctx)
{
   ctx->qualityChanged = true;
   ctx->historyCount = 0;
   ctx->deflateReset = true;
}

// Splits the source into bands and moves the header rectangle down by the same number of rows, so
// each band is a complete rectangle. The stages write through ctx->buf, which is set just for the
// duration of the call.
void VNCEncodeTightRect(VNCEncodeTightContext *ctx, uint32_t kind, const Rect *sourceRect,
                        const Rect *headerRect, VNCEncodeBuf *buf, const uint8_t *fb,
                        int32_t stride)
{
   ctx->buf = buf;
   const int32_t rows = bandRows(*sourceRect);
   for (int32_t y = sourceRect->top; y < sourceRect->bottom; y += rows) {
      const int32_t h = std::min(rows, sourceRect->bottom - y);
      const Rect src = {sourceRect->left, y, sourceRect->right, y + h};
      const int32_t hy = headerRect->top + (y - sourceRect->top);
      const Rect header = {headerRect->left, hy, headerRect->right, hy + h};
      ctx->jpegBand(kind, src, header, fb, stride);
   }
   ctx->buf = nullptr;
}

namespace {

// The colours of a band when there are at most 256 of them (red, green, blue each), with the
// palette index of every pixel; empty when there are more.
struct BandPalette {
   std::vector<uint32_t> colours; // 0x00RRGGBB
   std::vector<uint8_t> index;    // one per pixel
};

// Assigns palette indices in order of first appearance, so index 0 is the colour of the top left
// pixel. The alpha byte is ignored.
BandPalette paletteOf(const uint8_t *pixels, int32_t stride, uint32_t width, uint32_t height)
{
   constexpr uint32_t kSlots = 1024; // open addressing, at most a quarter full
   // Storing colour + 1 keeps black apart from a free slot. Colours have 24 bits, so the addition
   // cannot overflow.
   uint32_t key[kSlots] = {};        // colour + 1; 0 is free
   uint8_t slotIndex[kSlots];
   BandPalette out;
   out.index.resize((size_t)width * height);
   uint8_t *o = out.index.data();
   for (uint32_t y = 0; y < height; y++) {
      const uint8_t *p = pixels + (ptrdiff_t)y * stride;
      for (uint32_t x = 0; x < width; x++, p += 4) {
         const uint32_t c = (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
         // The top ten bits of the product select one of the 1024 slots. With at most 256 in use,
         // the probing below is sure to meet the colour or a free slot.
         uint32_t h = (c * 2654435761u) >> 22;
         while (key[h] != 0 && key[h] != c + 1) {
            h = (h + 1) & (kSlots - 1);
         }
         if (key[h] == 0) {
            // The 257th colour ends the search with an empty result, which also keeps the index
            // within one byte.
            if (out.colours.size() == 256) {
               return {};
            }
            key[h] = c + 1;
            slotIndex[h] = (uint8_t)out.colours.size();
            out.colours.push_back(c);
         }
         *o++ = slotIndex[h];
      }
   }
   return out;
}

} // namespace

// Picks the cheapest form for the band: a fill for one colour, one bit a pixel for two, one byte
// for up to 256, and three bytes beyond that. The data then goes through a deflate stream of its
// own.
void VNCEncodeTightContext::basicBand(const Rect &header, const uint8_t *pixels, int32_t stride)
{
   const uint32_t width = (uint32_t)(header.right - header.left);
   const uint32_t height = (uint32_t)(header.bottom - header.top);
   const BandPalette pal = paletteOf(pixels, stride, width, height);
   // The fill writes and counts its own rectangle and leaves the deflate stream untouched.
   if (pal.colours.size() == 1) {
      VNCEncodeTightFillRect(buf, VNC_TIGHT_KIND_TIGHT, &header, pal.colours[0]);
      return;
   }
   // The filter's own bytes (filter id, colour count - 1, the palette) and the filtered data.
   std::vector<uint8_t> filter;
   std::vector<uint8_t> data;
   // An empty palette means too many colours. The filter bytes then stay empty, which selects the
   // implicit copy filter in the control byte.
   if (pal.colours.empty()) {
      data.resize((size_t)width * height * 3);
      uint8_t *o = data.data();
      for (uint32_t y = 0; y < height; y++) {
         const uint8_t *p = pixels + (ptrdiff_t)y * stride;
         for (uint32_t x = 0; x < width; x++, p += 4) {
            *o++ = p[2];
            *o++ = p[1];
            *o++ = p[0];
         }
      }
   } else {
      filter.push_back(kBasicPaletteFilter);
      // The count is stored less one, so 256 colours fit into a byte as 255.
      filter.push_back((uint8_t)(pal.colours.size() - 1));
      for (uint32_t c : pal.colours) {
         filter.insert(filter.end(), {(uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c});
      }
      if (pal.colours.size() == 2) {
         // One bit a pixel, rows padded to whole bytes, the leftmost pixel in the top bit.
         const uint32_t rowBytes = (width + 7) / 8;
         data.assign((size_t)rowBytes * height, 0);
         for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
               if (pal.index[(size_t)y * width + x] != 0) {
                  // With a width of 10 a row takes 2 bytes, and pixel 9 sets 0x80 >> 1 = 0x40 in
                  // the second.
                  data[(size_t)y * rowBytes + x / 8] |= (uint8_t)(0x80 >> (x % 8));
               }
            }
         }
      } else {
         data = pal.index;
      }
   }
   uint8_t controlByte = filter.empty() ? 0 : kBasicExplicitFilter;
   // The reset bit goes with the first band on this stream, so both sides start from an empty
   // dictionary. Later bands continue the same stream.
   if (!basic.ready) {
      if (deflateInit(&basic.z, 6) != Z_OK) {
         Panic("deflateInit failed\n");
      }
      basic.ready = true;
      controlByte |= kBasicResetStream0;
   }
   // This expansion counts the rectangle; the rest is added through appendRaw, which does not.
   putHeader(VNCEncodeBufExpand(buf, 12), header, 7);
   appendRaw(buf, 1)[0] = controlByte;
   toAppend(filter.data(), (uint32_t)filter.size());
   if (data.size() < kBasicRawBelow) {
      toAppend(data.data(), (uint32_t)data.size());
      return;
   }
   // Reserves the length field, which follows the filter bytes, and remembers its offset until the
   // compressed size is known.
   const uint32_t lengthAt = buf->used;
   appendRaw(buf, 3);
   basic.z.next_in = data.data();
   basic.z.avail_in = (uInt)data.size();
   do {
      basic.z.next_out = zOut.data();
      basic.z.avail_out = kStageBytes;
      // The sync flush completes this band for the receiver and keeps the dictionary. The loop
      // ends when deflate leaves room in the output buffer.
      const int rc = deflate(&basic.z, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
         Panic("deflate failed %d\n", rc);
      }
      toAppend(zOut.data(), kStageBytes - basic.z.avail_out);
   } while (basic.z.avail_out == 0);
   const uint32_t length = buf->used - lengthAt - 3;
   if (length > kMaxLength) {
      Panic("vncEncodeTightRect: compressed rectangle of %u bytes exceeds the compact length\n",
            length);
   }
   VNCEncodeTightCompactLength(buf->data + lengthAt, length);
}

// Here pixels points at the top left pixel of the source rectangle, unlike the frame buffer of
// VNCEncodeTightRect, so row offsets count from its top. A width of 1920 gives bands of 65536 /
// 1920 = 34 rows.
void VNCEncodeTightBasicRect(VNCEncodeTightContext *ctx, const Rect *sourceRect,
                             const Rect *headerRect, VNCEncodeBuf *buf, const uint8_t *pixels,
                             int32_t stride)
{
   ctx->buf = buf;
   const int32_t w = std::max<int32_t>(1, sourceRect->right - sourceRect->left);
   const int32_t rows = std::max<int32_t>(1, (int32_t)kBasicBandPixels / w);
   for (int32_t y = sourceRect->top; y < sourceRect->bottom; y += rows) {
      const int32_t h = std::min(rows, sourceRect->bottom - y);
      const int32_t hy = headerRect->top + (y - sourceRect->top);
      const Rect header = {headerRect->left, hy, headerRect->right, hy + h};
      ctx->basicBand(header, pixels + (ptrdiff_t)(y - sourceRect->top) * stride, stride);
   }
   ctx->buf = nullptr;
}

namespace {

struct PngWriter {
   VNCEncodeBuf *buf;
};

// Appends libpng's output to the rectangle in progress; libpng calls it many times for one image.
void pngWrite(png_structp png, png_bytep data, png_size_t n)
{
   auto *w = static_cast<PngWriter *>(png_get_io_ptr(png));
   memcpy(appendRaw(w->buf, (uint32_t)n), data, n);
}

void pngFlush(png_structp) {}

// libpng requires its error function not to return; Panic ends the process.
[[noreturn]] void pngError(png_structp, png_const_charp message)
{
   Log("PNG: %s\n", message);
   Panic("PNG encode failed\n");
}

void pngWarning(png_structp, png_const_charp message)
{
   Log("PNG: %s\n", message);
}

struct QuantSetting {
   uint32_t type;
   bool palette;
};

// Indexed by the PNG quality: two palette modes, then full colour.
constexpr QuantSetting kPngQualities[] = {
    {VNCQUANTIZE_FIXED, true},
    {VNCQUANTIZE_HISTOGRAM, true},
    {VNCQUANTIZE_COPY, false},
};

// Writes one band as a complete PNG image with its own quantiser and palette, so bands do not
// depend on each other.
void pngBand(uint32_t quality, const Rect &src, const Rect &header, VNCEncodeBuf *buf,
             const uint8_t *pixels, int32_t stride)
{
   // Checked before the table is indexed, since VNCEncodeTightSetPNGQuality stores the value as
   // given.
   if (quality >= VLK_ARRAYSIZE(kPngQualities)) {
      Panic("NOT_REACHED %s:%d\n", "vncEncodeTightRect", __LINE__);
   }
   const QuantSetting q = kPngQualities[quality];
   const uint32_t width = (uint32_t)(src.right - src.left);
   const uint32_t height = (uint32_t)(src.bottom - src.top);
   const uint32_t fieldAt = buf->used + 12;
   putHeader(VNCEncodeBufExpand(buf, 16), header, -260);

   auto quant = std::make_unique<VNCQuantizeContext>();
   VNCQuantize_Init(quant.get(), q.type);
   // Has to run before the palette is read and before any line is quantised.
   VNCQuantize_Analyze(quant.get(), pixels, (uint32_t)stride, width, height);

   png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
   if (png == nullptr) {
      Panic("VERIFY %s:%d\n", "vncEncodeTightRect", __LINE__);
   }
   png_infop info = png_create_info_struct(png);
   if (info == nullptr) {
      Panic("VERIFY %s:%d\n", "vncEncodeTightRect", __LINE__);
   }
   PngWriter writer = {buf};
   png_set_write_fn(png, &writer, pngWrite, pngFlush);
   // Marks the first PNG byte after the reserved field, so the length at the end covers the image
   // alone.
   const uint32_t start = buf->used;
   png_set_IHDR(png, info, width, height, 8,
                q.palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
   std::vector<png_color> palette;
   if (q.palette) {
      // PNG does not allow an empty palette, so at least one entry is written.
      const uint32_t n = std::max<uint32_t>(1, quant->paletteSize);
      for (uint32_t i = 0; i < n; i++) {
         palette.push_back({quant->palette[i][0], quant->palette[i][1], quant->palette[i][2]});
      }
      png_set_PLTE(png, info, palette.data(), (int)palette.size());
   }
   png_write_info(png, info);
   // Full-colour rows arrive as four bytes a pixel with blue first. These settings make libpng
   // swap the order and drop the fourth byte, and they must be in place before the first row.
   if (!q.palette) {
      png_set_bgr(png);
      png_set_filler(png, 0, PNG_FILLER_AFTER);
   }
   // Four bytes a pixel at least, because png_write_row reads that many in the full-colour mode.
   std::vector<uint8_t> row((size_t)std::max<int32_t>(stride, (int32_t)width * 4));
   for (uint32_t y = 0; y < height; y++) {
      VNCQuantize_QuantLine(quant.get(), row.data(), pixels + (size_t)y * stride, width);
      png_write_row(png, row.data());
   }
   png_write_end(png, info);
   png_destroy_write_struct(&png, &info);
   VNCQuantize_DestroyContext(quant.get());
   putField(buf, fieldAt, kPng, buf->used - start);
}

} // namespace

// As in VNCEncodeTightBasicRect, pixels starts at the source rectangle's top left, so bands are
// offset from its top and not from row 0.
void VNCEncodeTightPNGRect(VNCEncodeTightContext *ctx, uint32_t, const Rect *sourceRect,
                           const Rect *headerRect, VNCEncodeBuf *buf, const uint8_t *pixels,
                           int32_t stride)
{
   const int32_t rows = bandRows(*sourceRect);
   for (int32_t y = sourceRect->top; y < sourceRect->bottom; y += rows) {
      const int32_t h = std::min(rows, sourceRect->bottom - y);
      const Rect src = {sourceRect->left, y, sourceRect->right, y + h};
      const int32_t hy = headerRect->top + (y - sourceRect->top);
      const Rect header = {headerRect->left, hy, headerRect->right, hy + h};
      pngBand(ctx->pngQuality, src, header, buf, pixels + (ptrdiff_t)(y - sourceRect->top) * stride,
              stride);
   }
}

// A fill has no length field: the three colour bytes follow the control byte directly and complete
// the 16. The colour 0x00102030 is sent as 10 20 30, red first.
void VNCEncodeTightFillRect(VNCEncodeBuf *buf, uint32_t kind, const Rect *rect, uint32_t colour)
{
   uint8_t *p = VNCEncodeBufExpand(buf, 16);
   putHeader(p, *rect, encodingOf(kind));
   p[12] = kFill;
   p[13] = (uint8_t)(colour >> 16);
   p[14] = (uint8_t)(colour >> 8);
   p[15] = (uint8_t)colour;
}
