// The session-launcher stub (seatKeeperStub) for seatWarden's unit tests: installs it at the
// launcher's path inside a private mount namespace (/usr/lib, /var, /etc and /run as overlays)
// and reads what each started stub recorded under /run/vlkstub. Frames are decoded by python3's
// JSON reader (stubFrames.py) into a canonical text of nested [name, value] pairs.
#pragma once

#include "peerCommand.h"
#include "privateSystemDirs.h"

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace launcherStub {

constexpr const char *kLauncherPath = "/usr/lib/velkor/orbagent/SeatWarden/seatKeeper";
constexpr const char *kRecordDir = "/run/vlkstub";

// False, with the reason, when the namespace cannot be made.
inline bool install(std::string *why)
{
   if (!EnterPrivateSystemDirs({"/usr/lib", "/var", "/etc", "/run"}, why)) {
      return false;
   }
   std::error_code error;
   std::filesystem::create_directories(std::filesystem::path(kLauncherPath).parent_path(), error);
   std::filesystem::create_directories("/var/velkor/vlk_desktop", error);
   std::filesystem::copy_file(SEAT_KEEPER_STUB, kLauncherPath,
                              std::filesystem::copy_options::overwrite_existing, error);
   if (error) {
      *why = "installing the stub: " + error.message();
      return false;
   }
   return true;
}

inline std::string record(pid_t pid, const char *kind)
{
   std::ifstream in(std::string(kRecordDir) + "/" + std::to_string(pid) + "." + kind,
                    std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

inline bool hasRecord(pid_t pid, const char *kind)
{
   return std::filesystem::exists(std::string(kRecordDir) + "/" + std::to_string(pid) + "." +
                                  kind);
}

// The stub's arguments, argv[0] first; empty until it has recorded them.
inline std::vector<std::string> argv(pid_t pid)
{
   std::vector<std::string> args;
   const std::string text = record(pid, "argv");
   size_t start = 0;
   for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(text.substr(start, end - start));
   }
   return args;
}

// The link targets of the descriptors the stub was started with, by descriptor.
inline std::vector<std::pair<int, std::string>> fds(pid_t pid)
{
   std::vector<std::pair<int, std::string>> list;
   // A target may hold spaces ("/path (deleted)"): it is the rest of its line.
   std::istringstream in(record(pid, "fds"));
   for (std::string line; std::getline(in, line);) {
      const size_t space = line.find(' ');
      if (space != std::string::npos) {
         list.emplace_back(std::stoi(line.substr(0, space)), line.substr(space + 1));
      }
   }
   return list;
}

// Polls until the condition holds; false after the limit.
inline bool waitFor(const std::function<bool()> &condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
   const auto end = std::chrono::steady_clock::now() + limit;
   while (!condition()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return true;
}

// Waits until the stub of pid has recorded its start.
inline bool waitStarted(pid_t pid)
{
   return waitFor([pid] { return hasRecord(pid, "argv"); });
}

// The raw frames the stub read (length words and payloads).
inline std::string rawFrames(pid_t pid)
{
   return record(pid, "frames");
}

// One canonical line per frame ("<length> <pairs>"), or "error: ..." from the decoder.
inline std::vector<std::string> decodedFrames(pid_t pid)
{
   const std::string out = peerOutput(
       "/usr/bin/python3 " VLK_SOURCE_DIR "/tests/c/seatWarden/stubFrames.py " +
       std::string(kRecordDir) + "/" + std::to_string(pid) + ".frames 2>&1");
   std::vector<std::string> lines;
   std::istringstream in(out);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

// Waits until the stub read n frames.
inline bool waitFrames(pid_t pid, size_t n)
{
   return waitFor([pid, n] { return decodedFrames(pid).size() >= n; });
}

// Makes the stub exit with status.
inline void exitWith(pid_t pid, int status)
{
   const std::string path = std::string(kRecordDir) + "/" + std::to_string(pid) + ".exit";
   std::ofstream(path + ".tmp") << status << "\n";
   std::filesystem::rename(path + ".tmp", path);
}

// Kills every stub started so far with its group; answers how many there were.
inline size_t killAll()
{
   size_t count = 0;
   std::error_code error;
   for (const auto &entry : std::filesystem::directory_iterator(kRecordDir, error)) {
      const std::string name = entry.path().filename();
      if (entry.path().extension() == ".argv") {
         kill(-std::stoi(name), SIGKILL);
         count++;
      }
   }
   return count;
}

// Ends the test's launchers and empties the manager's containers, so that the desktops go (and
// their monitor threads are joined) before the test process ends: the manager itself is never
// destroyed. The tests use identifiers 1 to 16 and the unmapped console's.
template <typename Manager>
void emptyManager(Manager *manager, uint64_t unmappedConsoleId)
{
   killAll();
   if (manager == nullptr) {
      return;
   }
   for (uint64_t id = 1; id <= 16; id++) {
      manager->eraseDesktop(id);
   }
   manager->eraseDesktop(unmappedConsoleId);
   while (auto spare = manager->frontPrelaunched()) {
      manager->removePrelaunched(spare);
   }
}

// The stub's idle child.
inline pid_t child(pid_t pid)
{
   waitFor([pid] { return hasRecord(pid, "child"); });
   return static_cast<pid_t>(std::stol("0" + record(pid, "child")));
}

// The process is gone or a zombie. The stat file is read with read(2): a read of a process that
// is reaped meanwhile fails (ESRCH), which a stream throws as an exception.
inline bool ended(pid_t pid)
{
   const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return true;
   }
   char bytes[4096];
   const ssize_t n = read(fd, bytes, sizeof bytes);
   ::close(fd);
   const std::string text(bytes, n > 0 ? size_t(n) : 0);
   const size_t close = text.rfind(')');
   return close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z';
}

} // namespace launcherStub
