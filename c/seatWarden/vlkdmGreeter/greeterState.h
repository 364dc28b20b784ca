// The login greeter's process-wide state: the flags from its command line and configuration,
// the login box's state and the credentials it collects (GTK thread), and the semaphore that
// asks the smart-card thread for a search.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

enum GreeterUiState : int32_t {
   GREETER_UI_USERNAME = 0, // the box asks for the user name
   GREETER_UI_SECRET = 1,   // it asks for the password or PIN
   GREETER_UI_SENT = 2,     // credentials sent, waiting for the answer
};

// The credentials the login box collects; the secret is wiped whenever it is dropped or sent.
struct GreeterCredentials {
   std::string user;
   std::string secret;
   uint32_t uid = UINT32_MAX;
   uint32_t gid = UINT32_MAX;
   int authMode = 0; // 0 password, 1 smart card

   void clear();
   void wipeSecret();
};

struct GreeterGlobals {
   bool backgroundOnly = false;
   bool smartCardInstalled = false;
   bool defaultUsername = true;
   std::vector<std::string> sessionWhitelist;
   pid_t parentPid = -1;
   uid_t realUid = 0;
   // The link's socket inherited from the launcher (kGreeterLinkFdVariable), -1 for none: the
   // greeter then listens on its name.
   int linkFd = -1;
   sem_t smartCardSemaphore;
   // Written by the GTK thread only; the smart-card thread reads it.
   std::atomic<int32_t> uiState{GREETER_UI_USERNAME};
   GreeterCredentials credentials; // GTK thread only
};

GreeterGlobals &greeter();

// Installed resources.
constexpr const char kGreeterUiFile[] =
    "/usr/lib/velkor/orbagent/resources/vlkdmGreeter/ui/vlkdm-greeter.glade";
constexpr const char kGreeterCssFile[] =
    "/usr/lib/velkor/orbagent/resources/vlkdmGreeter/css/vlkdm-greeter.css";
constexpr const char kGreeterBackgroundCssFile[] =
    "/usr/lib/velkor/orbagent/resources/vlkdmGreeter/css/vlkdm-greeter-onlybg.css";
constexpr const char kGreeterAccount[] = "vlkdm";
constexpr const char kGreeterDomain[] = "vlkdmGreeter";
