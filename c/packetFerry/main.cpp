// packetFerry: forwards client datagrams by label to each session's display server, driven by
// text commands on standard input until that input ends.
#include "commandChannel.h"
#include "coreLimit.h"
#include "ferryLog.h"
#include "fips.h"
#include "forwarderContext.h"
#include "forwarding.h"
#include "pollLoop.h"
#include "relayOptions.h"
#include "stopSignal.h"
#include "threads.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

// Hardware threads as the system reports them (0 when unknown), taken before main runs.
int32_t receiveThreadCount = static_cast<int32_t>(std::thread::hardware_concurrency());

constexpr const char *kFlowCleanUpTaskName = "FlowCleanUpTask";

// The thread works on this object through a bare pointer, so it must stay in place until that
// thread has been stopped.
struct PeriodicTask {
   std::function<void()> task;
   std::chrono::nanoseconds interval;
   std::string name;
   StopSignal stop;
};

void *periodicTaskThread(void *arg)
{
   auto *periodic = static_cast<PeriodicTask *>(arg);
   runPeriodicTask(periodic->task, periodic->interval, periodic->name, periodic->stop);
   return nullptr;
}

// What start-up has started, so that the shutdown stops exactly that, in its order.
struct Relay {
   std::shared_ptr<UFwdForwarderContext> ctx;
   int serverFd = -1;
   bool pollThreadStarted = false;
   PeriodicTask cleanUp;
   bool cleanUpStarted = false;
   pthread_t cleanUpThread{};
};

// Starts the workers one by one; returns 0 or a negative error number, with no worker left running
// on failure.
int startRecvWorkers(Relay &relay)
{
   // The context owns the workers and each worker owns its handler, so a shared pointer in the
   // handler would form a cycle and the context would never be freed. The handler takes a shared
   // reference for the length of one call instead.
   std::weak_ptr<UFwdForwarderContext> weakCtx = relay.ctx;
   for (int32_t i = 0; i < receiveThreadCount; i++) {
      auto worker = std::make_shared<PollParam>([weakCtx](int fd, bool &more, int pollCtlFd) {
         auto ctx = weakCtx.lock();
         if (!ctx) {
            // With the context gone there is nothing to forward to, so the worker is told to let
            // the descriptor go.
            more = false;
            return 0;
         }
         return upstreamSocketRecv(fd, more, pollCtlFd, ctx);
      });
      // Must be set before the thread starts, since the thread reads its parameters from this
      // object.
      worker->pollCtlFd = relay.ctx->pollCtlFd;
      int rc = pthread_create(&worker->thread, nullptr, recvThreadLoop, worker.get());
      if (rc != 0) {
         FERRY_LOG(kLogError, "Failed to create Upstream Recv Threads, Error: " << strerror(rc));
         // The worker that failed was not yet added, so only running threads are stopped. Clearing
         // the list keeps shutdownRelay from stopping them a second time.
         stopRecvThreads(relay.ctx->recvWorkers);
         relay.ctx->recvWorkers.clear();
         FERRY_LOG(kLogError, "Failed to create upstream threads");
         return -rc;
      }
      // The thread holds only a bare pointer; this entry keeps its parameters alive.
      relay.ctx->recvWorkers.push_back(worker);
      FERRY_LOG(kLogInfo, "created upstream recvThread " << worker->thread);
   }
   return 0;
}

// Runs after startRecvWorkers because the poll thread is given pointers to the worker lists
// themselves; they must be filled by then and not change while it runs.
int startPollThread(Relay &relay)
{
   UFwdForwarderContext &ctx = *relay.ctx;
   int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
   if (stopFd < 0) {
      // Saved first, because logging may overwrite errno.
      int err = errno;
      FERRY_LOG(kLogError, "Failed to create pollLoop thread: " << strerror(err));
      return -err;
   }
   ctx.pollThreadParam = std::make_shared<PollThreadParam>(relay.serverFd, &ctx.recvWorkers,
                                                           &ctx.sendWorkers, stopFd);
   int rc = pthread_create(&ctx.pollThreadParam->thread, nullptr, pollLoopThread,
                           ctx.pollThreadParam.get());
   if (rc != 0) {
      FERRY_LOG(kLogError, "Failed to create pollLoop thread: " << strerror(rc));
      return -rc;
   }
   // Set only once the thread exists, so the shutdown never waits for one that was not created.
   relay.pollThreadStarted = true;
   FERRY_LOG(kLogInfo,
             "Created pollLoop thread: " << std::hex << ctx.pollThreadParam->thread << std::dec);
   return 0;
}

