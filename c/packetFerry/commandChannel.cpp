#include "commandChannel.h"

#include "ferryLog.h"
#include "forwarding.h"
#include "labelAttrs.h"
#include "numberParse.h"
#include "stats.h"
#include "threads.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

constexpr int kDownstreamRcvBufBytes = 1048576;
constexpr int kDownstreamSndBufBytes = 524288;
constexpr uint32_t kDownstreamLabel = 0;
constexpr size_t kMaskedKeyChars = 6;

bool stopCommand(WordQueue &, const std::shared_ptr<UFwdForwarderContext> &ctx)
{
   return stopForwarder(ctx);
}

bool isKeyAttr(const std::string &word)
{
   return word == "down_in_key" || word == "down_out_key" || word == "up_in_key" ||
          word == "up_out_key";
}

// Reads one line up to a line feed (not kept). False at the end of input or on a read error;
// tooLong is set when the line was cut at kMaxCommandLineBytes and its rest skipped.
bool readLine(FILE *in, std::string &line, bool &tooLong)
{
   line.clear();
   tooLong = false;
   int c;
   bool any = false;
   while ((c = getc(in)) != EOF) {
      any = true;
      if (c == '\n') {
         return true;
      }
      if (line.size() < kMaxCommandLineBytes) {
         line.push_back(static_cast<char>(c));
      } else {
         tooLong = true;
      }
   }
   return any && !ferror(in);
}

} // namespace

const std::map<std::string, CommandHandler> commandTable = {
    {"start", startForwarder}, {"stop", stopCommand}, {"set", setLabelAttrs},
    {"del", deleteLabel},      {"log", setLogParams}, {"stats", statsCommand},
};

int cltMessageLoop(const std::function<void(const std::string &)> &handler, FILE *in)
{
   std::string line;
   bool tooLong = false;
   while (readLine(in, line, tooLong)) {
      if (tooLong) {
         FERRY_LOG(kLogError, "cltMessageLoop: command line longer than " << kMaxCommandLineBytes
                                                                          << " bytes ignored");
         continue;
      }
      handler(line);
   }
   if (feof(in) && !ferror(in)) {
      FERRY_LOG(kLogInfo, "cltMessageLoop: Got EOF, exiting...\n");
   }
   return 0;
}

std::string maskCommandLine(const std::string &line)
{
   // Pairs start after the command word: names at odd word positions, values after them.
   constexpr const char *kSeparators = " \t\n\r";
   std::string masked;
   size_t pos = 0;
   size_t wordIndex = 0;
   bool maskNext = false;
   while (pos < line.size()) {
      size_t start = line.find_first_not_of(kSeparators, pos);
      masked.append(line, pos, (start == std::string::npos ? line.size() : start) - pos);
      if (start == std::string::npos) {
         break;
      }
      size_t end = line.find_first_of(kSeparators, start);
      std::string word = line.substr(start, end == std::string::npos ? end : end - start);
      if (maskNext) {
         masked.append(word, 0, kMaskedKeyChars).append("*****");
         maskNext = false;
      } else {
         masked.append(word);
         maskNext = wordIndex % 2 == 1 && isKeyAttr(word);
      }
      wordIndex++;
      pos = end == std::string::npos ? line.size() : end;
   }
   return masked;
}

bool handleCommandLine(const std::string &line, const std::shared_ptr<UFwdForwarderContext> &ctx)
{
   FERRY_LOG(kLogDebug, "Got message: " << maskCommandLine(line));
   WordQueue words = splitWords(line);
   if (words.empty()) {
      return true;
   }
   std::string command = std::move(words.front());
   words.pop_front();
   auto row = commandTable.find(command);
   if (row == commandTable.end()) {
      FERRY_LOG(kLogError, "Unrecognised command '" << command << "'\n");
      return false;
   }
   try {
      return row->second(words, ctx);
   } catch (const std::exception &e) {
      FERRY_LOG(kLogError, "Command '" << command << "' failed: " << e.what());
      return false;
   }
}

std::shared_ptr<UFwdEndpointDescriptor> makeDownstreamEndpoint(const std::string &addr,
                                                               int32_t port)
{
   int family = familyOfAddressText(addr);
   FERRY_LOG(kLogInfo, "Making downstream socket with family " << family << " address " << addr
                                                               << " port " << port);
   int fd = socket(family, SOCK_DGRAM, IPPROTO_UDP);
   if (fd < 0) {
      int err = errno;
      FERRY_LOG(kLogError, "Failed socket syscall for downstream endpoint: " << strerror(err));
      return nullptr;
   }
   UFwd_setSocketBuf(fd, SO_RCVBUF, kDownstreamRcvBufBytes);
   UFwd_setSocketBuf(fd, SO_SNDBUF, kDownstreamSndBufBytes);
   UFwd_requestLocalDestAddr(fd, family);
   IPAddrInfo bindAddr;
   try {
      bindAddr = IPAddrInfo(addr, static_cast<uint32_t>(port));
   } catch (const std::exception &e) {
      FERRY_LOG(kLogError, "startForwarder: bad command, "
                               << " Invalid address and/or port ");
      close(fd);
      return nullptr;
   }
   if (bind(fd, bindAddr.sockAddr(), bindAddr.addrLen) != 0) {
      int err = errno;
      FERRY_LOG(kLogError, "Failed bind syscall for downstream endpoint socket: " << strerror(err));
      close(fd);
      return nullptr;
   }
   FERRY_LOG(kLogInfo,
             "Downstream endpoint socket bound: " << addr << "|" << port << " (" << fd << ")");
   auto ep = std::make_shared<UFwdEndpointDescriptor>(kDownstreamLabel, fd, fd, FlowDesc(),
                                                      closeEndpointSockets);
   ep->bindAddr = bindAddr;
   return ep;
}

