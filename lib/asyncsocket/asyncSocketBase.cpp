// The shared AsyncSocket machinery: ids, references and locks, error reporting, the receive
// bookkeeping every kind uses, the error texts, and the public dispatch through the ops table.

#include "asyncSocketBase.h"

#include "asyncTcpSocketInt.h"

#include "log.h"
#include "userlock.h"
#include "vlkPoll.h"

#include <atomic>
#include <cctype>
#include <cstring>

namespace {

// Most public calls end in dispatch, which takes the socket's lock and a reference, runs the
// matching slot of the socket's ops table, then gives both back. The reference count decides the
// lifetime: AsyncSocketInitSocket starts it at one, AsyncSocketTeardownSocket gives that one up,
// and the call that brings it to zero runs the destroy slot. A receive is armed by
// AsyncSocketSetRecvBuf, delivered by AsyncSocketCheckAndDispatchRecv and disarmed by
// AsyncSocketCancelRecv, which share the socket's recv fields. Error codes become text through a
// constant table.
std::atomic<uint32_t> nextSocketId{1};

// The message is an identifier in parentheses followed by the default text; AsyncSocket_Err2String
// cuts the first part off.
struct ErrorText {
   int code;
   const char *message;
};

// Message identifiers and default texts by code; ASOCKERR_ACCEPT has none.
constexpr ErrorText kErrorTexts[] = {
    {ASOCKERR_SUCCESS, "@&!*@*@(msg.asyncsocket.success)Success"},
    {ASOCKERR_GENERIC, "@&!*@*@(msg.asyncsocket.generic)Asyncsocket error"},
    {ASOCKERR_TIMEOUT, "@&!*@*@(msg.asyncsocket.timeout)Time-out error"},
    {ASOCKERR_NOTCONNECTED, "@&!*@*@(msg.asyncsocket.notconnected)Local socket not connected"},
    {ASOCKERR_REMOTEDISCONNECT, "@&!*@*@(msg.asyncsocket.remotedisconnect)Remote disconnected"},
    {ASOCKERR_INVALID, "@&!*@*@(msg.asyncsocket.invalid)Invalid parameters"},
    {ASOCKERR_CONNECT, "@&!*@*@(msg.asyncsocket.connect)Connection error"},
    {ASOCKERR_POLL, "@&!*@*@(msg.asyncsocket.poll)Poll registration error"},
    {ASOCKERR_CLOSED, "@&!*@*@(msg.asyncsocket.closed)Closed socket"},
    {ASOCKERR_BIND, "@&!*@*@(msg.asyncsocket.bind)Socket bind error"},
    {ASOCKERR_BINDADDRINUSE,
     "@&!*@*@(msg.asyncsocket.bindaddrinuse)Socket bind address already in use"},
    {ASOCKERR_LISTEN, "@&!*@*@(msg.asyncsocket.listen)Socket listen error"},
    {ASOCKERR_CONNECTSSL,
     "@&!*@*@(msg.asyncsocket.connectssl)Connection error: could not negotiate SSL"},
    {ASOCKERR_NETUNREACH, "@&!*@*@(msg.asyncsocket.netunreach)Network unreachable"},
    {ASOCKERR_ADDRUNRESV, "@&!*@*@(msg.asyncsocket.addrunresv)Address unresolvable"},
    {ASOCKERR_BUSY, "@&!*@*@(msg.asyncsocket.busy)Concurrent operations on socket"},
    {ASOCKERR_PROXYNEEDSAUTHENTICATION,
     "@&!*@*@(msg.asyncsocket.proxyneedsauthentication)Proxy needs authentication"},
    {ASOCKERR_PROXYCONNECTFAILED,
     "@&!*@*@(msg.asyncsocket.proxyconnectfailed)Connection failed through proxy"},
    {ASOCKERR_WEBSOCKETUPGRADEFAILED,
     "@&!*@*@(msg.asyncsocket.websocketupgradefailed)Upgrade to websocket error: NOT FOUND, "
     "status code 404"},
    {ASOCKERR_WEBSOCKETTOOMANYCONNECTION,
     "@&!*@*@(msg.asyncsocket.websockettoomanyconnection)The server-side WebSocket connection "
     "limit has been exceeded, HTTP status code 429"},
    {ASOCKERR_PROXYINVALIDORNOTSUPPORTED,
     "@&!*@*@(msg.asyncsocket.proxyinvalidornotsupported)Invalid or not supported type proxy"},
};
// Carries the same kind of prefix as the table entries, so AsyncSocket_Err2String reduces it to
// "Unknown error".
constexpr const char *kUnknownError = "@&!*@*@(msg.asyncsocket.unknown)Unknown error";
// An array rather than a pointer, so that sizeof yields the prefix length plus one for the
// terminator.
constexpr char kMsgMagic[] = "@&!*@*@(";

// Reached from AsyncSocketUnlock and AsyncSocketRelease once the count is zero; the caller must
// not touch asock afterwards.
void destroySocket(AsyncSocket *asock)
{
   asock->vt->destroy(asock);
}

// Takes neither lock nor reference, so log calls can use it in the middle of an operation. A kind
// without a getFd slot shows up as -1.
int asockFd(AsyncSocket *asock)
{
   return asock->vt->getFd != nullptr ? asock->vt->getFd(asock) : -1;
}

// Runs slot (asock, args...) under the lock, or returns empty when the socket or slot is missing.
template <typename Result, typename Slot, typename... Args>
Result dispatch(AsyncSocket *asock, Slot AsyncSocketOps::*slot, Result empty, Args... args)
{
   // Slots are optional: a kind that leaves one null makes the public call return empty. Result is
   // deduced from empty alone, so callers must pass it with the slot's return type; a bare nullptr
   // would deduce std::nullptr_t instead of const char *.
   if (asock == nullptr || asock->vt->*slot == nullptr) {
      return empty;
   }
   // The reference that comes with the lock keeps asock usable until the unlock, even when the
   // slot, or a callback it runs, gives up the owner's reference.
   AsyncSocketLock(asock);
   // Held in a local because the unlock below may destroy the socket.
   Result result = (asock->vt->*slot)(asock, args...);
   AsyncSocketUnlock(asock);
   return result;
}

} // namespace

