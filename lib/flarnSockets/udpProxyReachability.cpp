/*
 * The peer reachability check: test connections to every address over TCP and Tolm at once,
 * one winner by preference (TCPv4, TCPv6, Tolm over IPv4, Tolm over IPv6), reported once. Set up
 * on a thread of its own; its sockets and timers run on the poll loop under the module lock.
 */

#include "udpProxy.h"
#include "udpProxyInt.h"

#include "asyncSocketNetworkStats.h"
#include "fecAsyncSocket.h"
#include "log.h"
#include "util.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

#define PEER_LOG(fmt, ...) UDPProxyLog(UDPPROXY_LOG_INFO, __func__, fmt, ##__VA_ARGS__)

constexpr uint32_t kMinTimeoutSec = 2;
constexpr int64_t kRetryUs = 200 * 1000;

enum State { kPending = 0, kFinished = 1, kSucceeded = 2 };
enum Category { kTcpV4 = 0, kTcpV6 = 1, kUdpV4 = 2, kUdpV6 = 3, kCategories = 4 };
enum Result { kNoResult = 0, kError = 1, kSuccess = 2 };
enum Mode { kNormal, kFailure, kTimer };

struct Check;
struct Group;

struct Connection {
   std::string host;
   uint16_t port = 0;
   bool udp = false;
   int category = 0;
   int result = kNoResult;
   Check *check = nullptr;
   AsyncSocket *asock = nullptr;
   Group *group = nullptr;
   uint32_t sent = 0;
   bool retryArmed = false;
};

struct Group {
   int state = kPending;
   uint32_t sendCount = 0;
   std::vector<std::unique_ptr<Connection>> connections;
};

struct CategoryRecord {
   int state = kFinished;
   Connection *winner = nullptr;
   std::vector<std::unique_ptr<Group>> groups;
};

/* One check; every field after set-up changes under the module lock. */
struct Check {
   void *clientData = nullptr;
   UDPProxyPeerReachabilityCb callback = nullptr;
   std::string hosts;
   uint16_t tcpPort = 0;
   uint16_t udpPort = 0;
   UDPProxyPeerTestCounts counts{};
   uint32_t timeoutSec = 0;
   bool done = false;
   bool cleanedUp = false; /* this check's own flag: checks do not share it */
   CategoryRecord categories[kCategories];
};

void decide(Check *check, Mode mode);

void freeCheck(void *data)
{
   delete static_cast<Check *>(data);
}

void closeSocket(Connection *c)
{
   if (c->asock != nullptr) {
      AsyncSocket *asock = c->asock;
      c->asock = nullptr;
      AsyncSocket_SetErrorFn(asock, nullptr, nullptr);
      if (c->udp && (c->result != kSuccess || c->sent == 0)) {
         UDPProxyAbortTolm(asock); /* nothing of the probe left to deliver */
      } else {
         AsyncSocket_Close(asock);
      }
   }
}

void retryTimer(void *data);

void stopRetry(Connection *c)
{
   if (c->retryArmed) {
      Poll_CB_RTimeRemove(retryTimer, c, false);
      c->retryArmed = false;
   }
}

void overallTimer(void *data)
{
   PEER_LOG("Test connection timer expired.");
   decide(static_cast<Check *>(data), kTimer);
}

/* 2 when every connection succeeded, 1 when all have a result and one failed, else 0. */
void updateGroup(Group *g)
{
   bool failed = false;
   for (const auto &c : g->connections) {
      if (c->result == kNoResult) {
         g->state = kPending;
         return;
      }
      failed |= c->result == kError;
   }
   g->state = failed ? kFinished : kSucceeded;
}

void succeed(Connection *c)
{
   Check *check = c->check;
   c->result = kSuccess;
   closeSocket(c);
   updateGroup(c->group);
   CategoryRecord &cat = check->categories[c->category];
   if (c->group->state == kSucceeded) {
      cat.state = kSucceeded;
      if (cat.winner == nullptr) {
         cat.winner = c;
      }
   }
   decide(check, kNormal);
}

void fail(Connection *c, int error)
{
   Check *check = c->check;
   if (check->done) {
      return;
   }
   PEER_LOG("Peer test connection to %s:%d with connection type = %d failed with error = %d",
            c->host.c_str(), c->port, c->category, error);
   c->result = kError;
   closeSocket(c);
   stopRetry(c);
   updateGroup(c->group);
   CategoryRecord &cat = check->categories[c->category];
   if (c->group->state == kFinished && cat.state == kPending) {
      bool allFinished = true;
      for (const auto &g : cat.groups) {
         allFinished &= g->state == kFinished;
      }
      if (allFinished) {
         cat.state = kFinished;
      }
   }
   decide(check, kFailure);
}

