// Session ids and session timers.

#include "SessionUtils.h"

#include "LogDefault.h"
#include "VMMutex.h"
#include "VMTimer.h"

#include <atomic>
#include <map>
#include <utility>

namespace {

using Pair = std::pair<DWORD, void *>;

struct Sids {
   VMMutex lock;
   std::map<Pair, uint32_t> byPair;
   std::map<uint32_t, Pair> bySid;
   std::atomic<uint32_t> counter{0};
};

Sids &State()
{
   static auto *state = new Sids;
   return *state;
}

std::map<int32_t, VMElapsedTimer> &Timers()
{
   static auto *timers = new std::map<int32_t, VMElapsedTimer>;
   return *timers;
}

} // namespace

namespace SessionUtils {

uint32_t GetUniqueSid(DWORD sessionId, void *object)
{
   Sids &s = State();
   VMMutexHolder hold(s.lock);
   const Pair pair(sessionId, object);
   auto known = s.byPair.find(pair);
   if (known != s.byPair.end()) {
      return known->second;
   }
   uint32_t sid = ++s.counter;
   if (sid == 0) {
      sid = ++s.counter;
   }
   s.byPair[pair] = sid;
   s.bySid[sid] = pair;
   return sid;
}

bool LookupUniqueSid(uint32_t sid, DWORD *sessionId, void **object)
{
   Sids &s = State();
   VMMutexHolder hold(s.lock);
   auto it = s.bySid.find(sid);
   if (it == s.bySid.end()) {
      return false;
   }
   if (sessionId != nullptr) {
      *sessionId = it->second.first;
   }
   if (object != nullptr) {
      *object = it->second.second;
   }
   return true;
}

Bool RemoveUniqueSid(DWORD sid)
{
   static const char kFunction[] = "BOOL SessionUtils::RemoveUniqueSid(DWORD)";
   Sids &s = State();
   VMMutexHolder hold(s.lock);
   auto it = s.bySid.find(sid);
   if (it == s.bySid.end()) {
      return false;
   }
   bool removed = false;
   auto pair = s.byPair.find(it->second);
   if (pair == s.byPair.end()) {
      VM_LOG(kFunction, kLogWarn, "Internal SID map missing peer!\n");
   } else if (pair->second != sid) {
      VM_LOG(kFunction, kLogWarn, "Internal SID map out-of-sync!\n");
   } else {
      s.byPair.erase(pair);
      removed = true;
   }
   s.bySid.erase(it);
   return removed;
}

int64_t GetSessionElapsedMS(int32_t sessionId)
{
   auto it = Timers().emplace(sessionId, VMElapsedTimer(VMTimer::kStartRunning)).first;
   return it->second.GetElapsedMS(VMTimer::kRead);
}

double RestartSessionTimer(int32_t sessionId)
{
   auto it = Timers().emplace(sessionId, VMElapsedTimer(VMTimer::kStartRunning)).first;
   return it->second.GetElapsedSeconds(VMTimer::kRestart);
}

} // namespace SessionUtils
