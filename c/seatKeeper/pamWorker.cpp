#include "pamWorker.h"

#include "pamChannel.h"
#include "pamConversation.h"
#include "userXauth.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitFailed = 1;
constexpr int kSessionStopMs = 2000;
constexpr int kMaxGroups = 65536;

// The fields of a kLogin request.
enum LoginField { kService, kUser, kSecret, kTty, kVtNumber, kLoginFields };

void wipe(std::string &text)
{
   explicit_bzero(&text[0], text.size());
}

class Transaction {
 public:
   ~Transaction()
   {
      if (pam_ != nullptr) {
         pam_end(pam_, lastRc_);
      }
   }

   // The whole login; false with *failure (kFailed) filled.
   bool open(std::vector<std::string> &request, PamMessage *failure);
   // kOpened for the launcher.
   PamMessage opened() const;
   // Closes the session and deletes the credentials; kClosed with the failures.
   PamMessage close();
   const SessionUser &account() const { return account_; }

 private:
   bool fail(PamMessage *failure, const std::string &logLine, const std::string &text, int rc);
   void putEnv(const std::string &name, const std::string &value);

   PamConversationData data_;
   pam_handle_t *pam_ = nullptr;
   int lastRc_ = PAM_SUCCESS;
   SessionUser account_;
   std::vector<gid_t> groups_;
};

bool Transaction::fail(PamMessage *failure, const std::string &logLine, const std::string &text,
                       int rc)
{
   failure->kind = PamMessageKind::kFailed;
   failure->fields = {logLine, text, std::to_string(data_.texts.size())};
   failure->fields.insert(failure->fields.end(), data_.texts.begin(), data_.texts.end());
   failure->fields.insert(failure->fields.end(), data_.notes.begin(), data_.notes.end());
   lastRc_ = rc;
   return false;
}

void Transaction::putEnv(const std::string &name, const std::string &value)
{
   pam_putenv(pam_, (name + "=" + value).c_str());
}

bool Transaction::open(std::vector<std::string> &request, PamMessage *failure)
{
   data_.user = request[kUser];
   data_.secret = request[kSecret];
   wipe(request[kSecret]);
   const struct pam_conv conversation = {pamConversation, &data_};
   int rc = pam_start(request[kService].c_str(), data_.user.c_str(), &conversation, &pam_);
   if (rc != PAM_SUCCESS) {
      const std::string why = pam_strerror(pam_, rc);
      pam_end(pam_, rc);
      pam_ = nullptr;
      return fail(failure, "pam_start: " + why, "The login service could not be started.", rc);
   }
   const auto pamFailure = [&](const char *step, int code) {
      const std::string why = pam_strerror(pam_, code);
      return fail(failure, std::string(step) + ": " + why, why, code);
   };
   // The session modules (pam_systemd, pam_loginuid's audit record) read them when the session
   // opens; login and display managers set them before authentication.
   if (!request[kTty].empty() &&
       (rc = pam_set_item(pam_, PAM_TTY, request[kTty].c_str())) != PAM_SUCCESS) {
      return pamFailure("pam_set_item", rc);
   }
   if (!request[kVtNumber].empty()) {
      putEnv("XDG_VTNR", request[kVtNumber]);
   }
   if ((rc = pam_authenticate(pam_, 0)) != PAM_SUCCESS) {
      return pamFailure("pam_authenticate", rc);
   }
   // A module may have mapped the typed name to the account's: from here on that name counts.
   const void *item = nullptr;
   if (pam_get_item(pam_, PAM_USER, &item) == PAM_SUCCESS && item != nullptr &&
       *static_cast<const char *>(item) != '\0') {
      data_.user = static_cast<const char *>(item);
   }
   wipe(data_.secret);
   if ((rc = pam_acct_mgmt(pam_, 0)) != PAM_SUCCESS) {
      return pamFailure("pam_acct_mgmt", rc);
   }
   std::string why;
   if (!lookUpSessionUser(data_.user, &account_, &why)) {
      return fail(failure, "Groups initialization failed: " + why,
                  "The user's groups could not be set up.", PAM_SYSTEM_ERR);
   }
   if (initgroups(account_.name.c_str(), account_.gid) != 0) {
      return fail(failure, std::string("Groups initialization failed: ") + strerror(errno),
                  "The user's groups could not be set up.", PAM_SYSTEM_ERR);
   }
   if ((rc = pam_setcred(pam_, PAM_ESTABLISH_CRED)) != PAM_SUCCESS) {
      return pamFailure("pam_setcred", rc);
   }
   if ((rc = pam_open_session(pam_, 0)) != PAM_SUCCESS) {
      pam_setcred(pam_, PAM_DELETE_CRED);
      return pamFailure("pam_open_session", rc);
   }
   // pam_group adds its groups when the credentials are established.
   const int count = getgroups(0, nullptr);
   groups_.resize(count > 0 && count <= kMaxGroups ? static_cast<size_t>(count) : 0);
   if (!groups_.empty() && getgroups(static_cast<int>(groups_.size()), groups_.data()) < 0) {
      groups_.clear();
   }
   const std::string home = account_.home.empty() ? "/" : account_.home;
   const std::string shell = account_.shell.empty() ? "/bin/bash" : account_.shell;
   const char *display = getenv("DISPLAY");
   const char *bus = getenv("DBUS_SESSION_BUS_ADDRESS");
   putEnv("HOME", home);
   putEnv("PWD", home);
   putEnv("SHELL", shell);
   putEnv("USER", account_.name);
   putEnv("LOGNAME", account_.name);
   putEnv("DISPLAY", display != nullptr ? display : "");
   putEnv("XDG_SESSION_TYPE", "x11");
   if (bus != nullptr) {
      putEnv("DBUS_SESSION_BUS_ADDRESS", bus);
   }
   return true;
}

