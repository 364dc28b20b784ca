#include "KvamMonitor.h"

#include "launcherSignals.h"
#include "procScan.h"

#include "CommonUtils.h"
#include "agentLog.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char kPluginLibrary[] = "/usr/lib/velkor/vchan_plugins/liborbMMDevRedir.so";
constexpr const char kControlFile[] = "/dev/v4l2loopback";
constexpr const char kSocketPrefix[] = "/var/velkor/vlk_kvam";
// The folders for one socket's making: nobody but root may enter one.
constexpr const char kMakingTemplate[] = "/var/velkor/.vlk_kvamXXXXXX";
constexpr const char kServiceAccount[] = "vlkflarn";
constexpr const char kDeviceName[] = "Velkor Virtual Webcam";
constexpr int kDeviceTries = 10;
constexpr int kBacklog = 20;
constexpr int kWaitMs = 200;
constexpr int kMaxEvents = 20;
constexpr size_t kInotifyBufferBytes = 32 * 1024;
constexpr int kNoPeer = -1;

bool fileExists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// Runs the command through "sh -c" and answers its wait status (-1 when it could not start).
int runShell(const std::string &command)
{
   posix_spawnattr_t attr;
   posix_spawnattr_init(&attr);
   sigset_t none;
   sigemptyset(&none);
   sigset_t defaults;
   sigemptyset(&defaults);
   sigaddset(&defaults, SIGUSR1);
   sigaddset(&defaults, SIGUSR2);
   posix_spawnattr_setsigmask(&attr, &none);
   posix_spawnattr_setsigdefault(&attr, &defaults);
   posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
   const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
   pid_t pid;
   const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char **>(argv), environ);
   posix_spawnattr_destroy(&attr);
   if (rc != 0) {
      return -1;
   }
   int status = 0;
   while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
         return -1;
      }
   }
   return status;
}

