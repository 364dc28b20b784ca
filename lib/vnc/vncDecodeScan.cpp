// The whole-frame scan: before a framebuffer update is decoded, its rectangle headers and length
// fields are walked, without decoding pixels, until every byte of the update is present. The
// update is one growing item of the main channel; each step finds the current rectangle at the
// scan offset. The complete update is then rewound and decoded rectangle by rectangle.

#include "vncDecodeInt.h"

#include "log.h"
#include "rasterCursor.h"
#include "util.h"
#include "vncDecodeScheduler.h"

namespace {

// Two bytes each for x, y, width and height plus a four-byte encoding make 12, the least that must
// be present before a rectangle's size can be worked out.
constexpr uint32_t kRectHeader = 12;
constexpr uint32_t kMaxRawRect = 0x7ffffffd;

void scanRectangle(VNCDecoder *dec, uint8_t *item, uint32_t length);

void scanFinished(VNCDecoder *dec, uint32_t length)
{
   // Saved first because the reset below clears frameStamp. It is 0 when the update held no frame
   // stamp rectangle, and the scheduler treats 0 as untimed.
   const uint64_t stamp = dec->scan.frameStamp;
   dec->scan = VNCDecodeScan{};
   dec->updateLength = length;
   if (dec->scheduler != nullptr && !dec->options.noFrameQueueing) {
      // The pointer only has to stay valid for the next call, since QueueFrame copies the bytes.
      const uint8_t *update = VNCReadChannel_GetRewoundPointer(dec->readChannel, length);
      VNCDecodeScheduler_QueueFrame(dec->scheduler, update, length, stamp, update[1],
                                    VNCDecodeNow(dec));
      // The main channel goes on to the next message while the update waits in the queue.
      VNCDecodeReadNextMessage(dec);
      return;
   }
   // Without queueing, the same bytes are read a second time: the channel goes back by the whole
   // update and decoding restarts at its 4-byte header.
   dec->updateStart = VNCDecodeNow(dec);
   VNCReadChannel_Rewind(dec->readChannel, length);
   VNCDecodeReadNextInt(dec, 4, VNCDecodeReadUpdate);
}

// The current rectangle's bytes are all present.
void rectScanned(VNCDecoder *dec, uint8_t * /*item*/, uint32_t length)
{
   VNCDecodeScan &scan = dec->scan;
   // The offset now names the next header. A first rectangle at 4 that is 16 bytes long moves it
   // to 20, so the item must grow to 32 bytes before the next scanRectangle.
   scan.offset += scan.rectLength;
   scan.rectsScanned++;
   if (scan.rectsScanned < scan.rectsExpected) {
      VNCDecodeReadMoreChecked(dec, scanRectangle, (uint64_t)scan.offset + kRectHeader);
   } else {
      scanFinished(dec, length);
   }
}

// Grows the item to the end of the current rectangle of `total` bytes.
void scanRest(VNCDecoder *dec, uint64_t total)
{
   // The total starts at the rectangle's own header and is kept in 64 bits, so a length field near
   // the 32-bit limit is refused here instead of wrapping to a small number.
   if (total > kVNCDecodeMaxItem) {
      VNCDecodeHandleError(dec, VNC_ERR_REQUEST_TOO_LARGE);
      return;
   }
   // rectScanned adds this length to the offset, so it is stored before that step is requested.
   dec->scan.rectLength = (uint32_t)total;
   VNCDecodeReadMoreChecked(dec, rectScanned, (uint64_t)dec->scan.offset + total);
}

// Variable parts, each run once the fixed part is present; r is the rectangle.

void scanTight(VNCDecoder *dec, const uint8_t *r)
{
   // This control byte has no length field after it: 12 header bytes, the control byte and 3 more
   // make the 16 that are already present.
   if (r[12] == 0x80) {
      scanRest(dec, 16);
      return;
   }
   // The length takes one to three bytes, low bits first, where a set high bit in the first two
   // means another follows. Bytes 0x90 0x4E give 16 + 78 * 128 = 10000 with n = 2, so the
   // rectangle is 13 + 2 + 10000 = 10015 bytes.
   uint32_t n = 1;
   uint32_t value = r[13] & 0x7f;
   if ((r[13] & 0x80) != 0) {
      n = 2;
      value |= (uint32_t)(r[14] & 0x7f) << 7;
      if ((r[14] & 0x80) != 0) {
         n = 3;
         value += (uint32_t)r[15] * 16384;
      }
   }
   // 16 bytes were read up front, so a rectangle that ends earlier can't be valid here. With n +
   // value = 2 it would end at 15; with 3 it ends exactly at 16 and passes.
   if (n < 3 && value + n <= 2) {
      VNCDecodeWarn(dec, "%s: failed to parse tight header", "VNCDecodeScanAheadTightRect");
      VNCDecodeHandleError(dec, VNC_ERR_JPEG_DECODE);
      return;
   }
   scanRest(dec, 13 + (uint64_t)n + value);
}

void scanLength16(VNCDecoder *dec, const uint8_t *r)
{
   // The end of a video stream carries no payload, whatever its length field says.
   const bool video = dec->rectEncoding == VNC_ENCODING_H264_RECT ||
                      dec->rectEncoding == VNC_ENCODING_H264_YUV444_RECT;
   // Only the two H.264 encodings give the value 6 at byte 12 this meaning; the other encodings
   // that share this function use their length field regardless.
   if (video && VNCDecodeGet16(r + 12) == 6) {
      scanRest(dec, 20);
      return;
   }
   // The payload length is the 32-bit field at byte 16, the last of the 20 fixed bytes.
   scanRest(dec, 20 + (uint64_t)VNCDecodeGet32(r + 16));
}

// On true the error has already been raised, so the caller only has to stop. The size is capped
// for the log because the format prints 32 bits.
bool cursorTooLarge(VNCDecoder *dec, const char *step, uint64_t bytes)
{
   if (bytes <= kVNCDecodeMaxCursorData) {
      return false;
   }
   VNCDecodeWarn(dec, "%s: cursor image too large (%u vs %u)", step,
                 bytes > UINT32_MAX ? UINT32_MAX : (uint32_t)bytes, kVNCDecodeMaxCursorData);
   VNCDecodeHandleError(dec, VNC_ERR_REQUEST_TOO_LARGE);
   return true;
}

void scanDefineCursor(VNCDecoder *dec, const uint8_t *r)
{
   // Size of one 32-bit plane. Type 0 carries two such planes and type 1 carries one; for another
   // type the size is unknown, so the scan can't go on.
   const uint64_t plane = Raster_CalculateCursorSize(dec->rectW, dec->rectH, 32);
   uint64_t data;
   if (r[12] == 0) {
      data = 2 * plane;
   } else if (r[12] == 1) {
      data = plane;
   } else {
      VNCDecodeWarn(dec, "%s: neither color nor alpha\n", "VNCDecodeScanAheadVLKCursorRect");
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_OPERATION);
      return;
   }
   if (!cursorTooLarge(dec, "VNCDecodeScanAheadVLKCursorRect", data)) {
      scanRest(dec, 14 + data);
   }
}

