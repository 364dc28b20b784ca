// ParsePipeMsg and ProcessRequest over any frame text, into a client whose request actions only
// record. Nothing may escape as an exception, and an action runs only when every attribute of
// its request was read: each recorded call is checked against the document read again and its
// numbers read strictly (decimal int, blanks around allowed).

#include "PipeClient.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pt = boost::property_tree;

struct Call {
   std::string name;
   uint64_t sessionId = 0;
   std::string vauth;
   int32_t tcpPort = 0;
   int32_t udpPort = 0;
};

class RecordingClient : public Flarn::PipeClient {
 public:
   RecordingClient() : PipeClient(-1, -1) {}
   void OnAddConnectionEntry(uint64_t id, const std::string &v, int32_t t, int32_t u) override
   {
      calls.push_back({"AddConnectionEntry", id, v, t, u});
   }
   void OnRevokeConnectionEntry(uint64_t id, const std::string &v, int32_t t, int32_t u) override
   {
      calls.push_back({"RevokeConnectionEntry", id, v, t, u});
   }
   void OnRevokeSessionEntry(uint64_t id) override
   {
      calls.push_back({"RevokeSessionEntry", id, "", 0, 0});
   }
   void OnStopProxyProcess() override { calls.push_back({"StopProxyProcess", 0, "", 0, 0}); }

   std::vector<Call> calls;
};

// A decimal int with optional blanks around it, as the requests allow.
bool strictInt(const std::string &text, int32_t &value)
{
   size_t i = 0;
   while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) {
      i++;
   }
   const char *start = text.c_str() + i;
   char *end = nullptr;
   errno = 0;
   const long long v = strtoll(start, &end, 10);
   if (end == start || errno != 0 || v < INT_MIN || v > INT_MAX) {
      return false;
   }
   for (const char *p = end; *p != '\0'; p++) {
      if (!isspace(static_cast<unsigned char>(*p))) {
         return false;
      }
   }
   value = static_cast<int32_t>(v);
   return true;
}

void expectInt(const pt::ptree &attrs, const char *key, int64_t recorded)
{
   int32_t value = 0;
   const auto text = attrs.get_optional<std::string>(key);
   if (!text || !strictInt(*text, value) || value != recorded) {
      abort();
   }
}

void check(const std::string &text, const Call &call)
{
   pt::ptree document;
   std::istringstream in(text);
   pt::read_xml(in, document);
   const pt::ptree &attrs = document.get_child("Request.<xmlattr>");
   if (attrs.get<std::string>("name") != call.name) {
      abort();
   }
   if (call.name == "AddConnectionEntry" || call.name == "RevokeConnectionEntry") {
      if (attrs.get<std::string>("vauth") != call.vauth) {
         abort();
      }
      expectInt(attrs, "tcpport", call.tcpPort);
      expectInt(attrs, "udpport", call.udpPort);
   }
   if (call.name != "StopProxyProcess") {
      expectInt(attrs, "sessionid", static_cast<int32_t>(call.sessionId));
      if (static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(call.sessionId))) !=
          call.sessionId) {
         abort();
      }
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The frame's text ends at its first NUL, as the pipe delivers it.
   std::string text(reinterpret_cast<const char *>(data), size);
   text = text.substr(0, text.find('\0'));
   RecordingClient client;
   client.ParsePipeMsg(text);
   if (client.calls.size() > 1) {
      abort();
   }
   for (const Call &call : client.calls) {
      check(text, call);
   }
   return 0;
}
