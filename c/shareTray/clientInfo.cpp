#include "clientInfo.h"

#include "agentLog.h"
#include "panic.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sys/random.h>

namespace {

struct ClientInfo {
   std::string brokerUrl;
   std::string brokerUserName;
   std::optional<std::string> hostPodId;
   std::optional<std::string> brokerUserSid;
   std::string serverUrl;
   std::string shadowSessionId;
   std::string downloadLink;
   std::string webLink;
   std::string clientLink;
};

std::mutex &infoLock()
{
   static std::mutex *lock = new std::mutex;
   return *lock;
}

ClientInfo &info()
{
   static ClientInfo *instance = new ClientInfo;
   return *instance;
}

using Hold = std::lock_guard<std::mutex>;

template <typename Field> std::string copyOf(Field ClientInfo::*field)
{
   Hold hold(infoLock());
   return info().*field;
}

} // namespace

void collabResetClientInfo(const std::string &serverUrl)
{
   Hold hold(infoLock());
   info() = ClientInfo();
   info().serverUrl = serverUrl;
}

void collabFreeClientInfo()
{
   Hold hold(infoLock());
   info() = ClientInfo();
}

void collabStoreBrokerInfo(const BrokerUpdate &update)
{
   Hold hold(infoLock());
   ClientInfo &stored = info();
   if (update.userName) {
      stored.brokerUserName = *update.userName;
   }
   if (update.url) {
      stored.brokerUrl = *update.url;
   }
   if (update.hostPodId) {
      stored.hostPodId = update.hostPodId;
   }
   if (update.userSid) {
      stored.brokerUserSid = update.userSid;
   }
   if (stored.hostPodId) {
      LogInfo("Get broker ip: %s, logon user name %s, hostPodId %s\n", stored.brokerUrl.c_str(),
              stored.brokerUserName.c_str(), stored.hostPodId->c_str());
   } else {
      LogInfo("Get broker ip: %s, logon user name %s\n", stored.brokerUrl.c_str(),
              stored.brokerUserName.c_str());
   }
}

void collabMakeInviteLinks()
{
   Hold hold(infoLock());
   ClientInfo &stored = info();
   stored.shadowSessionId = newShadowSessionId();
   LogInfo("Shadow Session Id is %s\n", stored.shadowSessionId.c_str());
   const std::string &host = stored.serverUrl.empty() ? stored.brokerUrl : stored.serverUrl;
   const std::string &shadow = stored.shadowSessionId;
   // The links grow with the server's texts; nothing is cut.
   const std::string collabId = stored.hostPodId ? *stored.hostPodId + shadow : shadow;
   stored.downloadLink = "https://" + host;
   stored.webLink = "https://" + host + "/portal/webclient/index.html?collabSessionId=" + collabId;
   stored.clientLink = "velkor-orb://" + host + "/" + collabId + "?isCollabSession=true";
}

std::string collabGetDownloadLink()
{
   return copyOf(&ClientInfo::downloadLink);
}

std::string collabGetWebLink()
{
   return copyOf(&ClientInfo::webLink);
}

std::string collabGetClientLink()
{
   return copyOf(&ClientInfo::clientLink);
}

std::string collabGetShadowSessionId()
{
   return copyOf(&ClientInfo::shadowSessionId);
}

std::optional<std::string> collabGetBrokerUserSid()
{
   Hold hold(infoLock());
   return info().brokerUserSid;
}

std::string newShadowSessionId()
{
   uint32_t value = 0;
   ssize_t got;
   do {
      got = getrandom(&value, sizeof value, 0);
   } while (got < 0 && errno == EINTR);
   if (got != ssize_t(sizeof value)) {
      // A guessable identifier would let others join: better no tray than that.
      Panic("getrandom() failed while drawing the shadow session id: %d\n", errno);
   }
   // The range 0 to 2147483647 is exactly 31 bits: masking keeps every value equally likely,
   // so no draw is ever rejected.
   value &= 0x7fffffffu;
   char digits[16];
   snprintf(digits, sizeof digits, "%015u", value);
   return digits;
}
