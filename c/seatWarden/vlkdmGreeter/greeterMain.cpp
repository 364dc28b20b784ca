// vlkdmGreeter: the login screen of one desktop and the server end of its greeter link.
//   vlkdmGreeter [-b]
// Started as root, it reads its secrets and forks its session store, then drops to the vlkdm
// account for good before GTK starts; it never runs its screen as root.
// SIGTERM is taken through signalfd on the GTK main loop: from the parent (the launcher), from
// root or from the greeter itself it ends the program with status 0. Once threads run, the
// program ends with _exit: exit handlers would tear down the log and the preferences under
// threads that still use them.

#include "greeterConfig.h"
#include "greeterLink.h"
#include "greeterPrivileges.h"
#include "greeterSessionStore.h"
#include "greeterSessions.h"
#include "greeterSmartCard.h"
#include "greeterState.h"
#include "greeterUi.h"

#include "greeterLinkProtocol.h"

#include "agentLog.h"

#include "commandLine.h"
#include "config.h"
#include "dictionary.h"
#include "log.h"
#include "logCfg.h"
#include "logOutputs.h"
#include "panicHandler.h"
#include "preference.h"
#include "productState.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFailure = 255;
constexpr int kSessionStoreWaitMs = 3000;
constexpr const char kOptions[] = "bh";
constexpr const char kUsage[] = "usage: vlkdmGreeter [-b]\n"
                                "  -b        only the background image, no login\n"
                                "  -h        print this text and exit\n"
                                "  --help    print this text and exit\n";

// The lines the greeter logs for any option but -b.
void logUsage()
{
   LogInfo("Start SmartCard authentication: vlkdmGreeter -c\n");
   LogInfo("Start password authentication: vlkdmGreeter\n");
   LogInfo("Start a background image: vlkdmGreeter -b\n");
}

void atExit()
{
   greeterReleaseLinkSecrets();
   Preference_Exit();
   Log_Exit();
}

void initLog()
{
   Dictionary *params = Dictionary_Create();
   Dict_SetString(params, "Greeter.log.fileName", "log.config");
   Dict_SetString(params, "Greeter", "log.suffix");
   Dict_SetLong(params, 80, "log.keepOld");
   Log_SetProductInfo(ProductState_GetName(), ProductState_GetVersion(),
                      ProductState_GetBuildNumberString(), ProductState_GetCompilationOption());
   LogOutput *output = Log_InitWithFileInt("Greeter", params, Log_CfgInterface(), false);
   if (output != nullptr) {
      Log_BoundNumFiles(output, nullptr, nullptr);
      char *level = Config_GetString("info", "Greeter.logLevel");
      const int32_t value = strcmp(level, "debug") == 0   ? VLK_LOG_VERBOSE
                            : strcmp(level, "warn") == 0  ? VLK_LOG_WARNING
                            : strcmp(level, "error") == 0 ? VLK_LOG_ERROR
                                                          : VLK_LOG_INFO;
      Log_SetOutputLevel(output, value);
      free(level);
   }
   Dictionary_Free(params);
   Preference_Log();
}

// Ends the program once threads run, without exit handlers: other threads may still use the
// link, the log and the preferences. The process is not dumpable: its memory (the secrets
// included) goes with it.
[[noreturn]] void endProcess(int status)
{
   _exit(status);
}

// The link's socket named in the environment: a socket the launcher handed down, or -1.
int inheritedLinkFd()
{
   const char *text = getenv(kGreeterLinkFdVariable);
   if (text == nullptr) {
      return -1;
   }
   char *end = nullptr;
   const long fd = strtol(text, &end, 10);
   struct stat st;
   if (end == text || *end != '\0' || fd < 3 || fd > INT_MAX || fstat(int(fd), &st) != 0 ||
       !S_ISSOCK(st.st_mode)) {
      LogError("%s=%s names no socket of the greeter.\n", kGreeterLinkFdVariable, text);
      return -1;
   }
   fcntl(int(fd), F_SETFD, FD_CLOEXEC);
   return int(fd);
}

gboolean onSigterm(gint fd, GIOCondition, gpointer)
{
   struct signalfd_siginfo info;
   while (read(fd, &info, sizeof info) == sizeof info) {
      const GreeterGlobals &g = greeter();
      const bool accepted = static_cast<pid_t>(info.ssi_pid) == g.parentPid ||
                            static_cast<uid_t>(info.ssi_uid) == g.realUid ||
                            static_cast<pid_t>(info.ssi_pid) == getpid();
      if (accepted) {
         LogInfo("SIGTERM from process %u, the greeter ends.\n", info.ssi_pid);
         // The launcher closes the link before it ends the greeter: a login it reported
         // stores the chosen session first.
         greeterAwaitSessionStore(kSessionStoreWaitMs);
         endProcess(0);
      }
      LogInfo("SIGTERM from process %u (uid %u) ignored.\n", info.ssi_pid, info.ssi_uid);
   }
   return G_SOURCE_CONTINUE;
}

