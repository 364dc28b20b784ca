// Taking an encoded picture into the update buffer.

#include "nvEncPicture.h"

#include "nvEncLog.h"
#include "vncEncodeVideoRect.h"
#include "vncError.h"

#include <algorithm>

namespace {

// Added to the picture size in the space check; NvEncMaxPictureBytes() stays this far below the
// 32-bit limit so that the sum cannot wrap.
constexpr uint32_t kRectHeaderBytes = 20;
constexpr const char *kName = "VNCEncodeRegionNvEncPerformEncode";

} // namespace

uint8_t NvEncPictureQp(const NvEncLockedPicture &picture)
{
   return static_cast<uint8_t>(std::min<uint32_t>(picture.avgQP, 255));
}

uint32_t NvEncMaxPictureBytes(int32_t width, int32_t height)
{
   // Computed in 64 bits, with negative sizes counting as 0. For 1920 x 1080 this is 8 * 2073600 +
   // 65536 = 16654336 bytes.
   const uint64_t bytes = 2 * 4 * static_cast<uint64_t>(std::max(width, 0)) *
                              static_cast<uint64_t>(std::max(height, 0)) +
                          65536;
   return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX - kRectHeaderBytes));
}

int32_t NvEncTakePicture(const NvEncLockedPicture &picture, const NvEncPictureTarget &target,
                         VNCEncodeBuf *buf)
{
   // Has to come first: it bounds the size used in the 32-bit sum below, provided that maxBytes
   // came from NvEncMaxPictureBytes().
   if (picture.data == nullptr || picture.size == 0 || picture.size > target.maxBytes) {
      NvEncLog(kNvEncLogWarning, target.id, "%s: encoder returned an unusable bitstream (%u bytes)",
               kName, picture.size);
      return VNC_ERR_HW_ENCODE_FAILED;
   }
   const auto *data = static_cast<const uint8_t *>(picture.data);
   if (target.mp4) {
      return VNCEncodeMP4Rect(target.screen, buf, target.streamFlags, target.screenNum, data,
                              picture.size, 1, target.mp4FrameIndex)
                 ? VNC_SUCCESS
                 : VNC_ERR_HW_ENCODE_FAILED;
   }
   // The result of VNCEncodeVideoRect() is not looked at, so the room is checked beforehand; the
   // MP4 call above reports its own failure.
   if (!VNCEncodeBufCanExpand(buf, kRectHeaderBytes + picture.size)) {
      NvEncLog(
          kNvEncLogWarning, target.id, "%s: out of space in encode buffer, want: %llu limit: %u",
          kName,
          static_cast<unsigned long long>(uint64_t{buf->used} + kRectHeaderBytes + picture.size),
          buf->limit);
      return VNC_ERR_HW_ENCODE_FAILED;
   }
   VNCEncodeVideoRect(buf, target.screen, target.encoding, target.streamFlags, target.screenNum,
                      data, picture.size);
   return VNC_SUCCESS;
}
