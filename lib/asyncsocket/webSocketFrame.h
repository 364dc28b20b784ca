/*
 * RFC 6455 framing of the WebSocket kind: the frame and close-frame builders, masking, the masking
 * key source, and the bounded incremental decoder that turns received transport bytes into one
 * continuous payload stream.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "random.h"

/* Decoded payload held per socket. */
constexpr size_t kWebSocketBufBytes = 16384;
/* Longest frame header: 2 bytes, an 8-byte length and a 4-byte masking key. */
constexpr size_t kWebSocketMaxHeaderBytes = 14;
/*
 * Undecoded transport bytes held per socket: one read can take several frames, or a header and
 * a 64 KiB payload read for the owner's buffer that turned out not to belong there.
 */
constexpr size_t kWebSocketRawBufBytes = 65536 + 4 * kWebSocketMaxHeaderBytes;
/* Longest payload of a control frame (close, ping, pong). */
constexpr size_t kWebSocketMaxControlBytes = 125;
/* Size of a masked close frame carrying a status; an unmasked one takes 4. */
constexpr size_t kWebSocketCloseFrameBytes = 8;
/* Size of the longest control frame: a masked header and the longest payload. */
constexpr size_t kWebSocketMaxControlFrameBytes = 6 + kWebSocketMaxControlBytes;

enum : uint8_t {
   WS_OPCODE_CONTINUATION = 0,
   WS_OPCODE_TEXT = 1,
   WS_OPCODE_BINARY = 2,
   WS_OPCODE_CLOSE = 8,
   WS_OPCODE_PING = 9,
   WS_OPCODE_PONG = 10,
};

/* Close status codes used by the close handshake. */
enum : uint16_t {
   WS_CLOSE_NORMAL = 1000,
   WS_CLOSE_PROTOCOL_ERROR = 1002,
   WS_CLOSE_NO_STATUS = 1005,
   WS_CLOSE_ABNORMAL = 1006,
   WS_CLOSE_TLS_FAILURE = 1015,
};

/* Masking keys drawn from a fast generator seeded from the kernel's random source. */
class WebSocketMaskSource {
 public:
   WebSocketMaskSource();
   void next(uint8_t key[4]);

 private:
   RandomFastStreamState state_;
};

/*
 * Writes the header of a FIN frame with opcode and payload length in the shortest length form,
 * with the mask bit and key when maskKey is not null. Returns its size (at most
 * kWebSocketMaxHeaderBytes).
 */
size_t WebSocketFrameHeader(uint8_t *out, uint8_t opcode, uint64_t payloadLen,
                            const uint8_t *maskKey);

/*
 * Copies count bytes, XORing byte i with key byte (phase + i) mod 4. dst may equal src; the two
 * must not overlap otherwise.
 */
void WebSocketMaskCopy(uint8_t *dst, const uint8_t *src, size_t count, const uint8_t key[4],
                       unsigned phase);

/*
 * One binary frame of payload into out (room for the header and payloadLen bytes), masked with
 * maskKey when it is not null; its size.
 */
size_t WebSocketBinaryFrameWrite(uint8_t *out, const void *payload, size_t payloadLen,
                                 const uint8_t *maskKey);

/*
 * One binary frame of payload in a new buffer (freed with free()), masked with maskKey when it is
 * not null; its size in *frameLen.
 */
uint8_t *WebSocketBinaryFrameBuild(const void *payload, size_t payloadLen, const uint8_t *maskKey,
                                   size_t *frameLen);

/*
 * The frame buffers of one socket, kept for reuse: a frame that must be copied (masked, or over
 * TLS) goes into a buffer taken here, which the transport's completion gives back. At most
 * kSpares buffers of at most kSpareMaxBytes wait for reuse; others are freed.
 */
class WebSocketFrameBuffers {
 public:
   static constexpr size_t kSpares = 4;
   static constexpr size_t kSpareMaxBytes = 1 << 20;

   WebSocketFrameBuffers() = default;
   WebSocketFrameBuffers(const WebSocketFrameBuffers &) = delete;
   WebSocketFrameBuffers &operator=(const WebSocketFrameBuffers &) = delete;
   ~WebSocketFrameBuffers();

   /* A buffer of at least bytes bytes; null when memory runs out. */
   uint8_t *take(size_t bytes);
   /* Back from a completed (or handed back) send. */
   void give(uint8_t *buffer);

 private:
   uint8_t *spares_[kSpares] = {};
   size_t count_ = 0;
};

/*
 * A close frame carrying status into out (kWebSocketCloseFrameBytes): masked with maskKey when it
 * is not null (8 bytes), else 4 bytes. Returns its size.
 */
size_t WebSocketCloseFrameBuild(uint8_t *out, uint16_t status, const uint8_t *maskKey);

/*
 * A pong frame answering a ping's payload (at most kWebSocketMaxControlBytes) into out
 * (kWebSocketMaxControlFrameBytes), masked with maskKey when it is not null. Returns its size.
 */
size_t WebSocketPongFrameBuild(uint8_t *out, const uint8_t *payload, size_t len,
                               const uint8_t *maskKey);

/*
 * The status that answers a received close status: 1002 for 1006 and 1015 (which must never be
 * sent), 1000 for 1005, the received status otherwise.
 */
uint16_t WebSocketCloseReplyStatus(uint16_t received);

/* What stopped WebSocketFrameDecoder::decode. */
enum class WebSocketDecode {
   NeedMore,    /* every raw byte was used; more transport bytes are needed */
   PayloadFull, /* the payload buffer is full; the owner must take some first */
   Ping,        /* a complete ping arrived: pingPayload() holds its payload; decode goes on */
   Close,       /* a complete close frame arrived: closeStatus() holds its status */
   Error,       /* the stream is broken: error() tells why; nothing more is decoded */
};