void scanPNGCursor(VNCDecoder *dec, const uint8_t *r)
{
   // Two separate lengths are added in 64 bits: 0xffffffff + 1 stays 0x100000000 and fails the
   // limit, where a 32-bit sum would be 0 and pass.
   const uint64_t data = (uint64_t)VNCDecodeGet32LE(r + 12) + VNCDecodeGet32LE(r + 16);
   if (!cursorTooLarge(dec, "VNCDecodeScanAheadPNGCursorRect", data)) {
      scanRest(dec, 20 + data);
   }
}

void scanFrameStamp(VNCDecoder *dec, const uint8_t *r)
{
   // The low half comes first, at byte 12, and the high half at byte 16. If an update holds
   // several stamps, the last one wins.
   dec->scan.frameStamp = (uint64_t)VNCDecodeGet32LE(r + 16) << 32 | VNCDecodeGet32LE(r + 12);
   scanRest(dec, 20);
}

void scanUpdateCache(VNCDecoder *dec, const uint8_t *r)
{
   scanRest(dec, 17 + (uint64_t)VNCDecodeGet16(r + 15));
}

void scanTopology(VNCDecoder *dec, const uint8_t *r)
{
   // Each entry is 20 bytes after a 30-byte fixed part, so two entries give 70.
   scanRest(dec, 30 + 20 * (uint64_t)VNCDecodeGet16(r + 28));
}

