// The parent's pipe: one framed XML "Request" document at a time (the PipeConnection frame: a
// native-order 32-bit length of 1 to 8192, then the text), read on a thread of its own and
// turned into a call of the proxy operations. Nothing is ever written back.
//
//   <Request name="AddConnectionEntry" vauth="T" tcpport="N" udpport="N" sessionid="N"/>
//   <Request name="RevokeConnectionEntry" vauth="T" tcpport="N" udpport="N" sessionid="N"/>
//   <Request name="RevokeSessionEntry" sessionid="N"/>
//   <Request name="SetLogLevel" loglevel="error|warn|info|debug|trace|verbose"/>
//   <Request name="StopProxyProcess"/>
//
// Numbers are decimal ints (white space around them allowed); a session id is widened with its
// sign to 64 bits. Every attribute of a request is read before it acts, so a request with a
// missing or bad attribute has no effect. Failures are logged, never reported to the parent. A
// pipe that ends or loses its framing ends the reader and the proxy (OnPipeEnded): its end
// between frames, the parent's orderly way to go, is one info line; a broken frame is an error.
// After a stop request the end of the pipe only ends the reader. A request read before SetProxy
// (the proxy is still starting) waits for it, so that a ticket sent early is entered once the
// proxy runs; Stop ends that wait and the operations are handed no instance.
#pragma once

#include "PipeConnection.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct FlarnProxyInstance;

namespace Flarn {

class PipeClient {
 public:
   // Adopts both descriptors (closed by the destructor) as they are.
   PipeClient(int readFd, int writeFd);
   // Stops and joins the reader, then closes the descriptors.
   virtual ~PipeClient();
   PipeClient(const PipeClient &) = delete;
   PipeClient &operator=(const PipeClient &) = delete;

   // The request actions; each calls the proxy operation of the same name.
   virtual void OnAddConnectionEntry(uint64_t sessionId, const std::string &vauth, int32_t tcpPort,
                                     int32_t udpPort);
   virtual void OnRevokeConnectionEntry(uint64_t sessionId, const std::string &vauth,
                                        int32_t tcpPort, int32_t udpPort);
   virtual void OnRevokeSessionEntry(uint64_t sessionId);
   // Stops the proxy and ends main's poll loop; the reader goes on reading.
   virtual void OnStopProxyProcess();
   // The parent's pipe ended or broke (end of file, a read error, a bad frame) before a stop
   // request: nobody can revoke a ticket any more, so the proxy stops and main's poll loop ends
   // with status 1.
   virtual void OnPipeEnded();

   // Starts the reader thread; false when it runs already or the thread cannot be made.
   bool Start();
   // Ends the reader (a frame being handled is finished first) and joins it.
   void Stop();
   // The instance the actions pass to the proxy operations; wakes the actions that wait for it.
   void SetProxy(FlarnProxyInstance *proxy);

   // Reads one frame's text as XML and processes it; false when it was dropped.
   bool ParsePipeMsg(const std::string &text);
   // Acts on the tree's Request element; false when it was dropped or unknown.
   bool ProcessRequest(const boost::property_tree::ptree &document);

 private:
   void readLoop();
   // The instance once SetProxy gave one; null when Stop came first.
   FlarnProxyInstance *startedProxy();

   std::atomic<bool> running_{false};
   // Set by the reader once a stop request has been read.
   bool stopRequested_ = false;
   int readFd_;
   PipeConnection connection_;
   int stopEvent_ = -1;
   std::thread reader_;
   std::mutex proxyMutex_;
   std::condition_variable proxySet_;
   FlarnProxyInstance *proxy_ = nullptr;
   // Clear while the reader runs: until then, and once Stop came, an action does not wait.
   bool stopping_ = true;
};

} // namespace Flarn
