// The tight family of rectangles: solid fills, JPEG in four variants (plain, with a header
// difference-coded against the previous JPEG, deflated, both) and PNG. JPEG goes through libjpeg
// with a source manager over the rectangle's (inflated) bytes and an error exit that returns the
// failure. The deflate stream and the previous header are kept per screen of the active region
// (one stream per connection without one); a stream is never reset.

#include "vncDecodeInt.h"

#include "log.h"
#include "panic.h"
#include "raster.h"
#include "util.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>
#include <zlib.h>

namespace {

constexpr uint8_t kFill = 0x80;
constexpr uint8_t kJpeg = 0x90;
constexpr uint8_t kPng = 0xa0;
constexpr uint8_t kJpegDiff = 0xb0;
constexpr uint8_t kJpegDeflate = 0xc0;
constexpr uint8_t kJpegDeflateDiff = 0xd0;
constexpr uint32_t kInflateChunk = 4096;
constexpr uint32_t kMinPng = 8;
// An interlaced PNG is assembled whole before it is copied; beyond this it is refused.
constexpr uint64_t kMaxInterlacedPng = 64u << 20;

bool isJpeg(uint8_t control)
{
   return control == kJpeg || control == kJpegDiff || control == kJpegDeflate ||
          control == kJpegDeflateDiff;
}

bool isDeflated(uint8_t control)
{
   return control == kJpegDeflate || control == kJpegDeflateDiff;
}

bool isDiff(uint8_t control)
{
   return control == kJpegDiff || control == kJpegDeflateDiff;
}

} // namespace

struct VNCDecodeTightContext {
   jpeg_decompress_struct jpeg;
   jpeg_error_mgr errorManager;
   jmp_buf jump; // where a libjpeg error returns to
   jpeg_source_mgr source;
   z_stream zlib;
   bool zlibStarted; // the first deflated bytes were seen
   bool inflateFailed;
   uint8_t control;
   uint8_t inflated[kInflateChunk];
   // The JPEG stream of the current rectangle: a rebuilt header, then the body's bytes (raw, or
   // inflated chunk by chunk); `rest` is what is left of the current body chunk.
   const uint8_t *header;
   uint32_t headerLength;
   const uint8_t *raw;
   uint32_t rawLength;
   const uint8_t *rest;
   uint32_t restLength;
   // The first bytes of this rectangle's JPEG stream: the next previous header.
   uint8_t nextHeader[kVNCDecodeJpegHeader];
   uint32_t nextHeaderLength;
   // The first bytes of the stream's last JPEG (or its last rebuilt header).
   uint8_t prevHeader[kVNCDecodeJpegHeader];
};

namespace {

// ---- Inflate ----

// The next body chunk: the raw bytes once, or up to 4096 inflated bytes. Empty at the end or on
// an inflate error (noted in the context).
bool nextChunk(VNCDecodeTightContext *t, const uint8_t **p, uint32_t *n)
{
   if (!isDeflated(t->control)) {
      *p = t->raw;
      *n = t->rawLength;
      t->raw = nullptr;
      t->rawLength = 0;
      return *n > 0;
   }
   if (t->inflateFailed || t->zlib.avail_in == 0) {
      return false;
   }
   t->zlib.next_out = t->inflated;
   t->zlib.avail_out = kInflateChunk;
   const int rc = inflate(&t->zlib, Z_SYNC_FLUSH);
   if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
      t->inflateFailed = true;
      return false;
   }
   *p = t->inflated;
   *n = kInflateChunk - t->zlib.avail_out;
   return *n > 0;
}

// Reads one byte of the body for the header instructions; -1 at the end.
int bodyByte(VNCDecodeTightContext *t)
{
   if (t->restLength == 0 && !nextChunk(t, &t->rest, &t->restLength)) {
      return -1;
   }
   t->restLength--;
   return *t->rest++;
}

