#include "flarnProxy.h"

#include "ConnectionCtrlMgr.h"
#include "LoggerWrapper.h"
#include "PacketFerryMgr.h"
#include "RequestDispatcher.h"
#include "WorkerSessionMgr.h"
#include "agentLog.h"
#include "http2/Connection.h"
#include "http2/ProxyServerListener.h"
#include "http2/WebSocket.h"

#include "asyncsocket.h"
#include "log.h"
#include "panic.h"
#include "preference.h"
#include "userlock.h"
#include "vlkPoll.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int32_t kDefaultPort = 22443;
constexpr int32_t kDefaultHttpThreads = 10;
constexpr int kRelayStartAttempts = 10;
constexpr int kRelayStartPauseS = 5;
constexpr int32_t kMaskedChars = 6;

MXUserExclLock *gInitLock;
std::atomic<bool> gStarted{false};
std::atomic<LoggerWrapper *> gLogger{nullptr};
bool gExitRequested = false;
constexpr int kNoExitStatus = -1;
std::atomic<int> gExitStatus{kNoExitStatus};

// Holds the module lock, created on first use by whichever operation runs first.
class ModuleLock {
 public:
   ModuleLock() : lock_(MXUser_CreateSingletonExclLockInt(&gInitLock, "flarnProxyInitLock", 0))
   {
      MXUser_AcquireExclLock(lock_);
   }
   ~ModuleLock() { MXUser_ReleaseExclLock(lock_); }
   ModuleLock(const ModuleLock &) = delete;
   ModuleLock &operator=(const ModuleLock &) = delete;

 private:
   MXUserExclLock *lock_;
};

bool notStarted(FlarnProxyInstance *instance, const char *operation)
{
   if (instance == nullptr || !gStarted) {
      LogError("flarnProxy->%s: FlarnProxy module is not intialized.\n", operation);
      return true;
   }
   return false;
}

void logSessionCount(FlarnProxyInstance *instance, const char *operation)
{
   LogInfo("flarnProxy->%s: Total session count (%zu)\n", operation,
           instance->workerSessionMgr->GetSessionsCount());
}

// Deletes the relay label of each port that no entry of the table uses any more.
void dropUnusedLabels(FlarnProxyInstance *instance, const std::vector<int32_t> &ports)
{
   if (instance->packetFerryMgr == nullptr) {
      return;
   }
   for (size_t i = 0; i < ports.size(); i++) {
      const bool seen = std::find(ports.begin(), ports.begin() + i, ports[i]) != ports.begin() + i;
      if (!seen && !instance->workerSessionMgr->IsUdpPortInUse(ports[i])) {
         instance->packetFerryMgr->DelLabel(ports[i]);
      }
   }
}

// Sleeps the whole time, also when signals cut the sleep short.
void sleepSeconds(int seconds)
{
   struct timespec left = {seconds, 0};
   while (nanosleep(&left, &left) != 0 && errno == EINTR) {
   }
}

void ReleaseResources(FlarnProxyInstance *instance)
{
   LogInfo("flarnProxy->%s: Release resources.\n", "ReleaseResources");
   if (instance->workerSessionMgr != nullptr) {
      instance->workerSessionMgr->Shutdown();
   }
   if (instance->connectionCtrlMgr != nullptr) {
      instance->connectionCtrlMgr->Release();
   }
   if (instance->listener != nullptr) {
      LogDebug("%s: Service is shutting down HttpServer...\n", "ReleaseResources");
      instance->listener->Shutdown();
   }
}

FlarnProxyInstance *failStart(FlarnProxyInstance *instance)
{
   ReleaseResources(instance);
   delete instance;
   return nullptr;
}

void exitOnPollThread(void *)
{
   gExitRequested = true;
}

} // namespace

FlarnProxyInstance::FlarnProxyInstance() = default;
FlarnProxyInstance::~FlarnProxyInstance() = default;

int FlarnProxy_RelayLevelIndex(int32_t runtimeLevel)
{
   switch (runtimeLevel) {
   case VLK_LOG_ERROR:
      return 0;
   case VLK_LOG_WARNING:
      return 1;
   case VLK_LOG_DEBUG:
      return 3;
   case VLK_LOG_DEBUG_01:
      return 4;
   default:
      return 2;
   }
}

