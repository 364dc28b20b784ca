// The Tolm AsyncSocket adapter: the operations table, the hand-over of Tolm events to the
// owner's poll thread and the receive, send, accept and state steps that run there.
#include "fecAsyncSocketInt.h"

#include "asyncSocketNetworkStats.h"
#include "fecSocket.h"
#include "log.h"
#include "util.h"
#include "vlkPoll.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The cast goes from the generic socket back to the adapter that contains it, so it holds only for
// sockets whose base is embedded at the start of a FECAsyncSocket. Callers get such a pointer
// through kFecOps; FECAsyncSocketGetFec compares the table address before it casts.
FECAsyncSocket *fromAsock(AsyncSocket *asock)
{
   return reinterpret_cast<FECAsyncSocket *>(asock);
}

// The reverse of fromAsock. Taking the member's address needs no cast and no assumption about the
// layout.
AsyncSocket *asockOf(FECAsyncSocket *s)
{
   return &s->base;
}

// ---- Hand-over from the FEC host thread ----

void recvStep(void *data);
void sendStep(void *data);
void acceptStep(void *data);
void stateStep(void *data);

// Registers step once: only the caller that turns flag from 0 to 1 adds the poll callback.
void schedule(FECAsyncSocket *s, std::atomic<uint32_t> &flag, PollerFunction step)
{
   // The flag folds a burst of events into one callback: of three readable events before recvStep
   // runs, the first turns 0 to 1 and registers, the other two see 1 and return. It is atomic
   // because the Tolm callbacks set it on the host thread while the step clears it on the poll
   // thread.
   if (flag.exchange(1) != 0) {
      return;
   }
   const AsyncSocketPollParams &pp = s->base.pollParams;
   if (Poll_Callback(pp.pollClass, static_cast<int>(pp.flags), step, s, POLL_REALTIME, 0,
                     pp.lock) != POLL_STATUS_OK) {
      // A failed registration puts the flag back to 0. Left at 1, it would make later events
      // return early above, and the step would not be registered again.
      Warning("SOCKET %d (%d) %s: poll registration failed\n", s->base.id, -1, "FECAsyncSocket");
      flag.store(0);
   }
}

// Counterpart of schedule: the exchange makes the removal happen only when the flag was set. The
// removal repeats the class, flags, function, data and type given at registration, so a change to
// the arguments there has to be made here too.
void unschedule(FECAsyncSocket *s, std::atomic<uint32_t> &flag, PollerFunction step)
{
   if (flag.exchange(0) != 0) {
      const AsyncSocketPollParams &pp = s->base.pollParams;
      Poll_CallbackRemove(pp.pollClass, static_cast<int>(pp.flags), step, s, POLL_REALTIME);
   }
}

// Runs on the FEC host thread, so it touches only the atomic flag and the poll registration.
// Reading and calling the owner are left to recvStep, which runs under the adapter's lock.
void onReadable(FECSocket *, void *data)
{
   auto *s = static_cast<FECAsyncSocket *>(data);
   schedule(s, s->recvScheduled, recvStep);
}

// Signals that a send which stopped short can go on. sendStep breaks off on EAGAIN or a partial
// send without registering itself again, so it is this event that resumes the queue.
void onWriteable(FECSocket *, void *data)
{
   auto *s = static_cast<FECAsyncSocket *>(data);
   schedule(s, s->sendScheduled, sendStep);
}

// The new state is not passed along: stateStep asks the FEC socket for its state when it runs.
// Several changes before that collapse into one step that sees only the latest, which is why
// stateStep handles a connection that is already in FEC_CLOSE_WAIT.
void onStateChange(FECSocket *, void *data)
{
   auto *s = static_cast<FECAsyncSocket *>(data);
   schedule(s, s->stateScheduled, stateStep);
}

// One step may stand for several waiting children, so acceptStep goes on accepting until the
// listener has no more to give.
void onAcceptable(FECSocket *, void *data)
{
   auto *s = static_cast<FECAsyncSocket *>(data);
   schedule(s, s->acceptScheduled, acceptStep);
}

// ---- Steps on the poll thread (the poll callback holds the adapter's lock) ----