extern "C" {

// Wipes the whole structure first, so it must not run on a socket already in use: count, callbacks
// and lock pointer would all be lost. The poll parameters are copied, so the caller's structure
// need not outlive the call.
uint32_t AsyncSocketInitSocket(AsyncSocket *asock, const AsyncSocketPollParams *pollParams,
                               const AsyncSocketOps *ops)
{
   *asock = AsyncSocket{};
   // fetch_add returns the old value, so the first socket gets 1 and the second 2. Being atomic,
   // it gives sockets created on several threads distinct ids without a lock.
   asock->id = nextSocketId.fetch_add(1);
   // This is the creator's reference, given up in AsyncSocketTeardownSocket.
   asock->refCount = 1;
   asock->vt = ops;
   asock->live = true;
   if (pollParams != nullptr) {
      asock->pollParams = *pollParams;
   } else {
      // With a null lock, AsyncSocketLock and AsyncSocketUnlock only count references and
      // AsyncSocketIsLocked answers true.
      asock->pollParams = AsyncSocketPollParams{0, nullptr, POLL_CS_MAIN, nullptr};
   }
   return asock->id;
}

// Drops the initial reference. If others are still out, such as the one dispatch holds around a
// slot, the memory stays until the last of them goes.
void AsyncSocketTeardownSocket(AsyncSocket *asock)
{
   // Must come before the release, which may free the object.
   asock->live = false;
   AsyncSocketRelease(asock);
}

// Pairs with exactly one AsyncSocketUnlock. The lock is recursive, so a callback that runs inside
// a public call can make further calls on the same socket from the same thread.
void AsyncSocketLock(AsyncSocket *asock)
{
   if (asock->pollParams.lock != nullptr) {
      MXUser_AcquireRecLock(asock->pollParams.lock);
   }
   // Counted after the acquire, so the change happens under the lock.
   asock->refCount++;
}

// Gives back the lock first and destroys afterwards, so the destroy slot does not run inside the
// lock level that this call is ending.
void AsyncSocketUnlock(AsyncSocket *asock)
{
   // Copied now because asock must not be read after the release: once this reference is gone,
   // another thread may destroy the socket.
   MXUserRecLock *lock = asock->pollParams.lock;
   // Decided while the lock is held, so two threads unlocking in turn cannot both see zero. With a
   // count of 2, the first gets false and the second true.
   const bool last = --asock->refCount == 0;
   if (lock != nullptr) {
      MXUser_ReleaseRecLock(lock);
   }
   if (last) {
      destroySocket(asock);
   }
}

// Meant for checks that the caller holds the lock. It answers true when there is nothing to hold,
// so true does not prove that a lock was taken.
bool AsyncSocketIsLocked(AsyncSocket *asock)
{
   if (asock->pollParams.lock == nullptr || !Poll_LockingEnabled()) {
      return true;
   }
   return MXUser_IsCurThreadHoldingRecLock(asock->pollParams.lock);
}

// Takes no lock itself. The caller must already have something that keeps asock alive, such as the
// lock and reference from AsyncSocketLock.
void AsyncSocketAddRef(AsyncSocket *asock)
{
   asock->refCount++;
}

// Leaves the lock alone, unlike AsyncSocketUnlock: a caller holding it runs the destroy slot with
// the lock still held and has to release it through its own copy of the pointer.
void AsyncSocketRelease(AsyncSocket *asock)
{
   if (--asock->refCount == 0) {
      destroySocket(asock);
   }
}

// Reads the field directly, without the lock or the getState slot that AsyncSocket_GetState goes
// through.
int AsyncSocketGetState(AsyncSocket *asock)
{
   return asock->state;
}

// Stores the state without checking the transition or notifying anyone.
void AsyncSocketSetState(AsyncSocket *asock, int state)
{
   asock->state = state;
}

// Points into the socket, so it is valid only as long as the socket is. Replacing the lock through
// it between AsyncSocketLock and AsyncSocketUnlock would make the latter release a different lock.
AsyncSocketPollParams *AsyncSocketGetPollParams(AsyncSocket *asock)
{
   return &asock->pollParams;
}

// The handler may close the socket, so a caller that goes on using asock needs its own reference
// and should look at the state again.
void AsyncSocketHandleError(AsyncSocket *asock, int asockErr)
{
   // Set before the handler runs, so code called from there already sees it.
   asock->errorSeen = true;
   if (asock->errorFn != nullptr) {
      asock->errorFn(asockErr, asock, asock->errorClientData);
   } else {
      // Without a handler nobody could react to the failure, so the socket is closed.
      AsyncSocket_Close(asock);
   }
}

// Checks everything before storing anything, so a refused call leaves an earlier request armed as
// it was. It only records the request; registering with the poll is up to the socket kind.
int AsyncSocketSetRecvBuf(AsyncSocket *asock, void *buf, int len, bool fireOnPartial,
                          AsyncSocketRecvCb recvFn, void *clientData)
{
   // A receive can fail later, outside this call, and the error handler is how the owner hears of
   // it.
   if (asock->errorFn == nullptr) {
      Warning("SOCKET %d (%d) %s: no registered error handler!\n", asock->id, asockFd(asock),
              "AsyncSocketSetRecvBuf");
      return ASOCKERR_INVALID;
   }
   if (recvFn == nullptr || len <= 0 || buf == nullptr) {
      Warning("SOCKET %d (%d) Recv called with invalid arguments!\n", asock->id, asockFd(asock));
      return ASOCKERR_INVALID;
   }
   // WRITE_SHUT is accepted because only the sending direction is closed; the peer's data can
   // still arrive.
   if (asock->state != ASOCKSTATE_CONNECTED && asock->state != ASOCKSTATE_WRITE_SHUT) {
      Warning("SOCKET %d (%d) recv called but state is not connected!\n", asock->id,
              asockFd(asock));
      return ASOCKERR_NOTCONNECTED;
   }
   // Replacing a half-filled request loses its bytes for the owner. Inside a receive callback this
   // stays silent, as the dispatcher has cleared recvBuf by then.
   if (asock->recvBuf != nullptr && asock->recvPos != 0) {
      Warning("SOCKET %d (%d) Recv called -- partially read buffer discarded.\n", asock->id,
              asockFd(asock));
   }
   asock->recvBuf = buf;
   asock->recvLen = len;
   asock->fireOnPartial = fireOnPartial;
   asock->recvFn = recvFn;
   asock->recvClientData = clientData;
   // Zero also tells AsyncSocketCheckAndDispatchRecv that the callback armed a new request.
   asock->recvPos = 0;
   return ASOCKERR_SUCCESS;
}

// Fires the callback when the buffer is full, or at once for a partial request. With recvLen 100
// and recvPos 40, a full request returns false and waits, while a partial one delivers 40 bytes.
// True means the callback closed the socket (*error is ASOCKERR_CLOSED) or cancelled the receive
// (*error stays ASOCKERR_SUCCESS). The caller needs a reference, since the socket is read again
// after the callback.
bool AsyncSocketCheckAndDispatchRecv(AsyncSocket *asock, int *error)
{
   *error = ASOCKERR_SUCCESS;
   if (asock->recvPos != asock->recvLen && !asock->fireOnPartial) {
      return false;
   }
   // The callback may overwrite these fields by arming or cancelling, so the finished request is
   // copied first.
   void *buf = asock->recvBuf;
   const int pos = asock->recvPos;
   const int len = asock->recvLen;
   AsyncSocketRecvCb fn = asock->recvFn;
   void *clientData = asock->recvClientData;
   // Cleared before the callback, so that arming a new buffer there does not count as discarding a
   // partly read one. recvPos keeps its value, to be tested afterwards.
   asock->recvBuf = nullptr;
   fn(buf, pos, asock, clientData);

   if (asock->state == ASOCKSTATE_CLOSED) {
      Log("SOCKET %d (%d) owner closed connection in recv callback\n", asock->id, asockFd(asock));
      *error = ASOCKERR_CLOSED;
      return true;
   }
   // AsyncSocketCancelRecv leaves recvFn null and recvLen 0, which ends the receive here. If only
   // recvFn was cleared, the length survives and the buffer is put back for the next bytes.
   if (asock->recvFn == nullptr) {
      if (asock->recvLen == 0) {
         return true;
      }
      if (asock->recvPos > 0) {
         asock->recvPos = 0;
         asock->recvBuf = buf;
      }
      return false;
   }
   // Both AsyncSocketSetRecvBuf and AsyncSocketCancelRecv zero recvPos, so a positive value means
   // the callback did neither.
   if (asock->recvPos > 0) {
      // Not re-armed: the same request takes the next bytes into the same buffer.
      asock->recvPos = 0;
      asock->recvBuf = buf;
      asock->recvLen = len;
      asock->recvFn = fn;
   }
   return false;
}

// Reports the request through the non-null out pointers before clearing it, so the owner can
// recover bytes already read. It does not touch the poll registration.
void AsyncSocketCancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf, void **recvFn)
{
   if (partialRecvd != nullptr) {
      *partialRecvd = asock->recvPos;
   }
   if (recvBuf != nullptr) {
      *recvBuf = asock->recvBuf;
   }
   if (recvFn != nullptr) {
      *recvFn = reinterpret_cast<void *>(asock->recvFn);
   }
   asock->recvBuf = nullptr;
   asock->recvFn = nullptr;
   asock->recvPos = 0;
   // A zero length together with a null recvFn marks the cancellation for
   // AsyncSocketCheckAndDispatchRecv.
   asock->recvLen = 0;
}

