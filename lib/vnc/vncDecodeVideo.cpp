// The framing of video rectangles (H.264, HEVC and AV1): the decoder never decodes video; it
// hands each bitstream payload to the owner's callbacks, after the stream's reset.

#include "vncDecodeInt.h"

#include "log.h"

namespace {

// 12 bytes of rectangle header, then a 16-bit opcode, a 16-bit stream number and a 32-bit payload
// length.
constexpr uint32_t kVideoHeader = 20;

enum class VideoOp { kReset, kData, kEnd };
enum class Codec { kH264, kHevc, kAv1 };

struct Opcode {
   VideoOp op;
   Codec codec;
};

// Indexed by opcode: 1, 4, 8 reset a stream; 6 ends it; the others carry data.
constexpr Opcode kOpcodes[] = {
    /* 0 */ {VideoOp::kData, Codec::kH264},
    /* 1 */ {VideoOp::kReset, Codec::kH264},
    /* 2 */ {VideoOp::kData, Codec::kH264},
    /* 3 */ {VideoOp::kData, Codec::kHevc},
    /* 4 */ {VideoOp::kReset, Codec::kHevc},
    /* 5 */ {VideoOp::kData, Codec::kHevc},
    /* 6 */ {VideoOp::kEnd, Codec::kH264},
    /* 7 */ {VideoOp::kData, Codec::kAv1},
    /* 8 */ {VideoOp::kReset, Codec::kAv1},
    /* 9 */ {VideoOp::kData, Codec::kAv1},
};

void next(VNCDecoder *dec, uint8_t * /*item*/, uint32_t /*length*/)
{
   VNCDecodeGetNextUpdateRectangle(dec);
}

// Reads the payload as part of the item and drops it.
void skipPayload(VNCDecoder *dec, const uint8_t *item)
{
   // Added in 64 bits, since a length of 0xFFFFFFF0 plus 20 would wrap to 4 in 32 bits.
   VNCDecodeReadMoreChecked(dec, next, kVideoHeader + (uint64_t)VNCDecodeGet32(item + 16));
}

// Waits until the whole payload is in the item, then passes it on. It may run again as the read
// continuation, which gets only the item, so stream and yuv444 come from the decoder, where
// readVideo stored them, and the opcode is read from the item again, already range-checked by
// readVideo.
void deliver(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   const uint32_t payload = VNCDecodeGet32(item + 16);
   if (length < kVideoHeader + (uint64_t)payload) {
      VNCDecodeReadMoreChecked(dec, deliver, kVideoHeader + (uint64_t)payload);
      return;
   }
   const VNCDecoderCallbacks &cb = dec->cb;
   auto *data = cb.h264Data;
   switch (kOpcodes[VNCDecodeGet16(item + 12)].codec) {
   case Codec::kHevc:
      data = cb.hevcData;
      break;
   case Codec::kAv1:
      data = cb.av1Data;
      break;
   case Codec::kH264:
      break;
   }
   // Without a callback for the codec the payload is dropped and reading goes on.
   if (data != nullptr) {
      data(dec->userData, item + kVideoHeader, payload, dec->videoStream, dec->videoYuv444);
   }
   VNCDecodeGetNextUpdateRectangle(dec);
}

void readVideo(VNCDecoder *dec, uint8_t *item, uint32_t length, uint32_t yuv444)
{
   const uint16_t opcode = VNCDecodeGet16(item + 12);
   const uint16_t stream = VNCDecodeGet16(item + 14);
   if (dec->h264Disabled) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "skipping H.264/HEVC/AV1 rectangle, streamId=%hu, opcode=%hu",
                   stream, opcode);
      // Opcode 6 is handled without a payload, as in the end branch below. This runs before the
      // range check, so an unknown opcode is skipped by its length here instead of failing.
      if (opcode == 6) {
         VNCDecodeGetNextUpdateRectangle(dec);
      } else {
         skipPayload(dec, item);
      }
      return;
   }
   VNCScreenRect area = {};
   area.x = dec->rectX;
   area.y = dec->rectY;
   area.width = dec->rectW;
   area.height = dec->rectH;
   dec->currentScreen = stream;
   if (!VNCDecodeCheckEncodedRectBounds(dec, false)) {
      return;
   }
   dec->videoStream = stream;
   dec->videoYuv444 = yuv444;
   // Must come before the table lookups here and in deliver, which index by opcode.
   if (opcode >= VLK_ARRAYSIZE(kOpcodes)) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "Invalid video codec opcode ID %d", opcode);
      VNCDecodeHandleError(dec, VNC_ERR_UNSUPPORTED_MESSAGE);
      return;
   }
   const Opcode &op = kOpcodes[opcode];
   if (op.op == VideoOp::kEnd) {
      if (dec->cb.videoStreamEnd != nullptr) {
         dec->cb.videoStreamEnd(dec->userData, stream, yuv444);
      }
      VNCDecodeGetNextUpdateRectangle(dec);
      return;
   }
   if (op.op == VideoOp::kReset) {
      auto *reset = op.codec == Codec::kH264   ? dec->cb.h264Reset
                    : op.codec == Codec::kHevc ? dec->cb.hevcReset
                                               : dec->cb.av1Reset;
      // A missing callback counts as success. VNC_ERR_INVALID_RECT drops just this rectangle and
      // leaves videoResetSeen as it was; other failures go to the error handler.
      const int32_t result = reset != nullptr ? reset(dec->userData, stream, &area) : VNC_SUCCESS;
      if (result == VNC_ERR_INVALID_RECT) {
         skipPayload(dec, item);
         return;
      }
      if (result != VNC_SUCCESS) {
         VNCDecodeHandleError(dec, result);
         return;
      }
      // One flag serves all streams and codecs, and a reset rectangle's own payload goes on to
      // deliver as data.
      dec->videoResetSeen = true;
   } else if (!dec->videoResetSeen) {
      VNCDecodeLog(dec, VLK_LOG_INFO, "Skipping H264/HEVC/AV1 data when no RESET received");
      skipPayload(dec, item);
      return;
   }
   deliver(dec, item, length);
}

} // namespace

void VNCDecodeReadH264Rect(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   readVideo(dec, item, length, 0);
}

void VNCDecodeReadH264YUV444Rect(VNCDecoder *dec, uint8_t *item, uint32_t length)
{
   readVideo(dec, item, length, 1);
}
