#include "LoginMonitor.h"

#include "DesktopInstanceMgr.h"
#include "agentLog.h"
#include "consoleLogin.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <utmpx.h>
#include <vector>

namespace {

constexpr size_t kEventBytes = 272;

bool UserExists(const std::string &user)
{
   struct passwd pw;
   struct passwd *found = nullptr;
   std::vector<char> buffer(16384);
   return getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
          found != nullptr;
}

} // namespace

bool LoginMonitor::start()
{
   return startThread(&LoginMonitor::monitor);
}

std::string LoginMonitor::trackedLine()
{
   std::lock_guard<std::mutex> hold(mutex_);
   return line_;
}

void LoginMonitor::monitor()
{
   const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
   if (fd < 0) {
      LogError("Fail to init inotify, error: %s.\n", strerror(errno));
      return;
   }
   const int watch = inotify_add_watch(fd, kUtmpPath, IN_MODIFY);
   if (watch < 0) {
      LogError("Cannot watch '%s', error: %s.\n", kUtmpPath, strerror(errno));
      close(fd);
      return;
   }
   checkConsoleLogin();
   while (running_.load()) {
      struct pollfd p = {fd, POLLIN, 0};
      const int ready = poll(&p, 1, -1);
      if (ready < 0) {
         if (errno == EINTR) {
            continue;
         }
         LogError("Fail to poll on fd: %d, error: %s.\n", fd, strerror(errno));
         break;
      }
      if ((p.revents & POLLIN) == 0) {
         continue;
      }
      alignas(struct inotify_event) char events[kEventBytes];
      const ssize_t n = read(fd, events, sizeof events);
      if (n >= ssize_t(sizeof(struct inotify_event)) &&
          (reinterpret_cast<const struct inotify_event *>(events)->mask & IN_MODIFY) != 0) {
         checkConsoleLogin();
      }
   }
   inotify_rm_watch(fd, watch);
   close(fd);
}

void LoginMonitor::checkConsoleLogin()
{
   auto *manager = Desktop::DesktopInstanceMgr::instance();
   utmpxname(kUtmpPath);
   setutxent();
   const auto console = manager->getConsoleDesktop();
   const std::string tracked = trackedLine();
   if (!tracked.empty()) {
      struct utmpx key = {};
      strncpy(key.ut_line, tracked.c_str(), sizeof key.ut_line);
      if (getutxline(&key) == nullptr) {
         {
            std::lock_guard<std::mutex> hold(mutex_);
            line_.clear();
         }
         LogInfo("Console %s logout.\n", tracked.c_str());
         if (console) {
            const uint64_t id = console->getId();
            LogInfo("Destroy console desktop, id: %lu\n", static_cast<unsigned long>(id));
            console->setStatus(Desktop::DESKTOP_STOPPED);
            manager->destroyDesktop(id);
         } else {
            LogWarn("There is no managed console desktop.\n");
         }
      }
   } else {
      while (const struct utmpx *record = getutxent()) {
         ConsoleLogin login;
         if (!consoleLoginOf(*record, login) || !UserExists(login.user)) {
            continue;
         }
         if (!consoleSessionProcess(record->ut_pid, login.display)) {
            LogWarn("Login record of %s on %s ignored: process %d is no session of root's on "
                    "that display.\n",
                    login.user.c_str(), login.host.c_str(), record->ut_pid);
            continue;
         }
         if (!console) {
            LogInfo("Add console desktop: %s.\n", login.host.c_str());
            {
               std::lock_guard<std::mutex> hold(mutex_);
               line_ = login.line;
            }
            manager->addDesktop(std::make_shared<Desktop::DesktopInstance>(
                Desktop::UNMAPPED_CONSOLE_ID, Desktop::DESKTOP_TYPE_CONSOLE,
                std::to_string(login.display), login.user));
         }
         LogInfo("Console login: type: %d, pid: %d, line: %s, id: %.*s, user: %s, host: %s.\n",
                 record->ut_type, record->ut_pid, login.line.c_str(),
                 int(strnlen(record->ut_id, sizeof record->ut_id)), record->ut_id,
                 login.user.c_str(), login.host.c_str());
      }
   }
   endutxent();
}
