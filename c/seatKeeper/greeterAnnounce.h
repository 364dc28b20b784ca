// The "GreeterStarted" announcement of a launcher whose X server is up (greeterSignal.h).
#pragma once

#include <string>

struct DBusConnection;

// The launcher's connection to the system bus for its announcement. The desktop manager asks
// the bus who sent the signal, so the connection stays open until this object ends.
class GreeterAnnouncement {
 public:
   GreeterAnnouncement() = default;
   ~GreeterAnnouncement();
   GreeterAnnouncement(const GreeterAnnouncement &) = delete;
   GreeterAnnouncement &operator=(const GreeterAnnouncement &) = delete;

   // Sends "GreeterStarted" (display number, authority path, XDMCP flag) over a private
   // connection. Failures are logged; the flow goes on.
   void announce(const std::string &displayNumber, const std::string &xauthPath, bool xdmcp);

 private:
   DBusConnection *bus_ = nullptr;
};
