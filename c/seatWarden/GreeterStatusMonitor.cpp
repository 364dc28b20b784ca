/*
 * Listens on the system bus for the login screen's signals and turns them into calls on the
 * desktop manager. The monitor's thread opens a connection, subscribes and runs a GLib main loop,
 * which hands each message to SignalReceivedCallback. That asks the bus who sent a matching signal
 * and passes only root's on to GreeterStarted or GreeterFailed. The loop pointer and the running
 * flag are shared with stop under the mutex, so that a stop is noticed whether it comes before or
 * during the loop.
 */
#include "GreeterStatusMonitor.h"

#include "DesktopInstanceMgr.h"
#include "agentLog.h"
#include "greeterSignal.h"

#include <dbus/dbus-glib-lowlevel.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The call blocks the monitor's thread, so further signals wait for up to 5 seconds when the bus
// doesn't answer.
constexpr int kBusCallTimeoutMs = 5000;

// The user and process of a connection on the bus, as the bus knows them.
struct SenderCredentials {
   // Must be tested before uid, whose default 0 is also root's. It stays false on each early
   // return of CredentialsOf, so a failed query can't pass for root.
   bool known = false;
   uint32_t uid = 0;
   uint32_t pid = 0;
   bool hasPid = false;
};

SenderCredentials CredentialsOf(DBusConnection *connection, const char *sender)
{
   SenderCredentials credentials;
   if (sender == nullptr) {
      return credentials;
   }
   DBusMessage *call =
       dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                    "GetConnectionCredentials");
   if (call == nullptr ||
       !dbus_message_append_args(call, DBUS_TYPE_STRING, &sender, DBUS_TYPE_INVALID)) {
      if (call != nullptr) {
         dbus_message_unref(call);
      }
      return credentials;
   }
   DBusError error;
   dbus_error_init(&error);
   DBusMessage *reply =
       dbus_connection_send_with_reply_and_block(connection, call, kBusCallTimeoutMs, &error);
   // Sending doesn't take over the caller's reference, so it is dropped here whether or not a
   // reply came.
   dbus_message_unref(call);
   if (reply == nullptr) {
      LogWarn("%s: Cannot get the credentials of %s: %s\n", "SignalReceivedCallback", sender,
              error.message != nullptr ? error.message : "no reply");
      dbus_error_free(&error);
      return credentials;
   }
   DBusMessageIter args;
   DBusMessageIter dict;
   if (dbus_message_iter_init(reply, &args) &&
       dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
      dbus_message_iter_recurse(&args, &dict);
      while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
         DBusMessageIter entry;
         DBusMessageIter value;
         const char *key = nullptr;
         dbus_message_iter_recurse(&dict, &entry);
         if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&entry, &key);
            dbus_message_iter_next(&entry);
            // The reply maps names to variants, so a value lies one level deeper than its key and
            // needs a second recurse. Values that aren't 32-bit unsigned are skipped.
            dbus_message_iter_recurse(&entry, &value);
            dbus_uint32_t number = 0;
            if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_UINT32) {
               dbus_message_iter_get_basic(&value, &number);
               if (strcmp(key, "UnixUserID") == 0) {
                  credentials.uid = number;
                  credentials.known = true;
               } else if (strcmp(key, "ProcessID") == 0) {
                  credentials.pid = number;
                  credentials.hasPid = true;
               }
            }
         }
         dbus_message_iter_next(&dict);
      }
   }
   dbus_message_unref(reply);
   return credentials;
}

// A "GreeterStarted" counts when its sender is in the display's launcher group and names the
// launcher's own X authority file.
bool FromTheLauncher(const Desktop::DesktopInstanceMgr::DesktopPtr &desktop,
                     const SenderCredentials &sender, const char *display, const char *xauth)
{
   // The group is 0 until a launcher has started, and getpgid gives -1 for a process that has
   // ended, so neither case can match. With group 4210, a sender whose process group is 4210
   // passes for display "7" if it names "/var/velkor/orbagent/xauth/.xauth:7".
   const int group = desktop->getGroupId();
   const std::string ownXauth = std::string(Desktop::kXauthorityPrefix) + ":" + display;
   return sender.hasPid && group > 0 && getpgid(pid_t(sender.pid)) == group && ownXauth == xauth;
}

void GreeterStarted(DBusMessage *message, const SenderCredentials &sender)
{
   auto *manager = Desktop::DesktopInstanceMgr::instance();
   DBusError error;
   dbus_error_init(&error);
   const char *display = nullptr;
   const char *xauth = nullptr;
   dbus_bool_t xdmcp = FALSE;
   // The strings point into the message and must be neither freed nor kept beyond it.
   if (!dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &display, DBUS_TYPE_STRING,
                              &xauth, DBUS_TYPE_BOOLEAN, &xdmcp, DBUS_TYPE_INVALID)) {
      if (dbus_error_is_set(&error)) {
         LogError("%s: Cannot get D-BUS args, cause: %s\n", "SignalReceivedCallback",
                  error.message);
         dbus_error_free(&error);
      }
      return;
   }
   if (auto desktop = manager->findDesktopByDisplay(display)) {
      if (!FromTheLauncher(desktop, sender, display, xauth)) {
         LogWarn("%s: GreeterStarted for DISPLAY :%s not from its launcher (pid %u), dropped.\n",
                 "SignalReceivedCallback", display, sender.pid);
         return;
      }
      // Path and type are stored before onGreeterStarted asks for the ready report. A false xdmcp
      // leaves the type as it was.
      desktop->setXauthority(xauth);
      if (xdmcp) {
         desktop->setType(Desktop::DESKTOP_TYPE_XDMCP);
      }
   }
   LogInfo("%s: Received greeter started DBus at DISPLAY :%s, XAUTHORITY: %s, XDMCP: %d\n",
           "SignalReceivedCallback", display, xauth, int(xdmcp));
   manager->onGreeterStarted(display);
}