/* Why a stream was refused. */
enum class WebSocketDecodeError {
   None,
   Opcode,        /* text or reserved opcode */
   Unmasked,      /* an unmasked frame at a server (but for a short close frame) */
   ControlLength, /* a control frame longer than 125 bytes */
   /* RFC 6455 protocol errors, answered with a close frame of status 1002: */
   Reserved, /* a reserved bit (RSV1-3) set */
   Fragment, /* a continuation without a message, a new message before the last one ended, or
                a control frame without FIN */
   Length    /* a 64-bit length with its top bit set */
};

/*
 * Decoder of one direction of a WebSocket. Transport bytes go into the raw buffer (rawTail,
 * rawRoom, rawAdded); decode moves them into the payload buffer frame by frame, keeping the state
 * of a frame cut anywhere; the owner takes payload with takePayload. Both buffers are bounded:
 * when rawRoom is 0 the caller stops reading until payload was taken. Payload of binary and
 * continuation frames joins one stream without frame boundaries; control frames are not data:
 * a pong is dropped, a ping is handed to the owner to answer, a close ends the stream.
 * Frames that break RFC 6455 framing (reserved bits, fragments out of sequence, lengths over 63
 * bits) end the stream like refused opcodes.
 */
class WebSocketFrameDecoder {
 public:
   /* A server requires masked frames from its peer. */
   explicit WebSocketFrameDecoder(bool server);

   uint8_t *rawTail() { return raw_ + rawLen_; }
   size_t rawRoom() const { return kWebSocketRawBufBytes - rawLen_; }
   void rawAdded(size_t count);
   /* Copies bytes received before the decoder existed; false when they do not fit. */
   bool rawAppend(const uint8_t *bytes, size_t count);

   /*
    * Decodes as far as the raw bytes and the payload room allow, then moves the undecoded rest
    * to the front of the raw buffer when the room behind it runs short.
    * With direct not null and the payload buffer empty, payload (across frames) goes straight to
    * direct instead; *directTaken (not null then) counts it. When direct is full and payload
    * bytes remain, decoding stops with PayloadFull.
    */
   WebSocketDecode decode(uint8_t *direct = nullptr, size_t directRoom = 0,
                          size_t *directTaken = nullptr);

   /*
    * Payload bytes of the current data frame that may be read straight into the owner's buffer:
    * nonzero only while every raw byte is decoded, the payload buffer is empty and a binary or
    * continuation frame still has that many bytes to come.
    */
   uint64_t directPayloadRemaining() const;
   /* Takes count bytes of such a frame received into bytes (unmasked there in place). */
   void directAdded(uint8_t *bytes, size_t count);

   /*
    * At a frame boundary with nothing buffered: the header size of the last data frame, which
    * the next one likely shares, else 0. lastDataLength() is that frame's payload size.
    */
   size_t leadHeaderBytes() const;
   uint64_t lastDataLength() const { return lastDataLen_; }
   size_t lastDataHeaderBytes() const { return lastDataHeader_; }
   /*
    * Takes a read that put lead bytes (at most leadHeaderBytes()) at rawTail() and the next
    * count bytes into bytes (lead + count at most rawRoom()). When the lead is the whole header
    * of a data frame, the frame's payload at the front of bytes stays there (unmasked in place)
    * and its size is returned; all other bytes join the raw buffer in stream order.
    */
   size_t leadAdded(size_t lead, uint8_t *bytes, size_t count);

   size_t payloadAvailable() const { return payloadLen_ - payloadPos_; }
   /* Moves up to max decoded bytes into dst; returns the count. */
   size_t takePayload(uint8_t *dst, size_t max);

   /* Whether a close frame arrived, and its status (1005 when it carried none). */
   bool closeReceived() const { return closeReceived_; }
   uint16_t closeStatus() const { return closeStatus_; }
   /* The payload of the ping decode last returned Ping for, and its length. */
   const uint8_t *pingPayload() const { return control_; }
   size_t pingLength() const { return controlLen_; }
   WebSocketDecodeError error() const { return error_; }
   /* The opcode byte of a refused frame (for the log line). */
   uint8_t badOpcode() const { return opcode_; }

 private:
   enum class State { Opcode, Length, ExtLength, MaskKey, Payload, Done };

   WebSocketDecode fail(WebSocketDecodeError why);
   void beginPayload();
   void compact();

   bool server_;
   State state_ = State::Opcode;
   uint8_t opcode_ = 0;
   bool masked_ = false;
   uint8_t maskKey_[4] = {};
   unsigned maskIndex_ = 0;
   uint64_t frameRemaining_ = 0;
   uint64_t frameLen_ = 0;
   unsigned extBytes_ = 0;
   size_t headerLen_ = 0;     /* of the frame being decoded */
   size_t lastDataHeader_ = 0; /* header and payload size of the last data frame */
   uint64_t lastDataLen_ = 0;
   bool closeReceived_ = false;
   uint16_t closeStatus_ = 0;
   WebSocketDecodeError error_ = WebSocketDecodeError::None;
   bool inMessage_ = false; /* a binary frame without FIN awaits its continuations */

   uint8_t raw_[kWebSocketRawBufBytes];
   size_t rawLen_ = 0;
   size_t rawPos_ = 0;
   uint8_t payload_[kWebSocketBufBytes];
   size_t payloadLen_ = 0;
   size_t payloadPos_ = 0;
   uint8_t control_[kWebSocketMaxControlBytes];
   size_t controlLen_ = 0;
};
