// The pipe thread: reads the desktop manager's framed JSON requests from the launcher's -p
// descriptor and hands each to an RdeProcessMgr, until the pipe fails or the launcher stops
// it. Its helpers are stopped when the thread ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

class PipeReceiver {
 public:
   PipeReceiver();
   // Stops the thread (as stop()).
   ~PipeReceiver();
   PipeReceiver(const PipeReceiver &) = delete;
   PipeReceiver &operator=(const PipeReceiver &) = delete;

   // Starts the thread on the descriptor, which it then owns. False when no thread started.
   bool start(int pipeFd, int outputFd);
   // Ends the thread between two frames and waits up to stopWaitMs for it (helpers stopped);
   // a thread stuck inside a frame is left to end with the process.
   void stop(int stopWaitMs);

 private:
   struct Shared;
   std::shared_ptr<Shared> shared_;
   std::thread thread_;
};

// The thread's body: frames until the pipe fails or stopFd becomes readable (-1: never), each
// handled by an RdeProcessMgr of the thread's own.
void pipeReceiveThread(int pipeFd, int outputFd, int stopFd);
// The same with each frame's text handed to handle (a harness's stand-in for the manager); the
// descriptor is owned and closed.
void pipeReceiveRequests(int pipeFd, int stopFd,
                         const std::function<void(const std::string &)> &handle);
