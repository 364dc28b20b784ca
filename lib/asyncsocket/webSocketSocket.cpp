/*
 * The WebSocket kind of AsyncSocket: operation table, framing of queued and blocking sends, the
 * frame processor that feeds receives from the transport with flow control, blocking receives
 * through the transport's DoOneMsg, and the close handshake.
 */

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "asyncTcpSocketInt.h"
#include "log.h"
#include "vlkAssert.h"
#include "webSocketInt.h"

namespace {

/*
 * One frame of an owner's send on its way. Over a plain transport a frame goes as its header and
 * the owner's own bytes in one write, a client's masked by the transport as they go out; over TLS
 * it is copied (and masked by a client) into a buffer of the socket's frame buffers.
 */
struct FrameSend {
   WebSocket *ws;
   void *ownerBuf;
   int ownerLen;
   AsyncSocketSendCb fn;
   void *clientData;
   uint8_t header[kWebSocketMaxHeaderBytes];
   int headerSent;
   uint8_t *frame; /* a copied frame, or null */
};

int fdOf(WebSocket *ws)
{
   return ws->transport != nullptr ? AsyncSocket_GetFd(ws->transport) : -1;
}

void transportRecvCb(void *buf, int len, AsyncSocket *transport, void *clientData);

/* A DoOneMsg runs and the caller is not the frame processor it drives. */
bool blockingRecvOutside(const WebSocket *ws)
{
   return ws->blockingRecvCount > 0 && !ws->inFrameCallback;
}

void cancelTransportRecv(WebSocket *ws)
{
   ws->directRecv = false;
   if (ws->transport != nullptr) {
      AsyncSocket_CancelRecvEx(ws->transport, nullptr, nullptr, nullptr, true);
   }
}

int sendCloseFrame(WebSocket *ws, uint16_t status)
{
   if (ws->base.state != ASOCKSTATE_CONNECTED) {
      Log("SOCKET %d (%d) Websocket not connected, ignoring close-frame\n", ws->base.id, fdOf(ws));
      return ASOCKERR_NOTCONNECTED;
   }
   if (ws->closeFrameSent) {
      Log("SOCKET %d (%d) Websocket close frame was sent earlier, ignoring resend\n", ws->base.id,
          fdOf(ws));
      return ASOCKERR_SUCCESS;
   }
   uint8_t key[4];
   ws->maskSource.next(key);
   auto *frame = static_cast<uint8_t *>(malloc(kWebSocketCloseFrameBytes));
   if (frame == nullptr) {
      return ASOCKERR_GENERIC;
   }
   size_t len = WebSocketCloseFrameBuild(frame, status, ws->server ? nullptr : key);
   Log("SOCKET %d (%d) Sending websocket close frame, status code = %hu\n", ws->base.id, fdOf(ws),
       status);
   ws->closeFrameSent = true;
   int err = AsyncSocket_Send(
       ws->transport, frame, static_cast<int>(len),
       [](void *buf, int, AsyncSocket *, void *) { free(buf); }, nullptr);
   if (err != ASOCKERR_SUCCESS) {
      free(frame);
   }
   return err;
}

/*
 * Dispatches the owner's receive after payload went into its buffer. False ends the frame
 * processor: the owner closed the socket, an error was reported, or the owner cancelled its
 * receive (then nothing more is read until its next Recv).
 */
bool dispatchOwner(WebSocket *ws)
{
   int err = ASOCKERR_SUCCESS;
   bool stop = AsyncSocketCheckAndDispatchRecv(&ws->base, &err);
   if (err == ASOCKERR_CLOSED) {
      return false;
   }
   if (err != ASOCKERR_SUCCESS) {
      cancelTransportRecv(ws);
      WebSocketReportError(ws, err);
      return false;
   }
   if (stop) {
      cancelTransportRecv(ws);
      return false;
   }
   return true;
}

/* Room left in the owner's pending receive, its next free byte in *dst; 0 (dst untouched) when
 * none is pending. */
size_t ownerRoom(AsyncSocket *asock, uint8_t **dst)
{
   if (asock->recvFn == nullptr || asock->recvBuf == nullptr || asock->recvPos >= asock->recvLen) {
      return 0;
   }
   *dst = static_cast<uint8_t *>(asock->recvBuf) + asock->recvPos;
   return static_cast<size_t>(asock->recvLen - asock->recvPos);
}

/* Frames from this size on are read straight into the owner's buffer from their header on;
 * smaller ones are cheaper copied from one read that takes several of them. */
constexpr uint64_t kLargeFrameBytes = kWebSocketRawBufBytes / 2;

/*
 * Arms the transport receive: straight into the owner's buffer while it waits for at least a
 * buffer's worth of the current frame, else into the raw buffer; with the raw buffer full it is
 * cancelled instead (flow control: nothing more is read until the owner takes data). At a frame
 * boundary of a plain transport after a large data frame the next header is read into the raw
 * buffer and, in the same read, as much payload as that frame carried into the owner's buffer.
 */
int armTransport(WebSocket *ws)
{
   WebSocketFrameDecoder &dec = *ws->decoder;
   uint8_t *dst = nullptr;
   const uint64_t room = ownerRoom(&ws->base, &dst);
   const size_t lead = tcpIsPlain(ws->transport) ? dec.leadHeaderBytes() : 0;
   if (lead > 0) {
      const uint64_t guess = std::min({room, dec.lastDataLength(),
                                       static_cast<uint64_t>(dec.rawRoom() - lead),
                                       static_cast<uint64_t>(INT32_MAX)});
      if (guess >= kLargeFrameBytes) {
         ws->directRecv = true;
         return tcpRecvPartialAround(ws->transport, dec.rawTail(), static_cast<int>(lead), dst,
                                     static_cast<int>(guess), nullptr, 0, transportRecvCb, ws);
      }
   }
   uint64_t direct = room;
   if (direct > dec.directPayloadRemaining()) {
      direct = dec.directPayloadRemaining();
   }
   if (direct >= kWebSocketBufBytes) {
      ws->directRecv = true;
      const int directRoom = static_cast<int>(direct < INT32_MAX ? direct : INT32_MAX);
      if (tcpIsPlain(ws->transport) && dec.rawRoom() > 0) {
         /*
          * What the same read brings beyond the frame's payload (the next header) goes raw, at
          * most a payload buffer's worth: more of the next frame would be copied out of the raw
          * buffer instead of read straight into the owner's. After a large frame, only the
          * header of the next one, likely of the same size, whose payload then comes direct.
          */
         const size_t spill =
             std::min(dec.rawRoom(), dec.lastDataLength() >= kLargeFrameBytes
                                         ? dec.lastDataHeaderBytes()
                                         : kWebSocketBufBytes);
         return tcpRecvPartialAround(ws->transport, nullptr, 0, dst, directRoom, dec.rawTail(),
                                     static_cast<int>(spill), transportRecvCb, ws);
      }
      return AsyncSocket_RecvPartial(ws->transport, dst, directRoom, transportRecvCb, ws);
   }
   ws->directRecv = false;
   if (dec.rawRoom() > 0) {
      return AsyncSocket_RecvPartial(ws->transport, dec.rawTail(), static_cast<int>(dec.rawRoom()),
                                     transportRecvCb, ws);
   }
   return AsyncSocket_CancelRecvEx(ws->transport, nullptr, nullptr, nullptr, true);
}

/* Why the decoder refused the stream, for the log line. */
const char *refusalText(WebSocketDecodeError why)
{
   switch (why) {
   case WebSocketDecodeError::Unmasked:
      return "unmasked";
   case WebSocketDecodeError::ControlLength:
      return "control frame too long";
   case WebSocketDecodeError::Reserved:
      return "reserved bits set";
   case WebSocketDecodeError::Fragment:
      return "fragment out of sequence";
   case WebSocketDecodeError::Length:
      return "length over 63 bits";
   default:
      return "refused";
   }
}

/* Answers the ping the decoder just returned with a pong carrying its payload. */
void answerPing(WebSocket *ws)
{
   if (ws->base.state != ASOCKSTATE_CONNECTED || ws->closeFrameSent) {
      return;
   }
   uint8_t key[4];
   ws->maskSource.next(key);
   auto *frame = static_cast<uint8_t *>(malloc(kWebSocketMaxControlFrameBytes));
   if (frame == nullptr) {
      return;
   }
   const WebSocketFrameDecoder &dec = *ws->decoder;
   size_t len = WebSocketPongFrameBuild(frame, dec.pingPayload(), dec.pingLength(),
                                        ws->server ? nullptr : key);
   int err = AsyncSocket_Send(
       ws->transport, frame, static_cast<int>(len),
       [](void *buf, int, AsyncSocket *, void *) { free(buf); }, nullptr);
   if (err != ASOCKERR_SUCCESS) {
      free(frame);
      Log("SOCKET %d (%d) Could not send websocket pong: %s\n", ws->base.id, fdOf(ws),
          AsyncSocket_Err2String(err));
   }
}

/*
 * Ends a stream the decoder refused: RFC 6455 protocol errors are answered with a close frame of
 * status 1002 first; refused opcodes and unmasked frames end it without an answer.
 */
void refuseStream(WebSocket *ws)
{
   AsyncSocket *asock = &ws->base;
   WebSocketDecodeError why = ws->decoder->error();
   if (why == WebSocketDecodeError::Opcode) {
      Warning("Received non-binary frame, opcode 0x%x\n", ws->decoder->badOpcode());
   } else {
      Warning("SOCKET %d (%d) Refused websocket frame (%s)\n", asock->id, fdOf(ws),
              refusalText(why));
   }
   if (why == WebSocketDecodeError::Reserved || why == WebSocketDecodeError::Fragment ||
       why == WebSocketDecodeError::Length) {
      int err = sendCloseFrame(ws, WS_CLOSE_PROTOCOL_ERROR);
      if (err != ASOCKERR_SUCCESS) {
         Log("SOCKET %d (%d) Could not send websocket close frame: %s\n", asock->id, fdOf(ws),
             AsyncSocket_Err2String(err));
      }
   }
   cancelTransportRecv(ws);
   WebSocketReportError(ws, ASOCKERR_INVALID);
}

/*
 * Runs with the header bytes the transport put into the raw buffer ahead of the rest of a read
 * (leadBytes), the bytes it put straight into the owner's buffer (directBytes), and then the
 * bytes added to the raw buffer, which follow them in the stream (all 0 when called from Recv).
 */
void frameProcessor(WebSocket *ws, size_t newBytes, size_t directBytes, size_t leadBytes)
{
   AsyncSocket *asock = &ws->base;
   AsyncSocketAddRef(asock);
   ws->inFrameCallback = true;
   WebSocketFrameDecoder &dec = *ws->decoder;
   if (leadBytes > 0 || directBytes > 0) {
      uint8_t *dst = nullptr;
      VERIFY(directBytes == 0 || ownerRoom(asock, &dst) >= directBytes);
      if (leadBytes > 0) {
         /* What is not the payload of the frame the lead began went to the raw buffer. */
         directBytes = dec.leadAdded(leadBytes, dst, directBytes);
      } else {
         dec.directAdded(dst, directBytes);
      }
      asock->recvPos += static_cast<int32_t>(directBytes);
   }
   dec.rawAdded(newBytes);
   if (directBytes > 0 && !dispatchOwner(ws)) {
      goto out;
   }
   for (bool going = true; going;) {
      while (asock->recvFn != nullptr && dec.payloadAvailable() > 0) {
         auto *dst = static_cast<uint8_t *>(asock->recvBuf) + asock->recvPos;
         asock->recvPos +=
             static_cast<int32_t>(dec.takePayload(dst, asock->recvLen - asock->recvPos));
         if (!dispatchOwner(ws)) {
            goto out;
         }
      }
      /* With the decoded payload all delivered, new payload goes straight to a pending receive. */
      uint8_t *direct = nullptr;
      size_t directRoom = ownerRoom(asock, &direct);
      size_t taken = 0;
      WebSocketDecode result = dec.decode(direct, directRoom, &taken);
      asock->recvPos += static_cast<int32_t>(taken);
      switch (result) {
      case WebSocketDecode::Error:
         refuseStream(ws);
         goto out;
      case WebSocketDecode::Close: {
         ws->closeStatus = dec.closeStatus();
         if (ws->closeStatus == WS_CLOSE_NO_STATUS) {
            Log("SOCKET %d (%d) Received websocket close frame with empty status code\n", asock->id,
                fdOf(ws));
         } else {
            Log("SOCKET %d (%d) Received websocket close frame, status code = %hu\n", asock->id,
                fdOf(ws), ws->closeStatus);
         }
         /* Data decoded before the close frame still goes to a pending receive. */
         bool delivering = true;
         if (taken > 0) {
            int err = ASOCKERR_SUCCESS;
            delivering = !AsyncSocketCheckAndDispatchRecv(asock, &err) && err == ASOCKERR_SUCCESS;
         }
         while (delivering && asock->recvFn != nullptr && dec.payloadAvailable() > 0) {
            auto *dst = static_cast<uint8_t *>(asock->recvBuf) + asock->recvPos;
            asock->recvPos +=
                static_cast<int32_t>(dec.takePayload(dst, asock->recvLen - asock->recvPos));
            int err = ASOCKERR_SUCCESS;
            if (AsyncSocketCheckAndDispatchRecv(asock, &err) || err != ASOCKERR_SUCCESS) {
               break;
            }
         }
         if (asock->state == ASOCKSTATE_CLOSED) {
            goto out;
         }
         int err = sendCloseFrame(ws, WebSocketCloseReplyStatus(ws->closeStatus));
         if (err != ASOCKERR_SUCCESS) {
            Log("SOCKET %d (%d) Could not send websocket close frame reply: %s\n", asock->id,
                fdOf(ws), AsyncSocket_Err2String(err));
         }
         cancelTransportRecv(ws);
         WebSocketReportError(ws, ASOCKERR_REMOTEDISCONNECT);
         goto out;
      }
      case WebSocketDecode::Ping:
         answerPing(ws);
         /* A pong the transport refused has reported its error, and the owner may have
          * closed the socket and its transport. */
         if (asock->state == ASOCKSTATE_CLOSED) {
            goto out;
         }
         if (taken > 0 && !dispatchOwner(ws)) {
            goto out;
         }
         break;
      default:
         if (taken > 0 && !dispatchOwner(ws)) {
            goto out;
         }
         /* PayloadFull with nothing decoded: the receive filled and raw bytes remain. */
         going = asock->recvFn != nullptr &&
                 (dec.payloadAvailable() > 0 || result == WebSocketDecode::PayloadFull);
         break;
      }
   }
   {
      int err = armTransport(ws);
      if (err != ASOCKERR_SUCCESS) {
         WebSocketReportError(ws, err);
      }
   }
out:
   ws->inFrameCallback = false;
   AsyncSocketRelease(asock);
}

void transportRecvCb(void *, int len, AsyncSocket *, void *clientData)
{
   auto *ws = static_cast<WebSocket *>(clientData);
   if (ws->directRecv) {
      ws->directRecv = false;
      int lead = 0;
      const int spilled = tcpIsPlain(ws->transport) ? tcpTakeAround(ws->transport, &lead) : 0;
      frameProcessor(ws, static_cast<size_t>(spilled), static_cast<size_t>(len),
                     static_cast<size_t>(lead));
   } else {
      frameProcessor(ws, static_cast<size_t>(len), 0, 0);
   }
}

int wsGetState(AsyncSocket *asock)
{
   return asock->state;
}

int wsSetOption(AsyncSocket *asock, int layer, int optID, const void *value, int len)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   return ws->transport != nullptr ? AsyncSocket_SetOption(ws->transport, layer, optID, value, len)
                                   : ASOCKERR_CLOSED;
}