// Folds every non-zero result of the TCP set-up into ASOCKERR_GENERIC.
int AsyncSocket_Init(void)
{
   return AsyncTCPSocket_Init() == 0 ? ASOCKERR_SUCCESS : ASOCKERR_GENERIC;
}

// Searches the table in order and returns a constant string that the caller must not free. A code
// without an entry is logged and gets the unknown-error text, so the result is never null.
const char *AsyncSocket_MsgError(int asyncSockErr)
{
   for (const ErrorText &e : kErrorTexts) {
      if (e.code == asyncSockErr) {
         return e.message;
      }
   }
   Log("%s was passed bad code %d\n", "AsyncSocket_MsgError", asyncSockErr);
   return kUnknownError;
}

// Returns a pointer into the constant text just past the identifier:
// "@&!*@*@(msg.asyncsocket.timeout)Time-out error" gives "Time-out error".
const char *AsyncSocket_Err2String(int asyncSockErr)
{
   const char *msg = AsyncSocket_MsgError(asyncSockErr);
   // The minus one leaves out the terminator, which would otherwise have to match as well.
   if (std::strncmp(msg, kMsgMagic, sizeof kMsgMagic - 1) == 0) {
      // Identifiers contain no closing parenthesis, so the first one found ends the identifier.
      const char *close = std::strchr(msg, ')');
      if (close != nullptr) {
         return close + 1;
      }
   }
   return msg;
}

