// The machine-identifier monitor: polls the guest-tools command "velkor-rpctool" for the machine
// identifier on a thread of its own and tells the agent ("MachineIdChanged") when it changes.
// The service does not start one; it is complete for a caller that does.
#pragma once

#include "DesktopMonitor.h"

#include <chrono>

class MachineIdMonitor : public DesktopMonitor {
 public:
   // period: the time between two queries.
   explicit MachineIdMonitor(std::chrono::seconds period = std::chrono::seconds(120));
   // False (logged) when the command is not installed; true when the thread runs.
   bool start() override;

 private:
   void monitor();

   std::chrono::seconds period_;
};
