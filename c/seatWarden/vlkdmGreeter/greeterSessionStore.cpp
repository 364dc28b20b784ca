/*
 * Stores the chosen desktop session in the system's accounts service through a helper process that
 * keeps root. The greeter forks it early, while it is still root and has one thread, and later
 * sends it a uid and a session key over a socket pair. The helper accepts only keys it loaded
 * itself, makes the D-Bus call and returns one byte. It lives until the greeter's end of the
 * socket closes or the greeter dies.
 */
#include "greeterSessionStore.h"

#include "greeterSessions.h"

#include "agentLog.h"
#include "log.h"

#include <gio/gio.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxKeyBytes = 255;
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr const char kAccounts[] = "org.freedesktop.Accounts";
constexpr const char kUserInterface[] = "org.freedesktop.Accounts.User";
constexpr uint8_t kStored = 0;
constexpr uint8_t kNotStored = 1;

std::mutex gLock; // one request at a time
// It is -1 before the start and again after an answer failed to come; nothing here starts the
// helper anew, so later requests then fail at once.
int gSocket = -1;

bool callAccounts(GDBusConnection *bus, const std::string &path, const char *method,
                  const std::string &key)
{
   GError *error = nullptr;
   GVariant *reply = g_dbus_connection_call_sync(
       bus, kAccounts, path.c_str(), kUserInterface, method, g_variant_new("(s)", key.c_str()),
       G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
   if (reply == nullptr) {
      LogError("Could not call %s: %s\n", method, error != nullptr ? error->message : "");
      g_clear_error(&error);
      return false;
   }
   g_variant_unref(reply);
   return true;
}

bool store(const std::string &key, uid_t uid)
{
   GError *error = nullptr;
   GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
   if (bus == nullptr) {
      LogError("Failed to get system bus\n");
      g_clear_error(&error);
      return false;
   }
   const std::string path = "/org/freedesktop/Accounts/User" + std::to_string(uid);
   // SetXSession is tried only when SetSession fails, and one success is enough. For uid 1000 the
   // object path ends in User1000.
   const bool stored =
       callAccounts(bus, path, "SetSession", key) || callAccounts(bus, path, "SetXSession", key);
   if (!stored) {
      LogError("Failed to set session type\n");
   }
   g_object_unref(bus);
   return stored;
}

// The helper's whole life: one answer per request until the greeter's end of the socket goes.
[[noreturn]] void serve(int fd, const std::vector<std::string> &whitelist)
{
   // The list is built once, when the helper starts, so session files added later are not
   // accepted.
   std::vector<SessionEntry> entries;
   greeterLoadSessionFile(greeterLoadSessions(greeterSessionDirs()), whitelist, &entries);
   std::set<std::string> offered;
   for (const SessionEntry &e : entries) {
      offered.insert(e.key);
   }
   for (;;) {
      // One byte more than the longest valid request, 4 + 255 = 259: recv cuts a longer message to
      // the buffer, so a result of 260 shows that it was too long.
      unsigned char request[sizeof(uint32_t) + kMaxKeyBytes + 1];
      const ssize_t n = recv(fd, request, sizeof request, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         _exit(0);
      }
      uint32_t uid = 0;
      uint8_t answer = kNotStored;
      if (static_cast<size_t>(n) > sizeof uid &&
          static_cast<size_t>(n) <= sizeof uid + kMaxKeyBytes) {
         memcpy(&uid, request, sizeof uid);
         const std::string key(reinterpret_cast<char *>(request) + sizeof uid, n - sizeof uid);
         // The helper still has root's rights, so it checks the key against its own list and does
         // not rely on the greeter having done so.
         if (uid == kNoUid || offered.count(key) == 0) {
            LogError("The session %s is not one the greeter offers: not stored.\n", key.c_str());
         } else if (store(key, uid)) {
            answer = kStored;
         }
      } else {
         LogError("A session request of %zd bytes refused.\n", n);
      }
      // Refused requests are answered too, otherwise the greeter would wait until its timeout and
      // then give up the helper.
      while (send(fd, &answer, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
      }
   }
}

} // namespace

bool greeterStartSessionStore(const std::vector<std::string> &whitelist)
{
   int ends[2];
   if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      LogError("Failed to make the session store's socket: %s\n", strerror(errno));
      return false;
   }
   // Taken before the fork: if the greeter dies before the child has asked for its death signal,
   // none will come, and only the changed parent pid shows it.
   const pid_t parent = getpid();
   const pid_t pid = fork();
   if (pid < 0) {
      LogError("Failed to start the session store: %s\n", strerror(errno));
      close(ends[0]);
      close(ends[1]);
      return false;
   }
   if (pid == 0) {
      // The greeter has no other thread yet: this child may allocate, log (on the greeter's
      // log file, which it keeps) and use GLib. It runs nothing else, so it keeps the few
      // descriptors the greeter holds at this point: nothing secret has been read yet.
      close(ends[0]);
      prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
      // The greeter blocked SIGTERM before the fork and the child inherits that mask; unless it is
      // cleared, the death signal would stay pending.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGTERM, SIG_DFL);
      if (getppid() != parent) {
         _exit(0);
      }
      serve(ends[1], whitelist);
   }
   close(ends[1]);
   std::lock_guard<std::mutex> hold(gLock);
   gSocket = ends[0];
   return true;
}

int greeterStoreSession(const std::string &key, uid_t uid, int timeoutMs)
{
   std::lock_guard<std::mutex> hold(gLock);
   if (gSocket < 0) {
      LogError("No session store to keep the session %s.\n", key.c_str());
      return -1;
   }
   if (key.empty() || key.size() > kMaxKeyBytes || uid == kNoUid) {
      return -1;
   }
   const uint32_t wireUid = uid;
   std::string request(reinterpret_cast<const char *>(&wireUid), sizeof wireUid);
   request += key;
   if (send(gSocket, request.data(), request.size(), MSG_NOSIGNAL) !=
       static_cast<ssize_t>(request.size())) {
      LogError("Failed to ask the session store: %s\n", strerror(errno));
      return -1;
   }
   struct pollfd p = {gSocket, POLLIN, 0};
   uint8_t answer = kNotStored;
   // A timeout, a failed poll and a closed socket are treated alike. The lock is held during the
   // wait, so a second caller may wait longer than its own timeoutMs.
   if (poll(&p, 1, timeoutMs) != 1 || recv(gSocket, &answer, 1, 0) != 1) {
      LogError("The session store did not answer.\n");
      // A late answer must not be taken for the next request's.
      close(gSocket);
      gSocket = -1;
      return -1;
   }
   return answer == kStored ? 0 : -1;
}
