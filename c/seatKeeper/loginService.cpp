// The greeter road, the single sign-on roads and the pipe's credentials.

#include "loginService.h"

#include "GreeterConnectionMgr.h"
#include "credentialStore.h"
#include "launcherSignals.h"
#include "loginRoads.h"
#include "pamLogin.h"
#include "sockLink.h"
#include "ssoType.h"

#include "greeterLinkProtocol.h"

#include "LoggerWrapper.h"
#include "agentLog.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long the greeter may take to prove itself on the link.
constexpr int kGreeterReadyLimitMs = 30000;
constexpr int kGreeterStopMs = 2000;
constexpr unsigned kLoginTimerS = 120;

} // namespace

GreeterProcessMgr::GreeterProcessMgr(int outputFd) : ProcessObject("VLKdmGreeter", -1, 0, outputFd)
{
   setPreExecHook(launcher::resetChildSignals);
}

GreeterProcessMgr::~GreeterProcessMgr()
{
   shutdown();
}

std::shared_ptr<GreeterProcessMgr> startGreeter(const std::string &path,
                                                const std::vector<std::string> &params,
                                                const std::vector<std::string> &env, int linkFd)
{
   const int logFd = LoggerWrapper::Instance("SeatKeeper")->GetLogPipeWriteFd();
   auto greeter = std::make_shared<GreeterProcessMgr>(logFd);
   std::vector<std::string> childEnv = env;
   childEnv.push_back(std::string(kGreeterLinkFdVariable) + "=" + std::to_string(linkFd));
   greeter->setInheritedFds({linkFd});
   if (!greeter->start(path, params, childEnv, 0)) {
      LogError("Start Process failed\n");
      return nullptr;
   }
   greeter->recordStartedPid();
   return greeter;
}

void stopGreeter(const std::shared_ptr<GreeterProcessMgr> &greeter)
{
   if (greeter != nullptr && greeter->getPid() > 0) {
      greeter->stop(true, kGreeterStopMs);
   }
   LogDebug("Greeter stopped.\n");
}

bool ssoLogin(int ssoType, const std::string &user, const std::string &secret, std::string *text,
              std::string *loggedInUser)
{
   credentials::store(user, secret);
   const unsigned timer =
       ssoType == kSsoSmartcard ? readScAuthTimeout(kGreeterConfigFile) : kLoginTimerS;
   return pamLogin(ssoType, loggedInUser, text, timer);
}

void postSsoCredentials(const std::string &type, const std::string &user,
                        const std::string &secret)
{
   credentials::postSso(type, user, secret);
}

bool ssoPasswordLogin(std::string *user)
{
   return pamLogin(kSsoPassword, user, nullptr, kLoginTimerS);
}

GreeterRoadResult runGreeterRoad(const std::string &display, const std::vector<std::string> &env,
                                 const std::string &userHint, std::string *user)
{
   GreeterConnectionMgr link;
   link.initGreeterLink(display);
   // The link's channel: a socket pair, of which the greeter inherits one end. Any local user
   // could bind or connect the link's abstract names first.
   int ends[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      LogError("Failed to make the greeter link: %s\n", strerror(errno));
      return GreeterRoadResult::kGreeterFailed;
   }
   std::shared_ptr<GreeterProcessMgr> greeter = startGreeter(kGreeterProgram, {}, env, ends[1]);
   close(ends[1]);
   if (greeter == nullptr) {
      close(ends[0]);
      return GreeterRoadResult::kGreeterFailed;
   }
   link.adoptSocket(ends[0], kGreeterReadyLimitMs);
   link.setExpectedPeerPid(greeter->startedPid());
   const bool loggedIn = link.waitForLogin(userHint, user);
   link.release();
   stopGreeter(greeter);
   return loggedIn ? GreeterRoadResult::kLoggedIn : GreeterRoadResult::kLoginFailed;
}