FlarnProxyInstance *FlarnProxy_Start(boost::asio::ssl::context *tlsContext, const char *address,
                                     int32_t tcpPort, int32_t udpPort, int32_t numHttpThreads,
                                     const FlarnProxyOptions &options)
{
   static const char *const op = "FlarnProxy_Start";
   ModuleLock hold;
   if (gStarted) {
      LogError("flarnProxy->%s: FlarnProxy has already started.\n", op);
      return nullptr;
   }
   auto *instance = new FlarnProxyInstance();
   instance->udpSupport = options.udpSupport;
   instance->runPacketFerry = options.runPacketFerry;
   instance->dumpUdpStatistics = options.dumpUdpStatistics;
   instance->port = options.port;
   instance->ipv6 = options.ipv6;
   const char *upstream = address != nullptr && address[0] != '\0' ? address
                          : options.ipv6                           ? "::1"
                                                                   : "127.0.0.1";
   snprintf(instance->upstreamAddress, sizeof instance->upstreamAddress, "%s", upstream);
   const std::string listenAddress = options.ipv6 ? "::" : "0.0.0.0";
   if (tcpPort < 1) {
      tcpPort = kDefaultPort;
   }
   if (numHttpThreads < 1) {
      numHttpThreads = kDefaultHttpThreads;
   }

   Preference_DisableUserPreferences();
   Preference_Init();
   instance->logger = LoggerWrapper::Instance("FlarnProxy");
   instance->logger->StartLogRedirect();
   LogInfo("flarnProxy->%s: loglevel= %d\n", op, Log_GetStderrLevel(0));
   LogInfo("flarnProxy->%s: Flarn Proxy starting...\n", op);

   if (instance->runPacketFerry) {
      LogInfo("flarnProxy->%s: Start PacketFerry to listen on %s:%d\n", op,
              instance->upstreamAddress, tcpPort);
      instance->packetFerryMgr = PacketFerryMgr::GetInstance();
   }

   LogInfo("flarnProxy->%s: Create the worker session manager instance...\n", op);
   instance->workerSessionMgr = WorkerSessionMgr::Create();
   if (instance->workerSessionMgr == nullptr) {
      LogError("flarnProxy->%s: Failed to create worker session manager.\n", op);
      return failStart(instance);
   }
   LogInfo("flarnProxy->%s: Start the worker session manager...\n", op);
   if (!instance->workerSessionMgr->Start(instance->ipv6)) {
      LogError("flarnProxy->%s: Failed to start worker session manager.\n", op);
      return failStart(instance);
   }

   LogInfo("flarnProxy->%s: Create connection control manager instance...\n", op);
   instance->connectionCtrlMgr = ConnectionCtrlMgr::CreateInstance();
   if (instance->connectionCtrlMgr == nullptr) {
      LogError("flarnProxy->%s: Failed to create connection control manager.\n", op);
      return failStart(instance);
   }
   LogInfo("flarnProxy->%s: Initializing connection control manager...\n", op);
   if (!instance->connectionCtrlMgr->Initialize(instance->workerSessionMgr)) {
      LogError("flarnProxy->%s: Could not initialize connection ctrl manager.\n", op);
      return failStart(instance);
   }
   LogInfo("flarnProxy->%s: Creating the request dispatcher...\n", op);
   instance->requestDispatcher = std::make_unique<RequestDispatcher>();
   LogInfo("flarnProxy->%s: Initializing the request dispatcher...\n", op);
   if (!instance->requestDispatcher->Initialize(instance->connectionCtrlMgr)) {
      LogError("flarnProxy->%s: Could not initialize request dispatcher.\n", op);
      return failStart(instance);
   }

   LogInfo("flarnProxy->%s: Initializing the AsyncSocket...\n", op);
   const int32_t asockError = AsyncSocket_Init();
   if (asockError != 0) {
      LogError("flarnProxy->%s: Failed to initialize async socket, error:%d.\n", op, asockError);
      return failStart(instance);
   }

   LogInfo("flarnProxy->%s: Creating proxy server listener...\n", op);
   instance->listener = std::make_unique<http2::ProxyServerListener>(
       instance->requestDispatcher.get(), tlsContext, instance);
   http2::Connection::SetConnectionLimit(options.maxConnections);
   http2::Connection::SetFirstRequestTimeout(options.firstRequestTimeoutSeconds);
   http2::PendingAdmission::SetPerAddress(options.maxPendingPerAddress);
   http2::WebSocket::SetWriteTimeout(options.webSocketWriteTimeoutSeconds);
   LogInfo("flarnProxy->%s: Starting http server...\n", op);
   if (!instance->listener->Start(static_cast<size_t>(numHttpThreads))) {
      LogError("flarnProxy->%s: Could not start http interface!\n", op);
      return failStart(instance);
   }
   LogInfo("flarnProxy->%s: Server is starting to listen on %s:%d\n", op, instance->upstreamAddress,
           tcpPort);
   if (!instance->listener->Listen(listenAddress, static_cast<uint32_t>(tcpPort))) {
      LogError("flarnProxy->%s: Could not start listening on port %d.\n", op, tcpPort);
      return failStart(instance);
   }

   if (instance->runPacketFerry) {
      const int index = FlarnProxy_RelayLevelIndex(
          instance->logger != nullptr ? instance->logger->GetLogLevel() : VLK_LOG_INFO);
      if (!instance->packetFerryMgr->SetLogLevel(index)) {
         LogWarn("flarnProxy->%s: Failed to set log priority for PacketFerry\n", op);
      }
      for (int attempt = 0; attempt < kRelayStartAttempts; attempt++) {
         if (instance->packetFerryMgr->Start(listenAddress, udpPort)) {
            LogInfo("flarnProxy->%s: packetFerry starts listening on port %d\n", op, udpPort);
            break;
         }
         sleepSeconds(kRelayStartPauseS);
      }
      if (instance->dumpUdpStatistics) {
         instance->packetFerryMgr->StartDumpStats();
      }
   }
   gStarted = true;
   return instance;
}

