// The auth request with any ticket, route and cookie (of any lengths, split from the input at
// its NUL bytes), once or twice, against a server holding one known ticket: a refusal leaves no
// cookie, a success returns the ticket's cookie, the maps come back to their state.
#include "flarnFuzzServer.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FlarnSocketContext *ctx = flarnfuzz::Server();
   std::vector<std::string> parts(1);
   for (size_t i = 0; i < size; i++) {
      if (data[i] == 0 && parts.size() < 4) {
         parts.emplace_back();
      } else {
         parts.back() += static_cast<char>(data[i]);
      }
   }
   parts.resize(4);
   // "=" stands for the known ticket, "@" for the cookie of the first success.
   std::string cookie;
   for (int round = 0; round < 2; round++) {
      const std::string vAuth = parts[0] == "=" ? flarnfuzz::kTicket : parts[0];
      const std::string c = parts[2] == "@" ? cookie : parts[2];
      const bool control = !parts[3].empty() && (parts[3][0] & 1) != 0;
      char *got = FlarnSocketProcessAuthRequest(
          vAuth.c_str(), parts[1].c_str(), parts[2].empty() ? nullptr : c.c_str(), ctx, control);
      if (got != nullptr) {
         if (strlen(got) != kFlarnCookieChars || vAuth != flarnfuzz::kTicket ||
             (!cookie.empty() && cookie != got)) {
            abort();
         }
         cookie = got;
         free(got);
      }
   }
   const size_t cookies = HashMap_Count(ctx->auth.cookies);
   if (cookies != (cookie.empty() ? 0u : 1u)) {
      abort();
   }
   flarnfuzz::Reset();
   return 0;
}