// Reads into the owner's receive while one is registered: EAGAIN ends quietly, the end of the
// peer's stream reports ASOCKERR_REMOTEDISCONNECT.
void recvLoop(FECAsyncSocket *s)
{
   // Outside ASOCKSTATE_CONNECTED nothing is read. A receive registered while connecting stays in
   // place, and reportConnected schedules recvStep once the connection is up.
   AsyncSocket *asock = asockOf(s);
   if (asock->state != ASOCKSTATE_CONNECTED || s->fec == nullptr) {
      return;
   }
   // While this is set, fecRecv does not schedule a step for a receive that the owner registers
   // from its callback, since the loop below reads recvFn, recvBuf and recvPos afresh on its next
   // round.
   s->inRecvLoop = true;
   while (asock->recvFn != nullptr && s->fec != nullptr) {
      auto *buf = static_cast<uint8_t *>(asock->recvBuf);
      // Asks only for what is still lacking. With recvLen 10 and recvPos 4, it reads up to 6 bytes
      // to offset 4, so bytes from earlier rounds or steps are kept.
      const ssize_t n = FECSocket_Recv(s->fec, buf + asock->recvPos,
                                       static_cast<size_t>(asock->recvLen - asock->recvPos));
      if (n < 0) {
         if (FECSocket_GetErrno(s->fec) != EAGAIN) {
            AsyncSocketHandleError(asock, ASOCKERR_GENERIC);
         }
         break;
      }
      if (n == 0) {
         AsyncSocketHandleError(asock, ASOCKERR_REMOTEDISCONNECT);
         break;
      }
      asock->recvPos += static_cast<int32_t>(n);
      // The dispatch can run the owner's callback, which may close the socket, cancel the receive
      // or register another one. The loop therefore ends on a true result or a missing recvFn, and
      // its condition tests s->fec again before the next read.
      int error;
      if (AsyncSocketCheckAndDispatchRecv(asock, &error) || asock->recvFn == nullptr) {
         break;
      }
   }
   // Still valid after an owner callback closed the socket, because recvStep and stateStep hold a
   // reference around this call. A new caller has to do the same.
   s->inRecvLoop = false;
}

void recvStep(void *data)
{
   auto *s = static_cast<FECAsyncSocket *>(data);
   // Cleared before reading, so that data arriving during the loop can register another step.
   // Cleared afterwards, an event that came in between would find the flag at 1 and be lost.
   s->recvScheduled.store(0);
   AsyncSocketAddRef(asockOf(s));
   recvLoop(s);
   AsyncSocketRelease(asockOf(s));
}

// Sends the queue from the front, strictly in order, and calls an entry's callback only when its
// whole length has been taken. The reference keeps the adapter alive through callbacks that close
// it.
void sendStep(void *data)
{
   auto *s = static_cast<FECAsyncSocket *>(data);
   s->sendScheduled.store(0);
   AsyncSocket *asock = asockOf(s);
   AsyncSocketAddRef(asock);
   // Tested anew after each callback, since the owner may have closed the socket, which nulls
   // s->fec and empties the queue. While still connecting, the step leaves the queue untouched for
   // reportConnected to schedule again.
   while (asock->state == ASOCKSTATE_CONNECTED && s->fec != nullptr && !s->sendQueue.empty()) {
      FECAsyncSendEntry &e = s->sendQueue.front();
      int error = 0;
      // Resumes after the bytes already taken: an entry of 1000 with sent at 600 offers 400. If
      // 150 of them go, sent becomes 750 and the loop stops until the socket is writeable again.
      const ssize_t n = FECSocket_Send(s->fec, static_cast<uint8_t *>(e.buf) + e.sent,
                                       static_cast<size_t>(e.len - e.sent), &error);
      if (n < 0) {
         // EAGAIN leaves the entry at the front for the next writeable event; any other error goes
         // to the owner's error handling. The entry is not touched after that call, which may have
         // emptied the queue.
         if (error != EAGAIN) {
            AsyncSocketHandleError(asock, ASOCKERR_GENERIC);
         }
         break;
      }
      e.sent += static_cast<int>(n);
      if (e.sent < e.len) {
         break;
      }
      // Copied because pop_front destroys what e refers to. It is removed before the callback
      // runs, so a close from within the callback does not hand the same buffer back a second time
      // through cancelCallbacks.
      const FECAsyncSendEntry done = e;
      s->sendQueue.pop_front();
      done.fn(done.buf, done.len, asock, done.clientData);
   }
   AsyncSocketRelease(asock);
}