PamMessage Transaction::opened() const
{
   PamMessage m;
   m.kind = PamMessageKind::kOpened;
   m.fields = {
       account_.name,  std::to_string(account_.uid),  std::to_string(account_.gid), account_.home,
       account_.shell, std::to_string(groups_.size())};
   for (const gid_t g : groups_) {
      m.fields.push_back(std::to_string(g));
   }
   char **list = pam_getenvlist(pam_);
   for (char **e = list; e != nullptr && *e != nullptr; e++) {
      m.fields.emplace_back(*e);
      free(*e);
   }
   free(list);
   return m;
}

PamMessage Transaction::close()
{
   PamMessage m;
   m.kind = PamMessageKind::kClosed;
   int rc = pam_close_session(pam_, 0);
   if (rc != PAM_SUCCESS) {
      m.fields.insert(m.fields.end(), {"pam_close_session", pam_strerror(pam_, rc)});
      lastRc_ = rc;
   }
   rc = pam_setcred(pam_, PAM_DELETE_CRED);
   if (rc != PAM_SUCCESS) {
      m.fields.insert(m.fields.end(), {"pam_setcred", pam_strerror(pam_, rc)});
      lastRc_ = rc;
   }
   pam_end(pam_, lastRc_);
   pam_ = nullptr;
   return m;
}

// The running session: its pid and a pidfd to wait on.
struct Session {
   pid_t pid = -1;
   int pidfd = -1;
};

void writeText(int fd, const char *a, const char *b)
{
   std::string line = std::string(a) + b + "\n";
   [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
}

// Forks and executes the session (kStart fields: program, argument count, arguments,
// environment changes). The child switches to the user (the groups are the worker's own,
// those of the login) and reports a failed exec through a close-on-exec pipe.
bool startSession(const SessionUser &user, const std::vector<std::string> &fields, Session *session,
                  std::string *why)
{
   long long argc = 0;
   if (fields.size() < 2 ||
       !pamFieldInt(fields[1], 1, static_cast<long long>(fields.size()) - 2, &argc)) {
      *why = "a malformed start request";
      return false;
   }
   std::vector<std::string> args(fields.begin() + 2, fields.begin() + 2 + argc);
   std::vector<std::string> env(fields.begin() + 2 + argc, fields.end());
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(&a[0]);
   }
   argv.push_back(nullptr);
   int report[2];
   if (pipe2(report, O_CLOEXEC) != 0) {
      *why = std::string("pipe: ") + strerror(errno);
      return false;
   }
   const pid_t worker = getpid();
   const pid_t pid = fork();
   if (pid < 0) {
      *why = std::string("fork: ") + strerror(errno);
      close(report[0]);
      close(report[1]);
      return false;
   }
   if (pid == 0) {
      close(report[0]);
      signal(SIGTERM, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(kPamWorkerOutputFd, STDOUT_FILENO);
      dup2(kPamWorkerOutputFd, STDERR_FILENO);
      int err = 0;
      if (setgid(user.gid) != 0 || setuid(user.uid) != 0) {
         err = errno;
      } else {
         if (chdir(user.home.c_str()) != 0) {
            writeText(STDERR_FILENO, "Failed to chdir: ", strerror(errno));
         }
         for (const std::string &entry : env) {
            const size_t equals = entry.find('=');
            if (equals == std::string::npos) {
               unsetenv(entry.c_str());
            } else {
               setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
            }
         }
         // Asked after the user switch, which clears it; a worker already gone ends the child.
         prctl(PR_SET_PDEATHSIG, SIGTERM);
         if (getppid() != worker) {
            _exit(kExitFailed);
         }
         execvp(fields[0].c_str(), argv.data());
         err = errno;
      }
      [[maybe_unused]] ssize_t n = write(report[1], &err, sizeof err);
      _exit(127);
   }
   close(report[1]);
   int err = 0;
   ssize_t n;
   while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
   }
   close(report[0]);
   if (n > 0) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      *why = strerror(err);
      return false;
   }
   session->pid = pid;
   session->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
   return true;
}