// Finds needle in haystack ignoring case, by trying each start position: "cd" in "abCD" gives a
// pointer to "CD". The result points into haystack despite losing const, so it must not be written
// through when the original is constant. Both strings must be non-null.
char *stristr(const char *haystack, const char *needle)
{
   const size_t n = std::strlen(needle);
   for (const char *p = haystack;; p++) {
      size_t i = 0;
      // Stopping at the terminator keeps p[i] inside haystack. The casts are needed because
      // tolower is undefined for negative char values.
      while (i < n && p[i] != '\0' &&
             std::tolower(static_cast<unsigned char>(p[i])) ==
                 std::tolower(static_cast<unsigned char>(needle[i]))) {
         i++;
      }
      // Tested before the end of haystack, so an empty needle matches at once, even in an empty
      // haystack.
      if (i == n) {
         return const_cast<char *>(p);
      }
      if (*p == '\0') {
         return nullptr;
      }
   }
}

int AsyncSocket_GetID(AsyncSocket *asock)
{
   return asock == nullptr ? ASOCKERR_INVALID : static_cast<int>(asock->id);
}

// Stores callback and data under one lock, so they change as a pair. A null errorFn is accepted:
// later errors then close the socket, and AsyncSocketSetRecvBuf refuses new receives.
int AsyncSocket_SetErrorFn(AsyncSocket *asock, AsyncSocketErrorCb errorFn, void *clientData)
{
   if (asock == nullptr) {
      return ASOCKERR_INVALID;
   }
   AsyncSocketLock(asock);
   asock->errorFn = errorFn;
   asock->errorClientData = clientData;
   AsyncSocketUnlock(asock);
   return ASOCKERR_SUCCESS;
}