void wrapAcceptedChild(FECAsyncSocket *listener, FECSocket *child);

// Accepts until FECSocket_Accept returns nonzero, because one registered step can cover several
// events. The owner's accept callback is not called here: it runs later, from the child's own
// stateStep.
void acceptStep(void *data)
{
   auto *s = static_cast<FECAsyncSocket *>(data);
   s->acceptScheduled.store(0);
   AsyncSocket *asock = asockOf(s);
   AsyncSocketAddRef(asock);
   FECSocket *child = nullptr;
   while (s->fec != nullptr && asock->state != ASOCKSTATE_CLOSED &&
          FECSocket_Accept(s->fec, &child) == 0) {
      wrapAcceptedChild(s, child);
   }
   AsyncSocketRelease(asock);
}

// The connection is up: connected, the owner's queued work scheduled, its connect (or accept)
// callback called once.
void reportConnected(FECAsyncSocket *s)
{
   // The state changes first, because recvStep and sendStep do nothing unless it is
   // ASOCKSTATE_CONNECTED.
   AsyncSocket *asock = asockOf(s);
   if (asock->state == ASOCKSTATE_CONNECTING) {
      AsyncSocketSetState(asock, ASOCKSTATE_CONNECTED);
   }
   // Work the owner queued while connecting.
   if (!s->sendQueue.empty()) {
      schedule(s, s->sendScheduled, sendStep);
   }
   if (asock->recvFn != nullptr) {
      schedule(s, s->recvScheduled, recvStep);
   }
   // Cleared before the call, so that a later state step, or one caused by the callback itself,
   // finds null and does not report the connection again. In stateStep a null connectFn also means
   // that the connect has been reported already.
   AsyncSocketConnectCb fn = s->connectFn;
   if (fn != nullptr) {
      s->connectFn = nullptr;
      fn(asock, s->connectClientData);
   }
}

// Turns the FEC socket's current state into the adapter's state and the owner's callbacks. It may
// run twice for the same state, so the branches depend on connectFn and asock->state to avoid
// reporting a connection twice.
void stateStep(void *data)
{
   auto *s = static_cast<FECAsyncSocket *>(data);
   s->stateScheduled.store(0);
   AsyncSocket *asock = asockOf(s);
   // After fecClose there is no FEC socket left to ask.
   if (s->fec == nullptr) {
      return;
   }
   AsyncSocketAddRef(asock);
   switch (FECSocket_GetState(s->fec)) {
   case FEC_CLOSED:
      // A connectFn still in place means that the connection was never reported. It is dropped and
      // the failure goes through the error handling as ASOCKERR_CONNECT, so connectFn itself is
      // not called for a failed connect.
      if (s->connectFn != nullptr) {
         s->connectFn = nullptr;
         AsyncSocketHandleError(asock, ASOCKERR_CONNECT);
      } else if (asock->state != ASOCKSTATE_CALLBACKS_CANCELLED &&
                 asock->state != ASOCKSTATE_CLOSED) {
         // Once the connect has been reported, a close with ETIMEDOUT gives ASOCKERR_GENERIC and
         // any other errno ASOCKERR_REMOTEDISCONNECT.
         AsyncSocketHandleError(asock, FECSocket_GetErrno(s->fec) == ETIMEDOUT
                                           ? ASOCKERR_GENERIC
                                           : ASOCKERR_REMOTEDISCONNECT);
      }
      break;
   case FEC_LISTEN:
   case FEC_SYN_SENT:
   case FEC_SYN_RECEIVED:
      AsyncSocketSetState(asock, ASOCKSTATE_CONNECTING);
      break;
   case FEC_ESTABLISHED:
      reportConnected(s);
      break;
   case FEC_CLOSE_WAIT:
      if (asock->state == ASOCKSTATE_CONNECTING && s->connectFn != nullptr) {
         // Established and closed by the peer before this step ran (a peer that connects,
         // sends and closes at once): the owner still gets the connection, then its bytes and
         // the end of the stream through its receive; without one the next step reports the
         // disconnect, as for a connection that was up before.
         reportConnected(s);
         // State and recvFn are read after the owner's callback, which may have closed the socket
         // or registered a receive. With a receive in place, its own step finds the end of the
         // stream; otherwise this second stateStep finds connectFn null and takes the disconnect
         // branch.
         if (asock->state == ASOCKSTATE_CONNECTED && asock->recvFn == nullptr) {
            schedule(s, s->stateScheduled, stateStep);
         }
      } else if (asock->state == ASOCKSTATE_CONNECTED && asock->recvFn != nullptr &&
                 !s->inRecvLoop) {
         // The peer's last bytes may still wait: a registered receive takes them and then
         // meets the end of the stream, which reports the disconnect.
         recvLoop(s);
      } else if (asock->state != ASOCKSTATE_CALLBACKS_CANCELLED &&
                 asock->state != ASOCKSTATE_CLOSED) {
         AsyncSocketHandleError(asock, ASOCKERR_REMOTEDISCONNECT);
      }
      break;
   case FEC_PARENT:
      AsyncSocketSetState(asock, ASOCKSTATE_LISTENING);
      break;
   default:
      break;
   }
   AsyncSocketRelease(asock);
}

