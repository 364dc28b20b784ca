// The driver's answer for one encoded picture taken from the input (data pointer or none, any
// size, any average QP and SATD) against update buffers of any state: the picture is either
// appended whole, once, or refused with VNC_ERR_HW_ENCODE_FAILED and the buffer untouched; no
// byte outside the picture the screen allows is read, and the QP stays a byte.

#include "logCapture.h"
#include "nvEncPicture.h"
#include "vncError.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class Input {
 public:
   Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
   uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
   uint32_t u32()
   {
      uint32_t v = 0;
      for (int i = 0; i < 4; i++) {
         v = v << 8 | byte();
      }
      return v;
   }
   // Mostly below bound, sometimes anything.
   uint32_t size(uint32_t bound) { return byte() < 192 ? u32() % (bound + 1) : u32(); }
   const uint8_t *rest(size_t *n) const
   {
      *n = pos_ < size_ ? size_ - pos_ : 0;
      return data_ + pos_;
   }

 private:
   const uint8_t *data_;
   size_t size_;
   size_t pos_ = 0;
};

void check(bool cond)
{
   if (!cond) {
      abort();
   }
}

struct Silence {
   Silence()
   {
      CaptureOutput *out = CaptureOutput::make(kLogOutputFile, "file", VLK_LOG_TRIVIA);
      out->onLine = [](CaptureOutput *self, const std::string &) { self->lines.clear(); };
      Log_AddOutput(&out->header);
   }
};

uint32_t be32(const uint8_t *p)
{
   return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static Silence silence;
   Input in(data, size);
   const int32_t width = 1 + in.byte() % 64;
   const int32_t height = 1 + in.byte() % 64;
   const uint32_t maxBytes = NvEncMaxPictureBytes(width, height);

   // The driver's memory holds exactly the largest picture the screen allows.
   std::vector<uint8_t> driver(maxBytes);
   size_t fill = 0;
   const uint8_t *bytes = in.rest(&fill);
   for (size_t i = 0; i < driver.size() && fill > 0; i++) {
      driver[i] = bytes[i % fill];
   }
   const bool null = in.byte() < 16;
   const NvEncLockedPicture picture = {null ? nullptr : driver.data(), in.size(maxBytes + 64),
                                       in.u32(), in.u32()};
   check(NvEncPictureQp(picture) == std::min<uint32_t>(picture.avgQP, 255));

   VNCEncodeBuf buf = {};
   buf.capacity = in.size(4096);
   buf.capacity = std::min<uint32_t>(buf.capacity, 1u << 20);
   buf.data = static_cast<uint8_t *>(malloc(std::max<uint32_t>(buf.capacity, 1)));
   buf.used = buf.capacity != 0 ? in.u32() % (buf.capacity + 1) : 0;
   buf.limit = in.size(1u << 17);
   buf.rectCount = in.byte();
   const VNCEncodeBuf before = buf;
   std::vector<uint8_t> old(buf.data, buf.data + buf.used);

   const NvEncPictureTarget target = {1,
                                      {0, 0, width, height},
                                      in.byte() & 1 ? 0x4b4c5619 : 0x4b4c5614,
                                      static_cast<uint16_t>(in.byte()),
                                      static_cast<uint16_t>(in.byte()),
                                      in.byte() < 32,
                                      in.u32(),
                                      maxBytes};
   const int32_t result = NvEncTakePicture(picture, target, &buf);
   check(result == VNC_SUCCESS || result == VNC_ERR_HW_ENCODE_FAILED);
   check(old.empty() || memcmp(buf.data, old.data(), old.size()) == 0);
   if (result == VNC_SUCCESS) {
      check(picture.data != nullptr && picture.size != 0 && picture.size <= maxBytes);
   }
   if (result == VNC_SUCCESS && !target.mp4) {
      check(buf.used == before.used + 20 + picture.size);
      check(buf.rectCount == before.rectCount + 1);
      const uint8_t *rect = buf.data + before.used;
      check(be32(rect + 16) == picture.size);
      check(memcmp(rect + 20, picture.data, picture.size) == 0);
   } else if (result == VNC_SUCCESS) {
      // The MP4 form: one rectangle whose length covers its boxes.
      check(buf.rectCount == before.rectCount + 1);
      check(buf.used == before.used + 20 + be32(buf.data + before.used + 16));
   } else {
      check(buf.used == before.used && buf.rectCount == before.rectCount);
   }
   free(buf.data);
   return 0;
}