int AsyncSocket_GetState(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::getState, static_cast<int>(ASOCKERR_INVALID));
}

int AsyncSocket_SetOption(AsyncSocket *asock, int layer, int optID, const void *valuePtr,
                          int inBufLen)
{
   return dispatch(asock, &AsyncSocketOps::setOption, static_cast<int>(ASOCKERR_INVALID), layer,
                   optID, valuePtr, inBufLen);
}

int AsyncSocket_GetOption(AsyncSocket *asock, int layer, int optID, void *valuePtr, int *outBufLen)
{
   return dispatch(asock, &AsyncSocketOps::getOption, static_cast<int>(ASOCKERR_INVALID), layer,
                   optID, valuePtr, outBufLen);
}

int AsyncSocket_GetGenericErrno(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::getGenericErrno, -1);
}

int AsyncSocket_GetFd(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::getFd, -1);
}

int AsyncSocket_GetRemoteIPStr(AsyncSocket *asock, char **ipStr)
{
   return dispatch(asock, &AsyncSocketOps::getRemoteIPStr, static_cast<int>(ASOCKERR_INVALID),
                   ipStr);
}

int AsyncSocket_GetRemotePort(AsyncSocket *asock, uint32_t *port)
{
   return dispatch(asock, &AsyncSocketOps::getRemotePort, static_cast<int>(ASOCKERR_INVALID), port);
}

int AsyncSocket_GetINETIPStr(AsyncSocket *asock, int socketFamily, char **ipRetStr)
{
   return dispatch(asock, &AsyncSocketOps::getINETIPStr, static_cast<int>(ASOCKERR_INVALID),
                   socketFamily, ipRetStr);
}

int AsyncSocket_GetPort(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::getPort, -1);
}

int AsyncSocket_SetCloseOptions(AsyncSocket *asock, int flushEnabledMaxWaitMsec,
                                AsyncSocketCloseCb closeCb)
{
   return dispatch(asock, &AsyncSocketOps::setCloseOptions, static_cast<int>(ASOCKERR_INVALID),
                   flushEnabledMaxWaitMsec, closeCb);
}

