// What the launcher does with the desktop manager's requests: framed JSON documents whose root
// "Request" holds one of "StartProcess", "StopProcess", "SetLogLevel" or "SSO" (the first
// present, in this order, is handled). Helper processes are kept by name; a stopped helper
// keeps its entry and a later start of the name reuses it. Used by the pipe thread only.
#pragma once

#include "RdeProcess.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

class RdeProcessMgr {
 public:
   // outputFd: where the helpers' standard output and error go (-1: inherited).
   explicit RdeProcessMgr(int outputFd);
   // Stops every helper first.
   virtual ~RdeProcessMgr();
   RdeProcessMgr(const RdeProcessMgr &) = delete;
   RdeProcessMgr &operator=(const RdeProcessMgr &) = delete;

   // Parses and dispatches one request; a malformed one is logged and dropped.
   void handleRequest(const std::string &json);
   void handleStartProcess(const boost::property_tree::ptree &request);
   void handleStopProcess(const boost::property_tree::ptree &request);
   void handleSso(const boost::property_tree::ptree &request);

   // Starts (or, when running, stops and starts again) the helper of that name with the
   // request id connectionId; monitor decides whether it restarts after each exit. Virtual,
   // like the stop by name, so that a harness can record requests instead of running them.
   virtual bool startProcess(const std::string &name, const std::string &path,
                             const std::vector<std::string> &params,
                             const std::vector<std::string> &env, int connectionId, bool monitor);
   // Stops the helper of that name when its request id is connectionId.
   virtual void stopProcess(const std::string &name, int connectionId);
   void stopProcess(const std::shared_ptr<RdeProcess> &process);
   void stopAllProcess();

   // The helper of that name, for inspection.
   std::shared_ptr<RdeProcess> find(const std::string &name) const;

 private:
   int outputFd_;
   std::map<std::string, std::shared_ptr<RdeProcess>> processes_;
};

// Applies a level name to the launcher's logger; "Invalid logger or loglevel is empty" without.
void setLogLevel(const std::string &level);

// The deepest nesting of JSON objects and arrays in text (strings skipped).
int jsonNestingDepth(const std::string &text);
