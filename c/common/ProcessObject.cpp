#include "ProcessObject.h"

#include "sigpipeBlock.h"

#include "log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// This C library's pidfd header lacks C linkage markers of its own.
extern "C" {
#include <sys/pidfd.h>
}

extern char **environ;

namespace {

constexpr int kStopTimeoutMs = 2000;
constexpr auto kStopCheckInterval = std::chrono::milliseconds(10);
constexpr int kStdinPipeFlag = 2;
// Environment variables whose names hold one of these (ignoring case) are logged masked.
constexpr const char *kSecretNameParts[] = {"PASS", "TOKEN", "KEY"};

int64_t NowMs()
{
   return std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now().time_since_epoch())
       .count();
}

std::string VariableName(const std::string &entry)
{
   return entry.substr(0, entry.find('='));
}

// The entry as logged: the value of a secret-looking variable masked.
std::string EntryForLog(const std::string &entry)
{
   const size_t equals = entry.find('=');
   if (equals == std::string::npos) {
      return entry;
   }
   std::string upper = entry.substr(0, equals);
   for (char &c : upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
   }
   for (const char *part : kSecretNameParts) {
      if (upper.find(part) != std::string::npos) {
         return entry.substr(0, equals + 1) + "*****";
      }
   }
   return entry;
}

// The child's environment: this process's with the changes applied in order (NAME=value sets
// NAME, a bare NAME removes it).
std::vector<std::string> ChildEnvironment(const std::vector<std::string> &changes)
{
   std::vector<std::string> env;
   for (char **e = environ; e != nullptr && *e != nullptr; e++) {
      env.emplace_back(*e);
   }
   for (const std::string &change : changes) {
      const std::string name = VariableName(change);
      for (auto it = env.begin(); it != env.end();) {
         it = VariableName(*it) == name ? env.erase(it) : it + 1;
      }
      if (change.find('=') != std::string::npos) {
         env.push_back(change);
      }
   }
   return env;
}

// In the child: closes every descriptor from 3 on but the kept ones (sorted), which stay open
// across the exec. Only system calls: it runs between fork and exec.
void CloseAllBut(const std::vector<int> &kept)
{
   unsigned int from = 3;
   for (const int fd : kept) {
      if (fd < 3 || static_cast<unsigned int>(fd) < from) {
         continue;
      }
      if (static_cast<unsigned int>(fd) > from) {
         close_range(from, static_cast<unsigned int>(fd) - 1, 0);
      }
      fcntl(fd, F_SETFD, 0);
      from = static_cast<unsigned int>(fd) + 1;
   }
   close_range(from, ~0u, 0);
}

// A NULL-terminated pointer array over the strings, which must outlive it.
std::vector<char *> PointerList(std::vector<std::string> &strings)
{
   std::vector<char *> list;
   list.reserve(strings.size() + 1);
   for (std::string &s : strings) {
      list.push_back(&s[0]);
   }
   list.push_back(nullptr);
   return list;
}

} // namespace

ProcessObject::ProcessObject(const std::string &name, int requestId, int flag, int outputFd)
    : lock_("ProcessObject"), requestId_(requestId), name_(name), flag_(flag), args_{name},
      outputFd_(outputFd)
{
}

ProcessObject::~ProcessObject()
{
   shutdown();
   freeParams();
}

void ProcessObject::logAt(int level, const char *fmt, ...)
{
   const uint32_t word = VLK_LOG_LEVEL_WORD(0, level);
   if (!Log_IsEnabled(word)) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   char message[1024];
   vsnprintf(message, sizeof message, fmt, args);
   va_end(args);
   std::lock_guard<RecLock> hold(lock_);
   Log_Level(word, "Proc(%s), pid(%d), rid(%d), flg(%d): %s", name_.c_str(), pid_, requestId_,
             flag_, message);
}