bool AsyncSocket_ConnectSSL(AsyncSocket *asock, SSLVerifyParam *verifyParam, const char *hostname,
                            void *sslContext)
{
   return dispatch(asock, &AsyncSocketOps::connectSSL, false, verifyParam, hostname, sslContext);
}

int AsyncSocket_StartSslConnect(AsyncSocket *asock, SSLVerifyParam *verifyParam,
                                const char *hostname, void *sslCtx,
                                AsyncSocketSslCompleteCb sslConnectFn, void *clientData)
{
   return dispatch(asock, &AsyncSocketOps::startSslConnect, static_cast<int>(ASOCKERR_INVALID),
                   verifyParam, hostname, sslCtx, sslConnectFn, clientData);
}

bool AsyncSocket_AcceptSSL(AsyncSocket *asock, void *sslCtx)
{
   return dispatch(asock, &AsyncSocketOps::acceptSSL, false, sslCtx);
}

int AsyncSocket_StartSslAccept(AsyncSocket *asock, void *sslCtx,
                               AsyncSocketSslCompleteCb sslAcceptFn, void *clientData)
{
   return dispatch(asock, &AsyncSocketOps::startSslAccept, static_cast<int>(ASOCKERR_INVALID),
                   sslCtx, sslAcceptFn, clientData);
}

// The null case is only logged here; dispatch still turns it into ASOCKERR_INVALID.
int AsyncSocket_Flush(AsyncSocket *asock, int timeoutMS)
{
   if (asock == nullptr) {
      Warning("SOCKET Flush called with invalid arguments!\n");
   }
   return dispatch(asock, &AsyncSocketOps::flush, static_cast<int>(ASOCKERR_INVALID), timeoutMS);
}

// Shares the recv slot with AsyncSocket_RecvPartial. The false asks for a callback only once len
// bytes have arrived.
int AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvCb recvFn,
                     void *clientData)
{
   return dispatch(asock, &AsyncSocketOps::recv, static_cast<int>(ASOCKERR_INVALID), buf, len,
                   false, recvFn, clientData);
}

int AsyncSocket_RecvPartial(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvCb recvFn,
                            void *clientData)
{
   return dispatch(asock, &AsyncSocketOps::recv, static_cast<int>(ASOCKERR_INVALID), buf, len, true,
                   recvFn, clientData);
}

int AsyncSocket_Peek(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvCb recvFn,
                     void *clientData)
{
   return dispatch(asock, &AsyncSocketOps::peek, static_cast<int>(ASOCKERR_INVALID), buf, len,
                   recvFn, clientData);
}

int AsyncSocket_RecvPassedFd(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvCb recvFn,
                             void *clientData)
{
   return dispatch(asock, &AsyncSocketOps::recvPassedFd, static_cast<int>(ASOCKERR_INVALID), buf,
                   len, recvFn, clientData);
}

int AsyncSocket_GetReceivedFd(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::getReceivedFd, -1);
}

int AsyncSocket_Send(AsyncSocket *asock, void *buf, int len, AsyncSocketSendCb sendFn,
                     void *clientData)
{
   return dispatch(asock, &AsyncSocketOps::send, static_cast<int>(ASOCKERR_INVALID), buf, len,
                   sendFn, clientData);
}

int AsyncSocket_IsSendBufferFull(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::isSendBufferFull, static_cast<int>(ASOCKERR_INVALID));
}

int AsyncSocket_GetNetworkStats(AsyncSocket *asock, void *stats)
{
   return dispatch(asock, &AsyncSocketOps::getNetworkStats, static_cast<int>(ASOCKERR_INVALID),
                   stats);
}

// The reference dispatch holds means that a close slot giving up the owner's reference does not
// free the socket under its own feet; destruction then waits for the unlock.
int AsyncSocket_Close(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::close, static_cast<int>(ASOCKERR_INVALID));
}

int AsyncSocket_CloseWrite(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::closeWrite, static_cast<int>(ASOCKERR_INVALID));
}