// ---- Operations ----

int fecCancelCbForClose(AsyncSocket *asock);

int fecGetState(AsyncSocket *asock)
{
   return AsyncSocketGetState(asock);
}

// Takes two options of the base layer. Low latency mode reads one byte, where any nonzero value
// turns it on; the DSCP value needs four. A shorter DSCP buffer, a null pointer or another layer
// ends in the warning and ASOCKERR_INVALID.
int fecSetOption(AsyncSocket *asock, int layer, int optID, const void *valuePtr, int inBufLen)
{
   FECAsyncSocket *s = fromAsock(asock);
   if (layer == ASYNC_SOCKET_OPTS_LAYER_BASE && valuePtr != nullptr && inBufLen >= 1) {
      if (optID == ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE) {
         s->lowLatency = *static_cast<const uint8_t *>(valuePtr) != 0;
         return ASOCKERR_SUCCESS;
      }
      if (optID == FEC_ASYNC_SOCKET_OPT_DSCP && inBufLen >= 4) {
         uint32_t value;
         // memcpy is used because valuePtr carries no promise of alignment for a 32-bit read.
         memcpy(&value, valuePtr, sizeof value);
         return s->fec != nullptr && FECSocket_SetDscpValue(s->fec, static_cast<int>(value))
                    ? ASOCKERR_SUCCESS
                    : ASOCKERR_GENERIC;
      }
   }
   Warning("%s: Option layer [%d] (option [%d]) is not supported for UDPFEC socket.\n",
           "FECAsyncSocketSetOption", layer, optID);
   return ASOCKERR_INVALID;
}

// *outBufLen is the buffer's capacity on entry and the size written on success, 1 or 4. On failure
// both outputs stay untouched.
int fecGetOption(AsyncSocket *asock, int layer, int optID, void *valuePtr, int *outBufLen)
{
   FECAsyncSocket *s = fromAsock(asock);
   if (layer == ASYNC_SOCKET_OPTS_LAYER_BASE && valuePtr != nullptr && outBufLen != nullptr) {
      if (optID == ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE && *outBufLen >= 1) {
         *static_cast<uint8_t *>(valuePtr) = s->lowLatency ? 1 : 0;
         *outBufLen = 1;
         return ASOCKERR_SUCCESS;
      }
      if (optID == FEC_ASYNC_SOCKET_OPT_DSCP && *outBufLen >= 4 && s->fec != nullptr) {
         const uint32_t value = static_cast<uint32_t>(FECSocket_GetDscpValue(s->fec));
         memcpy(valuePtr, &value, sizeof value);
         *outBufLen = 4;
         return ASOCKERR_SUCCESS;
      }
   }
   Warning("%s: Option layer [%d] (option [%d]) is not supported for UDPFEC socket.\n",
           "FECAsyncSocketGetOption", layer, optID);
   return ASOCKERR_INVALID;
}

