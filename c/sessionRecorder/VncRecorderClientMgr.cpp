#include "VncRecorderClientMgr.h"

#include "LoggerWrapper.h"
#include "agentLog.h"

#include <atomic>

namespace {

constexpr int kVAuthKeptChars = 6;

std::mutex gInstanceLock;
std::atomic<VncRecorderClientMgr *> gInstance{nullptr};

// The client that a connection callback names, checked against its client data; null (logged)
// when there is none or it is another recording's.
std::shared_ptr<RecordingClient> CallbackClient(uint32_t klcSessionId, void *clientData,
                                                const char *operation)
{
   if (clientData == nullptr) {
      LogError("VncRecorderClientMgr->%s:clientData ptr is NULL.", operation);
      return nullptr;
   }
   std::shared_ptr<RecordingClient> client =
       VncRecorderClientMgr::GetInstance()->GetSession(klcSessionId);
   if (!client) {
      LogError("VncRecorderClientMgr->%s:VncRecorderClient ptr is NULL.", operation);
      return nullptr;
   }
   const std::string expected(static_cast<const char *>(clientData));
   if (client->GetVAuth() != expected) {
      LogError("VncRecorderClientMgr->%s:vAuth verification failed, VncRecorderClient vAuth:%s, "
               "ClientData vAuth:%s.",
               operation, Log_Mask(client->GetVAuth(), kVAuthKeptChars).c_str(),
               Log_Mask(expected, kVAuthKeptChars).c_str());
      return nullptr;
   }
   return client;
}

} // namespace

VncRecorderClientMgr *VncRecorderClientMgr::sInstance = nullptr;

VncRecorderClientMgr *VncRecorderClientMgr::GetInstance()
{
   VncRecorderClientMgr *current = gInstance.load(std::memory_order_acquire);
   if (current != nullptr) {
      return current;
   }
   std::lock_guard<std::mutex> hold(gInstanceLock);
   if (sInstance == nullptr) {
      sInstance = new VncRecorderClientMgr();
      gInstance.store(sInstance, std::memory_order_release);
   }
   return sInstance;
}

void VncRecorderClientMgr::Destroy()
{
   VncRecorderClientMgr *gone;
   {
      std::lock_guard<std::mutex> hold(gInstanceLock);
      gone = sInstance;
      sInstance = nullptr;
      gInstance.store(nullptr, std::memory_order_release);
   }
   delete gone;
}

VncRecorderClientMgr::~VncRecorderClientMgr()
{
   Cleanup();
}

void VncRecorderClientMgr::AddSession(uint64_t sessionId, const std::string &vAuth,
                                      const std::shared_ptr<RecordingClient> &client)
{
   std::lock_guard<std::recursive_mutex> hold(lock_);
   vAuths_.push_back(vAuth);
   if (IsSessionPresent(sessionId)) {
      if (sessions_[uint32_t(sessionId)] == client) {
         LogWarn("VncRecorderClientMgr->%s:VncRecorderClient with sessionID:%lu already exists in "
                 "the manager.",
                 __func__, (unsigned long)sessionId);
      } else {
         LogError("VncRecorderClientMgr->%s:A different VncRecorderClient with sessionID:%lu "
                  "already exists in the manager.",
                  __func__, (unsigned long)sessionId);
      }
      return;
   }
   LogInfo("VncRecorderClientMgr->%s:Adding VncRecorderClient with sessionID:%lu to the manager.",
           __func__, (unsigned long)sessionId);
   LogDebug("VncRecorderClientMgr->VncRecorderClient:%p ref count:%ld",
            static_cast<void *>(client.get()), client.use_count());
   sessions_[uint32_t(sessionId)] = client;
}

void VncRecorderClientMgr::RemoveSession(uint64_t sessionId, const std::string &vAuth)
{
   std::shared_ptr<RecordingClient> dropped;
   {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      auto it = sessions_.find(uint32_t(sessionId));
      if (it == sessions_.end() || (!vAuth.empty() && it->second->GetVAuth() != vAuth)) {
         LogWarn("VncRecorderClientMgr->%s:VncRecorderClient with sessionID:%lu does not exist in "
                 "the manager.",
                 __func__, (unsigned long)sessionId);
         return;
      }
      LogInfo("VncRecorderClientMgr->%s:Removing VncRecorderClient with sessionID:%lu from the "
              "manager.",
              __func__, (unsigned long)sessionId);
      dropped = std::move(it->second);
      sessions_.erase(it);
      LogDebug("VncRecorderClientMgr->%s:VncRecorderClient:%p ref count:%ld", __func__,
               static_cast<void *>(dropped.get()), dropped.use_count() - 1);
   }
}