int wsGetOption(AsyncSocket *asock, int layer, int optID, void *value, int *len)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   return ws->transport != nullptr ? AsyncSocket_GetOption(ws->transport, layer, optID, value, len)
                                   : ASOCKERR_CLOSED;
}

int wsGetGenericErrno(AsyncSocket *asock)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   return ws->transport != nullptr ? AsyncSocket_GetGenericErrno(ws->transport) : -1;
}

int wsGetFd(AsyncSocket *asock)
{
   return fdOf(WebSocketFromAsock(asock));
}

int wsGetRemoteIPStr(AsyncSocket *asock, char **ipStr)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   return ws->transport != nullptr ? AsyncSocket_GetRemoteIPStr(ws->transport, ipStr)
                                   : ASOCKERR_INVALID;
}

int wsGetINETIPStr(AsyncSocket *asock, int socketFamily, char **ipRetStr)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   return ws->transport != nullptr ? AsyncSocket_GetINETIPStr(ws->transport, socketFamily, ipRetStr)
                                   : ASOCKERR_INVALID;
}

int wsGetRemotePort(AsyncSocket *asock, uint32_t *port)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   return ws->transport != nullptr ? AsyncSocket_GetRemotePort(ws->transport, port)
                                   : ASOCKERR_INVALID;
}