void scanTopology2(VNCDecoder *dec, const uint8_t *r)
{
   const uint32_t stride = VNCDecodeGet16(r + 20);
   const bool windowIds = (r[19] & 1) != 0;
   // The sender chooses the entry size. It may exceed what is needed, but not fall below 20 bytes,
   // or 28 when bit 0 of the flags adds window ids.
   if (stride < (windowIds ? 28u : 20u)) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: topology entry stride %u too small",
                   "VNCDecodeScanAheadRectangle", stride);
      VNCDecodeHandleError(dec, VNC_ERR_BAD_MESSAGE_SIZE);
      return;
   }
   scanRest(dec, 24 + (uint64_t)stride * VNCDecodeGet16(r + 22));
}

using ScanVariable = void (*)(VNCDecoder *dec, const uint8_t *r);

// One row tells how much of a rectangle must be present before its full size can be computed.
struct ScanKind {
   int32_t encoding;
   // Counted from the start of the rectangle, header included.
   uint32_t fixed;
   ScanVariable variable; // null: the fixed part is the whole rectangle
};

// Each variable function reads only bytes below its row's fixed count, for example scanTopology
// reads bytes 28 and 29 of 30. Raw and plain cursor rectangles have no row because width and
// height alone give their size.
const ScanKind kScanKinds[] = {
    {VNC_ENCODING_COPY_RECT, 16, nullptr},
    {VNC_ENCODING_ROP_FILL_RECT, 20, nullptr},
    {VNC_ENCODING_JPEG_RECT, 16, scanTight},
    {VNC_ENCODING_TIGHT_PNG_RECT, 16, scanTight},
    {VNC_ENCODING_H264_RECT, 20, scanLength16},
    {VNC_ENCODING_H264_YUV444_RECT, 20, scanLength16},
    {VNC_ENCODING_FLARN_CODEC_RECT, 20, scanLength16},
    {kVNCDecodeDataRect, 20, scanLength16},
    {VNC_ENCODING_DEFINE_CURSOR, 14, scanDefineCursor},
    {VNC_ENCODING_CURSOR_STATE, 14, nullptr},
    {VNC_ENCODING_ACTIVE_REGION, 14, nullptr},
    {VNC_ENCODING_CURSOR_POSITION, 12, nullptr},
    {VNC_ENCODING_DESKTOP_SIZE, 12, nullptr},
    {VNC_ENCODING_TYPEMATIC_INFO, 22, nullptr},
    {VNC_ENCODING_LED_STATE, 16, nullptr},
    {VNC_ENCODING_MODE_CHANGE, 28, nullptr},
    {VNC_ENCODING_VLK_FRAME_STAMP, 20, scanFrameStamp},
    {VNC_ENCODING_PNG_CURSOR, 20, scanPNGCursor},
    {VNC_ENCODING_UPDATE_CACHE, 17, scanUpdateCache},
    {VNC_ENCODING_TOPOLOGY_CHANGE, 30, scanTopology},
    {VNC_ENCODING_TOPOLOGY_CHANGE2, 24, scanTopology2},
};

const ScanKind *findKind(int32_t encoding)
{
   for (const ScanKind &kind : kScanKinds) {
      if (kind.encoding == encoding) {
         return &kind;
      }
   }
   return nullptr;
}

void scanFixed(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   // Requested by scanRectangle only for a row whose variable function is set.
   findKind(dec->rectEncoding)->variable(dec, item + dec->scan.offset);
}

