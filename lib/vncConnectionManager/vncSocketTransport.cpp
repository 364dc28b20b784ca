// The socket transport: the display protocol over one AsyncSocket handed over by the host, with
// the audio messages on the same socket. Its callbacks arrive on the poll thread under the host's
// lock of the socket, which is also the transport's lock.

#include "vncTransport.h"

#include "log.h"
#include "util.h"
#include "vncEncode.h"

#include <cstdlib>

namespace {

/* The statistics record of AsyncSocket_GetNetworkStats. */
struct SocketNetworkStats {
   uint32_t pathCapacity; /* bytes */
   uint32_t rttMs;
   int32_t rttVarMs;
   int32_t queuedBytes;
   uint32_t inFlightBytes;
   double lossPercent;
};

struct SocketTransport {
   VNCTransport head;
   AsyncSocket *asock;
   uint32_t id;
   bool handshake;
   bool closed; /* callbacks cancelled: nothing more is sent or received */
   uint8_t *readBuf;
   uint32_t readRoom;
   uint32_t received;
   uint32_t wanted;
};

SocketTransport *Socket(VNCTransport *transport)
{
   return reinterpret_cast<SocketTransport *>(transport);
}

void OnRecv(void *buf, int len, AsyncSocket *asock, void *clientData);

void PostRecv(SocketTransport *s)
{
   if (s->readBuf == nullptr) {
      int partial = 0;
      void *recvBuf = nullptr;
      void *recvFn = nullptr;
      AsyncSocket_CancelRecvEx(s->asock, &partial, &recvBuf, &recvFn, false);
      VNCTransportRaiseError(&s->head);
      return;
   }
   if (AsyncSocket_RecvPartial(s->asock, s->readBuf + s->received,
                               static_cast<int>(s->readRoom - s->received), OnRecv,
                               s) != ASOCKERR_SUCCESS) {
      VNCTransportRaiseError(&s->head);
   }
}

void OnRecv(void *, int len, AsyncSocket *, void *clientData)
{
   auto *s = static_cast<SocketTransport *>(clientData);
   if (s->closed || len <= 0) {
      return;
   }
   s->received += static_cast<uint32_t>(len);
   if (s->received >= s->wanted) {
      uint32_t got = s->received;
      s->received = 0;
      VNCEncode_CompleteRead(s->head.encoder, got, &s->readBuf, &s->readRoom, &s->wanted);
   }
   PostRecv(s);
}

void OnSent(void *buf, int, AsyncSocket *, void *clientData)
{
   auto *s = static_cast<SocketTransport *>(clientData);
   free(buf);
   if (s->head.encoder != nullptr) {
      VNCEncode_CompleteSend(s->head.encoder);
   }
}

void OnAudioSent(void *buf, int, AsyncSocket *, void *)
{
   free(buf);
}

void OnError(int error, AsyncSocket *asock, void *clientData)
{
   auto *s = static_cast<SocketTransport *>(clientData);
   int id = AsyncSocket_GetID(asock);
   int fd = AsyncSocket_GetFd(asock);
   if (error == ASOCKERR_REMOTEDISCONNECT) {
      Log("SOCKET %d (%d) VNC Remote Disconnect: socket closed.\n", id, fd);
   } else if (error == ASOCKERR_GENERIC) {
      Log("SOCKET %d (%d) VNC Remote Disconnect.\n", id, fd);
   } else {
      Warning("VNC Socket error: (%d) %s.\n", error, AsyncSocket_Err2String(error));
      Log("SOCKET %d (%d) Deferring VNC socket error.\n", id, fd);
   }
   VNCTransportRaiseError(&s->head);
}

uint32_t GetID(VNCTransport *transport)
{
   return Socket(transport)->id;
}

bool No(VNCTransport *)
{
   return false;
}

void GetNetworkStats(VNCTransport *transport, VNCTransportNetworkStats *stats)
{
   SocketNetworkStats raw = {};
   if (AsyncSocket_GetNetworkStats(Socket(transport)->asock, &raw) != ASOCKERR_SUCCESS) {
      *stats = {125000.0, 0.07, 0, 0};
      return;
   }
   double rtt = raw.rttMs * 0.001;
   double capacity = raw.pathCapacity <= 1023 ? 1024.0 : raw.pathCapacity;
   stats->rtt = rtt;
   stats->bandwidth = rtt > 0 ? capacity / rtt : capacity;
   stats->queuedBytes = static_cast<uint32_t>(raw.queuedBytes > 0 ? raw.queuedBytes : 0);
   stats->inFlightBytes = raw.inFlightBytes;
}

void Send(SocketTransport *s, void *buf, uint32_t len, AsyncSocketSendCb done, bool display)
{
   if (s->closed) {
      free(buf);
      if (display && s->head.encoder != nullptr) {
         VNCEncode_CompleteSend(s->head.encoder);
      }
      return;
   }
   if (AsyncSocket_Send(s->asock, buf, static_cast<int>(len), done, s) != ASOCKERR_SUCCESS) {
      free(buf);
      VNCTransportRaiseError(&s->head);
   }
}

void Write(VNCTransport *transport, void *buf, uint32_t len)
{
   Send(Socket(transport), buf, len, OnSent, true);
}

void WriteAudio(VNCTransport *transport, void *buf, uint32_t len)
{
   Send(Socket(transport), buf, len, OnAudioSent, false);
}

void Start(VNCTransport *transport, VNCEncoder *encoder)
{
   SocketTransport *s = Socket(transport);
   transport->encoder = encoder;
   VNCEncode_GetReadBuffer(encoder, &s->readBuf, &s->readRoom, &s->wanted);
   s->received = 0;
   PostRecv(s);
}

void CloseChannels(VNCTransport *transport)
{
   SocketTransport *s = Socket(transport);
   if (!s->closed) {
      s->closed = true;
      AsyncSocket_CancelCbForClose(s->asock);
   }
   VNCTransportEvent event = {transport->cnx, VNC_TRANSPORT_EVENT_CHANNELS_CLOSED, 0};
   VNCTransportEmitEvent(&event);
}

void NoteEncoderStatus(VNCTransport *, const uint8_t *) {}

const VNCTransportOps kOps = {
    GetID, No, No, GetNetworkStats, Write, WriteAudio, Start, CloseChannels, NoteEncoderStatus,
};

} // namespace