void FlarnProxy_Stop(FlarnProxyInstance *instance)
{
   ModuleLock hold;
   if (notStarted(instance, "FlarnProxy_Stop")) {
      return;
   }
   LogInfo("flarnProxy->%s: Request to stop FlarnProxy.\n", "FlarnProxy_Stop");
   if (instance->runPacketFerry && instance->packetFerryMgr != nullptr) {
      if (instance->dumpUdpStatistics) {
         instance->packetFerryMgr->StopDumpStats();
      }
      instance->packetFerryMgr->Stop();
   }
   ReleaseResources(instance);
   delete instance;
   gStarted = false;
}

void FlarnProxy_AddConnectionEntry(FlarnProxyInstance *instance, uint64_t sessionId,
                                   const char *vauth, int32_t tcpPort, int32_t udpPort)
{
   static const char *const op = "FlarnProxy_AddConnectionEntry";
   LogInfo("flarnProxy->%s: Received a new connection request for vauth %s.\n", op,
           Log_Mask(vauth, kMaskedChars).c_str());
   ModuleLock hold;
   if (notStarted(instance, op) || instance->workerSessionMgr == nullptr) {
      return;
   }
   // A token entered again takes its new ports: the label of its old UDP port may go.
   WorkerAddress before;
   const bool known = instance->workerSessionMgr->IsWorkerAlive(vauth) &&
                      instance->workerSessionMgr->GetWorkerLoopbackAddress(vauth, before);
   if (!instance->workerSessionMgr->StartSession(vauth, sessionId, tcpPort, udpPort)) {
      LogError("flarnProxy->%s: Failed to add new vauth to WorkerSessionMgr.\n", op);
      return;
   }
   WorkerAddress entered;
   if (instance->packetFerryMgr != nullptr &&
       instance->workerSessionMgr->GetWorkerLoopbackAddress(vauth, entered)) {
      instance->packetFerryMgr->SetLabel(udpPort, instance->upstreamAddress, udpPort,
                                         entered.relayKey);
   }
   if (known && before.udpPort != udpPort) {
      dropUnusedLabels(instance, {before.udpPort});
   }
   logSessionCount(instance, op);
}

void FlarnProxy_RevokeConnectionEntry(FlarnProxyInstance *instance, uint64_t, const char *vauth,
                                      int32_t, int32_t udpPort)
{
   static const char *const op = "FlarnProxy_RevokeConnectionEntry";
   ModuleLock hold;
   if (notStarted(instance, op)) {
      return;
   }
   LogInfo("flarnProxy->%s: Remove a session for vauth: %s.\n", op,
           Log_Mask(vauth, kMaskedChars).c_str());
   if (instance->workerSessionMgr == nullptr) {
      return;
   }
   instance->workerSessionMgr->StopSession(std::string(vauth));
   dropUnusedLabels(instance, {udpPort});
   logSessionCount(instance, op);
}

void FlarnProxy_RevokeSessionEntry(FlarnProxyInstance *instance, uint64_t sessionId)
{
   static const char *const op = "FlarnProxy_RevokeSessionEntry";
   ModuleLock hold;
   if (notStarted(instance, op)) {
      return;
   }
   LogInfo("flarnProxy->%s: Remove all the sessions with sessionId: %llu.\n", op,
           static_cast<unsigned long long>(sessionId));
   if (instance->workerSessionMgr == nullptr) {
      return;
   }
   const std::vector<int32_t> ports = instance->workerSessionMgr->StopSession(sessionId);
   if (ports.empty()) {
      LogError("flarnProxy->%s: Failed to get loopback address.\n", op);
   }
   dropUnusedLabels(instance, ports);
   logSessionCount(instance, op);
}

void FlarnProxy_KeepLogger(LoggerWrapper *logger)
{
   gLogger = logger;
}

LoggerWrapper *FlarnProxy_Logger()
{
   return gLogger;
}

void FlarnProxy_RequestExit(int status)
{
   int none = kNoExitStatus;
   gExitStatus.compare_exchange_strong(none, status);
   if (Poll_Callback(POLL_CS_MAIN, 0, exitOnPollThread, nullptr, POLL_REALTIME, 0, nullptr) !=
       POLL_STATUS_OK) {
      Panic("VERIFY %s:%d\n", "lib/flarnProxy/flarnProxy", __LINE__);
   }
}

bool *FlarnProxy_ExitFlag()
{
   return &gExitRequested;
}

int FlarnProxy_ExitStatus()
{
   const int status = gExitStatus;
   return status == kNoExitStatus ? 0 : status;
}