void scanRectangle(VNCDecoder *dec, uint8_t *item, uint32_t /*length*/)
{
   const uint8_t *r = item + dec->scan.offset;
   dec->rectX = VNCDecodeGet16(r);
   dec->rectY = VNCDecodeGet16(r + 2);
   dec->rectW = VNCDecodeGet16(r + 4);
   dec->rectH = VNCDecodeGet16(r + 6);
   dec->rectEncoding = (int32_t)VNCDecodeGet32(r + 8);
   const uint64_t w = dec->rectW;
   const uint64_t h = dec->rectH;
   if (dec->rectEncoding == VNC_ENCODING_RAW_RECT) {
      // Computed in 64 bits, since 65535 * 65535 * 4 doesn't fit in 32. A 1920 by 1080 rectangle
      // gives 8294412.
      const uint64_t total = kRectHeader + w * h * 4;
      if (total > kMaxRawRect) {
         VNCDecodeWarn(dec, "%s: raw rect too large (%u vs %u)", "VNCDecodeScanAheadRectangle",
                       total > UINT32_MAX ? UINT32_MAX : (uint32_t)total, kMaxRawRect);
         VNCDecodeHandleError(dec, VNC_ERR_REQUEST_TOO_LARGE);
         return;
      }
      scanRest(dec, total);
      return;
   }
   if (dec->rectEncoding == VNC_ENCODING_CURSOR) {
      // Four bytes a pixel plus a one-bit mask whose rows are padded to whole bytes: 17 by 2 gives
      // 136 + 2 * 3 = 142.
      const uint64_t data = w * h * 4 + h * ((w + 7) / 8);
      if (!cursorTooLarge(dec, "VNCDecodeScanAheadRFBCursorRect", data)) {
         scanRest(dec, kRectHeader + data);
      }
      return;
   }
   const ScanKind *kind = findKind(dec->rectEncoding);
   // An unknown encoding can't be skipped, because without its length the next header can't be
   // found.
   if (kind == nullptr) {
      VNCDecodeLog(dec, VLK_LOG_WARNING, "%s: received unrecognized rectangle encoding 0x%x",
                   "VNCDecodeScanAheadRectangle", (uint32_t)dec->rectEncoding);
      VNCDecodeHandleError(dec, VNC_ERR_INVALID_RECT);
      return;
   }
   if (kind->variable == nullptr) {
      scanRest(dec, kind->fixed);
      return;
   }
   VNCDecodeReadMoreChecked(dec, scanFixed, (uint64_t)dec->scan.offset + kind->fixed);
}

} // namespace

void VNCDecodeScanAheadFrameBufferUpdate(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   dec->scan = VNCDecodeScan{};
   // The item must already hold the 4-byte update header, with the rectangle count at byte 2.
   dec->scan.rectsExpected = VNCDecodeGet16(item + 2);
   dec->scan.offset = 4;
   // With no rectangles the header is the whole update, and no rectangle step would ever run to
   // finish it.
   if (dec->scan.rectsExpected == 0) {
      scanFinished(dec, length);
      return;
   }
   VNCDecodeReadMoreInt(dec, scanRectangle, 4 + kRectHeader);
}

int32_t VNCDecodePlayDeferredUpdate(VNCDecoder *dec, const uint8_t *bytes, uint32_t length)
{
   // The replay works on its own copy, so the caller still owns bytes; playOldest frees them after
   // this returns. At least one byte is allocated, even for an empty update.
   auto *copy = static_cast<uint8_t *>(UtilSafeMalloc0(length > 0 ? length : 1));
   memcpy(copy, bytes, length);
   VNCReadChannel *replay = VNCReadChannel_CreateFromBuffer(copy, length, dec);
   VNCReadChannel *main = dec->readChannel;
   // The replay's reads overwrite the continuation. The main channel's waiting step is put back
   // afterwards, so the stream resumes where it stopped.
   const VNCDecodeStep pending = dec->continuation;
   dec->readChannel = replay;
   dec->continuation = nullptr;
   dec->inDeferredPlay = true;
   VNCDecodeReadNextInt(dec, 4, VNCDecodeReadUpdate);
   const int32_t status = VNCReadChannel_CompleteRead(replay, length);
   dec->readChannel = main;
   dec->continuation = pending;
   dec->inDeferredPlay = false;
   VNCReadChannel_Destroy(replay);
   // A decode step can fail while the read itself succeeds, so the decoder's own status is
   // reported when the channel has no error.
   return status != VNC_SUCCESS ? status : dec->status;
}
