// The desktop's X server, started through the desktop manager's start script and ready when it
// sends SIGUSR1 to the launcher (an X server that finds SIGUSR1 ignored at its start signals its
// parent once it accepts clients). Up to three attempts, waiting 10, 20 and 30 seconds; an X
// server that ends before it is ready ends its attempt at once.
#pragma once

#include "ProcessObject.h"

#include <memory>
#include <string>
#include <vector>

class XServerProcess : public ProcessObject {
 public:
   XServerProcess(int desktopId, int outputFd);
   ~XServerProcess() override;

   // Starts the script with params and waits for the ready signal; SIGUSR1 must be blocked in
   // every thread. Ends at once, with none, when SIGTERM reaches the launcher meanwhile. The
   // returned server stops its child when the last owner lets go. Main thread only.
   static std::shared_ptr<XServerProcess> startXServer(const std::string &script,
                                                       const std::string &desktopId,
                                                       const std::vector<std::string> &params);

   int desktopId() const { return desktopId_; }

 private:
   int desktopId_;
};
