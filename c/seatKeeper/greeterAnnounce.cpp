#include "greeterAnnounce.h"

#include "greeterSignal.h"

#include "agentLog.h"

#include <dbus/dbus.h>

GreeterAnnouncement::~GreeterAnnouncement()
{
   if (bus_ != nullptr) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
   }
}

void GreeterAnnouncement::announce(const std::string &displayNumber, const std::string &xauthPath,
                                   bool xdmcp)
{
   if (bus_ != nullptr) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
      bus_ = nullptr;
   }
   DBusError error;
   dbus_error_init(&error);
   DBusConnection *bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
   if (bus == nullptr) {
      LogError("Error getting system bus: %s\n", error.message ? error.message : "unknown");
      dbus_error_free(&error);
      return;
   }
   dbus_connection_set_exit_on_disconnect(bus, false);
   DBusMessage *signal =
       dbus_message_new_signal(kGreeterSignalPath, kGreeterSignalInterface, kGreeterStartedSignal);
   if (signal == nullptr) {
      LogError("Error creating GreeterStarted signal\n");
   } else {
      const char *number = displayNumber.c_str();
      const char *path = xauthPath.c_str();
      const dbus_bool_t flag = xdmcp ? TRUE : FALSE;
      if (!dbus_message_append_args(signal, DBUS_TYPE_STRING, &number, DBUS_TYPE_STRING, &path,
                                    DBUS_TYPE_BOOLEAN, &flag, DBUS_TYPE_INVALID)) {
         LogError("Error appending signal args\n");
      } else if (!dbus_connection_send(bus, signal, nullptr)) {
         LogError("Error sending GreeterStarted signal\n");
      } else {
         dbus_connection_flush(bus);
         LogInfo("Send out GreeterStarted signal for DISPLAY %s\n", displayNumber.c_str());
      }
      dbus_message_unref(signal);
   }
   bus_ = bus;
}
