#include "pamLogin.h"

#include "credentialStore.h"
#include "launcherSignals.h"
#include "loginRoads.h"
#include "pamChannel.h"
#include "pamWorker.h"
#include "ssoType.h"

#include "CommonUtils.h"
#include "LoggerWrapper.h"
#include "agentLog.h"

#include <glib.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCredentialWaitS = 15;
constexpr unsigned kDefaultScAuthTimeoutS = 120;
constexpr const char kTimeoutText[] = "Authentication timeout.";
constexpr const char kNoServiceText[] = "The login service could not be started.";
constexpr const char kWorkerProgram[] = "/proc/self/exe";
constexpr const char kWorkerName[] = "pamSession";
// Descriptors handed to the worker are first moved above the ones it is given them as.
constexpr int kFirstHandedFd = 10;
constexpr int kWorkerStopMs = 2000;
// A start is a fork and an exec; closing includes stopping the session (2 s, then SIGKILL).
constexpr auto kStartReplyWait = std::chrono::seconds(10);
constexpr auto kCloseWait = std::chrono::seconds(10);

// The worker process of one login attempt, and the channel to it.
class PamWorkerProcess : public ProcessObject {
 public:
   PamWorkerProcess() : ProcessObject(kWorkerName, -1, 0, -1) {}
   ~PamWorkerProcess() override
   {
      shutdown();
      if (channel_ >= 0) {
         close(channel_);
      }
   }

   // Starts the worker with its end of a new channel and the session's output descriptor.
   bool launch(int outputFd)
   {
      int ends[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
         LogError("Failed to create the login worker's channel: %s\n", strerror(errno));
         return false;
      }
      channel_ = ends[0];
      const int workerEnd = fcntl(ends[1], F_DUPFD_CLOEXEC, kFirstHandedFd);
      const int output = fcntl(outputFd, F_DUPFD_CLOEXEC, kFirstHandedFd);
      close(ends[1]);
      bool started = false;
      if (workerEnd >= 0 && output >= 0) {
         // The child closes every other descriptor before the hook moves these two into place.
         setInheritedFds({workerEnd, output});
         setPreExecHook([workerEnd, output] {
            launcher::resetChildSignals();
            dup2(workerEnd, kPamWorkerChannelFd);
            dup2(output, kPamWorkerOutputFd);
            close(workerEnd);
            close(output);
         });
         started = start(kWorkerProgram, {kPamWorkerArgument}, {}, 0);
      }
      for (const int fd : {workerEnd, output}) {
         if (fd >= 0) {
            close(fd);
         }
      }
      if (!started) {
         LogError("Failed to start the login worker.\n");
      }
      return started;
   }

   bool send(const PamMessage &message) { return pamSend(channel_, message); }

   // The next message, waiting until the deadline (none: for ever). 1: a message; 0: the
   // worker closed the channel or sent garbage; -1: the deadline passed.
   int receive(PamMessage *message, const Clock::time_point *deadline)
   {
      for (;;) {
         int timeoutMs = -1;
         if (deadline != nullptr) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
               return -1;
            }
            timeoutMs = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
         }
         struct pollfd fd = {channel_, POLLIN, 0};
         const int ready = poll(&fd, 1, timeoutMs);
         if (ready < 0 && errno == EINTR) {
            continue;
         }
         if (ready == 0) {
            return -1;
         }
         return ready > 0 && pamReceive(channel_, message) == 1 ? 1 : 0;
      }
   }

 private:
   int channel_ = -1;
};

// The login that succeeded: its worker, account and PAM environment.
struct OpenLogin {
   std::shared_ptr<PamWorkerProcess> worker;
   SessionUser account;
   std::vector<std::string> environment;
};
std::unique_ptr<OpenLogin> gLogin;