// Rebuilds the JPEG header from the instruction list against the previous header.
bool rebuildHeader(VNCDecodeTightContext *t, uint8_t *out, uint32_t *outLength)
{
   uint32_t length = 0;
   for (;;) {
      const int op = bodyByte(t);
      if (op < 0) {
         return false;
      }
      if (op == 3) {
         *outLength = length;
         return true;
      }
      if (op != 1 && op != 2) {
         continue;
      }
      const int count = bodyByte(t);
      if (count < 0 || length + (uint32_t)count > kVNCDecodeJpegHeader) {
         return false;
      }
      for (int i = 0; i < count; i++) {
         if (op == 1) {
            out[length] = t->prevHeader[length];
         } else {
            const int b = bodyByte(t);
            if (b < 0) {
               return false;
            }
            out[length] = (uint8_t)b;
         }
         length++;
      }
   }
}

void keepHeaderBytes(VNCDecodeTightContext *t, const uint8_t *p, uint32_t n)
{
   const uint32_t room = kVNCDecodeJpegHeader - t->nextHeaderLength;
   const uint32_t take = n < room ? n : room;
   memcpy(t->nextHeader + t->nextHeaderLength, p, take);
   t->nextHeaderLength += take;
}

// Inflates what is left of this rectangle, so the stream stays in step with the server's.
void drainInflate(VNCDecodeTightContext *t)
{
   const uint8_t *p;
   uint32_t n;
   while (isDeflated(t->control) && nextChunk(t, &p, &n)) {
      keepHeaderBytes(t, p, n);
   }
}

// ---- libjpeg source and error managers ----

VNCDecodeTightContext *contextOf(j_decompress_ptr cinfo)
{
   return static_cast<VNCDecodeTightContext *>(cinfo->client_data);
}

void initSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo)
{
   static const JOCTET eoi[2] = {0xff, JPEG_EOI};
   VNCDecodeTightContext *t = contextOf(cinfo);
   const uint8_t *p = nullptr;
   uint32_t n = 0;
   if (t->headerLength > 0) {
      p = t->header;
      n = t->headerLength;
      t->headerLength = 0;
   } else if (t->restLength > 0) {
      p = t->rest;
      n = t->restLength;
      t->restLength = 0;
   } else if (!nextChunk(t, &p, &n)) {
      // Out of data: an end-of-image marker ends the decoding (libjpeg's own convention).
      WARNMS(cinfo, JWRN_JPEG_EOF);
      cinfo->src->next_input_byte = eoi;
      cinfo->src->bytes_in_buffer = 2;
      return TRUE;
   }
   keepHeaderBytes(t, p, n);
   cinfo->src->next_input_byte = p;
   cinfo->src->bytes_in_buffer = n;
   return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count)
{
   jpeg_source_mgr *src = cinfo->src;
   while (count > (long)src->bytes_in_buffer) {
      count -= (long)src->bytes_in_buffer;
      fillInput(cinfo);
   }
   src->next_input_byte += count;
   src->bytes_in_buffer -= (size_t)count;
}

void termSource(j_decompress_ptr) {}

[[noreturn]] void errorExit(j_common_ptr cinfo)
{
   longjmp(static_cast<VNCDecodeTightContext *>(cinfo->client_data)->jump, 1);
}

void quietMessage(j_common_ptr) {}

VNCDecodeTightContext *createContext()
{
   auto *t =
       static_cast<VNCDecodeTightContext *>(UtilSafeCalloc0(1, sizeof(VNCDecodeTightContext)));
   t->jpeg.err = jpeg_std_error(&t->errorManager);
   t->errorManager.error_exit = errorExit;
   t->errorManager.output_message = quietMessage;
   t->jpeg.client_data = t;
   if (setjmp(t->jump) != 0) {
      Panic("%s: failed to create the JPEG decompressor\n", "VNCDecodeTightAllocateContext");
   }
   jpeg_create_decompress(&t->jpeg);
   t->source.init_source = initSource;
   t->source.fill_input_buffer = fillInput;
   t->source.skip_input_data = skipInput;
   t->source.resync_to_restart = jpeg_resync_to_restart;
   t->source.term_source = termSource;
   t->jpeg.src = &t->source;
   if (inflateInit(&t->zlib) != Z_OK) {
      Panic("%s: failed to initialize zlib context", "VNCDecodeTightAllocateContext");
   }
   return t;
}