std::shared_ptr<RecordingClient> VncRecorderClientMgr::GetSession(uint64_t sessionId)
{
   std::lock_guard<std::recursive_mutex> hold(lock_);
   auto it = sessions_.find(uint32_t(sessionId));
   if (it == sessions_.end()) {
      LogWarn("VncRecorderClientMgr->%s:VncRecorderClient with sessionID:%lu does not exist in "
              "the manager.",
              __func__, (unsigned long)sessionId);
      return nullptr;
   }
   LogDebug("VncRecorderClientMgr->%s:Found VncRecorderClient with sessionID:%lu.", __func__,
            (unsigned long)sessionId);
   std::shared_ptr<RecordingClient> client = it->second;
   LogDebug("VncRecorderClientMgr->%sVncRecorderClient:%p ref count:%ld", __func__,
            static_cast<void *>(client.get()), client.use_count());
   return client;
}

bool VncRecorderClientMgr::IsSessionPresent(uint64_t sessionId)
{
   std::lock_guard<std::recursive_mutex> hold(lock_);
   if (sessions_.count(uint32_t(sessionId)) != 0) {
      LogInfo("VncRecorderClientMgr->%s:Recording session present for sessionID:%lu.", __func__,
              (unsigned long)sessionId);
      return true;
   }
   LogInfo("VncRecorderClientMgr->%s:Recording session absent for sessionID:%lu.", __func__,
           (unsigned long)sessionId);
   return false;
}

bool VncRecorderClientMgr::GetRecorderSessionList(std::vector<uint64_t> &list)
{
   std::lock_guard<std::recursive_mutex> hold(lock_);
   list.clear();
   for (const auto &entry : sessions_) {
      list.push_back(entry.first);
   }
   return !list.empty();
}

bool VncRecorderClientMgr::GetSessionIdByVauth(const std::string &vAuth, uint32_t &sessionId)
{
   std::lock_guard<std::recursive_mutex> hold(lock_);
   for (const auto &entry : sessions_) {
      if (entry.second->GetVAuth() == vAuth) {
         sessionId = entry.first;
         return true;
      }
   }
   return false;
}

const char *VncRecorderClientMgr::GetVAuthPtr(const std::string &vAuth)
{
   std::lock_guard<std::recursive_mutex> hold(lock_);
   for (const std::string &copy : vAuths_) {
      if (copy == vAuth) {
         return copy.c_str();
      }
   }
   return nullptr;
}

void VncRecorderClientMgr::GetSocketCallbacks(void *clientData,
                                              FlarnSocketClientConnectionCallbacks &callbacks)
{
   callbacks.connectCb = SrFlarnSocketConnectedCb;
   callbacks.closeCb = SrFlarnCloseCb;
   callbacks.clientData = clientData;
}

void VncRecorderClientMgr::Cleanup()
{
   std::map<uint32_t, std::shared_ptr<RecordingClient>> dropped;
   {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      for (const auto &entry : sessions_) {
         LogDebug("VncRecorderClientMgr->%s:Deleting vncRecorderClient SessionID:%u.", __func__,
                  entry.first);
      }
      dropped.swap(sessions_);
   }
}

void SrFlarnSocketConnectedCb(uint32_t klcSessionId, FlarnSocketClientParams params,
                              void *clientData)
{
   LogInfo("VncRecorderClientMgr->%s:Socket is connected successfully.", __func__);
   try {
      const std::shared_ptr<RecordingClient> client =
          CallbackClient(klcSessionId, clientData, __func__);
      if (client) {
         client->OnFlarnSocketConnected(params);
      }
   } catch (const std::exception &e) {
      LogError("VncRecorderClientMgr->%s:%s", __func__, e.what());
   }
}

void SrFlarnCloseCb(uint32_t klcSessionId, uint8_t isError, int32_t reason, void *clientData)
{
   try {
      const std::shared_ptr<RecordingClient> client =
          CallbackClient(klcSessionId, clientData, __func__);
      if (client) {
         client->OnFlarnSocketClosed(isError != 0, reason);
      }
   } catch (const std::exception &e) {
      LogError("VncRecorderClientMgr->%s:%s", __func__, e.what());
   }
}
