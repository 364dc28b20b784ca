/*
 * WebSocket frame builders, masking and the incremental frame decoder.
 */

#include "webSocketFrame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log.h"
#include "util.h"
#include "vlkAssert.h"

namespace {

constexpr uint8_t kFinBit = 0x80;
/* RSV1-3: no extension is ever negotiated, so a frame with any of them set is refused. */
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLen16 = 126;
constexpr uint8_t kLen64 = 127;
constexpr uint64_t kMaxLen7 = 125;
constexpr uint64_t kMaxLen16 = 0xffff;

bool isControl(uint8_t opcode)
{
   return (opcode & 0x8) != 0;
}

/* A header's size from its second byte (mask bit and 7-bit length). */
size_t headerBytes(uint8_t b1)
{
   const uint8_t len7 = b1 & 0x7f;
   return 2 + (len7 == kLen16 ? 2 : len7 == kLen64 ? 8 : 0) + ((b1 & kMaskBit) != 0 ? 4 : 0);
}

} // namespace

WebSocketMaskSource::WebSocketMaskSource()
{
   uint64_t seed[2];
   if (!Random_Crypto(sizeof seed, seed)) {
      /* Masking only keeps intermediaries from reading the stream as plain text; a weaker
       * seed still makes a valid key sequence. */
      Warning("%s: no kernel random bytes, masking keys seeded from the clock\n", __func__);
      seed[0] = static_cast<uint64_t>(time(nullptr));
      seed[1] = reinterpret_cast<uintptr_t>(this);
   }
   Random_FastStreamSeed(&state_, seed[0], seed[1]);
}

void WebSocketMaskSource::next(uint8_t key[4])
{
   uint32_t word = Random_FastStream(&state_);
   memcpy(key, &word, 4);
}

size_t WebSocketFrameHeader(uint8_t *out, uint8_t opcode, uint64_t payloadLen,
                            const uint8_t *maskKey)
{
   uint8_t maskBit = maskKey != nullptr ? kMaskBit : 0;
   size_t n = 0;
   out[n++] = kFinBit | opcode;
   if (payloadLen <= kMaxLen7) {
      out[n++] = maskBit | static_cast<uint8_t>(payloadLen);
   } else if (payloadLen <= kMaxLen16) {
      out[n++] = maskBit | kLen16;
      out[n++] = static_cast<uint8_t>(payloadLen >> 8);
      out[n++] = static_cast<uint8_t>(payloadLen);
   } else {
      out[n++] = maskBit | kLen64;
      for (int shift = 56; shift >= 0; shift -= 8) {
         out[n++] = static_cast<uint8_t>(payloadLen >> shift);
      }
   }
   if (maskKey != nullptr) {
      memcpy(out + n, maskKey, 4);
      n += 4;
   }
   return n;
}

size_t WebSocketBinaryFrameWrite(uint8_t *out, const void *payload, size_t payloadLen,
                                 const uint8_t *maskKey)
{
   size_t headerLen = WebSocketFrameHeader(out, WS_OPCODE_BINARY, payloadLen, maskKey);
   const auto *src = static_cast<const uint8_t *>(payload);
   if (maskKey != nullptr) {
      WebSocketMaskCopy(out + headerLen, src, payloadLen, maskKey, 0);
   } else if (payloadLen > 0) {
      memcpy(out + headerLen, src, payloadLen);
   }
   return headerLen + payloadLen;
}

uint8_t *WebSocketBinaryFrameBuild(const void *payload, size_t payloadLen, const uint8_t *maskKey,
                                   size_t *frameLen)
{
   if (payloadLen > SIZE_MAX - kWebSocketMaxHeaderBytes) {
      return nullptr;
   }
   uint8_t header[kWebSocketMaxHeaderBytes];
   size_t headerLen = WebSocketFrameHeader(header, WS_OPCODE_BINARY, payloadLen, maskKey);
   auto *frame = static_cast<uint8_t *>(malloc(headerLen + payloadLen));
   if (frame == nullptr) {
      return nullptr;
   }
   *frameLen = WebSocketBinaryFrameWrite(frame, payload, payloadLen, maskKey);
   return frame;
}