void GreeterFailed(DBusMessage *message)
{
   DBusMessageIter args;
   // Only the first argument is read; a signal without a leading string is ignored.
   if (!dbus_message_iter_init(message, &args) ||
       dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING) {
      return;
   }
   const char *display = nullptr;
   dbus_message_iter_get_basic(&args, &display);
   LogInfo("%s: Received greeter failed DBus at DISPLAY :%s\n", "SignalReceivedCallback",
           display);
   Desktop::DesktopInstanceMgr::instance()->onGreeterFailed(display);
}

} // namespace

DBusHandlerResult GreeterStatusMonitor::SignalReceivedCallback(DBusConnection *connection,
                                                               DBusMessage *message,
                                                               void *interfaceName)
{
   const char *path = dbus_message_get_path(message);
   const char *interface = dbus_message_get_interface(message);
   const char *member = dbus_message_get_member(message);
   LogDebug("%s: serial=%u path=%s; interface=%s; member=%s\n", "SignalReceivedCallback",
            dbus_message_get_serial(message), path != nullptr ? path : "",
            interface != nullptr ? interface : "", member != nullptr ? member : "");
   // The bus also sends signals of its own to a connection, whatever its match rules, so the
   // interface is checked again. It can be null, for instance in a method reply.
   const bool ours = dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL &&
                     interface != nullptr &&
                     strcmp(interface, static_cast<const char *>(interfaceName)) == 0;
   const bool started = ours && dbus_message_has_member(message, kGreeterStartedSignal);
   const bool failed = ours && dbus_message_has_member(message, kGreeterFailedSignal);
   if (started || failed) {
      // The callers are C libraries, through which no exception may unwind.
      try {
         const SenderCredentials sender =
             CredentialsOf(connection, dbus_message_get_sender(message));
         if (!sender.known || sender.uid != 0) {
            LogWarn("%s: %s from %s (uid %u) dropped: only root may send it.\n",
                    "SignalReceivedCallback", member, dbus_message_get_sender(message),
                    sender.uid);
         } else if (started) {
            GreeterStarted(message, sender);
         } else {
            GreeterFailed(message);
         }
      } catch (const std::exception &e) {
         LogError("%s: %s\n", "SignalReceivedCallback", e.what());
      }
   }
   // Dropped and unrelated messages are answered the same way, so libdbus offers them to no later
   // handler.
   return DBUS_HANDLER_RESULT_HANDLED;
}

bool GreeterStatusMonitor::start()
{
   // A false result means that the monitor already runs, which counts as success here.
   startThread(&GreeterStatusMonitor::monitor);
   return true;
}

void GreeterStatusMonitor::stop()
{
   std::lock_guard<std::mutex> hold(mutex_);
   running_.store(false);
   // A null loop means that monitor has not published one; it will then find running_ false and
   // skip the run. Otherwise the idle source takes its own reference, since the monitor's thread
   // may drop its one before the source is released.
   if (loop_ != nullptr) {
      // Quit from inside the loop: a quit that came before the loop began to run would be lost.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer loop) -> gboolean {
             g_main_loop_quit(static_cast<GMainLoop *>(loop));
             return G_SOURCE_REMOVE;
          },
          g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
      loop_ = nullptr;
   }
   if (thread_.joinable()) {
      thread_.detach();
   }
}

void GreeterStatusMonitor::monitor()
{
   DBusError error;
   dbus_error_init(&error);
   // A private connection, because this thread closes it at the end, which libdbus forbids for a
   // shared one.
   DBusConnection *connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
   if (connection == nullptr) {
      LogError("%s: Cannot get system dbus connection: %s\n", "Monitor",
               error.message != nullptr ? error.message : "unknown");
      dbus_error_free(&error);
      return;
   }
   // Connections from dbus_bus_get_private end the whole process on disconnect unless this is
   // turned off.
   dbus_connection_set_exit_on_disconnect(connection, FALSE);
   dbus_connection_setup_with_g_main(connection, nullptr);
   const std::string rule = std::string("type='signal',interface='") + kGreeterSignalInterface + "'";
   // Given an error to fill, this call waits for the bus's answer, so the result can be tested
   // right after it.
   dbus_bus_add_match(connection, rule.c_str(), &error);
   GMainLoop *loop = nullptr;
   if (dbus_error_is_set(&error)) {
      LogError("%s: Cannot add D-BUS match rule, cause: %s\n", "Monitor", error.message);
      dbus_error_free(&error);
   } else if (!dbus_connection_add_filter(connection, SignalReceivedCallback,
                                          const_cast<char *>(kGreeterSignalInterface), nullptr)) {
      LogError("%s: dbus_connection_add_filter failed\n", "Monitor");
   } else {
      loop = g_main_loop_new(nullptr, FALSE);
      bool run;
      {
         // Testing the flag and publishing the loop under one lock leaves stop no gap: it either
         // clears the flag before this test or finds the loop to quit.
         std::lock_guard<std::mutex> hold(mutex_);
         run = running_.load();
         if (run) {
            loop_ = loop;
         }
      }
      if (run) {
         g_main_loop_run(loop);
      }
      // A filter is found by its function and data together, so both must equal those it was added
      // with.
      dbus_connection_remove_filter(connection, SignalReceivedCallback,
                                    const_cast<char *>(kGreeterSignalInterface));
   }
   dbus_connection_close(connection);
   dbus_connection_unref(connection);
   if (loop != nullptr) {
      g_main_loop_unref(loop);
   }
}