// Returns 0 once fecClose has let go of the FEC socket, so the errno has to be read before
// closing.
int fecGetGenericErrno(AsyncSocket *asock)
{
   FECAsyncSocket *s = fromAsock(asock);
   return s->fec != nullptr ? FECSocket_GetErrno(s->fec) : 0;
}

// The numeric host text of addr as a new string, or null.
char *numericHost(const sockaddr *addr, socklen_t length)
{
   // NI_NUMERICHOST keeps getnameinfo from looking up a name, so the text is the address itself,
   // such as 127.0.0.1.
   char host[NI_MAXHOST];
   if (addr == nullptr || getnameinfo(addr, length, host, sizeof host, nullptr, 0,
                                      NI_NUMERICHOST) != 0) {
      return nullptr;
   }
   return Util_SafeStrdup(host);
}

// On success the caller owns *ipStr, a heap string to be released with free. On failure *ipStr is
// left unwritten.
int fecGetRemoteIPStr(AsyncSocket *asock, char **ipStr)
{
   FECAsyncSocket *s = fromAsock(asock);
   const sockaddr *addr = nullptr;
   socklen_t length = 0;
   if (s->fec != nullptr) {
      FECSocket_GetRemoteAddr(s->fec, &addr, &length);
   }
   // Both start out empty, so this one test covers a closed adapter as well as a socket that
   // reports no remote address.
   if (addr == nullptr || length == 0) {
      Warning("%s: FECSocket_GetRemoteAddr failed.\n", "FECAsyncSocketGetRemoteIPStr");
      return ASOCKERR_GENERIC;
   }
   char *text = numericHost(addr, length);
   // The text may exist although ipStr is null, so it is freed on this path; free accepts null for
   // the other case.
   if (text == nullptr || ipStr == nullptr) {
      free(text);
      Warning("%s: could not find IP address.\n", "FECAsyncSocketGetRemoteIPStr");
      return ASOCKERR_GENERIC;
   }
   *ipStr = text;
   return ASOCKERR_SUCCESS;
}

// length goes in as the room in ss and comes back as the size of the address, which numericHost
// then passes on to getnameinfo.
bool localAddr(FECAsyncSocket *s, sockaddr_storage *ss, socklen_t *length)
{
   *length = sizeof *ss;
   return s->fec != nullptr &&
          FECSocket_GetLocalAddr(s->fec, reinterpret_cast<sockaddr *>(ss), length) == 0;
}

int fecGetINETIPStr(AsyncSocket *asock, int socketFamily, char **ipRetStr)
{
   FECAsyncSocket *s = fromAsock(asock);
   if (ipRetStr == nullptr) {
      Warning("SOCKET %d (%d) %s: Output string is not usable.\n", asock->id, -1,
              "FECAsyncSocketGetINETIPStr");
      return ASOCKERR_INVALID;
   }
   sockaddr_storage ss;
   socklen_t length;
   if (!localAddr(s, &ss, &length)) {
      return ASOCKERR_GENERIC;
   }
   // Family 0 accepts whatever the socket is bound to. Otherwise the families have to match:
   // asking for AF_INET6 on a socket bound to an IPv4 address returns ASOCKERR_INVALID.
   if (socketFamily != 0 && socketFamily != ss.ss_family) {
      return ASOCKERR_INVALID;
   }
   char *text = numericHost(reinterpret_cast<const sockaddr *>(&ss), length);
   if (text == nullptr) {
      Warning("SOCKET %d (%d) %s: could not find IP address.\n", asock->id, -1,
              "FECAsyncSocketGetINETIPStr");
      return ASOCKERR_GENERIC;
   }
   *ipRetStr = text;
   return ASOCKERR_SUCCESS;
}

