// The webcam device monitor of a VDI desktop: recreates the virtual video device with the
// v4l2loopback control tool, listens on "/var/velkor/vlk_kvam<N>" for the remote-display side's
// webcam plug-in and, while one is connected, sends it 1 (some process not of "vlkflarn" holds
// the device open) or 0 as a 4-byte integer in host byte order whenever that changes, and at
// once when it connects. Runs on a thread of its own; stop() lets it end within 200 ms.
#pragma once

#include <memory>
#include <string>

class KvamMonitor {
 public:
   KvamMonitor(const std::string &devicePath, const std::string &display);
   // Stops the monitor.
   virtual ~KvamMonitor();
   KvamMonitor(const KvamMonitor &) = delete;
   KvamMonitor &operator=(const KvamMonitor &) = delete;

   // The feature is installed (its plug-in library exists) and the loopback control file too.
   static bool initDevice();
   void start();
   void stop();
   bool running() const;

   struct State;

 private:
   std::shared_ptr<State> state_;
};

// "/var/velkor/vlk_kvam" followed by the display text after its first ':' (all of it without).
std::string kvamSocketPath(const std::string &display);