bool startForwarder(WordQueue &words, const std::shared_ptr<UFwdForwarderContext> &ctx)
{
   const char *what = "startForwarder: bad command, ";
   AttrMap attrs = parseAttrPairs(words);
   if (!words.empty()) {
      FERRY_LOG(kLogError, what << "missing value after " << words.front());
      return false;
   }
   if (std::atomic_load(&ctx->downstreamEndpoint) || ctx->downstreamThread != 0) {
      // A second listener would leak the first one's socket and thread.
      FERRY_LOG(kLogError, what << "already listening, stop first");
      return false;
   }
   auto addrIt = attrs.find("addr");
   if (addrIt == attrs.end() || addrIt->second.empty()) {
      FERRY_LOG(kLogError, what << "missing or empty 'addr' attr");
      return false;
   }
   const std::string &addr = addrIt->second;
   auto portIt = attrs.find("port");
   if (portIt == attrs.end() || portIt->second.empty()) {
      FERRY_LOG(kLogError, what << "missing or empty 'port' attr");
      return false;
   }
   uint64_t port = 0;
   if (!parseUnsigned(portIt->second, port)) {
      FERRY_LOG(kLogError, what << " Bad port value" << portIt->second);
      return false;
   }
   try {
      // Only ports that fit 16 bits are taken; wider values would name another port.
      if (port > 65535) {
         throw std::invalid_argument("port");
      }
      IPAddrInfo check(addr, static_cast<uint32_t>(port));
   } catch (const std::exception &) {
      FERRY_LOG(kLogError, what << " Invalid address and/or port ");
      return false;
   }
   auto ep = makeDownstreamEndpoint(addr, static_cast<int32_t>(port));
   // Receive workers read the downstream endpoint while this thread replaces it.
   std::atomic_store(&ctx->downstreamEndpoint, ep);
   int status = -1;
   if (ep) {
      ctx->downstreamStop.store(false);
      pthread_t thread;
      int rc = pthread_create(&thread, nullptr, downstreamEptRecv, ctx.get());
      if (rc != 0) {
         FERRY_LOG(kLogError, "Failed to create downstream receive thread: " << strerror(rc));
         status = -rc;
      } else {
         ctx->downstreamThread = thread;
         FERRY_LOG(kLogInfo,
                   "Created downstream receive thread: " << std::hex << thread << std::dec);
         status = 0;
      }
   }
   FERRY_LOG(kLogInfo, "UDP Forwarder started on port " << port << " address " << addr);
   return status == 0;
}

bool stopForwarder(const std::shared_ptr<UFwdForwarderContext> &ctx)
{
   if (ctx->downstreamThread != 0) {
      ctx->downstreamStop.store(true);
      if (auto ep = std::atomic_load(&ctx->downstreamEndpoint)) {
         // Wakes the blocking receive; an unconnected socket reports ENOTCONN but wakes too.
         // Only the read side: workers may still be sending answers through this socket.
         shutdown(ep->rdsockfd, SHUT_RD);
      }
      stopThread(ctx->downstreamThread);
      ctx->downstreamThread = 0;
      FERRY_LOG(kLogInfo, "Forwarder listener stopped");
   }
   std::atomic_store(&ctx->downstreamEndpoint, std::shared_ptr<UFwdEndpointDescriptor>());
   return true;
}

bool setLogParams(WordQueue &words, const std::shared_ptr<UFwdForwarderContext> &)
{
   const char *what = "setLogParams: bad command, ";
   AttrMap attrs = parseAttrPairs(words);
   if (!words.empty()) {
      FERRY_LOG(kLogError, what << "missing value after " << words.front());
      return false;
   }
   auto it = attrs.find("priority");
   if (it == attrs.end() || it->second.empty()) {
      FERRY_LOG(kLogError, what << "missing or empty 'priority' attr");
      return false;
   }
   return setLogPriorityByName(it->second);
}

bool statsCommand(WordQueue &, const std::shared_ptr<UFwdForwarderContext> &ctx)
{
   dumpStats(ctx);
   return true;
}