// Waits for the session while serving the channel: kClose, the channel's end or SIGTERM stop
// it (SIGTERM, then SIGKILL after kSessionStopMs). Answers its wait status.
int waitSession(int channel, int signals, const Session &session)
{
   using Clock = std::chrono::steady_clock;
   bool channelOpen = true;
   bool stopping = false;
   Clock::time_point killAt;
   for (;;) {
      int status = 0;
      const pid_t reaped = waitpid(session.pid, &status, WNOHANG);
      if (reaped == session.pid) {
         return status;
      }
      if (reaped < 0 && errno != EINTR) {
         return 0;
      }
      // Without a pidfd the wait is polled.
      int timeoutMs = session.pidfd < 0 ? 100 : -1;
      if (stopping) {
         const auto left =
             std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now()).count();
         if (left <= 0) {
            kill(session.pid, SIGKILL);
            stopping = false;
            continue;
         }
         timeoutMs =
             timeoutMs < 0 ? static_cast<int>(left) : std::min(timeoutMs, static_cast<int>(left));
      }
      struct pollfd fds[3] = {{session.pidfd, POLLIN, 0},
                              {signals, POLLIN, 0},
                              {channelOpen ? channel : -1, POLLIN, 0}};
      if (poll(fds, 3, timeoutMs) < 0 && errno != EINTR) {
         return 0;
      }
      bool stop = false;
      if (fds[1].revents & POLLIN) {
         struct signalfd_siginfo info;
         [[maybe_unused]] ssize_t n = read(signals, &info, sizeof info);
         stop = true;
      }
      if (fds[2].revents != 0) {
         PamMessage m;
         if (pamReceive(channel, &m) <= 0) {
            channelOpen = false;
            stop = true;
         } else if (m.kind == PamMessageKind::kClose) {
            stop = true;
         }
      }
      if (stop && !stopping && killAt == Clock::time_point()) {
         stopping = true;
         killAt = Clock::now() + std::chrono::milliseconds(kSessionStopMs);
         kill(session.pid, SIGTERM);
      }
   }
}

// Ends the worker the way its session ended.
[[noreturn]] void endLike(int status)
{
   if (WIFSIGNALED(status)) {
      const int sig = WTERMSIG(status);
      const struct rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      signal(sig, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
      _exit(128 + sig);
   }
   _exit(WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailed);
}

} // namespace

int runPamWorker()
{
   const int channel = kPamWorkerChannelFd;
   fcntl(channel, F_SETFD, FD_CLOEXEC);
   fcntl(kPamWorkerOutputFd, F_SETFD, FD_CLOEXEC);
   prctl(PR_SET_NAME, "pamSession");
   prctl(PR_SET_PDEATHSIG, SIGTERM);
   signal(SIGPIPE, SIG_IGN);
   // The modules' texts reach the launcher's output at once: the worker may end with _exit.
   setvbuf(stdout, nullptr, _IOLBF, 0);

   PamMessage request;
   if (pamReceive(channel, &request) != 1 || request.kind != PamMessageKind::kLogin ||
       request.fields.size() != kLoginFields) {
      return kExitFailed;
   }
   Transaction transaction;
   PamMessage reply;
   if (!transaction.open(request.fields, &reply)) {
      pamSend(channel, reply);
      return kExitFailed;
   }
   // From here on SIGTERM ends the session in order rather than the worker at once.
   sigset_t term;
   sigemptyset(&term);
   sigaddset(&term, SIGTERM);
   sigprocmask(SIG_BLOCK, &term, nullptr);
   const int signals = signalfd(-1, &term, SFD_CLOEXEC);
   pamSend(channel, transaction.opened());

   int status = 0;
   bool ended = false;
   while (!ended) {
      struct pollfd fds[2] = {{channel, POLLIN, 0}, {signals, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         break;
      }
      if (fds[1].revents & POLLIN) {
         break;
      }
      PamMessage command;
      if (pamReceive(channel, &command) <= 0 || command.kind == PamMessageKind::kClose) {
         break;
      }
      if (command.kind != PamMessageKind::kStart) {
         continue;
      }
      Session session;
      std::string why;
      if (!startSession(transaction.account(), command.fields, &session, &why)) {
         pamSend(channel, {PamMessageKind::kNotStarted, {why}});
         continue;
      }
      pamSend(channel, {PamMessageKind::kStarted, {std::to_string(session.pid)}});
      status = waitSession(channel, signals, session);
      if (session.pidfd >= 0) {
         close(session.pidfd);
      }
      ended = true;
   }
   pamSend(channel, transaction.close());
   if (ended) {
      endLike(status);
   }
   return 0;
}