int wsGetPort(AsyncSocket *asock)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   return ws->transport != nullptr ? AsyncSocket_GetPort(ws->transport) : -1;
}

int wsSetCloseOptions(AsyncSocket *asock, int flushWaitMs, AsyncSocketCloseCb)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   return ws->transport != nullptr
              ? AsyncSocket_SetCloseOptions(ws->transport, flushWaitMs, nullptr)
              : ASOCKERR_INVALID;
}

int wsRecv(AsyncSocket *asock, void *buf, int len, bool fireOnPartial, AsyncSocketRecvCb fn,
           void *clientData)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   if (asock->state != ASOCKSTATE_CONNECTED) {
      return ASOCKERR_CLOSED;
   }
   if (blockingRecvOutside(ws)) {
      Log("SOCKET %d (%d) Recv called while a blocking recv is pending.\n", asock->id, fdOf(ws));
      return ASOCKERR_INVALID;
   }
   int err = AsyncSocketSetRecvBuf(asock, buf, len, fireOnPartial, fn, clientData);
   if (err == ASOCKERR_SUCCESS && !ws->inFrameCallback) {
      frameProcessor(ws, 0, 0, 0);
   }
   return err;
}

/*
 * One binary frame of the owner's len bytes (masked by a client) in a new buffer, for the two
 * send slots: ASOCKERR_CLOSED unless connected, ASOCKERR_INVALID for a bad buffer,
 * ASOCKERR_GENERIC when it cannot be built.
 */
