/*
 * Runs one child process per desktop and passes on the lines it prints. Start forks the program
 * with its standard output on a pipe and gives each child a thread that turns those lines into
 * notice calls; Stop signals the child, reaps it and joins the thread. lock_ guards the map of
 * hosts, and the destructor stops the remaining ones because their threads use this object.
 */
#include "displayHosts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace demo {

struct DisplayHosts::Host {
   pid_t pid = -1;
   std::thread reader;
};

DisplayHosts::DisplayHosts(std::string program, bool plain)
    : program_(std::move(program)), plain_(plain)
{
}

DisplayHosts::~DisplayHosts()
{
   StopAll();
}

bool DisplayHosts::Start(const std::string &desktopId, const std::string &display,
                         const std::string &xauthority, const std::string &logFile)
{
   std::lock_guard<std::mutex> hold(lock_);
   if (hosts_.count(desktopId) != 0) {
      return false;
   }
   int out[2];
   if (pipe2(out, O_CLOEXEC) != 0) {
      return false;
   }
   const std::string route = "desktop-" + desktopId;
   // Holds bare pointers into program_, route, h264Library and logFile, so those strings must stay
   // unchanged until execv.
   std::vector<const char *> argv = {program_.c_str(), "--route", route.c_str()};
   if (plain_) {
      argv.push_back("--plain");
   }
   if (recording) {
      argv.push_back("--recording");
   }
   if (continuity) {
      argv.push_back("--continuity");
   }
   if (recording && !h264Library.empty()) {
      argv.push_back("--h264-library");
      argv.push_back(h264Library.c_str());
   }
   if (!logFile.empty()) {
      argv.push_back("--log");
      argv.push_back(logFile.c_str());
   }
   argv.push_back(nullptr);
   const pid_t pid = fork();
   if (pid == 0) {
      // The blocked-signal mask survives exec; one that held SIGTERM would keep Stop's signal from
      // ending the host.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(out[1], STDOUT_FILENO);
      setenv("DISPLAY", display.c_str(), 1);
      setenv("XAUTHORITY", xauthority.c_str(), 1);
      execv(argv[0], const_cast<char *const *>(argv.data()));
      _exit(127);
   }
   // While the parent keeps a write end open, the reader sees no end of file and Stop's join would
   // hang.
   close(out[1]);
   if (pid < 0) {
      close(out[0]);
      return false;
   }
   auto host = std::make_unique<Host>();
   host->pid = pid;
   host->reader = std::thread([this, fd = out[0], desktopId] {
      FILE *lines = fdopen(fd, "r");
      char line[4096];
      while (lines != nullptr && fgets(line, sizeof line, lines) != nullptr) {
         std::string text(line);
         while (!text.empty() && text.back() == '\n') {
            text.pop_back();
         }
         if (notice) {
            notice("desktop " + desktopId + ": " + text);
         }
      }
      if (lines != nullptr) {
         fclose(lines);
      } else {
         close(fd);
      }
   });
   hosts_[desktopId] = std::move(host);
   return true;
}

void DisplayHosts::Stop(const std::string &desktopId)
{
   std::unique_ptr<Host> host;
   {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = hosts_.find(desktopId);
      if (it == hosts_.end()) {
         return;
      }
      // Once the entry is out, a second Stop for this desktop returns at once, and the waits below
      // run without the lock.
      host = std::move(it->second);
      hosts_.erase(it);
   }
   kill(host->pid, SIGTERM);
   waitpid(host->pid, nullptr, 0);
   host->reader.join();
}

void DisplayHosts::StopAll()
{
   // Stop takes lock_ itself and erases from the map, so the ids are copied and the lock released
   // first.
   std::vector<std::string> ids;
   {
      std::lock_guard<std::mutex> hold(lock_);
      for (const auto &entry : hosts_) {
         ids.push_back(entry.first);
      }
   }
   for (const std::string &id : ids) {
      Stop(id);
   }
}

} // namespace demo
