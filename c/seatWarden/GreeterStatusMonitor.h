// The login-screen monitor: on a thread of its own running a GLib main loop, it listens on the
// D-Bus system bus for the signals of greeterSignal.h. "GreeterStarted" (display, X authority
// path, XDMCP flag) makes the desktop of that display ready; "GreeterFailed" (display) destroys
// it. Only root's signals count: the sender's user is asked of the bus, and a "GreeterStarted"
// must also come from a process in that display's launcher group and name the launcher's own X
// authority path; others are logged and dropped. The bus connection never ends the process when
// the bus goes away.
#pragma once

#include "DesktopMonitor.h"

#include <dbus/dbus.h>
#include <glib.h>

class GreeterStatusMonitor : public DesktopMonitor {
 public:
   // Starts the thread unless it runs; true.
   bool start() override;
   // Quits the main loop (the thread then releases its connection) and detaches the thread.
   void stop() override;

   // The connection's filter; user data: the interface name.
   static DBusHandlerResult SignalReceivedCallback(DBusConnection *connection,
                                                   DBusMessage *message, void *interfaceName);

 private:
   void monitor();

   GMainLoop *loop_ = nullptr; // under the mutex
};