VNCTransport *VNCSocketTransport_Create(uint64_t cnx, bool handshake, MXUserRecLock *hostLock,
                                        AsyncSocket *asock)
{
   auto *s = static_cast<SocketTransport *>(UtilSafeCalloc0(1, sizeof(SocketTransport)));
   s->head.hostLock = hostLock;
   s->head.cnx = cnx;
   s->head.ops = &kOps;
   s->asock = asock;
   s->handshake = handshake;
   MXUser_AcquireRecLock(hostLock);
   s->id = static_cast<uint32_t>(AsyncSocket_GetID(asock));
   int one = 1;
   if (AsyncSocket_SetOption(asock, 6, 1, &one, sizeof one) != ASOCKERR_SUCCESS) {
      Log("VNC-Connection: Failed to enable TCP nodelay.\n");
   }
   AsyncSocket_SetErrorFn(asock, OnError, s);
   uint8_t lowLatency = 1;
   AsyncSocket_SetOption(asock, ASYNC_SOCKET_OPTS_LAYER_BASE,
                         ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE, &lowLatency, sizeof lowLatency);
   SocketNetworkStats probe = {};
   s->head.statsEnabled = AsyncSocket_GetNetworkStats(asock, &probe) == ASOCKERR_SUCCESS;
   MXUser_ReleaseRecLock(hostLock);
   VNCTransportEvent event = {cnx, VNC_TRANSPORT_EVENT_UP, static_cast<uint8_t>(handshake)};
   VNCTransportEmitEvent(&event);
   return &s->head;
}

void VNCSocketTransport_Destroy(VNCTransport *transport, MXUserRecLock **hostLock,
                                AsyncSocket **asock)
{
   SocketTransport *s = Socket(transport);
   MXUserRecLock *lock = transport->hostLock;
   MXUser_AcquireRecLock(lock);
   if (!s->closed) {
      s->closed = true;
      AsyncSocket_CancelCbForClose(s->asock);
   }
   transport->encoder = nullptr;
   if (hostLock != nullptr) {
      *hostLock = lock;
   }
   if (asock != nullptr) {
      *asock = s->asock;
   }
   MXUser_ReleaseRecLock(lock);
   free(s);
}