int buildFrame(WebSocket *ws, const void *buf, int len, uint8_t **frame, size_t *frameLen)
{
   if (ws->base.state != ASOCKSTATE_CONNECTED) {
      return ASOCKERR_CLOSED;
   }
   if (len < 0 || (len > 0 && buf == nullptr)) {
      return ASOCKERR_INVALID;
   }
   uint8_t key[4];
   if (!ws->server) {
      ws->maskSource.next(key);
   }
   *frame = WebSocketBinaryFrameBuild(buf, static_cast<size_t>(len), ws->server ? nullptr : key,
                                      frameLen);
   if (*frame != nullptr && *frameLen > INT32_MAX) {
      free(*frame);
      *frame = nullptr;
   }
   return *frame != nullptr ? ASOCKERR_SUCCESS : ASOCKERR_GENERIC;
}

/* The owner learns of its send once all of the frame is written or handed back. */
void finishFrameSend(FrameSend *f, int frameBytesSent)
{
   if (f->frame != nullptr) {
      f->ws->frameBuffers.give(f->frame);
   }
   if (f->fn != nullptr) {
      f->fn(f->ownerBuf, frameBytesSent == 0 ? 0 : f->ownerLen, &f->ws->base, f->clientData);
   }
   AsyncSocketRelease(&f->ws->base);
   delete f;
}

