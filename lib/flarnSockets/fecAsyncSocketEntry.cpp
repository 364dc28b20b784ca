// The Tolm adapter's process-wide FEC host and its connect and listen entry points, which put
// the TLS layer on top when asked to.
#include "fecAsyncSocketInt.h"

#include "config.h"
#include "fecHost.h"
#include "fecSocket.h"
#include "gf8.h"
#include "log.h"
#include "str.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Tolm sockets are spread over the host threads that "fecSocket.hostThreads" asks for (1 to 4,
// read at start): a connecting socket or a listener takes the next host in turn, and a listener's
// children run on their listener's host. One thread is the default: with both ends of many
// connections in one process, more threads cost more in wake-ups than they gain.
constexpr int kMaxHosts = 4;
// Indexed like gHosts, so both name tables need an entry for every index below kMaxHosts.
const char *const kHostNames[kMaxHosts] = {"fecHost", "fecHost1", "fecHost2", "fecHost3"};
const char *const kThreadNames[kMaxHosts] = {"fecHostThread", "fecHostThread1", "fecHostThread2",
                                             "fecHostThread3"};
// The entries below gHostCount are hosts whose poll thread was started; the rest are null. Neither
// variable has a lock, so FECAsyncSocket_Init and FECAsyncSocket_Exit must not overlap each other
// or a connect or listen.
FECHost *gHosts[kMaxHosts] = {};
int gHostCount = 0;
// Counts on without being reset; FECAsyncSocketHost takes the remainder. It is atomic because
// connects and listens may come from several threads.
std::atomic<unsigned> gNextHost{0};

// A setting out of range is pulled to the nearest bound rather than refused: 0 gives 1 and 9 gives
// 4.
int hostsWanted()
{
   return std::clamp(static_cast<int>(Config_GetLong(1, "fecSocket.hostThreads")), 1, kMaxHosts);
}

void stopHosts()
{
   // Two passes, so that no host thread is running any more when the first host is cleaned up. In
   // a single loop, the thread of host 1 would still be at work while host 0 is destroyed.
   for (int i = 0; i < gHostCount; i++) {
      FECHost_StopPollThread(gHosts[i]);
   }
   for (int i = 0; i < gHostCount; i++) {
      FECHost_CleanupOnExit(gHosts[i], FECSocket_CleanupOnExit);
      FECHost_Destroy(gHosts[i]);
      gHosts[i] = nullptr;
   }
   // With the count at 0, a second stop does nothing, FECAsyncSocketHost returns null and a later
   // init can start afresh.
   gHostCount = 0;
}

// The error output is optional, so the entry points set it through here without testing for null
// themselves.
void setError(int *outError, int error)
{
   if (outError != nullptr) {
      *outError = error;
   }
}

// The addresses of host (null: any) for a datagram socket; port text null for none.
bool resolve(const char *host, const char *portText, bool passive,
             std::vector<sockaddr_storage> *addrs)
{
   // AF_UNSPEC asks for IPv4 and IPv6 alike. Naming the socket type keeps getaddrinfo from listing
   // an address once per type. AI_PASSIVE turns a null host into the wildcard address, which suits
   // a listener but not a connect.
   addrinfo hints{};
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_DGRAM;
   hints.ai_flags = passive ? AI_PASSIVE : 0;
   addrinfo *list = nullptr;
   const int rc = getaddrinfo(host, portText, &hints, &list);
   if (rc != 0) {
      Warning("%s: getaddrinfo failed with ERROR: %d.\n",
              passive ? "FECAsyncSocketListen" : "FECAsyncSocketConnect", rc);
      return false;
   }
   for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
      // Guards the copy below: an address longer than sockaddr_storage is skipped instead of
      // overrunning it. The storage starts zeroed, so the part behind a shorter address holds no
      // stray bytes.
      if (a->ai_addrlen <= sizeof(sockaddr_storage)) {
         sockaddr_storage ss{};
         memcpy(&ss, a->ai_addr, a->ai_addrlen);
         addrs->push_back(ss);
      }
   }
   freeaddrinfo(list);
   // A lookup that succeeds but leaves no usable address counts as a failure, so callers that get
   // true have at least one entry to pass on.
   return !addrs->empty();
}

} // namespace

