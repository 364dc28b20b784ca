#include "HyBi.h"

#include "agentLog.h"

#include <algorithm>
#include <cstring>

namespace http2 {

namespace {

constexpr uint8_t kOpClose = 8;
constexpr uint8_t kOpPing = 9;
constexpr uint8_t kOpPong = 10;
constexpr int16_t kNoStatus = 1005;
constexpr int16_t kProtocolError = 1002;
// Fewer free bytes than this at the end of the read buffer move the unread bytes to its start.
constexpr size_t kCompactBelow = 33;

const uint8_t kCloseFrame[] = {0x88, 0x02, 0x03, 0xE8};

std::vector<uint8_t> frameHeader(uint8_t first, size_t length)
{
   std::vector<uint8_t> frame;
   frame.reserve(10 + length);
   frame.push_back(first);
   if (length <= 125) {
      frame.push_back(static_cast<uint8_t>(length));
   } else if (length <= 65535) {
      frame.push_back(126);
      frame.push_back(static_cast<uint8_t>(length >> 8));
      frame.push_back(static_cast<uint8_t>(length));
   } else {
      frame.push_back(127);
      for (int shift = 56; shift >= 0; shift -= 8) {
         frame.push_back(static_cast<uint8_t>(static_cast<uint64_t>(length) >> shift));
      }
   }
   return frame;
}

} // namespace

HyBi::HyBi(const ISubprotocol *subprotocol)
    : readBuffer_(BufferPool::reads()), subprotocol_(subprotocol)
{
}

uint8_t *HyBi::ReadTarget()
{
   return readBuffer_.get() + filled_;
}

void HyBi::Append(const uint8_t *bytes, size_t n)
{
   memcpy(ReadTarget(), bytes, std::min(n, ReadRoom()));
}

void HyBi::SetOutput(uint8_t *output, size_t capacity)
{
   output_ = output;
   outputCapacity_ = capacity;
   outputLength_ = 0;
}

bool HyBi::TakePing(std::string &payload)
{
   if (!pingReady_) {
      return false;
   }
   pingReady_ = false;
   payload.swap(pendingPing_);
   pendingPing_.clear();
   return true;
}

void HyBi::ReleaseIdleBuffer()
{
   if (offset_ == filled_) {
      offset_ = 0;
      filled_ = 0;
      readBuffer_.release();
   }
}

void HyBi::CompactReadBuffer()
{
   if (offset_ == filled_) {
      offset_ = 0;
      filled_ = 0;
   } else if (kReadBufferBytes - filled_ < kCompactBelow) {
      memmove(readBuffer_.get(), readBuffer_.get() + offset_, filled_ - offset_);
      filled_ -= offset_;
      offset_ = 0;
   }
}

void HyBi::unmask(uint8_t *to, const uint8_t *from, size_t n)
{
   if (!masked_) {
      if (to != from) {
         memmove(to, from, n);
      }
      return;
   }
   // Eight bytes at a time with the key turned to the current index.
   uint8_t pattern[8];
   for (size_t i = 0; i < 8; i++) {
      pattern[i] = maskKey_[(maskIndex_ + i) & 3];
   }
   uint64_t key;
   memcpy(&key, pattern, sizeof key);
   size_t i = 0;
   for (; i + 8 <= n; i += 8) {
      uint64_t word;
      memcpy(&word, from + i, sizeof word);
      word ^= key;
      memcpy(to + i, &word, sizeof word);
   }
   for (; i < n; i++) {
      to[i] = from[i] ^ pattern[i & 7];
   }
}

HyBi::Step HyBi::DecodeOpcode()
{
   if (offset_ >= filled_) {
      return Step::NeedBytes;
   }
   opcode_ = readBuffer_.get()[offset_++] & 0x0F;
   LogDebug("HYBI->%s: Got opcode: %x", "DecodeOpcode", opcode_);
   state_ = 1;
   return Step::Advanced;
}

HyBi::Step HyBi::DecodeSize()
{
   if (offset_ >= filled_) {
      return Step::NeedBytes;
   }
   const uint8_t b = readBuffer_.get()[offset_++];
   masked_ = (b & 0x80) != 0;
   length7_ = b & 0x7F;
   remaining_ = length7_;
   LogDebug("HYBI->%s: Got size: masked? %d size: %zu", "DecodeSize", masked_ ? 1 : 0,
            static_cast<size_t>(remaining_));
   state_ = length7_ >= 126 ? 2 : masked_ ? 3 : 5;
   return Step::Advanced;
}

HyBi::Step HyBi::DecodeExtendedSize()
{
   const size_t need = length7_ == 126 ? 2 : 8;
   if (filled_ - offset_ < need) {
      return Step::NeedBytes;
   }
   uint64_t value = 0;
   for (size_t i = 0; i < need; i++) {
      value = (value << 8) | readBuffer_.get()[offset_ + i];
   }
   offset_ += need;
   remaining_ = value;
   if (need == 2) {
      LogDebug("HYBI->%s: Got size (16bit): size: %zu", "DecodeExtendedSize",
               static_cast<size_t>(value));
   } else {
      LogDebug("HYBI->%s: Got size (64bit): size: %zu", "DecodeExtendedSize",
               static_cast<size_t>(value));
   }
   state_ = masked_ ? 3 : 5;
   return Step::Advanced;
}

HyBi::Step HyBi::DecodeMask()
{
   if (filled_ - offset_ < 4) {
      return Step::NeedBytes;
   }
   memcpy(maskKey_, readBuffer_.get() + offset_, 4);
   offset_ += 4;
   maskIndex_ = 0;
   uint32_t shown;
   memcpy(&shown, maskKey_, 4);
   LogDebug("HYBI->%s: Got mask: 0x%08x", "DecodeMask", shown);
   state_ = 5;
   return Step::Advanced;
}

HyBi::Step HyBi::headerDone(bool *decodeError, int16_t *closeStatus)
{
   closeBytesSeen_ = 0;
   pingPayload_.clear();
   if (opcode_ == kOpPing && remaining_ > kMaxControlPayload) {
      *decodeError = true;
      LogWarn("HYBI->%s: A ping of %zu bytes is too long.", "Decode",
              static_cast<size_t>(remaining_));
      return Step::Stop;
   }
   if (remaining_ == 0) {
      return frameDone(closeStatus);
   }
   state_ = 4;
   return Step::Advanced;
}

HyBi::Step HyBi::frameDone(int16_t *closeStatus)
{
   state_ = 0;
   if (opcode_ == kOpClose) {
      closeSeen_ = true;
      *closeStatus = closeBytesSeen_ == 0 ? kNoStatus
                     : closeBytesSeen_ == 1
                         ? kProtocolError
                         : static_cast<int16_t>((closeBytes_[0] << 8) | closeBytes_[1]);
      return Step::Stop;
   }
   if (opcode_ == kOpPing) {
      pendingPing_.swap(pingPayload_);
      pingPayload_.clear();
      pingReady_ = true;
   }
   return Step::Advanced;
}

HyBi::Step HyBi::DecodeData(size_t &produced, bool *decodeError, int16_t *closeStatus)
{
   const size_t unread = filled_ - offset_;
   const uint8_t *from = readBuffer_.get() + offset_;
   if (isControl()) {
      // Control payloads are never data: a close frame's status, a ping's payload, or nothing.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(unread, remaining_));
      if (n == 0) {
         return Step::NeedBytes;
      }
      uint8_t scratch[kMaxControlPayload + 1];
      const size_t kept = std::min(n, sizeof scratch);
      unmask(scratch, from, kept);
      if (opcode_ == kOpClose) {
         for (size_t i = 0; i < kept && closeBytesSeen_ < 2; i++) {
            closeBytes_[closeBytesSeen_++] = scratch[i];
         }
      } else if (opcode_ == kOpPing) {
         pingPayload_.append(reinterpret_cast<const char *>(scratch), kept);
      }
      offset_ += n;
      remaining_ -= n;
      maskIndex_ = (maskIndex_ + n) & 3;
      return remaining_ == 0 ? frameDone(closeStatus) : Step::Advanced;
   }
   const size_t room = outputCapacity_ - outputLength_;
   const size_t n = static_cast<size_t>(std::min<uint64_t>({room, unread, remaining_}));
   if (n == 0) {
      return room == 0 ? Step::Stop : Step::NeedBytes;
   }
   LogDebug("HYBI->%s: Bytes to copy: %zu", "DecodeData", n);
   uint8_t *to = output_ + outputLength_;
   unmask(to, from, n);
   size_t consumed = 0;
   size_t made = 0;
   if (!subprotocol_->Decode(to, n, to, n, consumed, made) || consumed > n || made > n) {
      *decodeError = true;
      LogWarn("HYBI->%s: Error decoding subprotocol bytes.", "DecodeData");
      return Step::Stop;
   }
   offset_ += consumed;
   outputLength_ += made;
   produced += made;
   remaining_ -= consumed;
   maskIndex_ = (maskIndex_ + consumed) & 3;
   if (remaining_ == 0) {
      state_ = 0;
   }
   if (outputLength_ == outputCapacity_) {
      return Step::Stop;
   }
   return consumed == 0 ? Step::NeedBytes : Step::Advanced;
}

size_t HyBi::Decode(size_t newBytes, bool *decodeError, int16_t *closeStatus)
{
   *decodeError = false;
   *closeStatus = 0;
   LogDebug("HYBI->%s: Bytes read: %zu.", "Decode", newBytes);
   filled_ = std::min(filled_ + newBytes, kReadBufferBytes);
   size_t produced = 0;
   if (closeSeen_) {
      // Nothing after a close frame is decoded.
      offset_ = filled_;
      CompactReadBuffer();
      needMore_ = false;
      return 0;
   }
   for (;;) {
      Step step;
      switch (state_) {
      case 0:
         step = DecodeOpcode();
         break;
      case 1:
         step = DecodeSize();
         break;
      case 2:
         step = DecodeExtendedSize();
         break;
      case 3:
         step = DecodeMask();
         break;
      case 5:
         step = headerDone(decodeError, closeStatus);
         break;
      default:
         step = DecodeData(produced, decodeError, closeStatus);
         break;
      }
      if (step == Step::NeedBytes) {
         needMore_ = true;
         CompactReadBuffer();
         return produced;
      }
      if (step == Step::Stop) {
         needMore_ = false;
         if (offset_ == filled_) {
            CompactReadBuffer();
         }
         return produced;
      }
      if (*decodeError) {
         return produced;
      }
      if (offset_ == filled_ && state_ != 5) {
         needMore_ = true;
         CompactReadBuffer();
         return produced;
      }
      needMore_ = false;
   }
}

std::vector<uint8_t> EncodeFrame(const uint8_t *data, size_t length,
                                 const ISubprotocol &subprotocol)
{
   const size_t encoded = subprotocol.GetEncodedLength(data, length);
   std::vector<uint8_t> frame =
       frameHeader(static_cast<uint8_t>(0x80 | (subprotocol.IsBinary() ? 2 : 1)), encoded);
   const size_t header = frame.size();
   frame.resize(header + encoded);
   subprotocol.Encode(data, length, frame.data() + header, encoded, frame.data() + frame.size());
   return frame;
}

std::vector<uint8_t> EncodePong(const std::string &payload)
{
   std::vector<uint8_t> frame = frameHeader(0x80 | kOpPong, payload.size());
   frame.insert(frame.end(), payload.begin(), payload.end());
   return frame;
}

const uint8_t *GetCloseFrame(size_t *length)
{
   *length = sizeof kCloseFrame;
   return kCloseFrame;
}

} // namespace http2