int wsSend(AsyncSocket *asock, void *buf, int len, AsyncSocketSendCb fn, void *clientData)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   if (asock->state != ASOCKSTATE_CONNECTED) {
      return ASOCKERR_CLOSED;
   }
   if (len < 0 || (len > 0 && buf == nullptr)) {
      return ASOCKERR_INVALID;
   }
   uint8_t key[4];
   if (!ws->server) {
      ws->maskSource.next(key);
   }
   auto *f = new FrameSend{ws, buf, len, fn, clientData, {}, 0, nullptr};
   const size_t headerLen = WebSocketFrameHeader(
       f->header, WS_OPCODE_BINARY, static_cast<size_t>(len), ws->server ? nullptr : key);
   if (headerLen + static_cast<size_t>(len) > INT32_MAX) {
      delete f;
      return ASOCKERR_GENERIC;
   }
   int err;
   AsyncSocketAddRef(asock);
   if (len > 0 && tcpIsPlain(ws->transport)) {
      err = tcpSendJoined(
          ws->transport, f->header, static_cast<int>(headerLen),
          [](void *, int sentLen, AsyncSocket *, void *cd) {
             static_cast<FrameSend *>(cd)->headerSent = sentLen;
          },
          f, buf, len,
          [](void *, int sentLen, AsyncSocket *, void *cd) {
             auto *p = static_cast<FrameSend *>(cd);
             finishFrameSend(p, p->headerSent + sentLen);
          },
          f, ws->server ? nullptr : key);
   } else {
      f->frame = ws->frameBuffers.take(headerLen + static_cast<size_t>(len));
      if (f->frame == nullptr) {
         AsyncSocketRelease(asock);
         delete f;
         return ASOCKERR_GENERIC;
      }
      size_t frameLen = WebSocketBinaryFrameWrite(f->frame, buf, static_cast<size_t>(len),
                                                  ws->server ? nullptr : key);
      err = AsyncSocket_Send(
          ws->transport, f->frame, static_cast<int>(frameLen),
          [](void *, int sentLen, AsyncSocket *, void *cd) {
             finishFrameSend(static_cast<FrameSend *>(cd), sentLen);
          },
          f);
   }
   if (err != ASOCKERR_SUCCESS) {
      if (f->frame != nullptr) {
         ws->frameBuffers.give(f->frame);
      }
      delete f;
      AsyncSocketRelease(asock);
   }
   return err;
}