bool ProcessObject::start(const std::string &path, const std::vector<std::string> &args,
                          const std::vector<std::string> &env, int flag)
{
   std::lock_guard<RecLock> hold(lock_);
   if (pid_ < 1) {
      flag_ = flag;
      path_ = path;
      setParams(args, env);
      return startProcess();
   }
   logAt(VLK_LOG_INFO, "%s: The process %s(%d) have been already running.\n", "start",
         name_.c_str(), pid_);
   return true;
}

bool ProcessObject::restart()
{
   stop(true, kStopTimeoutMs);
   std::lock_guard<RecLock> hold(lock_);
   return startProcess();
}

bool ProcessObject::restart(const std::string &path, const std::vector<std::string> &args,
                            const std::vector<std::string> &env, int flag)
{
   stop(true, kStopTimeoutMs);
   return start(path, args, env, flag);
}

void ProcessObject::setParams(const std::vector<std::string> &args,
                              const std::vector<std::string> &env)
{
   std::lock_guard<RecLock> hold(lock_);
   freeParams();
   args_.push_back(name_);
   for (const std::string &arg : args) {
      logAt(VLK_LOG_DEBUG, "Add param: %s\n", arg.c_str());
      args_.push_back(arg);
   }
   for (const std::string &entry : env) {
      logAt(VLK_LOG_DEBUG, "Add env: %s\n", EntryForLog(entry).c_str());
      env_.push_back(entry);
   }
}

void ProcessObject::freeParams()
{
   std::lock_guard<RecLock> hold(lock_);
   args_.clear();
   env_.clear();
}