// Decodes the JPEG stream of the context into the current buffer; false after a log line.
// Only plain data lives in this frame: a libjpeg error returns here through longjmp.
bool decodeJpeg(VNCDecoder *dec, VNCDecodeTightContext *t)
{
   j_decompress_ptr cinfo = &t->jpeg;
   const VNCDecodeScreenBuffer *b = dec->currentBuffer;
   volatile uint32_t row = 0;
   if (setjmp(t->jump) != 0) {
      char message[JMSG_LENGTH_MAX];
      t->errorManager.format_message(reinterpret_cast<j_common_ptr>(cinfo), message);
      VNCDecodeLog(dec, VLK_LOG_WARNING, "JPEG decoding failed after %u rows: %s", row, message);
      jpeg_abort_decompress(cinfo);
      return false;
   }
   t->source.next_input_byte = nullptr;
   t->source.bytes_in_buffer = 0;
   if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) {
      jpeg_abort_decompress(cinfo);
      return false;
   }
   cinfo->out_color_space = dec->options.swapRedBlue ? JCS_EXT_RGBX : JCS_EXT_BGRX;
   jpeg_start_decompress(cinfo);
   if (cinfo->output_width != dec->rectW || cinfo->output_height != dec->rectH ||
       cinfo->output_components != 4) {
      VNCDecodeLog(dec, VLK_LOG_WARNING,
                   "JPEG dimensions do not match: output: %ux%u@%ubpp, decoder: %ux%u@%ubpp",
                   cinfo->output_width, cinfo->output_height, cinfo->output_components * 8,
                   dec->rectW, dec->rectH, 32);
      jpeg_abort_decompress(cinfo);
      return false;
   }
   while (row < cinfo->output_height) {
      JSAMPROW line = b->pixels + (size_t)(dec->rectY + row) * b->pitch + (size_t)dec->rectX * 4;
      if (jpeg_read_scanlines(cinfo, &line, 1) != 1) {
         VNCDecodeLog(dec, VLK_LOG_WARNING, "Cannot read JPEG scanline (%d out of %d) [%d]",
                      (int)row, (int)cinfo->output_height, t->errorManager.last_jpeg_message);
         jpeg_abort_decompress(cinfo);
         return false;
      }
      row = row + 1;
   }
   jpeg_finish_decompress(cinfo);
   return true;
}

void jpegStep(VNCDecoder *dec, const uint8_t *data, uint32_t length)
{
   VNCDecodeTightContext *t = dec->tight;
   t->raw = data;
   t->rawLength = length;
   t->rest = nullptr;
   t->restLength = 0;
   t->header = nullptr;
   t->headerLength = 0;
   t->nextHeaderLength = 0;
   t->inflateFailed = false;
   if (isDeflated(t->control)) {
      t->zlib.next_in = const_cast<uint8_t *>(data);
      t->zlib.avail_in = length;
      t->raw = nullptr;
      t->rawLength = 0;
      // A server may leave out the stream's two-byte zlib header; such a stream is raw deflate.
      if (!t->zlibStarted && length >= 2 &&
          ((data[0] & 0x0f) != Z_DEFLATED || (data[0] * 256u + data[1]) % 31 != 0)) {
         inflateReset2(&t->zlib, -MAX_WBITS);
      }
      t->zlibStarted = true;
   }
   uint8_t header[kVNCDecodeJpegHeader];
   if (isDiff(t->control)) {
      uint32_t headerLength = 0;
      if (!rebuildHeader(t, header, &headerLength)) {
         VNCDecodeLog(dec, VLK_LOG_WARNING, "Cannot decode TightDiff buffer.");
         VNCDecodeHandleError(dec, VNC_ERR_JPEG_DECODE);
         return;
      }
      t->header = header;
      t->headerLength = headerLength;
   }
   const bool decoded = decodeJpeg(dec, t);
   drainInflate(t);
   if (t->inflateFailed) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "JPEG rectangle: inflate failed: %s",
                   t->zlib.msg != nullptr ? t->zlib.msg : "");
      VNCDecodeHandleError(dec, VNC_ERR_JPEG_DECODE);
      return;
   }
   memcpy(t->prevHeader, t->nextHeader, t->nextHeaderLength);
   if (!decoded) {
      VNCDecodeHandleError(dec, VNC_ERR_JPEG_DECODE);
      return;
   }
   VNCDecodeUpdateRect(dec, dec->currentEntry, dec->rectX, dec->rectY, dec->rectW, dec->rectH);
   VNCDecodeGetNextUpdateRectangle(dec);
}