// Round robin: with 3 hosts, successive calls get hosts 0, 1, 2, 0. When the counter wraps, which
// is well defined for unsigned, the turn may repeat a host once, and that only shifts the balance.
// Relaxed order is enough because the counter guards no other data.
FECHost *FECAsyncSocketHost()
{
   if (gHostCount == 0) {
      return nullptr;
   }
   return gHosts[gNextHost.fetch_add(1, std::memory_order_relaxed) %
                 static_cast<unsigned>(gHostCount)];
}

// Returns the socket while the connection is still being set up; the outcome comes later through
// connectFn or the socket's error handling. A null return means that nothing was started, with the
// reason in outError.
AsyncSocket *FECAsyncSocketConnect(int fd, const char *hostname, unsigned int port,
                                   AsyncSocketConnectCb connectFn, void *clientData,
                                   const AsyncSocketPollParams *pollParams, uint32_t label,
                                   const uint8_t *key, uint32_t keyLength,
                                   const FECSocketOptionsStatic *options, int *outError)
{
   static const char kFn[] = "FECAsyncSocketConnect";
   FECHost *host = FECAsyncSocketHost();
   if (host == nullptr) {
      Warning("%s called without FECAsyncSocket_Init\n", kFn);
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   char portText[16];
   // Only the low 16 bits count, here and in the cast passed to FECSocket_Connect, so the two
   // agree: 70000 becomes 4464 in both.
   Str_Sprintf(portText, sizeof portText, "%u", port & 0xffffu);
   std::vector<sockaddr_storage> addrs;
   if (hostname == nullptr || !resolve(hostname, portText, false, &addrs)) {
      setError(outError, ASOCKERR_ADDRUNRESV);
      return nullptr;
   }
   FECSocket *fec = FECSocket_Create(host, false, label, key, keyLength, options);
   if (fec == nullptr) {
      Warning("%s: FECSocket_Create failed\n", kFn);
      setError(outError, ASOCKERR_GENERIC);
      return nullptr;
   }
   FECAsyncSocket *s = FECAsyncSocketWrap(fec, pollParams);
   // The adapter takes over fec only on success, so here it still has to be closed directly.
   if (s == nullptr) {
      Warning("%s: FECAsyncSocketWrap failed\n", kFn);
      FECSocket_Close(fec);
      setError(outError, ASOCKERR_GENERIC);
      return nullptr;
   }
   AsyncSocket *asock = &s->base;
   // Held from before the connect starts until the callback is recorded and the result known, so
   // that stateStep, which runs under this lock, cannot act on a half-prepared socket.
   AsyncSocketLock(asock);
   FECAsyncSocketStartConnect(s, connectFn, clientData);
   if (FECSocket_Connect(fec, addrs.data(), static_cast<int>(addrs.size()),
                         static_cast<uint16_t>(port), fd) != 0) {
      // The errno is read before the close, which releases fec. From here on fec belongs to the
      // adapter, so the asock is closed and not the FEC socket; closing both would release it
      // twice.
      Warning("%s: FECSocket_Connect failed errno %d\n", kFn, FECSocket_GetErrno(fec));
      AsyncSocket_Close(asock);
      AsyncSocketUnlock(asock);
      setError(outError, ASOCKERR_CONNECT);
      return nullptr;
   }
   AsyncSocketUnlock(asock);
   setError(outError, ASOCKERR_SUCCESS);
   return asock;
}

// Three ways to listen: on a given descriptor, on one port of a range, or on a single port. A
// descriptor wins over the address arguments, which are then not looked at.
AsyncSocket *FECAsyncSocketListen(int fd, int outboundFd, const char *addrStr, unsigned int port,
                                  unsigned int numPorts, AsyncSocketConnectCb acceptFn,
                                  void *clientData, const AsyncSocketPollParams *pollParams,
                                  const FECSocketOptionsStatic *options, int *outError)
{
   static const char kFn[] = "FECAsyncSocketListen";
   FECHost *host = FECAsyncSocketHost();
   if (host == nullptr) {
      Warning("%s called without FECAsyncSocket_Init\n", kFn);
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   std::vector<sockaddr_storage> addrs;
   // An fd of -1 means that there is no bound socket yet, so the addresses have to be resolved
   // first. With a descriptor, addrs stays empty and unused.
   if (fd == -1) {
      char portText[16];
      Str_Sprintf(portText, sizeof portText, "%u", port & 0xffffu);
      // The port goes into the lookup only when it is one fixed port. Port 5000 with numPorts 0 or
      // 1 resolves with the text 5000; with numPorts 10 it resolves without a port, and the first
      // port and the count go to FECSocket_ListenInPortRange instead.
      const bool onePort = numPorts <= 1 && (port & 0xffffu) != 0;
      if (!resolve(addrStr, onePort ? portText : nullptr, true, &addrs)) {
         setError(outError, ASOCKERR_ADDRUNRESV);
         return nullptr;
      }
   }
   // A listener has no label or key of its own here, unlike a connecting socket, which passes
   // both.
   FECSocket *fec = FECSocket_Create(host, true, 0, nullptr, 0, options);
   if (fec == nullptr) {
      setError(outError, ASOCKERR_LISTEN);
      return nullptr;
   }
   int rc;
   if (fd != -1) {
      rc = FECSocket_ListenOnBoundSocket(fec, fd, outboundFd);
   } else if (numPorts > 1) {
      rc = FECSocket_ListenInPortRange(fec, addrs.data(), static_cast<int>(addrs.size()),
                                       static_cast<uint16_t>(port), numPorts);
   } else {
      rc = FECSocket_Listen(fec, addrs.data(), static_cast<int>(addrs.size()),
                            static_cast<uint16_t>(port));
   }
   // No adapter exists yet, so fec is closed directly, as it is when the wrap below fails.
   if (rc != 0) {
      FECSocket_Close(fec);
      setError(outError, ASOCKERR_GENERIC);
      return nullptr;
   }
   FECAsyncSocket *s = FECAsyncSocketWrap(fec, pollParams);
   if (s == nullptr) {
      FECSocket_Close(fec);
      setError(outError, ASOCKERR_GENERIC);
      return nullptr;
   }
   AsyncSocketLock(&s->base);
   AsyncSocketSetState(&s->base, ASOCKSTATE_LISTENING);
   FECAsyncSocketSetAccept(s, acceptFn, clientData);
   AsyncSocketUnlock(&s->base);
   setError(outError, ASOCKERR_SUCCESS);
   return &s->base;
}

extern "C" {

// Must succeed before a connect or listen, which otherwise fail with ASOCKERR_INVALID. Calling it
// again while hosts are running returns true and starts nothing.
bool FECAsyncSocket_Init(void)
{
   if (gHostCount > 0) {
      return true;
   }
   // Done before the first host thread exists, so that no thread can run ahead of it.
   GF8_Init();
   const int wanted = hostsWanted();
   for (int i = 0; i < wanted; i++) {
      FECHost *host = FECHost_Create(kHostNames[i]);
      // A failure ends the loop but keeps the hosts already running: if 3 are wanted and the
      // second cannot be created, the count stays at 1 and init still succeeds. Only a start with
      // no host at all returns false.
      if (host == nullptr) {
         break;
      }
      if (!FECHost_StartPollThread(host, kThreadNames[i])) {
         FECHost_Destroy(host);
         break;
      }
      // Recorded only once its thread runs, so stopHosts never meets a host whose thread was not
      // started. A host whose thread failed has been destroyed just above.
      gHosts[gHostCount++] = host;
   }
   return gHostCount > 0;
}

// Afterwards new connects and listens are refused until FECAsyncSocket_Init is called again.
void FECAsyncSocket_Exit(void)
{
   stopHosts();
}

// Chooses between the TLS layer and the bare adapter. The unnamed int, passed as flags by
// FECAsyncSocket_Connect, is accepted but has no effect.
AsyncSocket *FECAsyncSocket_ConnectWithFd(int fd, const char *hostname, unsigned int port,
                                          AsyncSocketConnectCb connectFn, void *clientData, int,
                                          const AsyncSocketPollParams *pollParams, bool useSSL,
                                          void *sslCtx, SSLVerifyParam *verifyParam, uint32_t label,
                                          const uint8_t *key, uint32_t keyLength,
                                          const FECSocketOptionsStatic *options, int *outError)
{
   // C callers cannot handle a C++ exception, so one such as std::bad_alloc from the address list
   // is turned into ASOCKERR_GENERIC and null at this boundary.
   try {
      if (useSSL) {
         return AsyncSslSocketConnect(fd, hostname, port, connectFn, clientData, pollParams, sslCtx,
                                      verifyParam, label, key, keyLength, options, outError);
      }
      return FECAsyncSocketConnect(fd, hostname, port, connectFn, clientData, pollParams, label,
                                   key, keyLength, options, outError);
   } catch (...) {
      setError(outError, ASOCKERR_GENERIC);
      return nullptr;
   }
}

AsyncSocket *FECAsyncSocket_Connect(const char *hostname, unsigned int port,
                                    AsyncSocketConnectCb connectFn, void *clientData, int flags,
                                    const AsyncSocketPollParams *pollParams, bool useSSL,
                                    void *sslCtx, SSLVerifyParam *verifyParam, uint32_t label,
                                    const uint8_t *key, uint32_t keyLength,
                                    const FECSocketOptionsStatic *options, int *outError)
{
   // An fd of -1 stands for no descriptor supplied by the caller.
   return FECAsyncSocket_ConnectWithFd(-1, hostname, port, connectFn, clientData, flags, pollParams,
                                       useSSL, sslCtx, verifyParam, label, key, keyLength, options,
                                       outError);
}

namespace {

// Common path of the three public listen functions, which differ only in the arguments they fill
// in. It is the counterpart of FECAsyncSocket_ConnectWithFd and stops exceptions in the same way.
AsyncSocket *listenEntry(int fd, int outboundFd, const char *addrStr, unsigned int port,
                         unsigned int numPorts, AsyncSocketConnectCb acceptFn, void *clientData,
                         const AsyncSocketPollParams *pollParams, bool useSSL, void *sslCtx,
                         const FECSocketOptionsStatic *options, int *outError)
{
   try {
      if (useSSL) {
         return AsyncSslSocketListen(fd, outboundFd, addrStr, port, numPorts, acceptFn, clientData,
                                     pollParams, sslCtx, options, outError);
      }
      return FECAsyncSocketListen(fd, outboundFd, addrStr, port, numPorts, acceptFn, clientData,
                                  pollParams, options, outError);
   } catch (...) {
      setError(outError, ASOCKERR_GENERIC);
      return nullptr;
   }
}

} // namespace

AsyncSocket *FECAsyncSocket_Listen(const char *addrStr, unsigned int port,
                                   AsyncSocketConnectCb acceptFn, void *clientData,
                                   const AsyncSocketPollParams *pollParams, bool useSSL,
                                   void *sslCtx, const FECSocketOptionsStatic *options,
                                   int *outError)
{
   // A numPorts of 0 selects the single-port path in FECAsyncSocketListen.
   return listenEntry(-1, -1, addrStr, port, 0, acceptFn, clientData, pollParams, useSSL, sslCtx,
                      options, outError);
}

AsyncSocket *FECAsyncSocket_ListenInPortRange(const char *addrStr, unsigned int port,
                                              unsigned int numPorts, AsyncSocketConnectCb acceptFn,
                                              void *clientData,
                                              const AsyncSocketPollParams *pollParams, bool useSSL,
                                              void *sslCtx, const FECSocketOptionsStatic *options,
                                              int *outError)
{
   // The count is passed on unchanged, so 0 or 1 behaves just like FECAsyncSocket_Listen.
   return listenEntry(-1, -1, addrStr, port, numPorts, acceptFn, clientData, pollParams, useSSL,
                      sslCtx, options, outError);
}

AsyncSocket *FECAsyncSocket_ListenOnBoundSocket(int fd, int outboundFd,
                                                AsyncSocketConnectCb acceptFn, void *clientData,
                                                const AsyncSocketPollParams *pollParams,
                                                bool useSSL, void *sslCtx,
                                                const FECSocketOptionsStatic *options,
                                                int *outError)
{
   // A negative descriptor is refused here because -1 further down means resolve an address, and
   // this entry passes neither an address nor a port.
   if (fd < 0) {
      setError(outError, ASOCKERR_INVALID);
      return nullptr;
   }
   return listenEntry(fd, outboundFd, nullptr, 0, 0, acceptFn, clientData, pollParams, useSSL,
                      sslCtx, options, outError);
}

} // extern "C"