/* *sent is the transport's count: the frame header is included. */
int wsSendBlocking(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMS)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   uint8_t *frame = nullptr;
   size_t frameLen = 0;
   int built = buildFrame(ws, buf, len, &frame, &frameLen);
   if (built != ASOCKERR_SUCCESS) {
      return built;
   }
   int err =
       AsyncSocket_SendBlocking(ws->transport, frame, static_cast<int>(frameLen), sent, timeoutMS);
   free(frame);
   return err;
}

int wsDoOneMsg(AsyncSocket *asock, bool read, int timeoutMS)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   if (ws->transport == nullptr) {
      return ASOCKERR_INVALID;
   }
   AsyncSocketAddRef(asock);
   ws->blockingRecvCount++;
   int err = AsyncSocket_DoOneMsg(ws->transport, read, timeoutMS);
   ws->blockingRecvCount--;
   AsyncSocketRelease(asock);
   return err;
}

int wsClose(AsyncSocket *asock)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   if (asock->state == ASOCKSTATE_CLOSED) {
      return ASOCKERR_CLOSED;
   }
   ws->handshakeTimer.stop();
   if (ws->closeStatus == 0 && asock->state == ASOCKSTATE_CONNECTED) {
      int err = sendCloseFrame(ws, WS_CLOSE_NORMAL);
      if (err != ASOCKERR_SUCCESS) {
         Log("%s: failed to send close frame (%d)\n", "WebSocketClose", err);
      }
   }
   asock->state = ASOCKSTATE_CLOSED;
   int result = ASOCKERR_SUCCESS;
   if (ws->transport != nullptr) {
      /* The close may free the transport at once (outside its own callbacks nothing else holds
       * it), and what runs after it in the caller's chain asks this socket for its fd. */
      result = AsyncSocket_Close(std::exchange(ws->transport, nullptr));
   }
   AsyncSocketTeardownSocket(asock);
   return result;
}

int wsCancelRecv(AsyncSocket *asock, int *partial, void **buf, void **fn, bool)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   if (blockingRecvOutside(ws)) {
      Log("SOCKET %d (%d) Cannot cancel while blocking recv is pending\n", asock->id, fdOf(ws));
      return ASOCKERR_INVALID;
   }
   AsyncSocketCancelRecv(asock, partial, buf, fn);
   cancelTransportRecv(ws);
   return ASOCKERR_SUCCESS;
}

int wsGetWebSocketError(AsyncSocket *asock)
{
   return static_cast<int>(WebSocketFromAsock(asock)->upgradeStatus);
}

const char *wsGetURI(AsyncSocket *asock)
{
   return WebSocketFromAsock(asock)->request.uri.get();
}

const char *wsGetCookie(AsyncSocket *asock)
{
   return WebSocketFromAsock(asock)->request.cookie.get();
}

uint16_t wsGetCloseStatus(AsyncSocket *asock)
{
   return WebSocketFromAsock(asock)->closeStatus;
}

const char *wsGetProtocol(AsyncSocket *asock)
{
   return WebSocketFromAsock(asock)->request.protocol;
}

int wsSetCookie(AsyncSocket *asock, void *, const char *path, const char *value)
{
   WebSocket *ws = WebSocketFromAsock(asock);
   if (ws->responseBuf == nullptr ||
       !WebSocketServerAddCookie(ws->responseBuf.get(), path, value)) {
      return 1;
   }
   return 0;
}