// kOpened fields: user, uid, gid, home, shell, group count, groups..., environment...
bool readOpened(const PamMessage &m, OpenLogin *login)
{
   long long uid = 0;
   long long gid = 0;
   long long groups = 0;
   if (m.fields.size() < 6 || !pamFieldInt(m.fields[1], 0, UINT32_MAX - 1LL, &uid) ||
       !pamFieldInt(m.fields[2], 0, UINT32_MAX - 1LL, &gid) ||
       !pamFieldInt(m.fields[5], 0, static_cast<long long>(m.fields.size()) - 6, &groups)) {
      return false;
   }
   SessionUser &account = login->account;
   account.name = m.fields[0];
   account.uid = static_cast<uid_t>(uid);
   account.gid = static_cast<gid_t>(gid);
   account.home = m.fields[3];
   account.shell = m.fields[4];
   for (long long i = 0; i < groups; i++) {
      long long g = 0;
      if (!pamFieldInt(m.fields[6 + i], 0, UINT32_MAX - 1LL, &g)) {
         return false;
      }
      account.groups.push_back(static_cast<gid_t>(g));
   }
   login->environment.assign(m.fields.begin() + 6 + groups, m.fields.end());
   return true;
}

// kFailed fields: log line, PAM's text, text count, the modules' texts..., log notes...
std::string readFailure(const PamMessage &m)
{
   long long texts = 0;
   if (m.fields.size() < 3 ||
       !pamFieldInt(m.fields[2], 0, static_cast<long long>(m.fields.size()) - 3, &texts)) {
      LogError("The login worker sent a malformed failure.\n");
      return kNoServiceText;
   }
   LogError("%s\n", m.fields[0].c_str());
   for (size_t i = 3 + static_cast<size_t>(texts); i < m.fields.size(); i++) {
      LogError("%s\n", m.fields[i].c_str());
   }
   // What the modules said comes first: it tells the user why ("account locked", ...).
   std::string text;
   for (long long i = 0; i < texts; i++) {
      text += m.fields[3 + i] + "\n";
   }
   return text + m.fields[1];
}

void stopWorker(const std::shared_ptr<PamWorkerProcess> &worker)
{
   if (worker->getPid() > 0) {
      worker->stop(true, kWorkerStopMs);
   }
}

} // namespace

std::string pamServiceFor(int ssoType, const std::string &distribution)
{
   if (ssoType == kSsoDoviran) {
      return "gdm-vlkcred";
   }
   if (ssoType == kSsoSmartcard &&
       (distribution == CommonUtils::kDistroRhel || distribution == CommonUtils::kDistroRocky)) {
      return "gdm-smartcard";
   }
   return "gdm-password";
}

bool pamLogin(int ssoType, std::string *user, std::string *text, unsigned timerSeconds)
{
   std::string typedUser;
   std::string secret;
   bool both = false;
   const auto credentialDeadline = Clock::now() + std::chrono::seconds(kCredentialWaitS);
   if (!credentials::waitFor(credentialDeadline, &typedUser, &secret, &both)) {
      LogError("Failed to wait credential.\n");
      return false;
   }
   if (!typedUser.empty()) {
      *user = typedUser;
   }
   if (gLogin != nullptr) {
      LogError("A login session is already open.\n");
      explicit_bzero(&secret[0], secret.size());
      return false;
   }
   const std::string service = pamServiceFor(ssoType, CommonUtils::GetDistribution());
   const SessionTerminal &terminal = sessionTerminal();

   auto worker = std::make_shared<PamWorkerProcess>();
   const int logFd = LoggerWrapper::Instance("SeatKeeper")->GetLogPipeWriteFd();
   const int outputFd = logFd >= 0 ? logFd : STDERR_FILENO;
   PamMessage request = {PamMessageKind::kLogin,
                         {service, typedUser, secret, terminal.device,
                          terminal.fd >= 0 ? std::to_string(terminal.number) : ""}};
   explicit_bzero(&secret[0], secret.size());
   const bool sent = worker->launch(outputFd) && worker->send(request);
   explicit_bzero(&request.fields[2][0], request.fields[2].size());
   credentials::wipeSecret();

   PamMessage reply;
   int got = 0;
   if (sent) {
      const auto deadline = Clock::now() + std::chrono::seconds(timerSeconds);
      got = worker->receive(&reply, timerSeconds > 0 ? &deadline : nullptr);
   }
   if (got == -1) {
      LogInfo("The pam authentication timeout.\n");
      stopWorker(worker);
      if (text != nullptr) {
         *text = kTimeoutText;
      }
      return false;
   }
   if (got == 1 && reply.kind == PamMessageKind::kOpened) {
      auto login = std::make_unique<OpenLogin>();
      login->worker = worker;
      if (readOpened(reply, login.get())) {
         *user = login->account.name;
         gLogin = std::move(login);
         return true;
      }
      LogError("The login worker sent a malformed login.\n");
   }
   std::string failure = kNoServiceText;
   if (got == 1 && reply.kind == PamMessageKind::kFailed) {
      failure = readFailure(reply);
   } else if (sent) {
      LogError("The login worker ended without an answer.\n");
   }
   stopWorker(worker);
   if (text != nullptr) {
      *text = failure;
   }
   return false;
}

