// Header item lookup on any value and key (split at the first NUL), both readings, and the HTTP
// header lookup the upgrade handler uses on the raw text: every answer lies inside the value and
// follows the key at an item's start.
#include "flarnNegotiation.h"
#include "webSocket.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string in(reinterpret_cast<const char *>(data), size);
   const size_t nul = in.find('\0');
   const std::string key = nul == std::string::npos ? "port=" : in.substr(0, nul);
   std::string value = nul == std::string::npos ? in : in.substr(nul + 1);
   value = value.substr(0, strlen(value.c_str()));
   for (bool client : {false, true}) {
      char *item = FlarnSocket_GetHeaderItem(value.c_str(), key.c_str(), client);
      if (item != nullptr) {
         const size_t at = value.find(key + item);
         if (at == std::string::npos || (at != 0 && value[at - 1] != ',' &&
                                         value.find("," + key + item) == std::string::npos)) {
            abort();
         }
         if (!client && item[0] == '\0') {
            abort();
         }
         free(item);
      }
   }
   FlarnSocket_HeaderFlagIsSet(value.c_str());
   free(AsyncSocket_WebSocketGetHttpHeader(value.c_str(), "X-VLK-Flarn-E2E-Req:"));
   return 0;
}