bool commandSucceeded(int status)
{
   return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

struct KvamMonitor::State {
   std::string devicePath;
   std::string display;
   std::atomic<bool> running{false};
   uint8_t lastStatus = 0;

   // Holds the device for this desktop's monitor (an exclusive lock on a file beside the
   // sockets, kept until the monitor ends): every desktop names the same device, and a second
   // desktop must not delete the first one's. -1 (logged) when another monitor holds it.
   int claimDevice();
   bool addDevice();
   bool deleteDevice();
   // The listening socket at the display's path, owned by the service account, mode 0600; -1
   // (logged) on failure.
   int listenForPlugIn();
   uint8_t scanProc();
   void updateDeviceStatus(int peer, bool forced);
   void monitor();
   // One connected plug-in until it hangs up or the monitor stops.
   void watchPeer(int peer);
};

std::string kvamSocketPath(const std::string &display)
{
   const size_t colon = display.find(':');
   return kSocketPrefix + (colon == std::string::npos ? display : display.substr(colon + 1));
}

KvamMonitor::KvamMonitor(const std::string &devicePath, const std::string &display)
    : state_(std::make_shared<State>())
{
   state_->devicePath = devicePath;
   state_->display = display;
}

KvamMonitor::~KvamMonitor()
{
   if (running()) {
      stop();
   }
}

bool KvamMonitor::initDevice()
{
   if (!fileExists(kPluginLibrary)) {
      LogInfo("%s: KVAM doesn't installed, skip KVAM monitor.\n", "initDevice");
      return false;
   }
   if (!fileExists(kControlFile)) {
      LogInfo("%s: device control file /dev/v4l2loopback doesn't exist.\n", "initDevice");
      return false;
   }
   return true;
}

bool KvamMonitor::running() const
{
   return state_->running.load();
}

void KvamMonitor::start()
{
   if (running()) {
      LogWarn("%s: KVAM monitor already running.\n", "start");
      return;
   }
   if (!initDevice()) {
      LogInfo("%s: Skip to start KVAM monitor.\n", "start");
      return;
   }
   LogInfo("%s: KVAM monitor starting...\n", "start");
   state_->running.store(true);
   std::shared_ptr<State> state = state_;
   try {
      std::thread([state] { state->monitor(); }).detach();
   } catch (const std::system_error &e) {
      state_->running.store(false);
      LogError("%s: Failed to start the monitor thread: %s\n", "start", e.what());
      return;
   }
   LogInfo("%s: KVAM monitor started\n", "start");
}

void KvamMonitor::stop()
{
   if (!running()) {
      LogWarn("%s: KVAM monitor already stoped\n", "stop");
      return;
   }
   LogInfo("%s: KVAM monitor stopping...\n", "stop");
   state_->running.store(false);
   const std::string socketPath = kvamSocketPath(state_->display);
   if (fileExists(socketPath)) {
      CommonUtils::RemoveFile(socketPath);
   }
   LogInfo("%s: KVAM monitor stopped\n", "stop");
}

bool KvamMonitor::State::addDevice()
{
   const std::string add =
       std::string("v4l2loopback-ctl add -x 1 -n \"") + kDeviceName + "\" " + devicePath;
   for (int i = 0; i < kDeviceTries && running.load(); i++) {
      const int status = runShell(add);
      if (status != -1 && WIFSIGNALED(status)) {
         LogError("%s: Failed to create device %s\n", "addDevice", devicePath.c_str());
         continue;
      }
      sleep(1);
      if (fileExists(devicePath)) {
         break;
      }
   }
   if (!fileExists(devicePath)) {
      LogInfo("%s: Failed to create the device %s, the file doesn't exist.\n", "addDevice",
              devicePath.c_str());
      return false;
   }
   const std::string acl = std::string("setfacl -m u:") + kServiceAccount + ":rwx " + devicePath;
   if (!commandSucceeded(runShell(acl))) {
      LogWarn("%s: Failed to add access permission to %s for %s.", "addDevice", devicePath.c_str(),
              kServiceAccount);
   }
   return true;
}

bool KvamMonitor::State::deleteDevice()
{
   const std::string remove = "v4l2loopback-ctl delete " + devicePath;
   for (int i = 0; i < kDeviceTries && running.load(); i++) {
      if (!commandSucceeded(runShell(remove))) {
         LogError("%s: Failed to delete device %s\n", "deleteDevice", devicePath.c_str());
      } else if (!fileExists(devicePath)) {
         return true;
      }
      sleep(1);
   }
   if (fileExists(devicePath)) {
      LogInfo("%s: Failed to delete the device %s, the file still exist.\n", "deleteDevice",
              devicePath.c_str());
      return false;
   }
   return true;
}

uint8_t KvamMonitor::State::scanProc()
{
   uint32_t uid;
   if (!CommonUtils::Username2Uid(kServiceAccount, uid)) {
      LogError("%s: Failed to get uid of system account vlkflarn.\n", "scanProc");
      return 0;
   }
   LogDebug("%s: vlkflarn uid is %u.\n", "scanProc", uid);
   struct stat device;
   if (stat(devicePath.c_str(), &device) != 0) {
      LogError("%s: Failed to get stat of device %s.\n", "scanProc", devicePath.c_str());
      return 0;
   }
   return procHoldsFile("/proc", uid, device.st_dev, device.st_ino, true) ? 1 : 0;
}

void KvamMonitor::State::updateDeviceStatus(int peer, bool forced)
{
   const uint8_t status = scanProc();
   if (status == lastStatus && !forced) {
      return;
   }
   lastStatus = status;
   if (peer == kNoPeer) {
      return;
   }
   const int32_t value = status;
   if (send(peer, &value, sizeof value, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof value)) {
      LogError("%s: Fail to update kvam status", "updateDeviceStatus");
      return;
   }
   LogInfo("%s: Update kvam status %d\n", "updateDeviceStatus", status);
}

void KvamMonitor::State::watchPeer(int peer)
{
   LogInfo("%s: KVAM moniting...\n", "monitor");
   const int epoll = epoll_create1(EPOLL_CLOEXEC);
   const int notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
   if (epoll < 0 || notify < 0) {
      LogError("%s: inotify_init failed.\n", "monitor");
      if (epoll >= 0) {
         close(epoll);
      }
      if (notify >= 0) {
         close(notify);
      }
      return;
   }
   if (inotify_add_watch(notify, devicePath.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) <
       0) {
      LogError("%s: inotify_add_watch %s failed.\n", "monitor", devicePath.c_str());
      close(notify);
      close(epoll);
      return;
   }
   struct epoll_event notifyEvent = {};
   notifyEvent.events = EPOLLIN | EPOLLET;
   notifyEvent.data.fd = notify;
   struct epoll_event peerEvent = {};
   peerEvent.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
   peerEvent.data.fd = peer;
   epoll_ctl(epoll, EPOLL_CTL_ADD, notify, &notifyEvent);
   epoll_ctl(epoll, EPOLL_CTL_ADD, peer, &peerEvent);
   // Sent once the watch is in place, so that no change after it goes unseen.
   updateDeviceStatus(peer, true);
   bool pending = false;
   std::unique_ptr<char[]> buffer(new char[kInotifyBufferBytes]);
   while (running.load()) {
      struct epoll_event events[kMaxEvents];
      const int n = epoll_wait(epoll, events, kMaxEvents, kWaitMs);
      if (n == 0 && pending) {
         updateDeviceStatus(peer, false);
         pending = false;
      }
      bool hungUp = false;
      for (int i = 0; i < n; i++) {
         if (events[i].data.fd == notify) {
            ssize_t got;
            while ((got = read(notify, buffer.get(), kInotifyBufferBytes)) > 0) {
               for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                  const auto *event = reinterpret_cast<const inotify_event *>(buffer.get() + off);
                  if ((event->mask & (IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) {
                     LogDebug("%s: inotify event arrive", "monitor");
                     pending = true;
                  }
                  off += sizeof(inotify_event) + event->len;
               }
            }
            if (got < 0 && errno != EAGAIN) {
               LogError("%s: failed to read", "monitor");
            }
         } else if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            hungUp = true;
         }
      }
      if (hungUp) {
         LogInfo("%s: session disconnected, stop monitor kvam\n", "monitor");
         break;
      }
   }
   close(notify);
   close(epoll);
}

int KvamMonitor::State::claimDevice()
{
   const size_t slash = devicePath.rfind('/');
   const std::string lockPath = std::string(kSocketPrefix) + "." +
                                devicePath.substr(slash == std::string::npos ? 0 : slash + 1) +
                                ".lock";
   const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (lock < 0) {
      LogError("%s: Failed to open %s: %s\n", "monitor", lockPath.c_str(), strerror(errno));
      return -1;
   }
   if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      LogWarn("%s: The device %s belongs to another desktop's monitor, skip KVAM monitor.\n",
              "monitor", devicePath.c_str());
      close(lock);
      return -1;
   }
   return lock;
}

