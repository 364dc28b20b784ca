// The greeter road, the single sign-on roads and the pipe's credentials.

#include "loginService.h"

#include "GreeterConnectionMgr.h"
#include "credentialStore.h"
#include "launcherSignals.h"
#include "loginRoads.h"
#include "pamLogin.h"
#include "sockLink.h"
#include "ssoType.h"

#include "LoggerWrapper.h"
#include "agentLog.h"

#include <ctime>
#include <cerrno>

namespace {

constexpr int kGreeterReadyLimitMs = 30000;
constexpr int kGreeterReadyStepMs = 100;
constexpr int kGreeterStopMs = 2000;
constexpr unsigned kLoginTimerS = 120;

void sleepMs(long ms)
{
   struct timespec left = {ms / 1000, (ms % 1000) * 1000000};
   while (nanosleep(&left, &left) != 0 && errno == EINTR) {
   }
}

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
                                                const std::vector<std::string> &env,
                                                const std::string &listenName)
{
   const int logFd = LoggerWrapper::Instance("SeatKeeper")->GetLogPipeWriteFd();
   auto greeter = std::make_shared<GreeterProcessMgr>(logFd);
   if (!greeter->start(path, params, env, 0)) {
      LogError("Start Process failed\n");
      return nullptr;
   }
   greeter->recordStartedPid();
   for (int elapsed = 0;; elapsed += kGreeterReadyStepMs) {
      if (elapsed > kGreeterReadyLimitMs) {
         LogError("VLKGreeter timeout\n");
         break;
      }
      sleepMs(kGreeterReadyStepMs);
      // Listed is not enough: the name shows between the greeter's bind and its listen.
      if (sockUnixFindListening(listenName.c_str()) || greeter->getPid() < 1) {
         break;
      }
   }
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
   std::shared_ptr<GreeterProcessMgr> greeter =
       startGreeter(kGreeterProgram, {}, env, link.peerName());
   if (greeter == nullptr) {
      return GreeterRoadResult::kGreeterFailed;
   }
   link.setExpectedPeerPid(greeter->startedPid());
   const bool loggedIn = link.waitForLogin(userHint, user);
   link.release();
   stopGreeter(greeter);
   return loggedIn ? GreeterRoadResult::kLoggedIn : GreeterRoadResult::kLoginFailed;
}