bool ProcessObject::startProcess()
{
   std::lock_guard<RecLock> hold(lock_);
   if (shuttingDown_) {
      return false;
   }
   closePipe();
   if (!openPipe()) {
      return false;
   }
   // Everything the child needs is made before the fork: between fork and exec it may take no
   // lock and allocate nothing.
   std::vector<std::string> envStrings = ChildEnvironment(env_);
   std::vector<std::string> argStrings = args_;
   std::vector<char *> argv = PointerList(argStrings);
   std::vector<char *> envp = PointerList(envStrings);
   const char *path = path_.c_str();
   const int flag = flag_;
   const int pipeR = pipeR_;
   const int pipeW = pipeW_;
   const int outputFd = outputFd_;
   const std::vector<int> &inherited = inheritedFds_;
   const std::function<void()> *hook = preExecHook_ ? &preExecHook_ : nullptr;

   const pid_t pid = fork();
   if (pid < 0) {
      pid_ = -1;
      logAt(VLK_LOG_ERROR, "%s: Failed to create the child process %s\n", "startProcess",
            name_.c_str());
      closePipe();
      return false;
   }
   if (pid == 0) {
      const bool pipeIsStdin = flag == kStdinPipeFlag && pipeR >= 0;
      if (pipeIsStdin) {
         if (pipeR > 0) {
            dup2(pipeR, STDIN_FILENO);
         } else {
            fcntl(STDIN_FILENO, F_SETFD, 0);
         }
      }
      if (flag != 0) {
         if (pipeR > 0) {
            close(pipeR);
         }
         if (pipeW >= 0) {
            close(pipeW);
         }
      }
      if (outputFd >= 1) {
         dup2(outputFd, STDOUT_FILENO);
         dup2(outputFd, STDERR_FILENO);
      }
      CloseAllBut(inherited);
      if (hook != nullptr) {
         (*hook)();
      }
      // execvpe searches the PATH of environ, so the child's own environment decides.
      environ = envp.data();
      execvpe(path, argv.data(), envp.data());
      _exit(255);
   }

   pid_ = pid;
   pidfd_ = pidfd_open(pid, 0);
   startedAtMs_ = NowMs();
   closePipeR();
   // Detached like the exit-callback thread: shutdown() waits on threadsRunning_, and a
   // process that ends with the child's watch still alive leaves no finished thread unjoined.
   threadsRunning_++;
   try {
      std::thread(&ProcessObject::monitor, this, pid, pidfd_).detach();
   } catch (const std::system_error &e) {
      threadsRunning_--;
      logAt(VLK_LOG_ERROR, "%s: Failed to start the monitor thread: %s\n", "startProcess",
            e.what());
      signalChild(SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (pidfd_ >= 0) {
         close(pidfd_);
      }
      pid_ = -1;
      pidfd_ = -1;
      closePipe();
      return false;
   }
   return true;
}

void ProcessObject::monitor(int pid, int pidfd)
{
   logAt(VLK_LOG_DEBUG, "%s: Start successfully.\n", "monitor");
   onStarted();
   logAt(VLK_LOG_DEBUG, "%s: Start to wait for the process.\n", "monitor");
   const int status = wait(pid);
   logAt(VLK_LOG_DEBUG, "%s: Process exit.\n", "monitor");

   std::lock_guard<RecLock> hold(lock_);
   if (pidfd >= 0) {
      close(pidfd);
   }
   // A restart may already have replaced this child; only the current one is cleared.
   if (pid_ == pid) {
      closePipeW();
      pid_ = -1;
      pidfd_ = -1;
   }
   lastWaitStatus_ = status;
   if (exitObserver_) {
      exitObserver_();
   }
   threadsRunning_++;
   try {
      std::thread([this] {
         onExitCb();
         std::lock_guard<RecLock> done(lock_);
         threadsRunning_--;
         changed_.notify_all();
      }).detach();
   } catch (const std::system_error &e) {
      threadsRunning_--;
      logAt(VLK_LOG_ERROR, "%s: Failed to start the exit callback thread: %s\n", "monitor",
            e.what());
   }
   threadsRunning_--;
   changed_.notify_all();
}

int ProcessObject::wait(int pid)
{
   int status = 0;
   pid_t reaped = waitpid(pid, &status, WNOHANG);
   if (reaped == 0) {
      logAt(VLK_LOG_INFO, "still running.\n");
      while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
   }
   if (reaped < 0) {
      logAt(VLK_LOG_DEBUG, "Failed to wait %s(%d): %s\n", name_.c_str(), pid, strerror(errno));
      return -1;
   }
   if (WIFSIGNALED(status)) {
      logAt(VLK_LOG_INFO, "killed by signal %d\n", WTERMSIG(status));
   } else if (WIFEXITED(status)) {
      logAt(VLK_LOG_INFO, "Process %s(%d) exited, status=%d\n", name_.c_str(), pid,
            WEXITSTATUS(status));
   }
   return status;
}

bool ProcessObject::signalChild(int signal)
{
   if (pidfd_ >= 0) {
      return pidfd_send_signal(pidfd_, signal, nullptr, 0) == 0;
   }
   return pid_ > 0 && kill(pid_, signal) == 0;
}

void ProcessObject::stop(bool wait, int timeoutMs)
{
   {
      std::lock_guard<RecLock> hold(lock_);
      if (pid_ == -1) {
         logAt(VLK_LOG_WARNING, "The process already exited, need not stop.\n");
         return;
      }
      signalChild(SIGTERM);
   }
   if (!wait) {
      return;
   }
   int64_t since = NowMs();
   bool killed = false;
   for (;;) {
      {
         std::lock_guard<RecLock> hold(lock_);
         if (pid_ < 1) {
            return;
         }
         logAt(VLK_LOG_DEBUG_01, "Process %d not finished yet.\n", pid_);
         if (timeoutMs > 0 && NowMs() - since >= timeoutMs) {
            if (killed) {
               logAt(VLK_LOG_WARNING, "Move forward after force stop %d\n", timeoutMs);
               return;
            }
            logAt(VLK_LOG_INFO, "Stop timeout after %d, force quit.\n", timeoutMs);
            signalChild(SIGKILL);
            since = NowMs();
            killed = true;
         }
      }
      std::this_thread::sleep_for(kStopCheckInterval);
   }
}

void ProcessObject::onStarted()
{
   logAt(VLK_LOG_INFO, "%s.\n", "virtual void ProcessObject::onStarted()");
}

void ProcessObject::onExitCb()
{
   logAt(VLK_LOG_INFO, "%s.\n", "virtual void ProcessObject::onExitCb()");
}

bool ProcessObject::pipeSend(const std::string &text)
{
   std::lock_guard<RecLock> hold(lock_);
   if (pipeW_ < 0) {
      logAt(VLK_LOG_ERROR, "Can't get the stdin.\n");
      return false;
   }
   if (pipeSendTimeoutMs_ >= 0) {
      struct pollfd room = {pipeW_, POLLOUT, 0};
      int ready;
      do {
         ready = poll(&room, 1, pipeSendTimeoutMs_);
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
         logAt(VLK_LOG_ERROR, "The child has taken no input for %d ms.\n", pipeSendTimeoutMs_);
         return false;
      }
   }
   SigpipeBlock noSigpipe;
   const ssize_t n = write(pipeW_, text.data(), text.size());
   if (n == -1) {
      noSigpipe.raised(errno);
      logAt(VLK_LOG_ERROR, "Failed to send message, error(%s).\n", strerror(errno));
      return false;
   }
   if (size_t(n) < text.size()) {
      logAt(VLK_LOG_ERROR, "Failed to send message.\n");
      return false;
   }
   return true;
}

void ProcessObject::setPipeSendTimeout(int ms)
{
   std::lock_guard<RecLock> hold(lock_);
   pipeSendTimeoutMs_ = ms;
}

int ProcessObject::getPid()
{
   std::lock_guard<RecLock> hold(lock_);
   return pid_;
}

void ProcessObject::setPreExecHook(std::function<void()> hook)
{
   std::lock_guard<RecLock> hold(lock_);
   preExecHook_ = std::move(hook);
}

void ProcessObject::setInheritedFds(std::vector<int> fds)
{
   std::sort(fds.begin(), fds.end());
   std::lock_guard<RecLock> hold(lock_);
   inheritedFds_ = std::move(fds);
}

int ProcessObject::requestId()
{
   std::lock_guard<RecLock> hold(lock_);
   return requestId_;
}

int ProcessObject::lastWaitStatus()
{
   std::lock_guard<RecLock> hold(lock_);
   return lastWaitStatus_;
}

void ProcessObject::setExitObserver(std::function<void()> observer)
{
   std::lock_guard<RecLock> hold(lock_);
   exitObserver_ = std::move(observer);
}

bool ProcessObject::openPipe()
{
   if (flag_ == 0) {
      return true;
   }
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      logAt(VLK_LOG_ERROR, "Failed to create pipe.\n");
      return false;
   }
   pipeR_ = fds[0];
   pipeW_ = fds[1];
   return true;
}

bool ProcessObject::closePipeR()
{
   if (pipeR_ >= 0) {
      close(pipeR_);
      pipeR_ = -1;
   }
   return true;
}

bool ProcessObject::closePipeW()
{
   if (pipeW_ >= 0) {
      close(pipeW_);
      pipeW_ = -1;
   }
   return true;
}

bool ProcessObject::closePipe()
{
   closePipeR();
   closePipeW();
   return true;
}

void ProcessObject::shutdown()
{
   bool first;
   {
      std::lock_guard<RecLock> hold(lock_);
      first = !shuttingDown_;
      shuttingDown_ = true;
      changed_.notify_all();
   }
   if (first) {
      stop(true, kStopTimeoutMs);
   }
   {
      std::unique_lock<RecLock> hold(lock_);
      changed_.wait(hold, [this] { return threadsRunning_ == 0; });
   }
}

int64_t ProcessObject::msSinceStart()
{
   std::lock_guard<RecLock> hold(lock_);
   return NowMs() - startedAtMs_;
}

bool ProcessObject::sleepUnlessShuttingDown(int64_t ms)
{
   std::unique_lock<RecLock> hold(lock_);
   return !changed_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return shuttingDown_; });
}