// SIGTERM blocked in every thread (they inherit the mask) and read on the GTK loop.
bool takeSigtermOnTheLoop()
{
   sigset_t set;
   sigemptyset(&set);
   sigaddset(&set, SIGTERM);
   if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
      return false;
   }
   const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
   if (fd < 0) {
      return false;
   }
   g_unix_fd_add(fd, G_IO_IN, onSigterm, nullptr);
   return true;
}

bool startDetached(void *(*body)(void *))
{
   pthread_attr_t attr;
   int rc = pthread_attr_init(&attr);
   if (rc != 0) {
      LogError("pthread_attr_init() failed: %s.\n", strerror(rc));
      return false;
   }
   rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
   if (rc != 0) {
      LogError("pthread_attr_setdetachstate() failed: %s\n", strerror(rc));
      pthread_attr_destroy(&attr);
      return false;
   }
   pthread_t thread;
   rc = pthread_create(&thread, &attr, body, nullptr);
   pthread_attr_destroy(&attr);
   if (rc != 0) {
      LogError("pthread_create() failed: %s.\n", strerror(rc));
      return false;
   }
   return true;
}

} // namespace

int main(int argc, char **argv)
{
   const int usage = CommandLine_Check(argc, argv, kOptions, kUsage, nullptr);
   if (usage != COMMANDLINE_CONTINUE) {
      logUsage();
      return usage;
   }
   GreeterGlobals &g = greeter();
   int opt;
   while ((opt = getopt(argc, argv, kOptions)) != -1) {
      if (opt == 'b') {
         g.backgroundOnly = true;
         LogVerbose("Starting Background Greeter.\n");
      } else {
         // -h: the check above let through only the options of kOptions.
         logUsage();
         fputs(kUsage, stdout);
         return 0;
      }
   }
   if (atexit(atExit) != 0) {
      LogError("atexit() failed: %s.\n", strerror(errno));
      return kFailure;
   }
   Preference_Init();
   Panic_Init();
   initLog();

   LogInfo("Initializing the greeter environments.\n");
   greeterInitEnvironment();
   LogInfo("Loading the greeter configuration file.\n");
   greeterLoadConfig(kGreeterConfigPath, &g.defaultUsername);
   g.smartCardInstalled = greeterIsSmartCardInstalled(kInstallRecordPath);
   greeterLoadPrivateConfig(kGreeterPrivateConfigPath, &g.sessionWhitelist);

   if (g.backgroundOnly) {
      if (greeterKeepXAuthority() != 0 ||
          greeterDropPrivileges(kGreeterAccount, kGreeterAccount) != 0) {
         return kFailure;
      }
      return greeterGuiInitBG(&argc, &argv, kGreeterUiFile) < 0 ? kFailure : 0;
   }
   g.parentPid = getppid();
   g.realUid = getuid();
   g.linkFd = inheritedLinkFd();
   sem_init(&g.smartCardSemaphore, 0, 1);
   if (!takeSigtermOnTheLoop()) {
      LogError("Failed to take SIGTERM: %s.\n", strerror(errno));
      return kFailure;
   }
   // Forked before anything secret is read and before any thread exists.
   if (!greeterStartSessionStore(g.sessionWhitelist)) {
      return kFailure;
   }
   // Read while still root: the account the greeter switches to cannot read them.
   greeterLoadLinkSecrets(kGreeterCertFile, kGreeterKeyFile, kClientMagicFile);
   if (greeterKeepXAuthority() != 0 ||
       greeterDropPrivileges(kGreeterAccount, kGreeterAccount) != 0) {
      LogError("The greeter does not run its screen as root.\n");
      endProcess(kFailure);
   }
   if (greeterGuiInit(&argc, &argv, kGreeterUiFile) < 0) {
      LogError("Greeter GUI initialize failed.\n");
      endProcess(kFailure);
   }
   if (!startDetached(greeterListenThread) ||
       (g.smartCardInstalled && !startDetached(smartCardThread))) {
      endProcess(kFailure);
   }
   LogInfo("Greeter started, Running a loop on the event pool.\n");
   gtk_main();
   endProcess(0);
}
