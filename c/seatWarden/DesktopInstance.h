// One desktop known to seatWarden: an X display with its user and, for every desktop but the
// console one, the session launcher seatKeeper that runs it. The object is the launcher's
// ProcessObject; it adds the desktop's identity and state, the request pipe to the launcher and
// the reactions to the launcher's start and exit. Desktops are shared through shared pointers
// by the desktop-instance manager (and the login monitor for the console desktop).
//
// The desktop's recursive lock "DesktopInstance" (rank 1311) guards the state, the group, the
// user and the hooks; it is taken after the manager's lock and before the display table's. The
// request pipe is close-on-exec at both ends: only the launcher's own read end is made
// inheritable, in the launcher's child between fork and exec, so that no other program the
// service starts (later launchers, their X servers and users' sessions) holds a write end.
#pragma once

#include "PipeConnection.h"
#include "ProcessObject.h"
#include "recLock.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Desktop {

enum DesktopType : int {
   DESKTOP_TYPE_CONSOLE = 0, // a console login on a local X display; no launcher
   DESKTOP_TYPE_XDMCP = 1,   // a launcher whose display the system's display manager serves
   DESKTOP_TYPE_MANAGED = 2, // a launcher with the own greeter or single sign-on
};

enum DesktopStatus : int {
   DESKTOP_STOPPED = 0,
   DESKTOP_STARTING = 1,
   DESKTOP_RUNNING = 2,
   DESKTOP_STOPPING = 3,
};

// The identifier of a console desktop that no request has mapped yet.
constexpr uint64_t UNMAPPED_CONSOLE_ID = UINT64_MAX;

constexpr const char *kSeatKeeperPath = "/usr/lib/velkor/orbagent/SeatWarden/seatKeeper";
// A display's X authority file until the launcher announces the real one: this and ":N".
constexpr const char *kXauthorityPrefix = "/var/velkor/orbagent/xauth/.xauth";
constexpr int kDesktopStopTimeoutMs = 2000;

class DesktopInstance : public ProcessObject {
 public:
   // A console desktop takes its display from displayText (decimal) and is running at once; any
   // other takes a display number from the display table (-1 when none is left) and is stopped.
   DesktopInstance(uint64_t id, int type, const std::string &displayText,
                   const std::string &userName);
   // Stops the launcher (2000 ms), waits for its hooks and gives a launcher's display back.
   ~DesktopInstance() override;

   using ProcessObject::start;
   // Creates the request pipe and starts the launcher with extraArgs, then "-x" scriptPath,
   // "-d" ":N", "-s" id and "-p" the read end. False (logged, stopped again) when the pipe or
   // the start fails.
   bool start(const std::string &scriptPath, const std::vector<std::string> &extraArgs);

   // Logs the request (password masked) and checks that the pipe is open.
   bool actionCommon(const std::string &json);
   // actionCommon, then keeps a "PostLogin" StartProcess's DesktopEnvs (and its USER as the
   // desktop's user), then sends the request unchanged, also when it did not parse.
   bool actionProgram(const std::string &json);
   // Sends one request frame down the pipe.
   bool sendRequest(const std::string &json);

   // Stops the launcher unless it is stopped (or stopping and wait is false); with wait the
   // desktop is stopped afterwards.
   void stop(bool wait, int timeoutMs) override;
   // The desktop becomes stopping and its launcher gets SIGTERM now; the wait for its end and
   // the SIGKILL after timeoutMs run on a thread of their own that keeps the desktop, so that
   // the caller (the agent's request thread) never waits for a slow launcher.
   static void stopInBackground(const std::shared_ptr<DesktopInstance> &desktop, int timeoutMs);
   // The launcher's process group becomes the launcher's pid.
   void onStarted() override;
   // The launcher ended: stopped, its group gets SIGTERM, and the manager's exit handling is
   // scheduled on the main thread with the desktop's identifier.
   void onExitCb() override;

   // Schedules the "DesktopReady" report on the main thread when the desktop runs and has an
   // identifier other than 0.
   void notifyDesktopReady();
   // Sends SIGTERM to the launcher's process group once.
   void killDesktopGroup();
   // "ID: ..., Type: ..., Display: ..., UserName: ..., Status: ..., Group ID: ...\n".
   std::string describe();

   uint64_t getId() const { return id_.load(); }
   void setId(uint64_t id) { id_.store(id); }
   int getType() const { return type_.load(); }
   void setType(int type) { type_.store(type); }
   int getDisplay() const { return display_; }
   // ":N".
   std::string getDisplayText() const;
   std::string getXauthority();
   void setXauthority(const std::string &path);
   std::string getUserName();
   int getStatus() const { return status_.load(); }
   // Under the desktop's lock.
   void setStatus(int status);
   int getGroupId();
   // The last "PostLogin" DesktopEnvs element.
   boost::property_tree::ptree getDesktopEnvs();

   RecLock &lock() { return desktopLock_; }

 private:
   std::atomic<uint64_t> id_;
   std::atomic<int> type_;
   int display_ = -1;
   std::string xauthority_;
   std::string userName_;
   std::atomic<int> status_{DESKTOP_STOPPED};
   RecLock desktopLock_;
   int groupId_ = 0;
   PipeConnection pipe_;
   boost::property_tree::ptree desktopEnvs_;
};

} // namespace Desktop
