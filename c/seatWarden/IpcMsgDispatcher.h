// The agent's XML documents over the IPC link. Requests ("Request" with the attributes "name"
// and "id") are dispatched on the first of the child elements "DestroyDesktop", "StartProcess",
// "StopProcess", "ExitServer", "SetLogLevel", "SSO" that is present, whatever "name" says; a
// request that fails is answered with "Response" (its id and name, "Result" false and, when
// known and non-zero, "DesktopId"); a successful one gets no answer; a malformed one is logged
// and dropped. Notifications ("Notify" with a "name") tell the agent of ready and destroyed
// desktops and of a changed machine identifier. Every document is written with the declaration
// of encoding "utf-8" and no indentation; desktop identifiers travel as signed 32-bit decimal.
// Requests that route to a desktop by identifier are refused for identifiers of 0 or below,
// which name spare desktops and the unmapped console desktop inside the service.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the dispatcher acts on: the service binds it to the desktop-instance manager, its logger
// and the IPC client; tests and the fuzz target put fakes in its place.
class IpcRequestTarget {
 public:
   virtual ~IpcRequestTarget() = default;
   virtual bool destroyDesktop(uint64_t id) = 0;
   virtual bool startProgram(uint64_t desktopId, int connectionId, const std::string &name,
                             const std::string &path, const std::vector<std::string> &params,
                             bool monitor) = 0;
   virtual bool actionProgram(uint64_t id, const std::string &json) = 0;
   virtual bool actionLogLevel(const std::string &json) = 0;
   virtual bool handleSso(uint64_t id, const std::string &json) = 0;
   // Applies a level name to the service's own logger; false when there is no logger.
   virtual bool changeLogLevel(const std::string &level) = 0;
   // Ends the IPC link.
   virtual void endLink() = 0;
   // Queues one document for the agent.
   virtual bool send(const std::string &document) = 0;
};

class IpcMsgDispatcher {
 public:
   // The process-wide dispatcher, bound to the service; made on first use.
   static std::shared_ptr<IpcMsgDispatcher> instance();
   explicit IpcMsgDispatcher(IpcRequestTarget &target);

   // Handles one received document (on the IPC client's inbound poller thread).
   void ParseMsgPayload(const std::string &text);

   void SendResponse(int64_t desktopId, int requestId, const std::string &name, bool result,
                     const std::string &errorReason);
   void NotifyDesktopReady(uint64_t desktopId, int type, const std::string &xDisplay,
                           const std::string &xAuthority, const std::string &token,
                           const std::string &userName);
   void NotifyDesktopDestroyed(uint64_t desktopId);
   void NotifyMachineIdChanged(const std::string &machineId);

   // Writes the tree as a document, logs it (a "Token" masked) and sends it.
   bool sendIpcMessage(const boost::property_tree::ptree &tree);

 private:
   struct Request;
   struct Route;
   static const Route kRoutes[];

   bool ProcessDestroyDesktop(Request &request);
   bool ProcessStartProgram(Request &request);
   bool ProcessStopProcess(Request &request);
   bool ProcessExitService(Request &request);
   bool ProcessSetLogLevel(Request &request);
   bool ProcessSso(Request &request);

   IpcRequestTarget &target_;
};

// The IPC client's message callback: the payload (length bytes) goes to the dispatcher.
void onIpcMessage(char *payload, unsigned int length, void *arg);