void errorCallback(int error, AsyncSocket *, void *data)
{
   fail(static_cast<Connection *>(data), error);
}

void sendNext(Connection *c);

/* The Tolm socket's bytes not yet handed to the path (0 when it cannot tell). */
int32_t queuedBytes(AsyncSocket *asock, const Connection *c)
{
   AsyncSocketNetworkStats st{};
   if (AsyncSocket_GetNetworkStats(asock, &st) != ASOCKERR_SUCCESS) {
      return 0;
   }
   PEER_LOG("Network Stats - RTT in ms = %u, cwndBytes = %u, bandwidthBytesPerSecond = %f,"
            "queuedBytes = %u, inflightBytes = %u, packetLossPercent = %f (%s)",
            st.rttMs, st.capacityBytes, st.rttMs > 0 ? st.capacityBytes * 1000.0 / st.rttMs : 0.0,
            static_cast<unsigned>(st.queuedBytes), st.inflightBytes, st.lossPercent,
            c->host.c_str());
   return st.queuedBytes;
}

void pieceSent(void *buf, int len, AsyncSocket *asock, void *data)
{
   free(buf);
   auto *c = static_cast<Connection *>(data);
   if (c->check->done || asock != c->asock) {
      return;
   }
   c->sent += static_cast<uint32_t>(len > 0 ? len : 0);
   const int32_t queued = queuedBytes(asock, c);
   if (queued > 0) {
      PEER_LOG("Setting timer as queued bytes is greater than zero for hostname = %s",
               c->host.c_str());
      c->retryArmed =
          Poll_CB_RTime(retryTimer, c, kRetryUs, false, UDPProxyModuleLock()) == POLL_STATUS_OK;
      if (!c->retryArmed) {
         fail(c, ASOCKERR_POLL);
      }
      return;
   }
   sendNext(c);
}

void retryTimer(void *data)
{
   auto *c = static_cast<Connection *>(data);
   c->retryArmed = false;
   if (c->check->done || c->asock == nullptr) {
      return;
   }
   const int32_t queued = queuedBytes(c->asock, c);
   if (queued > 0) {
      c->retryArmed =
          Poll_CB_RTime(retryTimer, c, kRetryUs, false, UDPProxyModuleLock()) == POLL_STATUS_OK;
      return;
   }
   sendNext(c);
}

/* The probe in sendCount pieces, one at a time once nothing is queued. */
void sendNext(Connection *c)
{
   if (c->sent >= kUDPProxyProbeBytes) {
      PEER_LOG("All UDP sends completed with connectResult = %d", kSuccess);
      succeed(c);
      return;
   }
   uint32_t piece = static_cast<uint32_t>(kUDPProxyProbeBytes) / c->group->sendCount;
   const uint32_t left = static_cast<uint32_t>(kUDPProxyProbeBytes) - c->sent;
   if (piece > left || piece == 0) {
      piece = left;
   }
   auto *buf = static_cast<uint8_t *>(UtilSafeMalloc0(piece));
   memcpy(buf, UDPProxyProbe() + c->sent, piece);
   PEER_LOG("Sending UDP data with index = %u, bytes to send = %u.", c->sent, piece);
   const int err = AsyncSocket_Send(c->asock, buf, static_cast<int>(piece), pieceSent, c);
   if (err != ASOCKERR_SUCCESS) {
      free(buf);
      PEER_LOG("UDP send data error for sendCount = %u", c->group->sendCount);
      fail(c, err);
   }
}

void connected(AsyncSocket *asock, void *data)
{
   auto *c = static_cast<Connection *>(data);
   if (c->check->done || asock != c->asock) {
      return;
   }
   PEER_LOG("Peer reachability response for successful connect for %s:%d, connection type = %d",
            c->host.c_str(), c->port, c->category);
   if (c->udp && c->group->sendCount > 0) {
      c->sent = 0;
      sendNext(c);
      return;
   }
   succeed(c);
}