int startCleanUpTask(Relay &relay, const RelayOptions &options)
{
   std::shared_ptr<EndpointManager> mgr = relay.ctx->endpointMgr;
   // The task keeps references to the switches, not copies, so options must outlive the clean-up
   // thread. runRelay owns options and calls shutdownRelay before it returns.
   const bool &mainSwitch = options.mainSwitch;
   const bool &auxSwitch = options.auxSwitch;
   relay.cleanUp.task = [mgr, &mainSwitch, &auxSwitch] {
      mgr->FlowCleanUpTask(mainSwitch, auxSwitch);
   };
   relay.cleanUp.interval = std::chrono::nanoseconds(options.flowIdleTimeNs);
   relay.cleanUp.name = kFlowCleanUpTaskName;
   pthread_t thread;
   int rc = pthread_create(&thread, nullptr, periodicTaskThread, &relay.cleanUp);
   if (rc != 0) {
      FERRY_LOG(kLogError, "Failed to create periodic task [" << kFlowCleanUpTaskName
                                                              << "] thread: " << strerror(rc));
      return -rc;
   }
   relay.cleanUpStarted = true;
   relay.cleanUpThread = thread;
   FERRY_LOG(kLogInfo, "Created periodic task ["
                           << kFlowCleanUpTaskName << "] thread: " << std::hex << thread << std::dec
                           << "; main/aux flow cleanup switches [" << options.mainSwitch << "/"
                           << options.auxSwitch << "]");
   return 0;
}

// Stops what start-up started, in order; the result of stopping the poll thread.
int shutdownRelay(Relay &relay)
{
   UFwdForwarderContext &ctx = *relay.ctx;
   int result = 0;
   stopForwarder(relay.ctx);
   // The flow expiry first: the endpoints it expires take their sockets out of the poll loop,
   // which must still run then (and whose work must be over before their sockets close).
   if (relay.cleanUpStarted) {
      relay.cleanUp.stop.request();
      stopThread(relay.cleanUpThread);
      relay.cleanUpStarted = false;
   }
   if (relay.pollThreadStarted) {
      // The stop is requested before the wait, since stopThread would otherwise wait on a loop
      // nobody had told to end. Its result becomes the exit status of an otherwise clean run.
      requestPollLoopStop(*ctx.pollThreadParam);
      result = stopThread(ctx.pollThreadParam->thread);
   }
   // Nobody reads the control socket any more: closing its reading end makes later control
   // messages (from workers and endpoint destructors) fail at once instead of blocking once the
   // socket's queue is full.
   close(relay.serverFd);
   relay.serverFd = -1;
   // The workers end after the poll thread, which still holds pointers to both lists while it
   // runs.
   stopRecvThreads(ctx.recvWorkers);
   stopRecvThreads(ctx.sendWorkers);
   // Closed only after the workers have ended, because they send control messages through it. The
   // -1 keeps later code from using a descriptor number the system may have given out again.
   close(ctx.pollCtlFd);
   ctx.pollCtlFd = -1;
   return result;
}

int runRelay(int argc, char **argv)
{
   allowCoreDumps();
   RelayOptions options;
   if (!parseRelayOptions(argc, argv, options)) {
      return 255;
   }
   // Only the presence of the variable counts, so setting it to an empty value also asks for FIPS
   // mode.
   if (!initFipsMode(systemFipsProviderOps(), getenv(kFipsEnvVar) != nullptr)) {
      FERRY_LOG(kLogError, "Failed to initialize FIPS mode!");
      return 255;
   }
   FERRY_LOG(kLogInfo, "Starting forwarder with UDPv" << options.version);

   Relay relay;
   relay.ctx = std::make_shared<UFwdForwarderContext>(static_cast<uint32_t>(options.version));
   int ctlFd = -1;
   int rc = makePollSocketPair(ctlFd, relay.serverFd);
   if (rc != 0) {
      FERRY_LOG(kLogError, "Failed to create poll socks");
      return rc & 0xff;
   }
   relay.ctx->pollCtlFd = ctlFd;
   // hardware_concurrency may report 0, and without a worker no upstream datagram would be read.
   if (receiveThreadCount < 1) {
      FERRY_LOG(kLogError, "Number of Receive threads cannot be zero. Using 1 thread instead!");
      receiveThreadCount = 1;
   }

   int result = startRecvWorkers(relay);
   // Each step runs only if the one before succeeded, and result keeps the first error.
   if (result == 0) {
      result = startPollThread(relay);
   }
   if (result == 0) {
      result = startCleanUpTask(relay, options);
   }
   if (result == 0) {
      std::shared_ptr<UFwdForwarderContext> ctx = relay.ctx;
      // Blocks here for the relay's whole working life; the shutdown starts when the command input
      // ends.
      cltMessageLoop([ctx](const std::string &line) { handleCommandLine(line, ctx); });
      result = shutdownRelay(relay);
   } else {
      // The result of the shutdown is dropped so that the start-up error stays the exit status.
      shutdownRelay(relay);
   }
   relay.ctx.reset();
   // An exit status has 8 bits: a start-up error of -11 becomes 245.
   return result & 0xff;
}

} // namespace

int main(int argc, char **argv)
{
   // A negative result means the relay should run; zero or more is an exit status to return at
   // once.
   const int usage = checkRelayCommandLine(argc, argv);
   if (usage >= 0) {
      return usage;
   }
   try {
      return runRelay(argc, argv);
   } catch (const std::exception &e) {
      FERRY_LOG(kLogError, "packetFerry: " << e.what());
      return 255;
   }
}