int wsSetDelay(AsyncSocket *asock, bool delay)
{
   WebSocketFromAsock(asock)->delayUpgradeResponse = delay;
   return ASOCKERR_SUCCESS;
}

void wsDestroy(AsyncSocket *asock)
{
   delete WebSocketFromAsock(asock);
}

AsyncSocketOps makeOps()
{
   AsyncSocketOps ops{};
   ops.getState = wsGetState;
   ops.setOption = wsSetOption;
   ops.getOption = wsGetOption;
   ops.getGenericErrno = wsGetGenericErrno;
   ops.getFd = wsGetFd;
   ops.getRemoteIPStr = wsGetRemoteIPStr;
   ops.getINETIPStr = wsGetINETIPStr;
   ops.getRemotePort = wsGetRemotePort;
   ops.getPort = wsGetPort;
   ops.setCloseOptions = wsSetCloseOptions;
   ops.recv = wsRecv;
   ops.send = wsSend;
   ops.close = wsClose;
   ops.cancelRecv = wsCancelRecv;
   ops.getWebSocketError = wsGetWebSocketError;
   ops.getWebSocketURI = wsGetURI;
   ops.getWebSocketCookie = wsGetCookie;
   ops.getWebSocketCloseStatus = wsGetCloseStatus;
   ops.getWebSocketProtocol = wsGetProtocol;
   ops.setWebSocketCookie = wsSetCookie;
   ops.setDelayWebSocketUpgradeResponse = wsSetDelay;
   ops.sendBlocking = wsSendBlocking;
   ops.doOneMsg = wsDoOneMsg;
   ops.destroy = wsDestroy;
   return ops;
}

const AsyncSocketOps kWebSocketOps = makeOps();

} // namespace

WebSocket *WebSocketCreate(AsyncSocket *transport, const AsyncSocketPollParams *pollParams,
                           bool server, const char *const *protocols)
{
   auto *ws = new WebSocket;
   AsyncSocketInitSocket(&ws->base, pollParams, &kWebSocketOps);
   ws->base.state = ASOCKSTATE_LISTENING;
   ws->transport = transport;
   ws->server = server;
   for (const char *const *p = protocols != nullptr ? protocols : webSocketDefaultProtocols;
        *p != nullptr; p++) {
      ws->protocolNames.emplace_back(*p);
   }
   for (const std::string &name : ws->protocolNames) {
      ws->protocols.push_back(name.c_str());
   }
   ws->protocols.push_back(nullptr);
   return ws;
}

void WebSocketReportError(WebSocket *ws, int code)
{
   if (ws->base.state == ASOCKSTATE_CLOSED) {
      Log("SOCKET %d (%d) Not invoking asock errorCb because the socket is already closed.\n",
          ws->base.id, fdOf(ws));
      return;
   }
   AsyncSocketHandleError(&ws->base, code);
}

void WebSocketTransportError(int error, AsyncSocket *, void *clientData)
{
   auto *ws = static_cast<WebSocket *>(clientData);
   if (ws->handshakeBuf != nullptr) {
      uint32_t status = WebSocketHttpStatus(ws->handshakeBuf->text);
      if (status != 0) {
         ws->upgradeStatus = status;
         Log("Received http message - %.12s\n", ws->handshakeBuf->text);
      }
   }
   if (ws->server && ws->base.state == ASOCKSTATE_CONNECTING) {
      AsyncSocketAddRef(&ws->base);
      wsClose(&ws->base);
      AsyncSocketRelease(&ws->base);
      return;
   }
   WebSocketReportError(ws, error);
}

void WebSocketBecomeConnected(WebSocket *ws)
{
   ws->base.state = ASOCKSTATE_CONNECTED;
   // The handshake is over: the connection leaves the listener's pending ones, and what it logs
   // from now on is logged.
   ws->admissionSlot.release();
   if (ws->transport != nullptr && ws->transport->logQuiet) {
      ws->transport->logQuiet = false;
      Log_SetThreadQuiet(false);
   }
   ws->decoder = std::make_unique<WebSocketFrameDecoder>(ws->server);
   ws->decoder->rawAppend(ws->earlyBytes.data(), ws->earlyBytes.size());
   ws->earlyBytes.clear();
   if (ws->connectFn != nullptr) {
      AsyncSocketAddRef(&ws->base);
      ws->connectFn(&ws->base, ws->connectClientData);
      AsyncSocketRelease(&ws->base);
   }
}
