/*
 * One proxied connection of a UDP proxy instance: the accepted local TCP socket, the Tolm
 * connection opened for it and the copying between them. Every callback runs on the poll thread
 * under the instance lock. A side is read only while the other side holds at most
 * UDPPROXY_MAX_UNSENT_BYTES unsent; when one side fails, the other side's queued bytes are sent
 * before it is closed, so an orderly end of one peer reaches the other whole.
 */

#include "udpProxyInt.h"

#include "fecAsyncSocket.h"
#include "fecSocketOptions.h"
#include "vlkPoll.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kKeepAliveSeconds = 20;

/* A copy in flight: its length in front of the bytes handed to the socket. */
struct Chunk {
   size_t len;
   UDPProxyConnectionData *conn;
   UDPProxySide *to;
   uint8_t data[1];
};

Chunk *chunkOf(void *buf)
{
   return reinterpret_cast<Chunk *>(static_cast<uint8_t *>(buf) - offsetof(Chunk, data));
}

UDPProxySide *otherSide(UDPProxyConnectionData *c, UDPProxySide *s)
{
   return s == &c->local ? &c->remote : &c->local;
}

UDPProxySide *sideOf(UDPProxyConnectionData *c, AsyncSocket *asock)
{
   if (asock != nullptr && c->local.sock == asock) {
      return &c->local;
   }
   if (asock != nullptr && c->remote.sock == asock) {
      return &c->remote;
   }
   return nullptr;
}

void closeSide(UDPProxySide *s, const char *what)
{
   if (s->sock == nullptr) {
      return;
   }
   AsyncSocket *asock = s->sock;
   s->sock = nullptr;
   s->paused = false;
   const int state = AsyncSocket_GetState(asock);
   if (state == ASOCKSTATE_CLOSED) {
      UDPProxyLog(UDPPROXY_LOG_INFO, "UDPProxyCloseSocket",
                  "AsyncSocket object already closed ID:%d", s->id);
      return;
   }
   if (what != nullptr) {
      UDPProxyLog(UDPPROXY_LOG_INFO, "UDPProxyTransferError", "Closing %s ID:%d state:%s", what,
                  s->id, UDPProxyStateName(state));
   }
   AsyncSocket_SetErrorFn(asock, nullptr, nullptr);
   AsyncSocket_Close(asock);
}

/* Calls the instance's error callback once per connection. */
void report(UDPProxyConnectionData *c, int32_t kind)
{
   if (c->reported) {
      return;
   }
   c->reported = true;
   UDPProxyInstance *inst = c->instance;
   if (inst->errorFn != nullptr) {
      inst->errorFn(kind, inst->remoteHost.c_str(), inst->requestContext);
   }
}

void receiveData(void *buf, int len, AsyncSocket *asock, void *clientData);

/* Arms the partial receive of side s (it stays armed across completions); false (a transfer
 * error was handled) on failure. */
bool postRecv(UDPProxyConnectionData *c, UDPProxySide *s);

void transferError(int error, AsyncSocket *asock, void *clientData)
{
   auto *c = static_cast<UDPProxyConnectionData *>(clientData);
   UDPProxySide *s = sideOf(c, asock);
   UDPProxyLog(UDPPROXY_LOG_ERROR, "UDPProxyTransferError",
               "Transfer error:%d ID:%d state:%s GenErr:%d msg:%s", error,
               s != nullptr ? s->id : AsyncSocket_GetID(asock),
               UDPProxyStateName(AsyncSocket_GetState(asock)), AsyncSocket_GetGenericErrno(asock),
               AsyncSocket_Err2String(error));
   if (s == nullptr) {
      return;
   }
   c->forwarding = false;
   closeSide(s, s == &c->local ? "Local" : "Remote");
   UDPProxySide *o = otherSide(c, s);
   /* What the failed side sent last still goes out; the other side closes once it is sent. */
   if (o->unsent == 0) {
      closeSide(o, o == &c->local ? "Local" : "Remote");
   } else {
      AsyncSocket_CancelRecv(o->sock, nullptr, nullptr, nullptr);
   }
   report(c, UDPPROXY_ERROR_TRANSFER);
}