/* Reports once nothing better can come (or the timer ran out), then closes everything. */
void decide(Check *check, Mode mode)
{
   if (check->done) {
      return;
   }
   if (mode != kTimer) {
      for (const CategoryRecord &cat : check->categories) {
         if (cat.state == kPending) {
            return;
         }
         if (cat.state == kSucceeded) {
            break;
         }
      }
   }
   Poll_CB_RTimeRemove(overallTimer, check, false);
   const Connection *winner = nullptr;
   for (CategoryRecord &cat : check->categories) {
      for (auto &g : cat.groups) {
         for (auto &c : g->connections) {
            stopRetry(c.get());
         }
      }
      if (winner == nullptr && cat.winner != nullptr) {
         winner = cat.winner;
      }
   }
   check->done = true;
   if (winner == nullptr) {
      PEER_LOG("All peer tests complete, all test connections returned error");
      check->callback(UDPPROXY_PEER_UNREACHABLE, nullptr, 0, check->clientData, 0);
   } else {
      check->callback(winner->udp ? UDPPROXY_PEER_REACHABLE_TOLM : UDPPROXY_PEER_REACHABLE_TCP,
                      winner->host.c_str(), winner->port, check->clientData, 0);
   }
   for (CategoryRecord &cat : check->categories) {
      for (auto &g : cat.groups) {
         for (auto &c : g->connections) {
            closeSocket(c.get());
         }
      }
   }
   check->cleanedUp = true;
   /* Frames of this check's callbacks may still be on the stack: free on the next turn. */
   if (Poll_CB_RTime(freeCheck, check, 0, false, UDPProxyModuleLock()) != POLL_STATUS_OK) {
      UDPProxyLog(UDPPROXY_LOG_ERROR, __func__, "Cannot schedule the check's release; it is kept.");
   }
}

void addGroup(Check *check, int category, const std::string &host, uint16_t port, bool udp,
              uint32_t connections, uint32_t sendCount)
{
   PEER_LOG("Create test data for hostAddress = %s with connection Type = %d", host.c_str(),
            category);
   auto g = std::make_unique<Group>();
   g->sendCount = sendCount;
   for (uint32_t i = 0; i < connections; i++) {
      auto c = std::make_unique<Connection>();
      c->host = host;
      c->port = port;
      c->udp = udp;
      c->category = category;
      c->check = check;
      c->group = g.get();
      g->connections.push_back(std::move(c));
   }
   check->categories[category].groups.push_back(std::move(g));
}

/* Builds the records; false (with *error) for arguments that cannot be checked. */
bool build(Check *check, int32_t *error)
{
   if (check->hosts.empty() || (check->tcpPort == 0 && check->udpPort == 0) ||
       check->callback == nullptr) {
      PEER_LOG("One or more of required input parameters are wrong - numeric_hostaddress_list = "
               "0x%p, port = %d, callBackAPI = 0x%p",
               static_cast<const void *>(check->hosts.c_str()), check->tcpPort,
               reinterpret_cast<void *>(check->callback));
      *error = UDPPROXY_PEER_ERROR_INVALID_ARGS;
      return false;
   }
   std::vector<std::string> hosts;
   size_t start = 0;
   while (start <= check->hosts.size()) {
      size_t end = check->hosts.find(',', start);
      if (end == std::string::npos) {
         end = check->hosts.size();
      }
      if (end > start) {
         hosts.push_back(check->hosts.substr(start, end - start));
      }
      start = end + 1;
   }
   int v4 = 0;
   int v6 = 0;
   for (const std::string &h : hosts) {
      (h.find(':') != std::string::npos ? v6 : v4)++;
   }
   PEER_LOG("Hostlist = %s, v4 address count = %d, v6 address count = %d", check->hosts.c_str(), v4,
            v6);
   if (hosts.empty()) {
      *error = UDPPROXY_PEER_ERROR_INVALID_ARGS;
      return false;
   }
   CategoryRecord *cats = check->categories;
   cats[kTcpV4].state = v4 > 0 && check->tcpPort != 0 ? kPending : kFinished;
   cats[kTcpV6].state = v6 > 0 && check->tcpPort != 0 ? kPending : kFinished;
   cats[kUdpV4].state = v4 > 0 && check->udpPort != 0 ? kPending : kFinished;
   cats[kUdpV6].state = v6 > 0 && check->udpPort != 0 ? kPending : kFinished;
   for (const std::string &h : hosts) {
      const bool six = h.find(':') != std::string::npos;
      if (check->tcpPort != 0) {
         addGroup(check, six ? kTcpV6 : kTcpV4, h, check->tcpPort, false,
                  check->counts.tcpConnections, 0);
      }
      if (check->udpPort != 0) {
         addGroup(check, six ? kUdpV6 : kUdpV4, h, check->udpPort, true, 1,
                  check->counts.udpSendCount);
      }
   }
   return true;
}