namespace {

/* A frame buffer's capacity lives in the word before its bytes. */
constexpr size_t kCapacityBytes = 16;

size_t capacityOf(uint8_t *buffer)
{
   size_t capacity;
   memcpy(&capacity, buffer - kCapacityBytes, sizeof capacity);
   return capacity;
}

} // namespace

WebSocketFrameBuffers::~WebSocketFrameBuffers()
{
   for (size_t i = 0; i < count_; i++) {
      free(spares_[i] - kCapacityBytes);
   }
}

uint8_t *WebSocketFrameBuffers::take(size_t bytes)
{
   for (size_t i = 0; i < count_; i++) {
      if (capacityOf(spares_[i]) >= bytes) {
         uint8_t *buffer = spares_[i];
         spares_[i] = spares_[--count_];
         return buffer;
      }
   }
   constexpr size_t kPage = 4096;
   if (bytes > SIZE_MAX - kPage - kCapacityBytes) {
      return nullptr;
   }
   size_t capacity = (bytes + kPage - 1) / kPage * kPage;
   auto *block = static_cast<uint8_t *>(malloc(kCapacityBytes + capacity));
   if (block == nullptr) {
      return nullptr;
   }
   memcpy(block, &capacity, sizeof capacity);
   return block + kCapacityBytes;
}

void WebSocketFrameBuffers::give(uint8_t *buffer)
{
   if (count_ < kSpares && capacityOf(buffer) <= kSpareMaxBytes) {
      spares_[count_++] = buffer;
   } else {
      free(buffer - kCapacityBytes);
   }
}

