// Sends one signal on the D-Bus system bus and keeps its connection a while before it ends, as a
// session launcher does (its shared bus connection lives as long as the launcher), so that the
// receiver can still ask the bus who sent it:
//   busSignal [--linger-ms N] <path> <interface> <member> [string:TEXT|boolean:true|false]...
// Exit status 0 when the signal was sent.

#include <dbus/dbus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char **argv)
{
   int first = 1;
   long lingerMs = 500;
   if (argc > 2 && strcmp(argv[1], "--linger-ms") == 0) {
      lingerMs = strtol(argv[2], nullptr, 10);
      first = 3;
   }
   if (argc - first < 3) {
      fprintf(stderr, "usage: %s [--linger-ms N] path interface member [type:value]...\n",
              argv[0]);
      return 2;
   }
   DBusError error;
   dbus_error_init(&error);
   DBusConnection *connection = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
   if (connection == nullptr) {
      fprintf(stderr, "system bus: %s\n", error.message);
      return 1;
   }
   DBusMessage *signal = dbus_message_new_signal(argv[first], argv[first + 1], argv[first + 2]);
   DBusMessageIter args;
   dbus_message_iter_init_append(signal, &args);
   for (int i = first + 3; i < argc; i++) {
      const std::string arg = argv[i];
      const size_t colon = arg.find(':');
      const std::string kind = arg.substr(0, colon);
      const char *value = argv[i] + colon + 1;
      if (kind == "string") {
         dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &value);
      } else if (kind == "boolean") {
         const dbus_bool_t flag = strcmp(value, "true") == 0;
         dbus_message_iter_append_basic(&args, DBUS_TYPE_BOOLEAN, &flag);
      } else {
         fprintf(stderr, "unknown argument type: %s\n", arg.c_str());
         return 2;
      }
   }
   const bool sent = dbus_connection_send(connection, signal, nullptr);
   dbus_connection_flush(connection);
   dbus_message_unref(signal);
   std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
   dbus_connection_unref(connection);
   return sent ? 0 : 1;
}