void sendComplete(void *buf, int, AsyncSocket *, void *)
{
   Chunk *chunk = chunkOf(buf);
   UDPProxyConnectionData *c = chunk->conn;
   UDPProxySide *to = chunk->to;
   UDPProxyLog(UDPPROXY_LOG_TRACE, "UDPProxySendComplete", "Transfer done:%d bytes to:%d",
               static_cast<int>(chunk->len), to->id);
   to->unsent -= chunk->len;
   free(chunk);
   if (to->sock == nullptr) {
      return;
   }
   if (!c->forwarding) {
      if (to->unsent == 0) {
         closeSide(to, to == &c->local ? "Local" : "Remote");
      }
      return;
   }
   UDPProxySide *from = otherSide(c, to);
   if (from->paused && to->unsent <= UDPPROXY_MAX_UNSENT_BYTES) {
      from->paused = false;
      postRecv(c, from);
   }
}

void receiveData(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   auto *c = static_cast<UDPProxyConnectionData *>(clientData);
   UDPProxySide *from = sideOf(c, asock);
   if (from == nullptr || !c->forwarding || len <= 0) {
      return;
   }
   UDPProxySide *to = otherSide(c, from);
   auto *chunk = static_cast<Chunk *>(malloc(offsetof(Chunk, data) + static_cast<size_t>(len)));
   if (chunk == nullptr) {
      transferError(ASOCKERR_GENERIC, asock, c);
      return;
   }
   chunk->len = static_cast<size_t>(len);
   chunk->conn = c;
   chunk->to = to;
   memcpy(chunk->data, buf, chunk->len);
   UDPProxyLog(UDPPROXY_LOG_TRACE, "UDPProxyReceiveData", "Transfer start:%d bytes from:%d to:%d",
               len, from->id, to->id);
   to->unsent += chunk->len;
   const int err = AsyncSocket_Send(to->sock, chunk->data, len, sendComplete, nullptr);
   if (err != ASOCKERR_SUCCESS) {
      to->unsent -= chunk->len;
      free(chunk);
      transferError(err, to->sock, c);
      return;
   }
   if (!c->forwarding || from->sock == nullptr) {
      return; /* the send failed later inside the call */
   }
   if (to->unsent > UDPPROXY_MAX_UNSENT_BYTES) {
      /* A partial receive stays armed after its callback: it has to be withdrawn. */
      from->paused = true;
      AsyncSocket_CancelRecv(from->sock, nullptr, nullptr, nullptr);
   }
}

bool postRecv(UDPProxyConnectionData *c, UDPProxySide *s)
{
   const int err =
       AsyncSocket_RecvPartial(s->sock, s->buf, static_cast<int>(sizeof s->buf), receiveData, c);
   if (err != ASOCKERR_SUCCESS) {
      transferError(err, s->sock, c);
      return false;
   }
   return true;
}

void connectError(int error, AsyncSocket *asock, void *clientData)
{
   auto *c = static_cast<UDPProxyConnectionData *>(clientData);
   UDPProxyLog(UDPPROXY_LOG_ERROR, "UDPProxyConnectError",
               "Connect error %d (%s) on asock %p ID %d, state = %s", error,
               AsyncSocket_Err2String(error), static_cast<void *>(asock),
               asock != nullptr ? AsyncSocket_GetID(asock) : -1,
               UDPProxyStateName(asock != nullptr ? AsyncSocket_GetState(asock) : -1));
   /* Both sides go: a remote still connecting would otherwise outlive its local client. */
   closeSide(&c->local, nullptr);
   closeSide(&c->remote, nullptr);
   report(c, asock != nullptr ? UDPPROXY_ERROR_CONNECT : UDPPROXY_ERROR_CONNECT_NO_SOCKET);
}

