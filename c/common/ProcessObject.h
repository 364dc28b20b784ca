// One helper program that an agent program starts, watches, restarts and stops. start forks and
// executes the program (searched along PATH, argv[0] = the object's name) with environment
// changes, optionally a pipe as its standard input and a descriptor for its standard output and
// error, and nothing else but the descriptors it is given. A monitor thread reaps the child, clears the pid and then runs onExitCb on a thread of
// its own, so that the callback may start the child again. Subclasses override the callbacks.
//
// Every field is guarded by the object's recursive lock "ProcessObject". Signals reach the child
// through a pidfd taken at the fork, so a recycled pid is never signalled. The destructor stops
// the child (2000 ms), joins the monitor thread and waits for a running exit callback; a
// subclass that overrides a callback calls shutdown() first in its own destructor.
#pragma once

#include "recLock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ProcessObject {
 public:
   // flag: 0 = no pipe; 2 = the child's standard input is the read end of a new pipe whose write
   // end pipeSend uses; another value makes the pipe without giving it to the child. outputFd:
   // when 1 or more, the child's standard output and error; -1 = inherited.
   ProcessObject(const std::string &name, int requestId, int flag, int outputFd);
   virtual ~ProcessObject();
   ProcessObject(const ProcessObject &) = delete;
   ProcessObject &operator=(const ProcessObject &) = delete;

   // Starts the child unless it runs (then logs "have been already running" and answers true).
   // Environment entries "NAME=value" set NAME (value = everything after the first '='); a bare
   // "NAME" removes it. flag replaces the constructor's.
   virtual bool start(const std::string &path, const std::vector<std::string> &args,
                      const std::vector<std::string> &env, int flag);
   // stop(true, 2000), then starts again with the stored values.
   virtual bool restart();
   // stop(true, 2000), then start with the new values.
   virtual bool restart(const std::string &path, const std::vector<std::string> &args,
                        const std::vector<std::string> &env, int flag);
   // SIGTERM; with wait, waits until the monitor thread has reaped the child; with timeoutMs
   // above 0 sends SIGKILL once that long has passed and gives up another timeoutMs later.
   virtual void stop(bool wait, int timeoutMs);
   // Called on the monitor thread shortly after each start.
   virtual void onStarted();
   // Called on a thread of its own after each exit, with the pid already cleared.
   virtual void onExitCb();
   // Writes text to the child's standard input in one write; never retried.
   virtual bool pipeSend(const std::string &text);
   // From now on pipeSend gives up (false) when the pipe has had no room for ms milliseconds (a
   // child that stopped reading); texts of at most PIPE_BUF bytes then never block longer. -1,
   // the default, waits as long as the write takes.
   void setPipeSendTimeout(int ms);

   // The child's pid while it runs, else -1.
   int getPid();
   int requestId();
   const std::string &name() const { return name_; }
   // Runs in the child after the redirections, right before the exec. It must be safe between
   // fork and exec in a threaded process: only async-signal-safe calls.
   void setPreExecHook(std::function<void()> hook);
   // The descriptors the child keeps, at their numbers, beside its standard input, output and
   // error; every other descriptor is closed in the child before the hook runs.
   void setInheritedFds(std::vector<int> fds);
   // The wait status of the last child the monitor thread reaped; -1 before the first.
   int lastWaitStatus();
   // Called on the monitor thread after each reaped exit, once the pid is cleared and the status
   // recorded, before onExitCb; it must not call back into this object's start or stop.
   void setExitObserver(std::function<void()> observer);

 protected:
   void setParams(const std::vector<std::string> &args, const std::vector<std::string> &env);
   void freeParams();
   // The fork and exec with the stored path, lists and flag; refused once shutdown has begun.
   bool startProcess();
   // Stops the child, joins the monitor thread and waits for a running exit callback; no start
   // succeeds afterwards. Idempotent.
   void shutdown();
   // Milliseconds since the last successful start, for pacing restarts.
   int64_t msSinceStart();
   // Waits up to ms milliseconds, returning early (false) once shutdown has begun.
   bool sleepUnlessShuttingDown(int64_t ms);

   // The log prefix "Proc(name), pid(p), rid(r), flg(f): " followed by the formatted message.
   void logAt(int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

   RecLock lock_;
   int requestId_;
   std::string name_;
   std::string path_;

 private:
   void monitor(int pid, int pidfd);
   // The child's wait status, -1 when it could not be reaped here.
   int wait(int pid);
   bool openPipe();
   bool closePipeR();
   bool closePipeW();
   bool closePipe();
   bool signalChild(int signal);

   int pid_ = -1;
   int pidfd_ = -1;
   int flag_;
   std::vector<std::string> args_; // the name, then the arguments
   std::vector<std::string> env_;
   int pipeR_ = -1;
   int pipeW_ = -1;
   int pipeSendTimeoutMs_ = -1;
   int outputFd_;
   std::function<void()> preExecHook_;
   std::vector<int> inheritedFds_; // sorted
   std::function<void()> exitObserver_;
   int lastWaitStatus_ = -1;
   int64_t startedAtMs_ = 0;
   bool shuttingDown_ = false;
   int threadsRunning_ = 0; // monitor and exit-callback threads not yet done with the object
   std::condition_variable_any changed_;
};