namespace {

// Gives the socket "socket" made in the root-only folder to the service account, 0600, and
// renames it to socketPath. Every step goes through the folder's descriptor and none follows a
// link.
bool handOver(const char *folderPath, const std::string &socketPath)
{
   uint32_t uid;
   if (!CommonUtils::Username2Uid(kServiceAccount, uid)) {
      LogError("%s: Failed to get uid of system account vlkflarn.\n", "monitor");
      return false;
   }
   const int folder = open(folderPath, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   struct stat st;
   const bool done =
       folder >= 0 &&
       fchownat(folder, "socket", uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0 &&
       fstatat(folder, "socket", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
       fchmodat(folder, "socket", 0600, 0) == 0 &&
       renameat(folder, "socket", AT_FDCWD, socketPath.c_str()) == 0;
   if (!done) {
      const int error = errno;
      LogError("%s: Failed to hand %s over to %s: %s\n", "monitor", socketPath.c_str(),
               kServiceAccount, strerror(error));
   }
   if (folder >= 0) {
      close(folder);
   }
   return done;
}

} // namespace

int KvamMonitor::State::listenForPlugIn()
{
   const std::string socketPath = kvamSocketPath(display);
   // The socket is made in a folder only root may enter, given to the service account there and
   // renamed into place: its public name never accepts anyone else, not even for a moment, and
   // nobody can slip a link under the owner and mode changes.
   char making[sizeof kMakingTemplate];
   memcpy(making, kMakingTemplate, sizeof making);
   if (mkdtemp(making) == nullptr) {
      LogError("%s: Failed to bind socket path %s\n", "monitor", socketPath.c_str());
      return -1;
   }
   const std::string scratchPath = std::string(making) + "/socket";
   struct sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   bool made = listener >= 0;
   if (!made) {
      LogError("%s: Failed to create socket\n", "monitor");
   } else if (scratchPath.size() >= sizeof address.sun_path ||
              (memcpy(address.sun_path, scratchPath.c_str(), scratchPath.size() + 1),
               bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)) {
      LogError("%s: Failed to bind socket path %s\n", "monitor", socketPath.c_str());
      made = false;
   } else if (listen(listener, kBacklog) != 0) {
      LogError("%s: Failed to listen socket\n", "monitor");
      made = false;
   } else if (!handOver(making, socketPath)) {
      LogError("%s: Failed to bind socket path %s\n", "monitor", socketPath.c_str());
      made = false;
   }
   unlink(scratchPath.c_str());
   rmdir(making);
   if (!made && listener >= 0) {
      close(listener);
   }
   return made ? listener : -1;
}

void KvamMonitor::State::monitor()
{
   const int lock = claimDevice();
   if (lock < 0) {
      return;
   }
   if (fileExists(devicePath)) {
      LogInfo("%s: Delete the old device %s.\n", "monitor", devicePath.c_str());
      if (!deleteDevice()) {
         close(lock);
         return;
      }
   }
   LogInfo("%s: Add the new device %s.\n", "monitor", devicePath.c_str());
   if (!addDevice()) {
      close(lock);
      return;
   }
   const int listener = listenForPlugIn();
   if (listener < 0) {
      close(lock);
      return;
   }
   while (running.load()) {
      struct pollfd wait = {listener, POLLIN, 0};
      if (poll(&wait, 1, kWaitMs) <= 0) {
         continue;
      }
      const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
         LogError("Failed to accept socket");
         continue;
      }
      watchPeer(peer);
      close(peer);
   }
   close(listener);
   close(lock);
   LogInfo("%s: KVAM monitor exit\n", "monitor");
}
