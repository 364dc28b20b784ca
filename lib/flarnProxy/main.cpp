// flarnProxy: the machine's public front end. Started by its parent with the parent pipe and the
// TLS settings on the command line (see proxyCommandLine.h); serves until the parent's
// "StopProxyProcess" request, then exits 0. Exits 1 when the pipe reader, the certificates or
// the proxy cannot start, when the parent's pipe ends, and from every Panic.

#include "CertManager.h"
#include "LoggerWrapper.h"
#include "PipeClient.h"
#include "agentLog.h"
#include "flarnProxy.h"
#include "privilegeDrop.h"
#include "proxyCommandLine.h"
#include "proxySettings.h"

#include "commandLine.h"
#include "panicHandler.h"
#include "preference.h"
#include "sig.h"
#include "vlkPoll.h"
#include "vthread.h"

#include <memory>
#include <unistd.h>

namespace {

int runProxy(const ProxyCommandLine &line, const FlarnProxySettings &settings,
             Flarn::PipeClient &pipe, std::unique_ptr<CertManager> &certManager)
{
   static const char *const op = "main";
   LogInfo("%s: Starting pipe client...\n", op);
   if (!pipe.Start()) {
      LogError("%s: Failed to start pipe client.\n", op);
      return 1;
   }
   LogInfo("%s: Creating proxy server listener...\n", op);
   const int32_t port = ProxyPort(line);
   LogInfo("%s: Server is starting to listen on %s:%d\n", op, line.address.c_str(), port);
   LogInfo("%s: Number of http threads %d\n", op, settings.numHttpThreads);

   try {
      certManager = std::make_unique<CertManager>();
   } catch (const std::exception &e) {
      LogError("%s: Failed to create the TLS context: %s\n", op, e.what());
      return 1;
   }
   if (!certManager->LoadCertificates(line.cipherList, line.curves, line.protocols,
                                      line.certificateKeyName, line.privateKeyKeyName)) {
      LogError("%s: Failed to load certificates.\n", op);
      return 1;
   }
   if (getuid() == 0) {
      FlarnProxyDropPriviledges(line.user.c_str());
   }

   FlarnProxyOptions options;
   options.udpSupport = settings.udpEnabled;
   options.runPacketFerry = true;
   options.dumpUdpStatistics = settings.enableDumpUdpStatistics;
   options.port = port;
   options.ipv6 = line.ipv6;
   options.maxConnections = settings.maxConnections;
   options.maxPendingPerAddress = settings.maxPendingPerAddress;
   options.firstRequestTimeoutSeconds = settings.firstRequestTimeoutSeconds;
   options.webSocketWriteTimeoutSeconds = settings.webSocketWriteTimeoutSeconds;
   FlarnProxyInstance *instance = FlarnProxy_Start(&certManager->Context(), line.address.c_str(),
                                                   port, port, settings.numHttpThreads, options);
   if (instance == nullptr) {
      LogError("%s: Failed to start FlarnProxy.\n", op);
      return 1;
   }
   pipe.SetProxy(instance);
   LogDebug("%s: Staring poll loop.\n", "FlarnProxyMainRunPoolLoop");
   bool *exitRequested = FlarnProxy_ExitFlag();
   while (!*exitRequested) {
      Poll_Loop(false, exitRequested, POLL_CLASS_MAIN);
   }
   // The stop request, or the end of the parent's pipe, has stopped the proxy already.
   LogDebug("%s: Finished poll loop.\n", "FlarnProxyMainRunPoolLoop");
   return FlarnProxy_ExitStatus();
}

} // namespace

int main(int argc, char **argv)
{
   const int usage = CommandLine_Check(argc, argv, kProxyOptions, kProxyUsage, kProxyUnknownOption);
   if (usage != COMMANDLINE_CONTINUE) {
      return usage;
   }
   Preference_DisableUserPreferences();
   Preference_Init();
   const FlarnProxySettings settings = ReadFlarnProxySettings();
   FlarnProxy_KeepLogger(LoggerWrapper::Instance("FlarnProxy"));
   LogInfo("loglevel= %d\n", Log_GetStderrLevel(0));
   LogInfo("%s: Flarn Proxy starting...\n", "main");
   VThread_Init("FlarnProxy");
   Poll_InitDefault();
   Panic_Init();
   Sig_Init();

   LogInfo("%s: Parse the command line options...\n", "main");
   ProxyCommandLine line;
   int status = 1;
   if (ParseCommandLineOption(argc, argv, line)) {
      LogInfo("%s: Create the pipe client...\n", "main");
      auto pipe = std::make_unique<Flarn::PipeClient>(line.readFd, line.writeFd);
      std::unique_ptr<CertManager> certManager;
      status = runProxy(line, settings, *pipe, certManager);
      // The reader is stopped before the runtime it calls into goes away.
      pipe.reset();
      certManager.reset();
   }
   Sig_Exit();
   Poll_Exit();
   Preference_Exit();
   return status;
}
