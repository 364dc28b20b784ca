// The proxy's single owner of the UDP relay child (packetFerry): starts it, turns the proxy's
// requests into the relay's command lines on its standard input, restarts it when it exits
// while started, and optionally asks it for statistics every 30 seconds.
//
// Lines written (each ends in "\n"): "start addr A port P", "stop",
// "set label L up_ip IP up_port P [down_in_key K down_in_algo A down_out_key K down_out_algo A]",
// "del label L", "log priority LEVEL", "stats", where a label
// is formatLabel of a UDP port. The relay never answers; its output reaches the proxy's log.
//
// The manager remembers what the running relay was told: the log priority, the start request
// and every label. A label already set on the running relay is not sent again (that would tear
// its live flow down); a restarted relay gets the priority, the start line and every label
// again. Once started, a relay that ends is restarted until one runs: a relay that dies soon
// after its start (or cannot start at all) is tried again after a pause that doubles from one
// second up to 30 seconds. A relay counts as started only once it has lived 200 ms and taken the
// start line. A relay that takes no command within two seconds is ended (and so restarted).
//
// Every command but the statistics thread's is written under the manager's recursive lock
// "PacketFerryMgrLock"; the lock order is: the proxy's module lock, this lock, the child
// object's lock.
#pragma once

#include "PacketFerryProcess.h"
#include "recLock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class PacketFerryMgr {
 public:
   // The child program: its path, arguments and environment changes.
   struct Program {
      std::string path;
      std::vector<std::string> args;
      std::vector<std::string> env;
   };

   // The process-wide manager; the first call starts the relay program of the installation
   // with its output into the proxy logger's pipe. Never destroyed.
   static PacketFerryMgr *GetInstance();
   // The relay program of the installation.
   static Program RelayProgram();
   // "0x" and the port in lower-case hexadecimal, at least 8 digits (negative ports as their
   // 32-bit two's complement): 22443 gives "0x000057ab".
   static std::string formatLabel(int32_t port);
   // The relay priority name of a level index: 0 error, 1 warn, 3 debug, 4 trace, else info.
   static const char *LevelName(int index);

   // A manager of its own child running program, its output into outputFd (see
   // PacketFerryProcess); the child is started at once.
   PacketFerryMgr(const Program &program, int outputFd);
   // Stops the statistics thread and the child.
   virtual ~PacketFerryMgr();
   PacketFerryMgr(const PacketFerryMgr &) = delete;
   PacketFerryMgr &operator=(const PacketFerryMgr &) = delete;

   // Writes "log priority LEVEL"; false when the write fails.
   bool SetLogLevel(int index);
   // Makes the relay forward on address and port (kept for restarts): true once a running relay
   // took the start line (at once when it has already). A relay that is not running is started
   // now; false while it cannot run or is being restarted (it is restarted meanwhile, so a later
   // call can succeed) and when the write fails.
   bool Start(const std::string &address, int32_t port);
   // Writes "stop"; true (started cleared) unless the write fails.
   bool Stop();
   // Writes the set-label line unless the running relay has that label already; false when
   // the write fails (the label is still sent to a restarted relay). A non-empty keyHex gives
   // the label's client side that key (relayKey.h); it is logged masked.
   bool SetLabel(int32_t labelPort, const std::string &upIp, int32_t upPort,
                 const std::string &keyHex = std::string());
   // Writes the del-label line and forgets the label; false when the write fails.
   bool DelLabel(int32_t labelPort);
   // Writes "stats"; false when the write fails.
   bool DumpStats();
   // Starts the statistics thread unless it runs.
   void StartDumpStats();
   // Stops the statistics thread and waits for it.
   void StopDumpStats();
   // Called on the exit-callback thread of the child object that ended.
   void Restart(PacketFerryProcess *ended);

 private:
   struct Label {
      std::string line;
      bool sent = false;
   };

   bool send(const std::string &line, const char *operation, const char *what);
   // Starts the child program again and tells it the priority, the start line and the labels;
   // false when it cannot start, ends at once or takes no start line. The lock is released
   // while the new relay settles.
   bool relaunch(std::unique_lock<RecLock> &hold, const char *operation);
   std::string startLine() const;
   void statsLoop();
   bool stopStatsThread(std::unique_lock<RecLock> &hold);

   RecLock lock_;
   Program program_;
   std::unique_ptr<PacketFerryProcess> process_;
   // Started: the proxy wants a relay forwarding (restarted after every end); told: the
   // running relay has taken the start line; restarting: Restart's attempts are under way.
   bool started_ = false;
   bool told_ = false;
   bool restarting_ = false;
   bool closing_ = false;
   std::string address_;
   int32_t port_ = 0;
   std::string priorityLine_;
   std::map<int32_t, Label> labels_;
   int64_t restartPauseMs_ = 0;
   std::thread statsThread_;
   bool statsRunning_ = false;
   std::condition_variable_any statsWake_;
};