bool pamAccount(SessionUser *user)
{
   if (gLogin == nullptr) {
      return false;
   }
   *user = gLogin->account;
   return true;
}

std::vector<std::string> pamEnvironment()
{
   return gLogin != nullptr ? gLogin->environment : std::vector<std::string>();
}

pid_t pamStartSession(const std::string &program, const std::string &name,
                      const std::vector<std::string> &params, const std::vector<std::string> &env,
                      std::string *why)
{
   if (gLogin == nullptr) {
      *why = "no login";
      return -1;
   }
   PamMessage request = {PamMessageKind::kStart,
                         {program, std::to_string(params.size() + 1), name}};
   request.fields.insert(request.fields.end(), params.begin(), params.end());
   request.fields.insert(request.fields.end(), env.begin(), env.end());
   if (!gLogin->worker->send(request)) {
      *why = std::string("the login worker is gone: ") + strerror(errno);
      return -1;
   }
   PamMessage reply;
   const auto deadline = Clock::now() + kStartReplyWait;
   const int got = gLogin->worker->receive(&reply, &deadline);
   long long pid = 0;
   if (got == 1 && reply.kind == PamMessageKind::kStarted && reply.fields.size() == 1 &&
       pamFieldInt(reply.fields[0], 1, INT_MAX, &pid)) {
      return static_cast<pid_t>(pid);
   }
   if (got == 1 && reply.kind == PamMessageKind::kNotStarted && reply.fields.size() == 1) {
      *why = reply.fields[0];
   } else {
      *why = "the login worker did not answer";
   }
   return -1;
}

std::shared_ptr<ProcessObject> pamSessionProcess()
{
   return gLogin != nullptr ? gLogin->worker : nullptr;
}

bool pamCloseSession()
{
   if (gLogin == nullptr) {
      return true;
   }
   std::shared_ptr<PamWorkerProcess> worker = gLogin->worker;
   gLogin.reset();
   // A worker whose session ended has closed the PAM session already; its report waits in the
   // channel.
   worker->send({PamMessageKind::kClose, {}});
   bool ok = true;
   const auto deadline = Clock::now() + kCloseWait;
   PamMessage reply;
   int got;
   while ((got = worker->receive(&reply, &deadline)) == 1) {
      if (reply.kind != PamMessageKind::kClosed) {
         continue;
      }
      for (size_t i = 0; i + 1 < reply.fields.size(); i += 2) {
         LogError("%s: %s\n", reply.fields[i].c_str(), reply.fields[i + 1].c_str());
         ok = false;
      }
   }
   if (got == -1) {
      LogError("The login worker did not close the PAM session in time.\n");
      ok = false;
   }
   stopWorker(worker);
   return ok;
}

unsigned readScAuthTimeout(const char *path)
{
   GKeyFile *file = g_key_file_new();
   unsigned seconds = kDefaultScAuthTimeoutS;
   if (g_key_file_load_from_file(
           file, path,
           static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
           nullptr)) {
      GError *error = nullptr;
      const guint64 value = g_key_file_get_uint64(file, "SSOFailed", "scAuthTimeout", &error);
      if (error == nullptr) {
         seconds = value > 86400 ? 86400 : static_cast<unsigned>(value);
      } else {
         g_error_free(error);
      }
   }
   g_key_file_free(file);
   return seconds;
}