void remoteConnected(AsyncSocket *asock, void *clientData)
{
   auto *c = static_cast<UDPProxyConnectionData *>(clientData);
   if (c->local.sock == nullptr) {
      AsyncSocket_Close(asock);
      return;
   }
   c->remote.sock = asock;
   c->remote.id = AsyncSocket_GetID(asock);
   c->forwarding = true;
   AsyncSocket_SetErrorFn(c->local.sock, transferError, c);
   AsyncSocket_SetErrorFn(c->remote.sock, transferError, c);
   if (!postRecv(c, &c->local) || !postRecv(c, &c->remote)) {
      return;
   }
   UDPProxyLog(UDPPROXY_LOG_INFO, "UDPProxyRemoteConnected",
               "Data receive ready. Local:%d Remote:%d", c->local.id, c->remote.id);
}

UDPProxyConnectionData *localConnection(UDPProxyInstance *inst, AsyncSocket *asock)
{
   auto &slot = inst->connections[asock];
   if (slot == nullptr) {
      slot = std::make_unique<UDPProxyConnectionData>();
      slot->instance = inst;
   } else {
      if (slot->local.sock != nullptr && slot->local.sock != asock) {
         UDPProxyLog(UDPPROXY_LOG_ERROR, "UDPProxyGetLocalConnection",
                     "AsyncSocket mismatch ID:%d Local:%d", AsyncSocket_GetID(asock),
                     slot->local.id);
      }
      /* The address of a closed socket came back: start the record afresh. */
      closeSide(&slot->local, nullptr);
      closeSide(&slot->remote, nullptr);
      slot->local.unsent = slot->remote.unsent = 0;
      slot->forwarding = false;
      slot->reported = false;
   }
   return slot.get();
}

} // namespace

void UDPProxyClientConnected(AsyncSocket *asock, void *clientData)
{
   static const char kFn[] = "UDPProxyClientConnected";
   auto *inst = static_cast<UDPProxyInstance *>(clientData);
   if (inst->remoteHost.empty()) {
      UDPProxyLog(UDPPROXY_LOG_ERROR, kFn, "Remote hostname is not set. Close local connection.");
      AsyncSocket_Close(asock);
      return;
   }
   UDPProxyConnectionData *c = localConnection(inst, asock);
   c->local.sock = asock;
   c->local.id = AsyncSocket_GetID(asock);
   AsyncSocket_SetErrorFn(asock, connectError, c);
   UDPProxyLog(UDPPROXY_LOG_NOTICE, kFn, "Connecting to remote socket: %s:%u",
               inst->remoteHost.c_str(), inst->remotePort);
   FECSocketOptionsStatic options;
   FECSocketOptionsStatic_CreateDefault(&options);
   options.keepAliveSeconds = kKeepAliveSeconds;
   const AsyncSocketPollParams poll{0, inst->lock, POLL_CS_MAIN, nullptr};
   int err = 0;
   AsyncSocket *remote = FECAsyncSocket_Connect(inst->remoteHost.c_str(), inst->remotePort,
                                                remoteConnected, c, 0, &poll, false, nullptr,
                                                nullptr, inst->label, nullptr, 0, &options, &err);
   if (remote == nullptr) {
      UDPProxyLog(UDPPROXY_LOG_ERROR, kFn, "Remote connect failed, error = %d (%s)", err,
                  AsyncSocket_Err2String(err));
      connectError(err, asock, c);
      return;
   }
   /* Not yet the record's remote: that happens once it connects. */
   AsyncSocket_SetErrorFn(remote, connectError, c);
   c->remote.sock = remote;
   c->remote.id = AsyncSocket_GetID(remote);
}

void UDPProxyCloseConnections(UDPProxyInstance *instance)
{
   for (auto &entry : instance->connections) {
      UDPProxyConnectionData *c = entry.second.get();
      c->forwarding = false;
      closeSide(&c->local, nullptr);
      closeSide(&c->remote, nullptr);
   }
}