int fecGetPort(AsyncSocket *asock)
{
   FECAsyncSocket *s = fromAsock(asock);
   sockaddr_storage ss;
   socklen_t length = sizeof ss;
   // EBADF stands in as the error code when the FEC socket is gone, so both failures share the
   // warning below.
   const int rc = s->fec != nullptr
                      ? FECSocket_GetLocalAddr(s->fec, reinterpret_cast<sockaddr *>(&ss), &length)
                      : EBADF;
   if (rc != 0) {
      Warning("%s: FECSocket_GetLocalAddr failed with ERROR: 0x%x.\n", "FECAsyncSocketGetPort",
              rc);
      return -1;
   }
   // The port is stored in network byte order: the bytes 0x20 0xFB come back as 8443. Results lie
   // in 0 to 65535, which keeps -1 free to mean failure.
   if (ss.ss_family == AF_INET) {
      return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
   }
   if (ss.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
   }
   Warning("%s: could not find IP address and port.\n", "FECAsyncSocketGetPort");
   return -1;
}

// Only registers the buffer; the bytes arrive later through recvStep. It is accepted while still
// connecting, and then waits for reportConnected.
int fecRecv(AsyncSocket *asock, void *buf, int len, bool fireOnPartial, AsyncSocketRecvCb recvFn,
            void *clientData)
{
   FECAsyncSocket *s = fromAsock(asock);
   if (asock->state == ASOCKSTATE_CALLBACKS_CANCELLED || asock->state == ASOCKSTATE_CLOSED) {
      return ASOCKERR_INVALID;
   }
   const int rc = AsyncSocketSetRecvBuf(asock, buf, len, fireOnPartial, recvFn, clientData);
   // Scheduled without waiting for a readable event, because bytes may already be waiting from
   // before the receive was registered.
   if (rc == ASOCKERR_SUCCESS && !s->inRecvLoop) {
      schedule(s, s->recvScheduled, recvStep);
   }
   return rc;
}

// The buffer is not copied into the queue, only its pointer, so it must stay valid until sendFn
// has been called. sendFn runs once for an accepted send, with len when it was sent in full or
// with a smaller count if cancelCallbacks hands it back.
int fecSend(AsyncSocket *asock, void *buf, int len, AsyncSocketSendCb sendFn, void *clientData)
{
   FECAsyncSocket *s = fromAsock(asock);
   if (asock->state == ASOCKSTATE_CALLBACKS_CANCELLED || asock->state == ASOCKSTATE_CLOSED ||
       buf == nullptr || len <= 0 || sendFn == nullptr) {
      return ASOCKERR_INVALID;
   }
   int taken = 0;
   // The direct attempt is made only with an empty queue; otherwise these bytes would overtake
   // earlier ones. A failure counts as nothing taken, so the entry is queued and sendStep meets
   // the error and reports it.
   if (s->sendQueue.empty() && s->fec != nullptr) {
      int error = 0;
      const ssize_t n = FECSocket_TrySend(s->fec, buf, static_cast<size_t>(len), &error);
      taken = n > 0 ? static_cast<int>(n) : 0;
   }
   // Only low latency mode with the whole buffer taken calls sendFn from within this call. In the
   // default mode even a fully taken buffer goes through the queue, so that sendFn runs from
   // sendStep, after fecSend has returned.
   if (taken < len || !s->lowLatency) {
      s->sendQueue.push_back(FECAsyncSendEntry{buf, len, taken, sendFn, clientData});
      schedule(s, s->sendScheduled, sendStep);
   } else {
      sendFn(buf, len, asock, clientData);
   }
   return ASOCKERR_SUCCESS;
}

// Full means that at least one send has not been reported back yet, whatever its size.
int fecIsSendBufferFull(AsyncSocket *asock)
{
   return fromAsock(asock)->sendQueue.empty() ? 0 : 1;
}

int fecGetNetworkStats(AsyncSocket *asock, void *stats)
{
   FECAsyncSocket *s = fromAsock(asock);
   if (stats == nullptr || s->fec == nullptr) {
      return ASOCKERR_INVALID;
   }
   auto *st = static_cast<AsyncSocketNetworkStats *>(stats);
   FECSocket_GetNetworkStats(s->fec, &st->capacityBytes, &st->rttMs, &st->rttVarMs,
                             &st->queuedBytes, &st->inflightBytes, &st->lossPercent);
   // Adds what the FEC socket has not seen yet. Entries of 1000 bytes with 600 sent and 500 bytes
   // with none sent add 400 and 500, so 900 in total.
   for (const FECAsyncSendEntry &e : s->sendQueue) {
      st->queuedBytes += e.len - e.sent;
   }
   return ASOCKERR_SUCCESS;
}