// ---- PNG ----

struct PngInput {
   const uint8_t *data;
   uint32_t length;
   uint32_t at;
};

void pngRead(png_structp png, png_bytep out, png_size_t n)
{
   auto *in = static_cast<PngInput *>(png_get_io_ptr(png));
   if (n > in->length - in->at) {
      png_error(png, "read past the end of the PNG data");
   }
   memcpy(out, in->data + in->at, n);
   in->at += (uint32_t)n;
}

void pngError(png_structp png, png_const_charp)
{
   png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Decodes the PNG into the current buffer at the rectangle, clipped to the buffer. Only plain
// data lives in this frame: a libpng error returns here through longjmp.
bool decodePng(VNCDecoder *dec, const uint8_t *data, uint32_t length)
{
   PngInput input = {data, length, 0};
   png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
   if (png == nullptr) {
      return false;
   }
   png_infop info = png_create_info_struct(png);
   uint8_t *volatile rowBuffer = nullptr;
   if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
      png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
      free(rowBuffer);
      VNCDecodeLog(dec, VLK_LOG_WARNING, "libpng longjmp'd out.");
      return false;
   }
   png_set_read_fn(png, &input, pngRead);
   png_read_info(png, info);
   png_set_strip_16(png);
   png_set_expand_gray_1_2_4_to_8(png);
   png_set_gray_to_rgb(png);
   png_set_palette_to_rgb(png);
   png_set_strip_alpha(png);
   if (!dec->options.swapRedBlue) {
      png_set_bgr(png);
   }
   png_set_filler(png, 0xff, PNG_FILLER_AFTER);
   const int passes = png_set_interlace_handling(png);
   png_read_update_info(png, info);
   const uint32_t width = png_get_image_width(png, info);
   const uint32_t height = png_get_image_height(png, info);
   if (png_get_rowbytes(png, info) != (size_t)width * 4) {
      png_error(png, "unexpected row size");
   }
   const VNCDecodeScreenBuffer *b = dec->currentBuffer;
   const uint32_t columns =
       dec->rectX < b->width ? std::min<uint32_t>(width, b->width - dec->rectX) : 0;
   const uint32_t rows =
       dec->rectY < b->height ? std::min<uint32_t>(height, b->height - dec->rectY) : 0;
   const uint64_t rowBytes = (uint64_t)width * 4;
   if (passes > 1 && rowBytes * height > kMaxInterlacedPng) {
      png_error(png, "interlaced image too large");
   }
   rowBuffer = static_cast<uint8_t *>(UtilSafeMalloc0(passes > 1 ? rowBytes * height : rowBytes));
   for (int pass = 0; pass < passes; pass++) {
      for (uint32_t y = 0; y < height; y++) {
         uint8_t *target =
             y < rows ? b->pixels + (size_t)(dec->rectY + y) * b->pitch + (size_t)dec->rectX * 4
                      : nullptr;
         // Whole rows of a plain image go straight to the buffer.
         if (passes == 1 && columns == width && target != nullptr) {
            png_read_row(png, target, nullptr);
            continue;
         }
         uint8_t *row = rowBuffer + (passes > 1 ? rowBytes * y : 0);
         png_read_row(png, row, nullptr);
         if (pass == passes - 1 && target != nullptr) {
            memcpy(target, row, (size_t)columns * 4);
         }
      }
   }
   png_read_end(png, nullptr);
   png_destroy_read_struct(&png, &info, nullptr);
   free(rowBuffer);
   return true;
}

