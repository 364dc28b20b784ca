/*
 * Turns framed XML requests from the parent into proxy operations on one reader thread. The loop
 * polls the pipe together with an event descriptor, receives one frame and passes it through
 * ParsePipeMsg and ProcessRequest to the matching action. The actions get their instance from
 * startedProxy, which can block until SetProxy or Stop; proxyMutex_ guards that instance and the
 * stopping flag. Whether a stop request was read decides if a later end of the pipe is routine or
 * also ends the proxy.
 */
#include "PipeClient.h"

#include "LoggerWrapper.h"
#include "agentLog.h"
#include "flarnProxy.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <charconv>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

namespace Flarn {

namespace {

namespace pt = boost::property_tree;

constexpr int32_t kMaskedChars = 6;

// A missing element or attribute, or a number that does not read.
class BadRequest : public std::exception {};

// Searches direct children only and returns a reference into the tree, as attribute does, so the
// document must outlive every string taken from it.
const pt::ptree &child(const pt::ptree &tree, const char *key)
{
   const auto it = tree.find(key);
   if (it == tree.not_found()) {
      throw BadRequest();
   }
   return it->second;
}

const std::string &attribute(const pt::ptree &attrs, const char *key)
{
   return child(attrs, key).data();
}

bool isBlank(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal int as stream extraction reads it in the default locale: blanks around it, an
// optional sign, digits, nothing else, within range.
int32_t number(const pt::ptree &attrs, const char *key)
{
   const std::string &text = attribute(attrs, key);
   const char *begin = text.data();
   const char *end = begin + text.size();
   while (begin < end && isBlank(*begin)) {
      begin++;
   }
   while (end > begin && isBlank(end[-1])) {
      end--;
   }
   // from_chars takes a minus but no plus, so one plus is skipped: "+5" reads as 5. A lone "+" and
   // "+-5" keep theirs and are refused below.
   if (begin < end && *begin == '+' && end - begin > 1 && begin[1] != '-') {
      begin++;
   }
   int32_t value = 0;
   const auto result = std::from_chars(begin, end, value);
   // The whole text must be used up: "12x" stops at the x, a blank value leaves begin equal to
   // end, and 2147483648 gives a range error; all three are refused.
   if (begin == end || result.ec != std::errc() || result.ptr != end) {
      throw BadRequest();
   }
   return value;
}

uint64_t sessionIdOf(const pt::ptree &attrs)
{
   // The sign is extended before the cast to unsigned, so -1 becomes 0xffffffffffffffff rather
   // than 0x00000000ffffffff.
   return static_cast<uint64_t>(static_cast<int64_t>(number(attrs, "sessionid")));
}

// True when a readable descriptor holds no byte: the writer has closed its end.
bool atEndOfFile(int fd)
{
   // Means something only after poll has reported the descriptor ready, since an idle open pipe
   // holds no byte either. A failing ioctl counts as not ended, which leaves the error to the
   // read.
   int pending = 0;
   return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
}

} // namespace

PipeClient::PipeClient(int readFd, int writeFd)
    : readFd_(readFd), connection_(readFd, writeFd), stopEvent_(eventfd(0, EFD_CLOEXEC))
{
   LogDebug("%s: readFd: %d, writeFd: %d\n", "PipeClient", readFd, writeFd);
}

PipeClient::~PipeClient()
{
   // The reader has to be joined before stopEvent_ is closed, because its loop polls that
   // descriptor.
   Stop();
   SetProxy(nullptr);
   if (stopEvent_ >= 0) {
      close(stopEvent_);
   }
}

bool PipeClient::Start()
{
   if (running_.exchange(true)) {
      LogError("%s: The pipe client is already running.\n", "Start");
      return false;
   }
   // A reader that ended by itself, as after the end of the pipe, is still joinable, and assigning
   // a new thread over it would terminate the process.
   if (reader_.joinable()) {
      reader_.join();
   }
   {
      // Cleared before the thread exists, so that even the first request waits for SetProxy
      // instead of running without an instance.
      std::lock_guard<std::mutex> hold(proxyMutex_);
      stopping_ = false;
   }
   try {
      reader_ = std::thread(&PipeClient::readLoop, this);
   } catch (const std::system_error &e) {
      // Taken back so that a later Start is not refused as already running.
      running_ = false;
      LogError("%s: Failed to start the reader thread: %s\n", "Start", e.what());
      return false;
   }
   return true;
}

void PipeClient::Stop()
{
   // Cleared before both wake-ups, so a reader roused by either one finds it false. Stop must not
   // run on the reader thread, which would then join itself.
   running_ = false;
   {
      // The flag changes under the mutex so that it cannot slip in between the predicate test and
      // the sleep in startedProxy, where the notification would be lost.
      std::lock_guard<std::mutex> hold(proxyMutex_);
      stopping_ = true;
   }
   proxySet_.notify_all();
   if (stopEvent_ >= 0) {
      // The event stays readable once written, so it ends the loop even when the reader has not
      // reached poll yet.
      const uint64_t one = 1;
      (void)!write(stopEvent_, &one, sizeof one);
   }
   if (reader_.joinable()) {
      reader_.join();
   }
}

void PipeClient::SetProxy(FlarnProxyInstance *proxy)
{
   {
      std::lock_guard<std::mutex> hold(proxyMutex_);
      proxy_ = proxy;
   }
   proxySet_.notify_all();
}

FlarnProxyInstance *PipeClient::startedProxy()
{
   std::unique_lock<std::mutex> hold(proxyMutex_);
   proxySet_.wait(hold, [this] { return proxy_ != nullptr || stopping_; });
   return proxy_;
}

void PipeClient::readLoop()
{
   while (running_) {
      // Waiting here rather than inside the frame read lets Stop end the thread while the
      // parent writes nothing.
      struct pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
      const int ready = poll(fds, stopEvent_ >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      // Stop goes before input: a frame already waiting in the pipe is left unread.
      if (!running_ || (stopEvent_ >= 0 && fds[1].revents != 0)) {
         break;
      }
      // A pipe at its end is readable with no byte in it; an error goes through the read.
      const short events = fds[0].revents;
      // A hang-up alone does not end the loop while bytes remain, so frames written before the
      // parent closed its end are still handled.
      if (events != 0 && (events & (POLLERR | POLLNVAL)) == 0 && atEndOfFile(readFd_)) {
         running_ = false;
         if (stopRequested_) {
            LogDebug("%s: The parent pipe ended after the stop request.\n", "readLoop");
         } else {
            LogInfo("%s: The parent pipe ended: stopping FlarnProxy.\n", "readLoop");
            OnPipeEnded();
         }
         break;
      }
      try {
         const std::string text = connection_.recvMsg();
         // The result is ignored on purpose of the loop: a request that does not parse or is
         // unknown is dropped and the next frame is read. Only a PipeException ends the reading.
         ParsePipeMsg(text);
      } catch (const PipeException &e) {
         running_ = false;
         if (stopRequested_) {
            LogDebug("%s: The parent pipe ended after the stop request: %s.\n", "readLoop",
                     e.what());
         } else {
            LogError("%s: The parent pipe ended: %s: nobody can revoke a ticket any more, "
                     "stopping FlarnProxy.\n",
                     "readLoop", e.what());
            OnPipeEnded();
         }
      }
   }
}

bool PipeClient::ParsePipeMsg(const std::string &text)
{
   pt::ptree document;
   try {
      std::istringstream in(text);
      pt::read_xml(in, document);
   } catch (const pt::xml_parser_error &) {
      LogError("%s: Parse message error happens.\n", "ParsePipeMsg");
      return false;
   } catch (const std::exception &e) {
      LogError("%s: Exception %s", "ParsePipeMsg", e.what());
      return false;
   }
   return ProcessRequest(document);
}

bool PipeClient::ProcessRequest(const pt::ptree &document)
{
   try {
      // The property tree keeps attributes in a child named "<xmlattr>", so a Request element
      // without attributes has no such child and is refused as a bad request.
      const pt::ptree &attrs = child(child(document, "Request"), "<xmlattr>");
      const std::string &name = attribute(attrs, "name");
      LogDebug("%s: Recv %s from pipe.\n", "ProcessRequest", name.c_str());
      if (name == "AddConnectionEntry" || name == "RevokeConnectionEntry") {
         const std::string &vauth = attribute(attrs, "vauth");
         const int32_t tcpPort = number(attrs, "tcpport");
         const int32_t udpPort = number(attrs, "udpport");
         const uint64_t sessionId = sessionIdOf(attrs);
         if (name == "AddConnectionEntry") {
            OnAddConnectionEntry(sessionId, vauth, tcpPort, udpPort);
         } else {
            OnRevokeConnectionEntry(sessionId, vauth, tcpPort, udpPort);
         }
      } else if (name == "RevokeSessionEntry") {
         OnRevokeSessionEntry(sessionIdOf(attrs));
      } else if (name == "SetLogLevel") {
         const std::string &level = attribute(attrs, "loglevel");
         LoggerWrapper *logger = FlarnProxy_Logger();
         if (logger == nullptr || level.empty()) {
            LogError("Invalid logger or level %s value\n", level.c_str());
            return false;
         }
         logger->ChangeLogLevel(level);
      } else if (name == "StopProxyProcess") {
         // Set before the action, so the end of the pipe that follows is already expected. For
         // requests from the pipe, readLoop tests it on this same thread, so it needs no lock.
         stopRequested_ = true;
         OnStopProxyProcess();
      } else {
         LogError("%s: Unknown pipe command %s.\n", "ProcessRequest", name.c_str());
         return false;
      }
   } catch (const pt::xml_parser_error &) {
      LogError("%s: Failed to handle pipe request.\n", "ProcessRequest");
      return false;
   } catch (...) {
      // BadRequest lands here too, as does whatever else an action throws; an exception leaving
      // the reader thread would terminate the process.
      LogError("%s: Unknown exception is caught.\n", "ProcessRequest");
      return false;
   }
   return true;
}

void PipeClient::OnAddConnectionEntry(uint64_t sessionId, const std::string &vauth, int32_t tcpPort,
                                      int32_t udpPort)
{
   LogDebug("%s: Received a new connection request.\n", "OnAddConnectionEntry");
   FlarnProxy_AddConnectionEntry(startedProxy(), sessionId, vauth.c_str(), tcpPort, udpPort);
}

void PipeClient::OnRevokeConnectionEntry(uint64_t sessionId, const std::string &vauth,
                                         int32_t tcpPort, int32_t udpPort)
{
   LogDebug("%s: remove a session for vauth: %s, sessionId: %llu, tcpPort: %d, udpPort:%d\n",
            "OnRevokeConnectionEntry", Log_Mask(vauth, kMaskedChars).c_str(),
            static_cast<unsigned long long>(sessionId), tcpPort, udpPort);
   FlarnProxy_RevokeConnectionEntry(startedProxy(), sessionId, vauth.c_str(), tcpPort, udpPort);
}

void PipeClient::OnRevokeSessionEntry(uint64_t sessionId)
{
   LogDebug("%s: remove all the sessions with sessionId:%llu\n", "OnRevokeSessionEntry",
            static_cast<unsigned long long>(sessionId));
   FlarnProxy_RevokeSessionEntry(startedProxy(), sessionId);
}

void PipeClient::OnStopProxyProcess()
{
   LogDebug("%s: Request stopping FlarnProxy process.\n", "OnStopProxyProcess");
   // A stop request read during startup waits here for the instance, so the exit is requested only
   // after the proxy has been told to stop.
   FlarnProxy_Stop(startedProxy());
   FlarnProxy_RequestExit(0);
}

void PipeClient::OnPipeEnded()
{
   FlarnProxy_Stop(startedProxy());
   FlarnProxy_RequestExit(1);
}

} // namespace Flarn