int AsyncSocket_CancelRecvEx(AsyncSocket *asock, int *partialRecvd, void **recvBuf, void **recvFn,
                             bool cancelOnSend)
{
   return dispatch(asock, &AsyncSocketOps::cancelRecv, static_cast<int>(ASOCKERR_INVALID),
                   partialRecvd, recvBuf, recvFn, cancelOnSend);
}

// The plain form of the call above, with cancelOnSend set to false.
int AsyncSocket_CancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf, void **recvFn)
{
   return AsyncSocket_CancelRecvEx(asock, partialRecvd, recvBuf, recvFn, false);
}

int AsyncSocket_CancelCbForClose(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::cancelCbForClose, static_cast<int>(ASOCKERR_INVALID));
}

int AsyncSocket_GetLocalQorxAddress(AsyncSocket *asock, uint32_t *cid, uint32_t *port)
{
   return dispatch(asock, &AsyncSocketOps::getLocalQorxAddress, static_cast<int>(ASOCKERR_INVALID),
                   cid, port);
}

int AsyncSocket_GetRemoteQorxAddress(AsyncSocket *asock, uint32_t *cid, uint32_t *port)
{
   return dispatch(asock, &AsyncSocketOps::getRemoteQorxAddress, static_cast<int>(ASOCKERR_INVALID),
                   cid, port);
}

int AsyncSocket_GetWebSocketError(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::getWebSocketError, -1);
}

const char *AsyncSocket_GetWebSocketURI(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::getWebSocketURI, static_cast<const char *>(nullptr));
}

const char *AsyncSocket_GetWebSocketCookie(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::getWebSocketCookie, static_cast<const char *>(nullptr));
}

uint16_t AsyncSocket_GetWebSocketCloseStatus(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::getWebSocketCloseStatus, static_cast<uint16_t>(0));
}

const char *AsyncSocket_GetWebSocketProtocol(AsyncSocket *asock)
{
   return dispatch(asock, &AsyncSocketOps::getWebSocketProtocol,
                   static_cast<const char *>(nullptr));
}

int AsyncSocket_SetWebSocketCookie(AsyncSocket *asock, void *ignored, const char *path,
                                   const char *sessionId)
{
   return dispatch(asock, &AsyncSocketOps::setWebSocketCookie, static_cast<int>(ASOCKERR_INVALID),
                   ignored, path, sessionId);
}

int AsyncSocket_SetDelayWebSocketUpgradeResponse(AsyncSocket *asock, bool delay)
{
   return dispatch(asock, &AsyncSocketOps::setDelayWebSocketUpgradeResponse,
                   static_cast<int>(ASOCKERR_INVALID), delay);
}

int AsyncSocket_RecvBlocking(AsyncSocket *asock, void *buf, int len, int *received, int timeoutMS)
{
   return dispatch(asock, &AsyncSocketOps::recvBlocking, static_cast<int>(ASOCKERR_INVALID), buf,
                   len, received, timeoutMS);
}

int AsyncSocket_RecvPartialBlocking(AsyncSocket *asock, void *buf, int len, int *received,
                                    int timeoutMS)
{
   return dispatch(asock, &AsyncSocketOps::recvPartialBlocking, static_cast<int>(ASOCKERR_INVALID),
                   buf, len, received, timeoutMS);
}

int AsyncSocket_SendBlocking(AsyncSocket *asock, void *buf, int len, int *sent, int timeoutMS)
{
   return dispatch(asock, &AsyncSocketOps::sendBlocking, static_cast<int>(ASOCKERR_INVALID), buf,
                   len, sent, timeoutMS);
}

int AsyncSocket_DoOneMsg(AsyncSocket *asock, bool read, int timeoutMS)
{
   return dispatch(asock, &AsyncSocketOps::doOneMsg, static_cast<int>(ASOCKERR_INVALID), read,
                   timeoutMS);
}

int AsyncSocket_WaitForConnection(AsyncSocket *asock, int timeoutMS)
{
   return dispatch(asock, &AsyncSocketOps::waitForConnection, static_cast<int>(ASOCKERR_INVALID),
                   timeoutMS);
}

