// The process-wide owner of seatWarden's desktops: the table of desktops the agent knows (by
// desktop identifier, iterated in ascending order, plus an unmapped console desktop), the list
// of spare desktops started ahead of any request (identifier 0, oldest first), and the program
// "appScanner" that the service runs itself. It also places requests on desktops (new desktop,
// spare, console) and handles their readiness and their launchers' exits.
//
// The singleton is made by the first instance() call, on whichever thread, and never destroyed:
// running launchers outlive the service. Its recursive lock "DesktopMgr" (rank 1310) guards both
// containers and is taken before a desktop's lock. The lookups and container operations hold it
// for their whole body; destroyDesktop, actionProgram and startProgram only inside the lookups
// and container operations they call, so that a slow stop never blocks the table.
#pragma once

#include "DesktopInstance.h"
#include "ProcessObject.h"
#include "recLock.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Desktop {

// The X start script every launcher gets, and the scripts run after a desktop ended.
constexpr const char *kStartXServerScript = "/usr/lib/velkor/orbagent/bin/StartXServer.sh";
constexpr const char *kXdmcpIsReadyScript = "/usr/lib/velkor/orbagent/bin/XdmcpIsReady.sh";
constexpr const char *kResetDisplayManagerScript =
    "/usr/lib/velkor/orbagent/bin/ResetDisplayManager.sh";
constexpr const char *kPostLogoutScript = "/usr/lib/velkor/orbagent/bin/PostLogout.sh";

// A request's display settings: the optional keys "DPISYNC" and "CLIENTDPI", texts for the
// display's DPI file.
using DpiSettings = std::map<std::string, std::string>;

// True when a DPI text may go into the display's file: no control characters.
bool dpiTextAllowed(const std::string &text);

class DesktopInstanceMgr {
 public:
   using DesktopPtr = std::shared_ptr<DesktopInstance>;

   // The manager; the first call makes it, which fills the display table from the
   // configuration.
   static DesktopInstanceMgr *instance();
   virtual ~DesktopInstanceMgr();
   DesktopInstanceMgr(const DesktopInstanceMgr &) = delete;
   DesktopInstanceMgr &operator=(const DesktopInstanceMgr &) = delete;

   // ---- Lookups and containers (manager's lock) ----

   DesktopPtr getDesktop(uint64_t id);
   // The first console desktop in identifier order.
   DesktopPtr getConsoleDesktop();
   // The first desktop in identifier order whose decimal display number is text.
   DesktopPtr findDesktopByDisplay(const std::string &text);
   DesktopPtr frontPrelaunched();
   void addPrelaunched(const DesktopPtr &desktop);
   // Removes every entry of that desktop from the spare list.
   void removePrelaunched(const DesktopPtr &desktop);
   // Removes every stopped spare desktop.
   void purgeStoppedPrelaunched();
   // False (logged) when the desktop's identifier is taken.
   bool addDesktop(const DesktopPtr &desktop);
   void eraseDesktop(uint64_t id);
   size_t desktopCount();
   size_t prelaunchedCount();

   // ---- Desktop operations ----

   // A stopped desktop leaves the table ("DesktopDestroyed" is sent and its desktop-identifier
   // file removed); a running one starts stopping (DesktopInstance::stopInBackground, the caller
   // never waits) and is left to its exit handling; a stopping one is left alone. False when
   // there is no such desktop.
   bool destroyDesktop(uint64_t id);
   // Hands a request to the launcher of the desktop; false when there is none or it fails.
   bool actionProgram(uint64_t id, const std::string &json);
   // Sends a log-level request to every desktop in identifier order; false when any failed
   // (each logged), true for none.
   bool actionLogLevel(const std::string &json);
   // Starts "appScanner" (path, params) unless it runs; other names are refused, and so is a
   // path that is not a root-owned program (links resolved) under "/usr/lib/velkor/orbagent/"
   // (logged). The other arguments are not used.
   bool startProgram(uint64_t desktopId, int connectionId, const std::string &name,
                     const std::string &path, const std::vector<std::string> &params,
                     bool monitor);

   // ---- Placement ----

   // Creates, registers and starts one desktop (id 0: a spare), or maps the unmapped console
   // desktop to id in VDI mode, within the limits of the service options; writes the display's
   // DPI file from dpi. Manager's lock.
   bool prepareDesktop(uint64_t id, const std::string &scriptPath,
                       const std::vector<std::string> &extraArgs, const DpiSettings *dpi);
   // The launcher's extra arguments from the service options ("-m", "-g"), "-c" for a spare and
   // "-r" ssoType, then prepareDesktop with the X start script.
   bool createDesktopInstance(uint64_t id, bool prelaunched, const std::string &ssoType,
                              const DpiSettings *dpi);
   // Poll callback (client data: the manager): starts one spare desktop when the options ask
   // for spares and schedules itself again while that works.
   static void PrelaunchDesktop(void *clientData);
   // The agent's single sign-on request (its JSON) for desktop id: forwarded to an existing
   // desktop; otherwise a desktop is launched for it (credentials forwarded for "password"), a
   // running spare is taken, or one is launched. False when it could not be placed.
   bool handleSso(uint64_t id, const std::string &json);

   // ---- Readiness and exits (poll callbacks on the main thread; client data: the id) ----

   // Reports the desktop to the agent as ready, with its token.
   static void OnDesktopReadyCb(void *clientData);
   // A launcher ended: a spare leaves the spare list; a desktop of the table is destroyed and
   // its logout clean-up runs on a thread of its own.
   static void OnDesktopErrorCb(void *clientData);
   // The login screen of the display is up: its desktop is asked for its ready report.
   void onGreeterStarted(const std::string &displayText);
   // The login screen of the display failed: its desktop is destroyed.
   void onGreeterFailed(const std::string &displayText);
   // After a desktop ended: the leftover scan, the display-manager check, and PostLogout.sh
   // with "-d" display and "-u" user (each when known, each one argument), then a spare refill.
   static void runPostLogout(const std::string &display, const std::string &userName);
   // Without the own greeter: restarts the system display manager once per run when
   // XdmcpIsReady.sh says it is not ready, and then ends the IPC link.
   void checkDisplayManager();

 private:
   DesktopInstanceMgr();
   // Takes the oldest spare for request id when its launcher still runs: false, nothing
   // changed, otherwise. Manager's and spare's locks.
   bool takeSpare(uint64_t id, const std::string &clientDpi, const std::string &dpiSync);
   void onDesktopReady(uint64_t id);
   void onDesktopError(uint64_t id);

   RecLock lock_;
   std::map<uint64_t, DesktopPtr> desktops_;
   std::list<DesktopPtr> prelaunched_;
   std::atomic<uint8_t> displayManagerReset_{0};
   ProcessObject appScanner_;
};

} // namespace Desktop
