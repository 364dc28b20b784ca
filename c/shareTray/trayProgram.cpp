/*
 * Brings up settings, translations and log, takes the session identifier, connects to the IPC
 * server and then blocks the calling thread until the link ends. In shareTrayMain the windows run
 * on a second thread and SIGTERM is handled on a relay thread, which closes the UI and unregisters
 * the service. The identifier is atomic and shared by both entry points; it must be set before
 * connecting. Teardown stops the relay, then the UI, and frees the shared data last.
 */
#include "trayProgram.h"

#include "agentLog.h"
#include "clientInfo.h"
#include "collabMessages.h"
#include "collaboratorList.h"
#include "config.h"
#include "dictionary.h"
#include "ipcClient.h"
#include "languageList.h"
#include "logCfg.h"
#include "logOutputs.h"
#include "panicHandler.h"
#include "preference.h"
#include "productState.h"
#include "sigtermRelay.h"
#include "trayUi.h"

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr const char kTextDomain[] = "shareTray";
constexpr const char kLocaleDir[] = "/usr/share/locale/";
constexpr const char kClientName[] = "SessionCollaboration";

std::atomic<int64_t> sessionId{-1};

// Start-up step 1: settings, panic settings, languages, locale, translations and the log.
void startRuntime()
{
   Preference_Init();
   Panic_Init();
   // LANGUAGE is set before the locale and text domain, so the translations looked up later follow
   // the new list.
   setupLanguageList();
   setlocale(LC_ALL, "");
   bindtextdomain(kTextDomain, kLocaleDir);
   bind_textdomain_codeset(kTextDomain, "UTF-8");
   textdomain(kTextDomain);
   initShareTrayLog();
}

// Options by getopt (kTrayOptions); any other option is logged and parsing goes on.
void parseOptions(int argc, char **argv)
{
   // Silences getopt's own messages; unknown options are reported through the log instead.
   opterr = 0;
   int option;
   while ((option = getopt(argc, argv, kTrayOptions)) != -1) {
      if (option == 'i') {
         // When -i is repeated, the last value wins.
         sessionId = int32_t(strtol(optarg, nullptr, 10));
      } else {
         LogError("%s", kTrayUnknownOption);
      }
   }
}

// The reaction to SIGTERM, on the relay thread, in this order.
void onSigterm()
{
   quitShareTrayUi();
   LogInfo("ShareTray get SIGTERM\n");
   unregisterIpcService();
}

// Ends a link that is up when a later start-up step fails.
void endLink()
{
   // Unregistering comes first; the wait then lets the link finish before the process goes on.
   unregisterIpcService();
   waitServiceTerminate();
}

} // namespace

const char kTrayOptions[] = "i:";
const char kTrayUsage[] = "usage: shareTray -i SESSION\n"
                          "  -i SESSION  the identifier of the session to share (decimal)\n"
                          "  --help      print this text and exit\n";
const char kTrayUnknownOption[] = "Unknown params\n";

int64_t getSessionId()
{
   return sessionId;
}

void initShareTrayLog()
{
   Dictionary *params = Dictionary_Create();
   // These setters take the value before the key.
   Dict_SetString(params, "collaboration.log.fileName", "log.config");
   Dict_SetString(params, "Collaboration", "log.suffix");
   Dict_SetLong(params, 80, "log.keepOld");
   Log_SetProductInfo(ProductState_GetName(), ProductState_GetVersion(),
                      ProductState_GetBuildNumberString(), ProductState_GetCompilationOption());
   LogOutput *output = Log_InitWithFileInt("collaboration", params, Log_CfgInterface(), false);
   if (output != nullptr) {
      Log_BoundNumFiles(output, nullptr, nullptr);
   }
   char *level = Config_GetString("info", "collaboration.logLevel");
   // The audit level is written whatever the output's level, and is not an error.
   Log_Level(VLK_LOG_AUDIT, "Collaboration logLevel: %s\n", level);
   if (output != nullptr) {
      // Only the exact text "debug" selects verbose output; any other value, such as "Debug",
      // gives the info level.
      Log_SetOutputLevel(output, strcmp(level, "debug") == 0 ? VLK_LOG_VERBOSE : VLK_LOG_INFO);
   }
   free(level);
   Dictionary_Free(params);
}

bool collabConnectServer()
{
   char *serverUrl = Config_GetString("", "collaboration.serverUrl");
   // A null setting is passed on as an empty string, since a C++ string must not be built from
   // null.
   collabResetClientInfo(serverUrl != nullptr ? serverUrl : "");
   free(serverUrl);
   LogInfo("shareTray runs on session %d\n", int(sessionId.load()));
   return connectIpcServer(uint64_t(sessionId.load()), collabOnServerConnected, parseXmlMsg,
                           nullptr, kClientName, 0, nullptr);
}

void collabOnServerConnected(void *)
{
   LogInfo("Server connected\n");
   handleCollaborationCmd("getinfo", nullptr);
}

int shareTrayMain(int argc, char **argv)
{
   startRuntime();
   parseOptions(argc, argv);
   if (sessionId == -1) {
      LogError("Exit due to no session Id\n");
      return 1;
   }
   // The list is ready before the connection, because messages may reach parseXmlMsg once the link
   // is up.
   initCollaboratorList();
   if (!collabConnectServer()) {
      LogError("Failed to connect to IPC server\n");
      return 1;
   }
   initShareTray();
   if (!startSigtermRelay(onSigterm)) {
      LogError("error sigaction()\n");
      endLink();
      return 1;
   }
   pthread_t uiThread;
   if (pthread_create(&uiThread, nullptr, uiThreadMain, nullptr) != 0) {
      LogError("Failed to start the collaboration UI thread\n");
      // The relay is stopped before the link is closed, so onSigterm cannot run alongside endLink.
      stopSigtermRelay();
      endLink();
      return 1;
   }
   waitServiceTerminate();
   // The link has ended: a late SIGTERM changes nothing any more.
   stopSigtermRelay();
   // The UI is told to quit before the join, which would otherwise wait for a thread still
   // running. After SIGTERM this is a repeated call.
   quitShareTrayUi();
   pthread_join(uiThread, nullptr);
   // Freed only after the join, when the UI thread can no longer read the data.
   collabFreeClientInfo();
   cleanupCollaboratorList();
   LogVerbose("exit main\n");
   return 0;
}

void collabStart(int id)
{
   // Runs before the identifier is checked, so that the error below has a log to go to.
   startRuntime();
   sessionId = id;
   if (id == -1) {
      LogError("Failed due to no session Id!\n");
      return;
   }
   initCollaboratorList();
   if (!collabConnectServer()) {
      LogError("Failed to connect to IPC server\n");
      return;
   }
   if (!startSigtermRelay(onSigterm)) {
      LogError("error sigaction()\n");
      return;
   }
   waitServiceTerminate();
   stopSigtermRelay();
}

void collabStop()
{
   unregisterIpcService();
   collabFreeClientInfo();
   cleanupCollaboratorList();
}
