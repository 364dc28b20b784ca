// The process-wide registry of running recordings: session id (its low 32 bits) to recording
// client, a stable copy of every recording's vAuth (the client data of its connection
// callbacks, valid until the registry is destroyed), and the two connection callbacks of all
// recordings, which reach a client only when the client data names that client's vAuth.
// Every operation takes one recursive lock; no client reference is dropped while it is held.
#pragma once

#include "RecordingClient.h"

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class VncRecorderClientMgr {
 public:
   // The registry, created on first use.
   static VncRecorderClientMgr *GetInstance();
   // Destroys the registry; the next GetInstance makes a new, empty one.
   static void Destroy();

   VncRecorderClientMgr() = default;
   virtual ~VncRecorderClientMgr();
   VncRecorderClientMgr(const VncRecorderClientMgr &) = delete;
   VncRecorderClientMgr &operator=(const VncRecorderClientMgr &) = delete;

   // Keeps a copy of vAuth, then registers the client unless the session id holds one already
   // (that one stays, logged).
   void AddSession(uint64_t sessionId, const std::string &vAuth,
                   const std::shared_ptr<RecordingClient> &client);
   // Drops the session's entry; with a non-empty vAuth only when it is the client's.
   void RemoveSession(uint64_t sessionId, const std::string &vAuth);
   std::shared_ptr<RecordingClient> GetSession(uint64_t sessionId);
   bool IsSessionPresent(uint64_t sessionId);
   // Replaces list with the registered session ids, ascending; true when there are any.
   bool GetRecorderSessionList(std::vector<uint64_t> &list);
   // The session id of the first registered client (ascending id) with that vAuth.
   bool GetSessionIdByVauth(const std::string &vAuth, uint32_t &sessionId);
   // The registry's first copy of vAuth, or null.
   const char *GetVAuthPtr(const std::string &vAuth);
   // Sets the connected and closed callbacks and the client data; the rest stays.
   static void GetSocketCallbacks(void *clientData,
                                  FlarnSocketClientConnectionCallbacks &callbacks);
   // Drops every entry; the vAuth copies stay.
   void Cleanup();

 private:
   std::recursive_mutex lock_;
   std::map<uint32_t, std::shared_ptr<RecordingClient>> sessions_;
   std::list<std::string> vAuths_;

   static VncRecorderClientMgr *sInstance;
};

// The connection callbacks of every recording (client data: a vAuth from GetVAuthPtr).
void SrFlarnSocketConnectedCb(uint32_t klcSessionId, FlarnSocketClientParams params,
                              void *clientData);
void SrFlarnCloseCb(uint32_t klcSessionId, uint8_t isError, int32_t reason, void *clientData);
