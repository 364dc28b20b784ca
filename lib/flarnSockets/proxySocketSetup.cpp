/*
 * The setup message a proxy socket's secondary starts with: the primary's ticket, cookie value,
 * route and subprotocol as major items, then the connection information (user mode and the
 * protocols of the broker, WebSocket and data connections) and a generation counter as minor
 * items.
 */

#include "proxySocketInt.h"

#include "flarnConnection.h"
#include "flarnSetup.h"
#include "log.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kTicketPrefix[] = "?vauth=";
constexpr char kCookiePrefix[] = "session=";

/* Route and ticket of "/<x>/<route>/?vauth=<ticket>[&...]"; false when a piece is missing. */
bool splitUri(const std::string &uri, std::string *route, std::string *ticket)
{
   size_t pos = uri.find_first_not_of('/');
   if (pos == std::string::npos) {
      return false;
   }
   const size_t firstEnd = uri.find('/', pos);
   if (firstEnd == std::string::npos) {
      return false;
   }
   const size_t routeEnd = uri.find('/', firstEnd + 1);
   if (routeEnd == std::string::npos || routeEnd == firstEnd + 1) {
      return false;
   }
   *route = uri.substr(firstEnd + 1, routeEnd - firstEnd - 1);
   std::string rest = uri.substr(routeEnd + 1);
   rest = rest.substr(0, rest.find('&'));
   if (rest.compare(0, sizeof kTicketPrefix - 1, kTicketPrefix) != 0 ||
       rest.size() == sizeof kTicketPrefix - 1) {
      return false;
   }
   *ticket = rest.substr(sizeof kTicketPrefix - 1);
   return true;
}

bool cookieValue(const std::string &cookie, std::string *value)
{
   const std::string first = cookie.substr(0, cookie.find(';'));
   if (first.compare(0, sizeof kCookiePrefix - 1, kCookiePrefix) != 0 ||
       first.size() == sizeof kCookiePrefix - 1) {
      return false;
   }
   *value = first.substr(sizeof kCookiePrefix - 1);
   return true;
}

uint8_t userModeCode(int id, int fd)
{
   switch (FlarnConnection_GetUserMode()) {
   case FLARN_USER_MODE_MIXED:
      return FLARN_CONNINFO_USERMODE_MIXED;
   case FLARN_USER_MODE_TCP_ONLY:
      return FLARN_CONNINFO_USERMODE_TCP_ONLY;
   case FLARN_USER_MODE_UDP_ONLY:
      return FLARN_CONNINFO_USERMODE_UDP_ONLY;
   case FLARN_USER_MODE_LEGACY:
      return FLARN_CONNINFO_USERMODE_LEGACY;
   default:
      Log("SOCKET %d (%d) unknown user mode; \n", id, fd);
      return 0;
   }
}

uint8_t proto(bool udp)
{
   return udp ? FLARN_CONNINFO_PROTO_UDP : FLARN_CONNINFO_PROTO_TCP;
}

} // namespace

std::vector<uint8_t> ProxySocketBuildSetupMessage(int id, int fd, const char *uri,
                                                  const char *cookie, const char *subprotocol,
                                                  uint32_t generation)
{
   std::string route;
   std::string ticket;
   std::string cookieVal;
   if (uri == nullptr || !splitUri(uri, &route, &ticket)) {
      Log("SOCKET %d (%d) Could not retrieve URL from primary socket.\n", id, fd);
      return {};
   }
   if (cookie == nullptr || !cookieValue(cookie, &cookieVal)) {
      Log("SOCKET %d (%d) Could not retrieve cookie from primary socket.\n", id, fd);
      return {};
   }
   if (subprotocol == nullptr) {
      Log("SOCKET %d (%d) Could not retrieve subprotocol from primary socket.\n", id, fd);
      return {};
   }
   const std::string *texts[] = {&ticket, &cookieVal, &route};
   const std::string sub(subprotocol);
   const uint8_t minorKinds[] = {FLARN_SETUP_MINOR_KIND_U8, FLARN_SETUP_MINOR_KIND_U8,
                                 FLARN_SETUP_MINOR_KIND_U8, FLARN_SETUP_MINOR_KIND_U8,
                                 FLARN_SETUP_MINOR_KIND_U32};
   uint32_t minorBytes = 0;
   if (!FlarnSetup_GetMinorTLVTotalSize(5, minorKinds, false, &minorBytes)) {
      Log("SOCKET %d (%d) couldn't get conn info items size.\n", id, fd);
      Log("SOCKET %d (%d) Could not construct flarn setup msg\n", id, fd);
      return {};
   }
   std::vector<uint8_t> minor(minorBytes);
   size_t offsets[5];
   size_t at = 0;
   const uint8_t bytes[4] = {userModeCode(id, fd), proto(FlarnConnection_IsUDPEnabledBroker()),
                             proto(FlarnConnection_IsUDPEnabledWebsocket()),
                             proto(FlarnConnection_IsUDPEnabledData())};
   bool ok = true;
   for (int i = 0; i < 4 && ok; i++) {
      size_t w = 0;
      offsets[i] = at;
      ok = FlarnSetup_WriteVal8_bytes(minor.data() + at, minor.size() - at, bytes[i], &w);
      if (!ok) {
         Log("SOCKET %d (%d) failed to write minor type %d.\n", id, fd, i + 1);
      }
      at += w;
   }
   size_t w32 = 0;
   offsets[4] = at;
   if (ok && !FlarnSetup_WriteVal32_bytes(minor.data() + at, minor.size() - at, generation, &w32)) {
      Log("SOCKET %d (%d) failed to write minor type %d.\n", id, fd, 5);
      ok = false;
   }
   const bool textsFit = ticket.size() < 0xffff && cookieVal.size() < 0xffff &&
                         route.size() < 0xffff && sub.size() < 0xffff;
   if (!ok || !textsFit) {
      Log("SOCKET %d (%d) Could not build flarn connection info related TLVs\n", id, fd);
      Log("SOCKET %d (%d) Could not construct flarn setup msg\n", id, fd);
      return {};
   }
   uint8_t desc[9] = {};
   uint16_t lens[9] = {};
   const void *vals[9] = {};
   for (uint8_t t = 0; t < 3; t++) {
      FlarnSetup_SetTLV(&desc[t], &lens[t], &vals[t], t,
                        static_cast<uint16_t>(texts[t]->size() + 1), texts[t]->c_str());
   }
   FlarnSetup_SetTLV(&desc[3], &lens[3], &vals[3], FLARN_SETUP_SUBPROTOCOL,
                     static_cast<uint16_t>(sub.size() + 1), sub.c_str());
   const uint16_t minorLens[5] = {1, 1, 1, 1, 4};
   for (uint8_t i = 0; i < 5; i++) {
      FlarnSetup_SetMinorTLV(&desc[4 + i], &lens[4 + i], &vals[4 + i],
                             static_cast<uint8_t>(FLARN_CONNINFO_USERMODE + i), minorLens[i],
                             minor.data() + offsets[i]);
   }
   uint8_t *out = nullptr;
   uint32_t size = 0;
   if (FlarnSetup_BuildSetupItems(desc, lens, vals, 9, &out, &size) == 0 || out == nullptr) {
      Log("SOCKET %d (%d) Could not construct flarn setup msg\n", id, fd);
      return {};
   }
   std::vector<uint8_t> msg(out, out + size);
   free(out);
   return msg;
}
