#include "HyBi.h"

#include "agentLog.h"

#include <algorithm>
#include <cstring>

namespace http2 {

namespace {

constexpr uint8_t kOpContinuation = 0;
constexpr uint8_t kOpBinary = 2;
constexpr uint8_t kOpClose = 8;
constexpr uint8_t kOpPing = 9;
constexpr uint8_t kOpPong = 10;
constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr int16_t kNoStatus = 1005;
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

HyBi::Step HyBi::fail(const char *why, bool *decodeError)
{
   failed_ = true;
   *decodeError = true;
   LogWarn("HYBI->%s: Protocol error: %s.", "Decode", why);
   return Step::Stop;
}

HyBi::Step HyBi::DecodeOpcode(bool *decodeError)
{
   if (offset_ >= filled_) {
      return Step::NeedBytes;
   }
   const uint8_t b = readBuffer_.get()[offset_++];
   opcode_ = b & 0x0F;
   LogDebug("HYBI->%s: Got opcode: %x", "DecodeOpcode", opcode_);
   const bool fin = (b & kFinBit) != 0;
   if ((b & kReservedBits) != 0) {
      return fail("reserved bits set", decodeError);
   }
   if ((opcode_ > kOpBinary && opcode_ < kOpClose) || opcode_ > kOpPong) {
      return fail("reserved opcode", decodeError);
   }
   // A message is one final frame, or a first frame, continuations and a final continuation;
   // control frames may come between them but are never fragmented.
   if (isControl()) {
      if (!fin) {
         return fail("fragmented control frame", decodeError);
      }
   } else if ((opcode_ == kOpContinuation) != inMessage_) {
      return fail(inMessage_ ? "new message inside a fragmented one"
                             : "continuation without a "
                               "start",
                  decodeError);
   } else {
      inMessage_ = !fin;
   }
   state_ = 1;
   return Step::Advanced;
}

HyBi::Step HyBi::DecodeSize(bool *decodeError)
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
   if (isControl() && length7_ > kMaxControlPayload) {
      return fail("control frame longer than 125 bytes", decodeError);
   }
   // A client masks every frame; a short unmasked close frame is taken so that a broken client
   // can still end.
   if (!masked_ && (opcode_ != kOpClose || length7_ > 2)) {
      return fail("unmasked client frame", decodeError);
   }
   state_ = length7_ >= 126 ? 2 : masked_ ? 3 : 5;
   return Step::Advanced;
}

HyBi::Step HyBi::DecodeExtendedSize(bool *decodeError)
{
   const size_t need = length7_ == 126 ? 2 : 8;
   if (filled_ - offset_ < need) {
      return Step::NeedBytes;
   }
   if (need == 8 && (readBuffer_.get()[offset_] & 0x80) != 0) {
      return fail("64-bit length with its top bit set", decodeError);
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
   if (remaining_ == 0) {
      return frameDone(decodeError, closeStatus);
   }
   state_ = 4;
   return Step::Advanced;
}

bool HyBi::IsValidCloseStatus(int status)
{
   // The statuses a peer may send: the defined ones but those that only name a local condition
   // (1004 to 1006, 1015), and those of libraries and applications.
   return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
          (status >= 3000 && status <= 4999);
}

HyBi::Step HyBi::frameDone(bool *decodeError, int16_t *closeStatus)
{
   state_ = 0;
   if (opcode_ == kOpClose) {
      const int status = closeBytesSeen_ == 0   ? kNoStatus
                         : closeBytesSeen_ == 2 ? (closeBytes_[0] << 8) | closeBytes_[1]
                                                : 0;
      if (closeBytesSeen_ == 1 || (closeBytesSeen_ == 2 && !IsValidCloseStatus(status))) {
         return fail("bad close status", decodeError);
      }
      closeSeen_ = true;
      *closeStatus = static_cast<int16_t>(status);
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
      return remaining_ == 0 ? frameDone(decodeError, closeStatus) : Step::Advanced;
   }
   if (discardData_) {
      // After the proxy's close frame: the client's data is read past, never delivered.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(unread, remaining_));
      if (n == 0) {
         return Step::NeedBytes;
      }
      offset_ += n;
      remaining_ -= n;
      maskIndex_ = (maskIndex_ + n) & 3;
      if (remaining_ == 0) {
         state_ = 0;
      }
      return Step::Advanced;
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
   if (failed_) {
      // Nothing after a protocol error is decoded.
      *decodeError = true;
      offset_ = filled_;
      CompactReadBuffer();
      needMore_ = false;
      return 0;
   }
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
         step = DecodeOpcode(decodeError);
         break;
      case 1:
         step = DecodeSize(decodeError);
         break;
      case 2:
         step = DecodeExtendedSize(decodeError);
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

std::vector<uint8_t> EncodeCloseFrame(uint16_t status)
{
   return {0x80 | kOpClose, 0x02, static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
}

} // namespace http2