size_t WebSocketCloseFrameBuild(uint8_t *out, uint16_t status, const uint8_t *maskKey)
{
   uint8_t body[2] = {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
   size_t n = WebSocketFrameHeader(out, WS_OPCODE_CLOSE, sizeof body, maskKey);
   if (maskKey != nullptr) {
      WebSocketMaskCopy(out + n, body, sizeof body, maskKey, 0);
   } else {
      memcpy(out + n, body, sizeof body);
   }
   return n + sizeof body;
}

size_t WebSocketPongFrameBuild(uint8_t *out, const uint8_t *payload, size_t len,
                               const uint8_t *maskKey)
{
   VERIFY(len <= kWebSocketMaxControlBytes);
   size_t n = WebSocketFrameHeader(out, WS_OPCODE_PONG, len, maskKey);
   if (maskKey != nullptr) {
      WebSocketMaskCopy(out + n, payload, len, maskKey, 0);
   } else if (len > 0) {
      memcpy(out + n, payload, len);
   }
   return n + len;
}

uint16_t WebSocketCloseReplyStatus(uint16_t received)
{
   switch (received) {
   case WS_CLOSE_ABNORMAL:
   case WS_CLOSE_TLS_FAILURE:
      return WS_CLOSE_PROTOCOL_ERROR;
   case WS_CLOSE_NO_STATUS:
      return WS_CLOSE_NORMAL;
   default:
      return received;
   }
}

WebSocketFrameDecoder::WebSocketFrameDecoder(bool server) : server_(server) {}

void WebSocketFrameDecoder::rawAdded(size_t count)
{
   VERIFY(count <= rawRoom());
   rawLen_ += count;
}

bool WebSocketFrameDecoder::rawAppend(const uint8_t *bytes, size_t count)
{
   if (count > rawRoom()) {
      return false;
   }
   if (count > 0) {
      memcpy(rawTail(), bytes, count);
      rawLen_ += count;
   }
   return true;
}

size_t WebSocketFrameDecoder::takePayload(uint8_t *dst, size_t max)
{
   size_t n = payloadAvailable() < max ? payloadAvailable() : max;
   if (n == 0) {
      return 0;
   }
   memcpy(dst, payload_ + payloadPos_, n);
   payloadPos_ += n;
   if (payloadPos_ == payloadLen_) {
      payloadPos_ = 0;
      payloadLen_ = 0;
   }
   return n;
}

WebSocketDecode WebSocketFrameDecoder::fail(WebSocketDecodeError why)
{
   error_ = why;
   state_ = State::Done;
   return WebSocketDecode::Error;
}

void WebSocketFrameDecoder::beginPayload()
{
   if (!isControl(opcode_)) {
      lastDataHeader_ = headerLen_;
      lastDataLen_ = frameLen_;
   }
   state_ = State::Payload;
   maskIndex_ = 0;
   controlLen_ = 0;
}

void WebSocketFrameDecoder::compact()
{
   if (rawPos_ == rawLen_) {
      rawPos_ = 0;
      rawLen_ = 0;
   } else if (rawRoom() < kWebSocketBufBytes && rawPos_ >= rawLen_ - rawPos_) {
      /*
       * Only once the room runs short, and only a rest no longer than the room it frees: a read
       * of many small frames, taken a frame at a time, would else be moved once per frame.
       */
      memmove(raw_, raw_ + rawPos_, rawLen_ - rawPos_);
      rawLen_ -= rawPos_;
      rawPos_ = 0;
   }
}

uint64_t WebSocketFrameDecoder::directPayloadRemaining() const
{
   if (state_ != State::Payload || isControl(opcode_) || rawPos_ != rawLen_ || payloadLen_ != 0) {
      return 0;
   }
   return frameRemaining_;
}

void WebSocketFrameDecoder::directAdded(uint8_t *bytes, size_t count)
{
   VERIFY(count <= directPayloadRemaining());
   if (masked_) {
      WebSocketMaskCopy(bytes, bytes, count, maskKey_, maskIndex_);
      maskIndex_ = (maskIndex_ + count) & 3;
   }
   frameRemaining_ -= count;
   if (frameRemaining_ == 0) {
      frameLen_ = 0;
      state_ = State::Opcode;
   }
}

size_t WebSocketFrameDecoder::leadHeaderBytes() const
{
   if (state_ != State::Opcode || rawLen_ != 0 || payloadLen_ != 0) {
      return 0;
   }
   return lastDataHeader_;
}

size_t WebSocketFrameDecoder::leadAdded(size_t lead, uint8_t *bytes, size_t count)
{
   VERIFY(lead <= leadHeaderBytes() && lead + count <= rawRoom());
   const uint8_t *head = rawTail();
   size_t kept = 0;
   if (lead >= 2 && !isControl(head[0] & 0x0f) && headerBytes(head[1]) == lead) {
      /* Exactly one header: decoding it uses every lead byte and leaves the raw buffer empty. */
      rawAdded(lead);
      if (decode() == WebSocketDecode::Error) {
         return 0;
      }
      kept = std::min(count, static_cast<size_t>(directPayloadRemaining()));
      if (kept > 0) {
         directAdded(bytes, kept);
      }
   } else {
      rawAdded(lead);
   }
   VERIFY(rawAppend(bytes + kept, count - kept));
   return kept;
}

WebSocketDecode WebSocketFrameDecoder::decode(uint8_t *direct, size_t directRoom,
                                              size_t *directTaken)
{
   WebSocketDecode result = WebSocketDecode::NeedMore;
   size_t taken = 0;
   if (directTaken != nullptr) {
      *directTaken = 0;
   }
   if (payloadPos_ > 0) {
      memmove(payload_, payload_ + payloadPos_, payloadLen_ - payloadPos_);
      payloadLen_ -= payloadPos_;
      payloadPos_ = 0;
   }
   for (bool going = true; going;) {
      size_t avail = rawLen_ - rawPos_;
      switch (state_) {
      case State::Opcode: {
         if (avail < 1) {
            going = false;
            break;
         }
         uint8_t b0 = raw_[rawPos_++];
         opcode_ = b0 & 0x0f;
         if (opcode_ != WS_OPCODE_CONTINUATION && opcode_ != WS_OPCODE_BINARY &&
             opcode_ != WS_OPCODE_CLOSE && opcode_ != WS_OPCODE_PING &&
             opcode_ != WS_OPCODE_PONG) {
            return fail(WebSocketDecodeError::Opcode);
         }
         if ((b0 & kReservedBits) != 0) {
            return fail(WebSocketDecodeError::Reserved);
         }
         /*
          * A message is one binary frame or a binary frame without FIN, continuation frames and
          * a last one with FIN; control frames may come in between but are never fragmented.
          */
         bool fin = (b0 & kFinBit) != 0;
         if (isControl(opcode_) ? !fin : (opcode_ == WS_OPCODE_CONTINUATION) != inMessage_) {
            return fail(WebSocketDecodeError::Fragment);
         }
         if (!isControl(opcode_)) {
            inMessage_ = !fin;
         }
         state_ = State::Length;
         break;
      }
      case State::Length: {
         if (avail < 1) {
            going = false;
            break;
         }
         uint8_t b = raw_[rawPos_++];
         masked_ = (b & kMaskBit) != 0;
         uint8_t len7 = b & 0x7f;
         frameRemaining_ = frameLen_ = len7;
         headerLen_ = headerBytes(b);
         if (isControl(opcode_) && len7 > kWebSocketMaxControlBytes) {
            return fail(WebSocketDecodeError::ControlLength);
         }
         if (server_ && !masked_) {
            /* A short unmasked close frame is taken so that a broken peer can still end. */
            if (opcode_ != WS_OPCODE_CLOSE || len7 > 2) {
               return fail(WebSocketDecodeError::Unmasked);
            }
            beginPayload();
         } else if (len7 >= kLen16) {
            extBytes_ = len7 == kLen16 ? 2 : 8;
            state_ = State::ExtLength;
         } else if (masked_) {
            state_ = State::MaskKey;
         } else {
            beginPayload();
         }
         break;
      }
      case State::ExtLength: {
         if (avail < extBytes_) {
            going = false;
            break;
         }
         if (extBytes_ == 8 && (raw_[rawPos_] & 0x80) != 0) {
            return fail(WebSocketDecodeError::Length);
         }
         uint64_t len = 0;
         for (unsigned i = 0; i < extBytes_; i++) {
            len = (len << 8) | raw_[rawPos_++];
         }
         frameRemaining_ = frameLen_ = len;
         if (masked_) {
            state_ = State::MaskKey;
         } else {
            beginPayload();
         }
         break;
      }
      case State::MaskKey:
         if (avail < 4) {
            going = false;
            break;
         }
         memcpy(maskKey_, raw_ + rawPos_, 4);
         rawPos_ += 4;
         beginPayload();
         break;
      case State::Payload: {
         if (frameRemaining_ > 0) {
            uint8_t *dst;
            size_t room;
            const bool toDirect = direct != nullptr && !isControl(opcode_) && payloadLen_ == 0;
            if (isControl(opcode_)) {
               dst = control_ + controlLen_;
               room = sizeof control_ - controlLen_;
            } else if (toDirect) {
               dst = direct + taken;
               room = directRoom - taken;
            } else {
               dst = payload_ + payloadLen_;
               room = kWebSocketBufBytes - payloadLen_;
            }
            size_t n = avail < room ? avail : room;
            if (frameRemaining_ < n) {
               n = static_cast<size_t>(frameRemaining_);
            }
            if (n == 0) {
               if (avail > 0) {
                  result = WebSocketDecode::PayloadFull;
               }
               going = false;
               break;
            }
            if (masked_) {
               WebSocketMaskCopy(dst, raw_ + rawPos_, n, maskKey_, maskIndex_);
               maskIndex_ = (maskIndex_ + n) & 3;
            } else {
               memcpy(dst, raw_ + rawPos_, n);
            }
            rawPos_ += n;
            frameRemaining_ -= n;
            if (isControl(opcode_)) {
               controlLen_ += n;
            } else if (toDirect) {
               taken += n;
               if (directTaken != nullptr) {
                  *directTaken = taken;
               }
            } else {
               payloadLen_ += n;
            }
         }
         if (frameRemaining_ == 0) {
            if (opcode_ == WS_OPCODE_CLOSE) {
               closeStatus_ = controlLen_ < 2
                                  ? static_cast<uint16_t>(WS_CLOSE_NO_STATUS)
                                  : static_cast<uint16_t>(control_[0] << 8 | control_[1]);
               closeReceived_ = true;
               state_ = State::Done;
               compact();
               return WebSocketDecode::Close;
            }
            frameLen_ = 0;
            state_ = State::Opcode;
            if (opcode_ == WS_OPCODE_PING) {
               compact();
               return WebSocketDecode::Ping;
            }
         }
         break;
      }
      case State::Done:
         return error_ != WebSocketDecodeError::None ? WebSocketDecode::Error
                                                     : WebSocketDecode::Close;
      }
   }
   compact();
   return result;
}
