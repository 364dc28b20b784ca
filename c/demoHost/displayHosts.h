// The display-server host of each ready desktop: one demoHost process per desktop, started with
// the desktop's DISPLAY and XAUTHORITY and a route of its own ("desktop-ID"), whose output lines
// (its "url: ..." with the ticket, its thumbprint, its clients) reach the notice callback
// prefixed with "desktop ID: ". Stop ends one host (SIGTERM, then waits); StopAll ends them all.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace demo {

class DisplayHosts {
 public:
   // plain: the hosts listen without TLS (behind a front proxy).
   DisplayHosts(std::string program, bool plain);
   ~DisplayHosts();
   DisplayHosts(const DisplayHosts &) = delete;
   DisplayHosts &operator=(const DisplayHosts &) = delete;

   std::function<void(const std::string &line)> notice;
   // Set before Start: each host also takes one recording connection ("--recording"), with the
   // H.264 encoder's library at h264Library when it is not empty.
   bool recording = false;
   std::string h264Library;
   // Set before Start: the hosts offer network continuity ("--continuity").
   bool continuity = false;

   // False when a host of that desktop runs already or the program cannot be started.
   bool Start(const std::string &desktopId, const std::string &display,
              const std::string &xauthority, const std::string &logFile);
   void Stop(const std::string &desktopId);
   void StopAll();

 private:
   struct Host;
   std::string program_;
   bool plain_;
   std::mutex lock_;
   std::map<std::string, std::unique_ptr<Host>> hosts_;
};

} // namespace demo