// The table of the first socket serves the whole set, and outIdx refers to positions in the asock
// array.
int AsyncSocket_WaitForReadMultiple(AsyncSocket **asock, int numSock, int timeoutMS, int *outIdx)
{
   if (numSock <= 0 || asock == nullptr || asock[0] == nullptr ||
       asock[0]->vt->waitForReadMultiple == nullptr) {
      return ASOCKERR_INVALID;
   }
   // The references taken here matter as much as the locks: the TCP wait releases the locks while
   // it sleeps, and the sockets must still exist when it takes them back.
   for (int i = 0; i < numSock; i++) {
      AsyncSocketLock(asock[i]);
   }
   const int ret = asock[0]->vt->waitForReadMultiple(asock, numSock, timeoutMS, outIdx);
   // Unlocked in reverse order of locking.
   for (int i = numSock - 1; i >= 0; i--) {
      AsyncSocketUnlock(asock[i]);
   }
   return ret;
}

int AsyncSocket_UseNodelay(AsyncSocket *asock, bool nodelay)
{
   // Widened to int because the native socket option takes an int, not a bool.
   const int value = nodelay ? 1 : 0;
   return AsyncSocket_SetOption(asock, 6 /* IPPROTO_TCP */, 1 /* TCP_NODELAY */, &value,
                                sizeof value);
}

// Sets idle time, interval and probe count in that order and stops at the first failure, leaving
// earlier ones in force. It does not switch keep-alive on; AsyncSocket_SetKeepAlive does that.
int AsyncSocket_SetTCPTimeouts(AsyncSocket *asock, int keepIdleSec, int keepIntvlSec, int keepCnt)
{
   if (asock == nullptr || asock->vt->setOption == nullptr) {
      return ASOCKERR_INVALID;
   }
   const struct {
      int option;
      int value;
   } settings[] = {{4 /* TCP_KEEPIDLE */, keepIdleSec},
                   {5 /* TCP_KEEPINTVL */, keepIntvlSec},
                   {6 /* TCP_KEEPCNT */, keepCnt}};
   // One lock spans the three settings, so the slot is called directly and the null checks of
   // dispatch are repeated above.
   AsyncSocketLock(asock);
   int ret = ASOCKERR_SUCCESS;
   for (const auto &s : settings) {
      ret = asock->vt->setOption(asock, 6, s.option, &s.value, sizeof s.value);
      if (ret != ASOCKERR_SUCCESS) {
         break;
      }
   }
   AsyncSocketUnlock(asock);
   return ret;
}

// Raises the kernel buffers where they are smaller than asked and never shrinks them: with 87040
// in place and 65536 wanted, nothing is set. False means that a read or a set failed, perhaps
// after the send size was already changed.
bool AsyncSocket_EstablishMinBufferSizes(AsyncSocket *asock, int sendSz, int recvSz)
{
   if (asock == nullptr || asock->vt->setOption == nullptr || asock->vt->getOption == nullptr) {
      return false;
   }
   AsyncSocketLock(asock);
   int curSend = 0;
   int curRecv = 0;
   int len = sizeof curSend;
   bool ok = asock->vt->getOption(asock, 1, 7 /* SO_SNDBUF */, &curSend, &len) == ASOCKERR_SUCCESS;
   // getOption overwrites the length, so it is reset for the second query.
   len = sizeof curRecv;
   ok = asock->vt->getOption(asock, 1, 8 /* SO_RCVBUF */, &curRecv, &len) == ASOCKERR_SUCCESS && ok;
   if (ok && curSend < sendSz) {
      ok = asock->vt->setOption(asock, 1, 7, &sendSz, sizeof sendSz) == ASOCKERR_SUCCESS;
   }
   if (ok && curRecv < recvSz) {
      ok = asock->vt->setOption(asock, 1, 8, &recvSz, sizeof recvSz) == ASOCKERR_SUCCESS;
   }
   AsyncSocketUnlock(asock);
   return ok;
}

int AsyncSocket_SetSendLowLatencyMode(AsyncSocket *asock, bool enable)
{
   // A single byte, since the TCP kind reads this option through a uint8_t pointer.
   const uint8_t value = enable ? 1 : 0;
   return AsyncSocket_SetOption(asock, ASYNC_SOCKET_OPTS_LAYER_BASE,
                                ASYNC_SOCKET_OPT_SEND_LOW_LATENCY_MODE, &value, sizeof value);
}

} // extern "C"
