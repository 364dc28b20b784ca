/*
 * Turns a connection result number into a sentence for the user, with the client library's own
 * name for the result behind it in brackets. The name comes from the library, the sentence from a
 * constant table searched row by row, and a result that has no row yields the bare name.
 */
#include "endReason.h"

#include "flarnClient.h"

namespace demo {

namespace {

struct Words {
   ZNXConnectionResult result;
   const char *text;
};

// The table need not be complete, since a missing result is still reported by name. Rows may share
// a text, as the two certificate ones do, because the name added in brackets tells them apart. If
// two rows held the same result, the first would win.
const Words kWords[] = {
    {ZNXCONNECT_FAILURE, "the host turned the connection down (an unknown or used ticket?)"},
    {ZNXCONNECT_TIMEOUT, "the host did not answer in time"},
    {ZNXCONNECT_REJECTED, "the host refused the ticket: it is unknown or used already"},
    {ZNXCONNECT_NETWORK_FAILURE,
     "the connection to the host was lost: the host stopped or the network failed"},
    {ZNXCONNECT_CONNECTION_LOST, "the network connection to the host was lost"},
    {ZNXCONNECT_SERVER_DISCONNECTED, "the host ended the session"},
    {ZNXCONNECT_SERVER_ERROR, "the host failed"},
    {ZNXCONNECT_SERVER_DISCONNECTED_EXPIRED, "the host ended the session: it expired"},
    {ZNXCONNECT_SERVER_DISCONNECTED_MANUAL_LOGOUT,
     "the host ended the session: its user logged out"},
    {ZNXCONNECT_SERVER_DISCONNECTED_ADMIN_MANUAL, "the host's administrator ended the session"},
    {ZNXCONNECT_CERTIFICATE_REJECTED_INVALID, "the host's certificate was refused"},
    {ZNXCONNECT_CERTIFICATE_REJECTED_LEGACY, "the host's certificate was refused"},
    {ZNXCONNECT_HOSTNAME_NOT_RESOLVABLE, "the host's name does not resolve"},
    {ZNXCONNECT_USER_INIT_DISCONNECT, "this viewer closed the session"},
    {ZNXCONNECT_GENERIC_LOGOUT, "the host ended the session: its user logged out"},
    {ZNXCONNECT_GENERIC_APP_SHUTDOWN_RESTART, "the host ended the session: it shuts down"},
    {ZNXCONNECT_SERVER_SHADOW_SESSION_ENDED, "the host ended the shared session"},
    {ZNXCONNECT_CONNECT_TLS, "the TLS handshake failed (a wrong thumbprint?)"},
    {ZNXCONNECT_NETWORK_UNREACHABLE, "the host's network cannot be reached"},
    {ZNXCONNECT_CONN_TIMEDOUT, "the connection to the host timed out"},
    {ZNXCONNECT_CONN_TERMINATED, "the connection to the host was cut"},
    {ZNXCONNECT_CONN_RESET, "the connection to the host was reset"},
    {ZNXCONNECT_CONN_ACCESS_DENIED, "the connection to the host was not allowed"},
    {ZNXCONNECT_CONN_REFUSED, "the host refused the connection: nothing listens on its port"},
    {ZNXCONNECT_HOST_UNREACHABLE, "the host cannot be reached"},
    {ZNXCONNECT_GATEWAY_ERROR, "the front proxy could not reach the session's display server"},
    {ZNXCONNECT_GATEWAY_TIMEOUT, "the session's display server did not answer the front proxy"},
    {ZNXCONNECT_PEER_UNAVAILABLE, "the session's display server is not available"},
    {ZNXCONNECT_PEER_ERROR, "the front proxy failed"},
};

} // namespace

// The parameter is a plain int32_t so that endReason.h needs no header of the client library; the
// cast to its enum stays in here.
std::string EndReasonInWords(int32_t result)
{
   // Fetched before the search because both ways out use it.
   const char *name =
       FlarnSocketClientGetConnectionResultStr(static_cast<ZNXConnectionResult>(result));
   for (const Words &w : kWords) {
      if (w.result == result) {
         return std::string(w.text) + " (" + name + ")";
      }
   }
   return name;
}

} // namespace demo