void pngStep(VNCDecoder *dec, const uint8_t *data, uint32_t length)
{
   static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
   if (length < kMinPng) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "PNG update below minimum size.");
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_RECT);
      return;
   }
   if (memcmp(data, signature, sizeof signature) != 0) {
      VNCDecodeLog(dec, VLK_LOG_WARNING,
                   "Trying to decode a PNG update, but the signature does not match.");
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_RECT);
      return;
   }
   if (!decodePng(dec, data, length)) {
      VNCDecodeHandleError(dec, VNC_ERR_INTERNAL);
      return;
   }
   VNCDecodeUpdateRect(dec, dec->currentEntry, dec->rectX, dec->rectY, dec->rectW, dec->rectH);
   VNCDecodeGetNextUpdateRectangle(dec);
}

// The compact length at item + 13: its byte count n (1 to 3) and value.
void compactLength(const uint8_t *item, uint32_t *n, uint32_t *value)
{
   *n = 1;
   *value = item[13] & 0x7f;
   if ((item[13] & 0x80) != 0) {
      *n = 2;
      *value |= (uint32_t)(item[14] & 0x7f) << 7;
      if ((item[14] & 0x80) != 0) {
         *n = 3;
         *value += (uint32_t)item[15] * 16384;
      }
   }
}

void readTightData(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   uint32_t n;
   uint32_t value;
   compactLength(item, &n, &value);
   const uint64_t total = 13 + (uint64_t)n + value;
   if (length < total) {
      VNCDecodeReadMoreChecked(dec, readTightData, total);
      return;
   }
   // The pixel target was chosen with the header; a grown item keeps it.
   if (item[12] == kPng) {
      pngStep(dec, item + 13 + n, value);
   } else {
      jpegStep(dec, item + 13 + n, value);
   }
}

} // namespace

void VNCDecodeReadTightRect(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   if (!VNCDecodeCheckEncodedRectBounds(dec, true)) {
      return;
   }
   const uint8_t control = item[12];
   const int32_t screen = dec->currentScreen;
   VNCDecodeTightContext *&stream =
       dec->tightStreams[dec->caps.activeRegion && screen >= 0 && screen < VNC_DECODE_MAX_SCREENS
                             ? screen
                             : 0];
   if (isJpeg(control) && stream == nullptr) {
      stream = createContext();
   }
   dec->tight = stream;
   if (dec->tight != nullptr) {
      dec->tight->control = control;
   }
   if (dec->rectEncoding == VNC_ENCODING_JPEG_RECT && !isJpeg(control)) {
      VNCDecodeHandleError(dec, VNC_ERR_INTERNAL);
      return;
   }
   VNCDecodeBeginSoftwareDecodeAll(dec);
   if (control == kFill) {
      const uint8_t r = item[13];
      const uint8_t g = item[14];
      const uint8_t bl = item[15];
      const uint32_t pixel = dec->options.swapRedBlue
                                 ? 0xff000000u | (uint32_t)bl << 16 | (uint32_t)g << 8 | r
                                 : 0xff000000u | (uint32_t)r << 16 | (uint32_t)g << 8 | bl;
      const VNCDecodeScreenBuffer &b = *dec->currentBuffer;
      Raster_RectFill(b.pixels, b.pitch, 4, pixel, dec->rectX, dec->rectY, dec->rectW, dec->rectH);
      VNCDecodeUpdateRect(dec, dec->currentEntry, dec->rectX, dec->rectY, dec->rectW, dec->rectH);
      VNCDecodeGetNextUpdateRectangle(dec);
      return;
   }
   if (control != kPng && !isJpeg(control)) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "unknown tight control 0x%02x", control);
      VNCDecodeHandleError(dec, VNC_ERR_JPEG_DECODE);
      return;
   }
   uint32_t n;
   uint32_t value;
   compactLength(item, &n, &value);
   if (n < 3 && n + value < 3) {
      VNCDecodeHandleError(dec, VNC_ERR_INTERNAL);
      return;
   }
   readTightData(dec, item, 16);
}

void VNCDecodeTightReleaseContext(VNCDecoder *dec)
{
   for (VNCDecodeTightContext *&t : dec->tightStreams) {
      if (t != nullptr) {
         jpeg_destroy_decompress(&t->jpeg);
         inflateEnd(&t->zlib);
         free(t);
         t = nullptr;
      }
   }
   dec->tight = nullptr;
}
