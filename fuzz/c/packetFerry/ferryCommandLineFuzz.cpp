// Command lines of the relay: each input is split into lines and run through the command
// handler with numeric-only address resolution. A refused command must leave the label tables
// as they were. The number parsers and the key masking see every line as well. The log stays
// silent: its priority is set below every level before each line ("log priority" lines may raise
// it for the line they are on only).
#include "commandChannel.h"
#include "ferryLog.h"
#include "forwarderContext.h"
#include "numberParse.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// A comparable picture of the label tables.
std::string snapshot(const EndpointManager &mgr)
{
   std::string s;
   auto addr = [&s](const IPAddrInfo &a) {
      s += a.host + "|" + std::to_string(a.port) + "/" + std::to_string(a.family) + "/" +
           std::string(reinterpret_cast<const char *>(a.addr), a.addrLen) + ";";
   };
   auto hmac = [&s](const HmacInfo &h) {
      s += h.algo + ":";
      if (h.key.data() != nullptr) {
         s.append(reinterpret_cast<const char *>(h.key.data()), h.key.size());
      }
      s += ";";
   };
   for (const auto &entry : mgr.flowDescs) {
      const FlowDesc &fd = entry.second;
      s += std::to_string(entry.first) + (fd.isAux ? "a" : "m") + std::to_string(fd.label) + ",";
      for (const FlowSide *side : {&fd.down, &fd.up}) {
         hmac(side->inHmac);
         hmac(side->outHmac);
         addr(side->peerAddr);
         s += std::to_string(side->label) + "," + std::to_string(side->outDscpV4) + "," +
              std::to_string(side->outDscpV6) + ";";
      }
      s += std::to_string(fd.downAuxFlowLabelPrefix) + "," + std::to_string(fd.upAuxFlowLabel) +
           "\n";
   }
   for (const auto &entry : mgr.auxPrefixes) {
      s += "p" + std::to_string(entry.first) + "=" + std::to_string(entry.second.mainLabel) + "\n";
   }
   return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool once = [] {
      IPAddrInfo::setNumericHostsOnly(true);
      return true;
   }();
   (void)once;
   auto ctx = std::make_shared<UFwdForwarderContext>(2);
   std::string input(reinterpret_cast<const char *>(data), size);
   size_t pos = 0;
   while (pos <= input.size()) {
      size_t end = input.find('\n', pos);
      std::string line = input.substr(pos, end == std::string::npos ? end : end - pos);
      pos = end == std::string::npos ? input.size() + 1 : end + 1;
      uint64_t u;
      int64_t i;
      (void)parseUnsigned(line, u);
      (void)parseSigned(line, i);
      logPriority = 0;
      (void)maskCommandLine(line);
      WordQueue words = splitWords(line);
      if (!words.empty() && words.front() == "start") {
         continue; // binds real sockets and starts a thread
      }
      std::string before = snapshot(*ctx->endpointMgr);
      bool ok = handleCommandLine(line, ctx);
      if (!ok && snapshot(*ctx->endpointMgr) != before) {
         fprintf(stderr, "refused command changed the label tables: %s\n", line.c_str());
         abort();
      }
   }
   return 0;
}