// Clears the Tolm callbacks (waiting out one running on the host thread), withdraws the pending
// steps and hands every queued send back with the bytes sent so far.
void cancelCallbacks(FECAsyncSocket *s)
{
   AsyncSocket *asock = asockOf(s);
   // The Tolm callbacks go before the steps are withdrawn. The other way round, an event from the
   // host thread could register a step again right after its removal. The callback data is cleared
   // last because the callbacks use it without a null test.
   if (s->fec != nullptr) {
      FECSocket_SetReadableCb(s->fec, nullptr);
      FECSocket_SetWriteableCb(s->fec, nullptr);
      FECSocket_SetStateChangeCb(s->fec, nullptr);
      FECSocket_SetAcceptableCb(s->fec, nullptr);
      FECSocket_SetShutdownCb(s->fec, nullptr);
      FECSocket_SetCbData(s->fec, nullptr);
   }
   unschedule(s, s->recvScheduled, recvStep);
   unschedule(s, s->sendScheduled, sendStep);
   unschedule(s, s->acceptScheduled, acceptStep);
   unschedule(s, s->stateScheduled, stateStep);
   AsyncSocketAddRef(asock);
   while (!s->sendQueue.empty()) {
      // Popped before the call, so a callback that closes the socket works on a queue without this
      // entry. The callback gets e.sent, not e.len: a 1000-byte send of which 600 were taken
      // reports 600.
      const FECAsyncSendEntry e = s->sendQueue.front();
      s->sendQueue.pop_front();
      e.fn(e.buf, e.sent, asock, e.clientData);
   }
   AsyncSocketRelease(asock);
}

// A second close, even one made from a send callback during the first, returns ASOCKERR_CLOSED and
// changes nothing.
int fecClose(AsyncSocket *asock)
{
   FECAsyncSocket *s = fromAsock(asock);
   if (asock->state == ASOCKSTATE_CLOSED) {
      return ASOCKERR_CLOSED;
   }
   // Set before the queue is handed back, so that a send or receive tried from those callbacks is
   // refused with ASOCKERR_INVALID.
   AsyncSocketSetState(asock, ASOCKSTATE_CLOSED);
   cancelCallbacks(s);
   if (s->fec != nullptr) {
      // The pointer is nulled before the close, so that loops further up the stack, which test
      // s->fec after an owner callback, stop instead of using a closed socket.
      FECSocket *fec = s->fec;
      s->fec = nullptr;
      FECSocket_Close(fec);
   }
   AsyncSocketTeardownSocket(asock);
   return ASOCKERR_SUCCESS;
}

int fecCancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf, void **recvFn, bool)
{
   AsyncSocketCancelRecv(asock, partialRecvd, recvBuf, recvFn);
   return ASOCKERR_SUCCESS;
}

// Silences the adapter but leaves the FEC socket open until fecClose. From the connected state it
// also moves to ASOCKSTATE_CALLBACKS_CANCELLED, in which fecRecv and fecSend refuse work.
int fecCancelCbForClose(AsyncSocket *asock)
{
   if (asock->state == ASOCKSTATE_CONNECTED) {
      AsyncSocketSetState(asock, ASOCKSTATE_CALLBACKS_CANCELLED);
   }
   cancelCallbacks(fromAsock(asock));
   return ASOCKERR_SUCCESS;
}

// Deletes through the full type, matching the new in wrap.
void fecDestroy(AsyncSocket *asock)
{
   delete fromAsock(asock);
}