void start(Connection *c, const AsyncSocketPollParams *poll)
{
   int err = 0;
   if (c->udp) {
      PEER_LOG("Request to test UDP peer reachability to %s:%d", c->host.c_str(), c->port);
      c->asock = FECAsyncSocket_Connect(c->host.c_str(), c->port, connected, c, 0, poll, false,
                                        nullptr, nullptr, 0, nullptr, 0, nullptr, &err);
   } else {
      PEER_LOG("Request to test TCP peer reachability to %s:%d", c->host.c_str(), c->port);
      c->asock = AsyncSocket_Connect(c->host.c_str(), c->port, connected, c, 0, poll, &err);
   }
   if (c->asock == nullptr) {
      PEER_LOG("Failed to create socket for test connection to %s:%d. Error = %d", c->host.c_str(),
               c->port, err);
      fail(c, err);
      return;
   }
   AsyncSocket_SetErrorFn(c->asock, errorCallback, c);
}

/* Arms the timer and starts every test; false when the check ended (and was reported) on the
 * way. Runs under the module lock. */
void startAll(Check *check)
{
   const uint32_t timeout = check->timeoutSec < kMinTimeoutSec ? kMinTimeoutSec : check->timeoutSec;
   if (Poll_CB_RTime(overallTimer, check, static_cast<int64_t>(timeout) * 1000000, false,
                     UDPProxyModuleLock()) != POLL_STATUS_OK) {
      UDPProxyLog(UDPPROXY_LOG_ERROR, __func__, "Cannot arm the peer test timer.");
   }
   const AsyncSocketPollParams poll{0, UDPProxyModuleLock(), POLL_CS_MAIN, nullptr};
   for (CategoryRecord &cat : check->categories) {
      for (auto &g : cat.groups) {
         for (auto &c : g->connections) {
            start(c.get(), &poll);
            if (check->cleanedUp) {
               PEER_LOG("Peer check data already cleaned up, aborting peer reachability check");
               return;
            }
         }
      }
   }
   /* Categories without any test connection (a count of 0) wait for the timer. */
}

void checkThread(void *data)
{
   auto *check = static_cast<Check *>(data);
   int32_t error = 0;
   if (!build(check, &error)) {
      check->callback(UDPPROXY_PEER_UNREACHABLE, check->hosts.c_str(), check->tcpPort,
                      check->clientData, error);
      delete check;
   } else {
      MXUser_AcquireRecLock(UDPProxyModuleLock());
      startAll(check);
      MXUser_ReleaseRecLock(UDPProxyModuleLock());
   }
   VThread_DestroyThread(VThreadBase_CurID());
}

} // namespace

bool UDPProxy_CheckPeerReachability(const char *hostAddresses, uint32_t tcpPort, uint32_t udpPort,
                                    UDPProxyPeerTestCounts counts, uint32_t timeoutSec,
                                    UDPProxyPeerReachabilityCb callback, void *clientData)
try {
   auto check = std::make_unique<Check>();
   check->hosts = hostAddresses != nullptr ? hostAddresses : "";
   check->tcpPort = static_cast<uint16_t>(tcpPort);
   check->udpPort = static_cast<uint16_t>(udpPort);
   check->counts = counts;
   check->timeoutSec = static_cast<uint16_t>(timeoutSec);
   check->callback = callback;
   check->clientData = clientData;
   if (callback == nullptr) {
      /* Nobody could hear the refusal. */
      PEER_LOG("One or more of required input parameters are wrong - numeric_hostaddress_list = "
               "0x%p, port = %d, callBackAPI = 0x%p",
               static_cast<const void *>(hostAddresses), check->tcpPort, nullptr);
      return false;
   }
   UDPProxyModuleLock();
   if (VThreadGetMainThreadName() == nullptr) {
      /* The checking thread's end would otherwise look like the last thread of the process. */
      VThread_Init("UDPProxy");
   }
   /* After the thread module: the Tolm host's thread must be one it knows. */
   if (check->udpPort != 0 && !FECAsyncSocket_Init()) {
      PEER_LOG("The Tolm host could not be started; Tolm tests will fail.");
   }
   VThreadID id = 0;
   if (!VThread_CreateThread(checkThread, check.get(), nullptr, &id)) {
      PEER_LOG("Failed to create the thread for asynchronous call.");
      return false;
   }
   check.release();
   return true;
} catch (...) {
   return false;
}
