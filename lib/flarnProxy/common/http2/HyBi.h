// The WebSocket frames of a client after its upgrade, both ways. HyBi decodes what the client
// sends into relay bytes: text, binary and continuation frames give their payload; pings are
// answered (TakePing gives the payload for the pong) and pongs dropped, never data; a close
// frame ends the stream with its status (1005 without one), after the data before it has been
// produced. What RFC 6455 says must fail the connection is a protocol error (decodeError; the
// owner closes with 1002) and ends decoding: reserved bits or opcodes, an unmasked frame (but a
// short close frame), a continuation without a start or a new message inside a fragmented one,
// a fragmented control frame, a control payload over 125 bytes, a 64-bit length with its top
// bit set, and a close payload of one byte or with a status a peer may not send. Lengths are
// not limited otherwise: a payload of any size streams through. Frames the proxy sends are built
// by EncodeFrame.
//
// The owner reads into ReadTarget (room ReadRoom, never 0 when NeedMore) or hands bytes read
// elsewhere to Append, points the output at a delivery buffer, then calls Decode. The read
// buffer (16384 bytes) comes from a pool while it holds bytes; ReleaseIdleBuffer gives it
// back when it holds none. No lock: one owner at a time.
#pragma once

#include "BufferPool.h"
#include "Subprotocols.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace http2 {

class HyBi {
 public:
   static constexpr size_t kReadBufferBytes = 16384;
   // Pings carry at most this much (a control frame's limit); a longer one is a protocol error.
   static constexpr uint64_t kMaxControlPayload = 125;

   explicit HyBi(const ISubprotocol *subprotocol);
   HyBi(const HyBi &) = delete;
   HyBi &operator=(const HyBi &) = delete;

   // Where the next network read lands, and its room.
   uint8_t *ReadTarget();
   size_t ReadRoom() const { return kReadBufferBytes - filled_; }
   // Copies n (at most ReadRoom) bytes read elsewhere to the read buffer; Decode(n) follows.
   void Append(const uint8_t *bytes, size_t n);
   // The delivery buffer of the next passes; its length is set to 0.
   void SetOutput(uint8_t *output, size_t capacity);
   // Counts newBytes as read and decodes as far as input and output room allow; answers the
   // bytes produced into the output by this call. decodeError: the subprotocol refused bytes
   // or the client broke the protocol (from then on every call reports it and decodes
   // nothing). closeStatus: non-zero once a close frame was complete.
   size_t Decode(size_t newBytes, bool *decodeError, int16_t *closeStatus);
   // From now on data payloads are read past without being produced (the proxy has sent its
   // close frame and waits for the client's).
   void DiscardData() { discardData_ = true; }
   // Whether a peer may send the close status.
   static bool IsValidCloseStatus(int status);
   // The last pass stopped for want of input: a network read is needed.
   bool NeedMore() const { return needMore_; }
   bool CloseSeen() const { return closeSeen_; }
   // The payload of a ping decoded since the last call, to answer with a pong.
   bool TakePing(std::string &payload);
   // Gives the read buffer back to its pool when it holds no unread byte.
   void ReleaseIdleBuffer();

   size_t filled() const { return filled_; }
   size_t offset() const { return offset_; }
   size_t outputLength() const { return outputLength_; }

 private:
   enum class Step { Advanced, NeedBytes, Stop };

   Step fail(const char *why, bool *decodeError);
   Step DecodeOpcode(bool *decodeError);
   Step DecodeSize(bool *decodeError);
   Step DecodeExtendedSize(bool *decodeError);
   Step DecodeMask();
   Step DecodeData(size_t &produced, bool *decodeError, int16_t *closeStatus);
   Step headerDone(bool *decodeError, int16_t *closeStatus);
   Step frameDone(bool *decodeError, int16_t *closeStatus);
   void unmask(uint8_t *to, const uint8_t *from, size_t n);
   void CompactReadBuffer();
   // Close, ping and pong: their payloads are never data.
   bool isControl() const { return opcode_ >= 8 && opcode_ <= 10; }

   uint32_t state_ = 0;
   uint8_t opcode_ = 0;
   bool masked_ = false;
   uint8_t length7_ = 0;
   uint64_t remaining_ = 0;
   uint8_t maskKey_[4] = {};
   uint64_t maskIndex_ = 0;
   bool needMore_ = true;
   PooledBuffer readBuffer_;
   size_t filled_ = 0;
   size_t offset_ = 0;
   uint8_t *output_ = nullptr;
   size_t outputCapacity_ = 0;
   size_t outputLength_ = 0;
   uint8_t closeBytes_[2] = {};
   size_t closeBytesSeen_ = 0;
   bool closeSeen_ = false;
   bool inMessage_ = false;
   bool failed_ = false;
   bool discardData_ = false;
   std::string pingPayload_;
   bool pingReady_ = false;
   std::string pendingPing_;
   const ISubprotocol *subprotocol_;
};

// One frame of data (final, opcode 2 for a binary subprotocol, else 1, never masked).
std::vector<uint8_t> EncodeFrame(const uint8_t *data, size_t length,
                                 const ISubprotocol &subprotocol);
// A pong frame carrying a ping's payload.
std::vector<uint8_t> EncodePong(const std::string &payload);
// The close frame the proxy sends: 0x88 0x02 0x03 0xE8 (status 1000).
const uint8_t *GetCloseFrame(size_t *length);
// A close frame with another status (1002 when the client broke the protocol).
std::vector<uint8_t> EncodeCloseFrame(uint16_t status);

} // namespace http2