AsyncSocketOps makeOps()
{
   AsyncSocketOps ops{};
   ops.getState = fecGetState;
   ops.setOption = fecSetOption;
   ops.getOption = fecGetOption;
   ops.getGenericErrno = fecGetGenericErrno;
   ops.getRemoteIPStr = fecGetRemoteIPStr;
   ops.getINETIPStr = fecGetINETIPStr;
   ops.getPort = fecGetPort;
   ops.recv = fecRecv;
   ops.send = fecSend;
   ops.isSendBufferFull = fecIsSendBufferFull;
   ops.getNetworkStats = fecGetNetworkStats;
   ops.close = fecClose;
   ops.cancelRecv = fecCancelRecv;
   ops.cancelCbForClose = fecCancelCbForClose;
   ops.destroy = fecDestroy;
   return ops;
}

// The single table shared by the adapters. Its address also serves as their type mark in
// FECAsyncSocketGetFec, so an adapter must not be given a copy.
const AsyncSocketOps kFecOps = makeOps();

// Creates the adapter over fec (whose reference it takes over) and hooks the Tolm callbacks.
FECAsyncSocket *wrap(FECSocket *fec, const AsyncSocketPollParams *pollParams)
{
   // On null the reference has not been taken over and the caller still has to close fec, as
   // wrapAcceptedChild and the entry points do.
   auto *s = new (std::nothrow) FECAsyncSocket;
   if (s == nullptr) {
      return nullptr;
   }
   AsyncSocketInitSocket(&s->base, pollParams, &kFecOps);
   s->fec = fec;
   AsyncSocketLock(&s->base);
   // The data is set before the callbacks, which cast it and use it at once.
   FECSocket_SetCbData(fec, s);
   FECSocket_SetReadableCb(fec, onReadable);
   FECSocket_SetWriteableCb(fec, onWriteable);
   FECSocket_SetStateChangeCb(fec, onStateChange);
   FECSocket_SetAcceptableCb(fec, onAcceptable);
   AsyncSocketUnlock(&s->base);
   return s;
}

void wrapAcceptedChild(FECAsyncSocket *listener, FECSocket *child)
{
   // The child takes the listener's poll parameters, so its steps run with the same poll class and
   // lock as the listener's.
   FECAsyncSocket *c = wrap(child, &listener->base.pollParams);
   if (c == nullptr) {
      FECSocket_Close(child);
      return;
   }
   AsyncSocketSetState(&c->base, ASOCKSTATE_CONNECTING);
   // The listener's accept callback becomes the child's connect callback, so reportConnected
   // serves both directions.
   c->connectFn = listener->acceptFn;
   c->connectClientData = listener->acceptClientData;
   // The child may have been established before its callbacks were hooked, in which case no state
   // event would follow. This step looks at its state in any case.
   schedule(c, c->stateScheduled, stateStep);
}

} // namespace

// ---- Entry points shared with the TLS layer and the public ones ----

FECAsyncSocket *FECAsyncSocketWrap(FECSocket *fec, const AsyncSocketPollParams *pollParams)
{
   return wrap(fec, pollParams);
}

// Has to come before FECSocket_Connect, with the lock held, so that connectFn and the state are in
// place when the first stateStep looks at them.
void FECAsyncSocketStartConnect(FECAsyncSocket *s, AsyncSocketConnectCb connectFn,
                                void *clientData)
{
   s->connectFn = connectFn;
   s->connectClientData = clientData;
   AsyncSocketSetState(&s->base, ASOCKSTATE_CONNECTING);
}

// Read when a child is wrapped, so a later change affects only children accepted after it.
void FECAsyncSocketSetAccept(FECAsyncSocket *s, AsyncSocketConnectCb acceptFn, void *clientData)
{
   s->acceptFn = acceptFn;
   s->acceptClientData = clientData;
}

void FECSocketClose(void *asock)
{
   AsyncSocket_Close(static_cast<AsyncSocket *>(asock));
}

// Walks down through the layers: an adapter answers directly, while a TLS socket on top leads to
// one further call with its transport. A null at either level ends the search with null.
FECSocket *FECAsyncSocketGetFec(AsyncSocket *asock)
{
   if (asock == nullptr) {
      return nullptr;
   }
   // The table address tells the adapter from the TLS layer, and only a match makes the cast in
   // fromAsock valid.
   if (asock->vt == &kFecOps) {
      return fromAsock(asock)->fec;
   }
   return FECAsyncSocketGetFec(AsyncSslSocketGetTransport(asock));
}
