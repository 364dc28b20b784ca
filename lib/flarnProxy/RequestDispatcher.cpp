/*
 * Routes HTTP requests to handlers and vets WebSocket upgrades. Initialize stores the connection
 * manager and fills the handler table through InstallHandler; Dispatch then takes the first entry
 * whose method bits and pattern both fit, so the order of installation is the order of priority.
 * HandleWebSocketUpgrade checks the version, the ticket's text and its worker, and reports the
 * outcome as an HTTP status. Worker address, relay key and socket pair calls go on to the manager,
 * which must have been set first.
 */
#include "RequestDispatcher.h"

#include "CommonUtils.h"
#include "LoggerWrapper.h"
#include "WorkerSessionMgr.h"
#include "agentLog.h"
#include "http2/ClientRequest.h"
#include "http2/Response.h"
#include "logThrottle.h"

#include "base64.h"
#include "panic.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

constexpr int32_t kMaskedChars = 6;
// Equal to OpenSSL's largest digest size, although SHA-1 itself fills only 20 bytes.
constexpr size_t kDigestBufferMin = 64;
constexpr long kMinWebSocketVersion = 8;
// The fixed GUID of the WebSocket protocol, appended to the client's key before hashing; with any
// other text a client rejects the handshake.
const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// One bit per method lets one entry serve several: 7 covers GET, POST and PUT. The 0 for any other
// code shares no bit with an entry and so matches none.
int methodMask(int code)
{
   switch (code) {
   case http2::kGet:
      return 1;
   case http2::kPost:
      return 2;
   case http2::kPut:
      return 4;
   default:
      return 0;
   }
}

// Everything except GET and POST reads as PUT, so the code must have passed methodMask first.
const char *methodName(int code)
{
   return code == http2::kGet ? "GET" : code == http2::kPost ? "POST" : "PUT";
}

bool entryMatches(const HandlerEntry &entry, const std::string &path, int methods)
{
   if ((entry.methods & methods) == 0) {
      return false;
   }
   // One trailing slash more or less on either side is ignored: "certAccept.html/" finds the entry
   // "certAccept.html".
   if (path == entry.pattern || path + "/" == entry.pattern || entry.pattern + "/" == path) {
      return true;
   }
   return WildcardMatch(path, entry.pattern);
}

// Letters, digits, '-', '_' and '.': what tickets, sessions and routes are made of, and all that
// may be pasted into the loopback request line.
bool isTokenText(const std::string &text)
{
   // Empty text passes, so a caller that needs a value tests for that itself, as
   // HandleWebSocketUpgrade does for the ticket and the route but not for the session.
   for (char c : text) {
      // The cast is needed because isalnum is undefined for the negative values a plain char can
      // hold.
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
         return false;
      }
   }
   return true;
}

unsigned long long since(int64_t startMs)
{
   return static_cast<unsigned long long>(CommonUtils::GetClock64() - startMs);
}

} // namespace

bool WildcardMatch(const std::string &text, const std::string &pattern)
{
   // Iterative with one back-tracking point: linear in practice, never recursive.
   size_t t = 0;
   size_t p = 0;
   size_t starAt = std::string::npos;
   size_t starText = 0;
   while (t < text.size()) {
      if (p < pattern.size() && pattern[p] == '*') {
         // The star first stands for nothing. A later star replaces this one as the point to
         // return to, since widening the earlier one could not help any more.
         starAt = p++;
         starText = t;
      } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
         t++;
         p++;
      } else if (starAt != std::string::npos) {
         // On a mismatch the last star takes one more character and matching resumes behind it.
         // For "*.js" and "a.b.js" the first dot fits, b fails against j, and the star grows until
         // it covers "a.b".
         p = starAt + 1;
         t = ++starText;
      } else {
         return false;
      }
   }
   // With the text used up, only stars may remain, as they can stand for nothing: "ab" matches
   // "ab**" but not "ab?".
   while (p < pattern.size() && pattern[p] == '*') {
      p++;
   }
   return p == pattern.size();
}

std::string Base64EncodeToString(const unsigned char *bytes, size_t length)
{
   std::string text(Base64_EncodedLength(bytes, length), '\0');
   size_t written = 0;
   if (!Base64_Encode(bytes, length, &text[0], text.size(), &written)) {
      return "";
   }
   // Cutting to the count written drops any NUL bytes left over from the pre-filled buffer.
   text.resize(written);
   return text;
}

std::string WebSocketAcceptValue(IRequestDispatcher &dispatcher, const std::string &key)
{
   unsigned char digest[kDigestBufferMin];
   unsigned int length = 0;
   if (!dispatcher.EvpSha1(key + kWebSocketGuid, sizeof digest, digest, &length)) {
      // An empty string is the failure value here, as in Base64EncodeToString, so callers have to
      // test for it.
      return "";
   }
   // The 20 bytes of a SHA-1 digest become 28 characters.
   return Base64EncodeToString(digest, length);
}

bool RequestDispatcher::Initialize(IConnectionCtrlMgr *manager)
{
   static const char *const op = "Initialize";
   if (manager == nullptr) {
      LogError("RequestDispatcher->%s: Invalid Connection Control Manager.\n", op);
      return false;
   }
   manager_ = manager;
   if (!InstallHandler(std::make_shared<HandlerImpl>(), "certAccept.html", 1)) {
      LogError("RequestDispatcher->%s: Unable to install certificate accept handler.\n", op);
      return false;
   }
   // Has to come last: "*" fits every path and 7 every method, so after it InstallHandler finds
   // any further pattern with one of these methods a duplicate and panics. For the same reason
   // Initialize can succeed only once per dispatcher.
   if (!InstallHandler(std::make_shared<HandlerDefault>(), "*", 7)) {
      LogError("RequestDispatcher->%s: Unable to install catch all handler.\n", op);
      return false;
   }
   LogDebug("RequestDispatcher->%s: RequestDispatcher is initialized.\n", op);
   return true;
}

bool RequestDispatcher::InstallHandler(std::shared_ptr<IRequestHandler> handler,
                                       const std::string &pattern, int methods)
{
   // The new pattern is looked up as if it were a request path, so an earlier wildcard that covers
   // it counts as a duplicate too. A shared method bit is needed: the same pattern with masks 1
   // and 2 can be installed twice.
   if (FindTableEntryForRequest(pattern, methods) != nullptr) {
      LogError("RequestDispatcher->%s: Duplicate handler for path %s!\n", "InstallHandler",
               pattern.c_str());
      Panic("NOT_REACHED %s:%d\n", "lib/flarnProxy/RequestDispatcher", __LINE__);
   }
   LogDebug("RequestDispatcher->%s: Install/register a syncrounous handler.\n", "InstallHandler");
   // Each entry is its own heap object, so a pointer returned by FindTableEntryForRequest stays
   // valid when the table grows.
   table_.push_back(
       std::make_shared<HandlerEntry>(HandlerEntry{std::move(handler), pattern, methods, 0}));
   return true;
}

const HandlerEntry *RequestDispatcher::FindTableEntryForRequest(const std::string &relativePath,
                                                                int methods) const
{
   for (const auto &entry : table_) {
      if (entryMatches(*entry, relativePath, methods)) {
         return entry.get();
      }
   }
   LogDebug("RequestDispatcher->%s: No entry found.\n", "FindTableEntryForRequest");
   return nullptr;
}

bool RequestDispatcher::Dispatch(std::unique_ptr<http2::ClientRequest> request)
{
   static const char *const op = "Dispatch";
   if (request == nullptr) {
      LogError("RequestDispatcher->%s: RequestDispatcher::Dispatch got NULL request.\n", op);
      return false;
   }
   const int code = request->method();
   if (methodMask(code) == 0) {
      LogError("RequestDispatcher->Unsupported request.\n");
      Panic("NOT_REACHED %s:%d\n", "lib/flarnProxy/RequestDispatcher", __LINE__);
   }
   const std::string &path = request->relativePath();
   LogDebug("RequestDispatcher->%s: %s request for %s\n", op, methodName(code), path.c_str());
   const HandlerEntry *entry = FindTableEntryForRequest(path, methodMask(code));
   if (entry == nullptr) {
      FLARN_THROTTLED(LogWarn, "RequestDispatcher->%s: No handler for %s %s (origin %s)\n", op,
                      methodName(code), path.c_str(), request->origin().c_str());
      request->response().RespondWithText(404, "", "Not found");
      // Still true, because the request has been answered, if with a 404; false is returned only
      // for a null request.
      return true;
   }
   // The answer has passed to the connection once the handler returns: the request goes either
   // way.
   switch (code) {
   case http2::kGet:
      // The handler only borrows the request, which is destroyed when Dispatch returns, so it must
      // not keep the pointer.
      entry->handler->HandleGet(request.get());
      break;
   case http2::kPost:
      entry->handler->HandlePost(request.get());
      break;
   default:
      entry->handler->HandlePut(request.get());
      break;
   }
   return true;
}

int RequestDispatcher::HandleWebSocketUpgrade(http2::ClientRequest *request, std::string &cookieOut,
                                              std::string &subProtocolListOut,
                                              std::string &vAuthOut)
{
   static const char *const op = "HandleWebSocketUpgrade";
   const int64_t startMs = CommonUtils::GetClock64();
   const std::string versionText = request->GetHeader("sec-websocket-version");
   // strtol reports overflow through errno and never clears it, so an old ERANGE would otherwise
   // refuse a good version.
   errno = 0;
   char *end = nullptr;
   const long version = strtol(versionText.c_str(), &end, 10);
   // A missing or non-numeric header leaves end at the start. 7 is refused and 13 passes; text
   // after the digits is ignored, so "13, 8" counts as 13.
   if (end == versionText.c_str() || errno == ERANGE || version < kMinWebSocketVersion ||
       version > INT_MAX) {
      FLARN_THROTTLED(LogError, "RequestDispatcher->%s: Unsupported version (%llu ms).\n", op,
                      since(startMs));
      return 501;
   }
   std::string protocols = request->GetHeader("sec-websocket-protocol");
   // Leaves a bare comma-separated list: "a, b" becomes "a,b".
   protocols.erase(std::remove(protocols.begin(), protocols.end(), ' '), protocols.end());
   const std::string session = request->GetQueryParam("session");
   const std::string vauth = request->GetQueryParam("vauth");
   if (vauth.empty()) {
      FLARN_THROTTLED(
          LogError,
          "RequestDispatcher->%s: vAuth is not specified, ignore websocket upgrade request "
          "(%llu ms).\n",
          op, since(startMs));
      return 400;
   }
   // From here on the log gets the ticket and the session in masked form only.
   const std::string maskedVauth = Log_Mask(vauth, kMaskedChars);
   if (!isTokenText(vauth) || !isTokenText(session) || request->route().empty() ||
       !isTokenText(request->route())) {
      FLARN_THROTTLED(
          LogError,
          "RequestDispatcher->%s: vAuth %s, its session or its route is malformed, ignore "
          "websocket upgrade request (%llu ms).\n",
          op, maskedVauth.c_str(), since(startMs));
      return 400;
   }
   const std::string maskedSession = Log_Mask(session, kMaskedChars);
   LogInfo("RequestDispatcher->%s: Parsed HTTP headers from client request vAuth: %s, cookie: %s, "
           "subprotocolList: %s\n",
           op, maskedVauth.c_str(), maskedSession.c_str(), protocols.c_str());
   // Asked last, so the session manager is only consulted about a ticket that is present and well
   // formed.
   if (!WorkerSessionMgr::Create()->IsWorkerAlive(vauth)) {
      FLARN_THROTTLED(
          LogError,
          "RequestDispatcher->%s: Connection with vAuth %s does not have a worker process. "
          "Rejecting connection. (%llu ms)\n",
          op, maskedVauth.c_str(), since(startMs));
      return 403;
   }
   // The outputs are written after the last refusal, so with any status but 200 the caller's
   // strings are unchanged.
   subProtocolListOut = protocols;
   cookieOut = session;
   vAuthOut = vauth;
   LogDebug("RequestDispatcher->%s: subProtocolListOut=%s\n cookieOut=%s\n vAuthOut=%s\n", op,
            protocols.c_str(), maskedSession.c_str(), maskedVauth.c_str());
   return 200;
}

bool RequestDispatcher::GetWorkerIpAndPort(const std::string &vauth, std::string &ip,
                                           std::string &port)
{
   // Holds until Initialize has been given a manager; ip and port are left untouched then.
   if (manager_ == nullptr) {
      LogError("RequestDispatcher->%s: Connection manager is not initialized.\n",
               "GetWorkerIpAndPort");
      return false;
   }
   return manager_->GetWorkerIpAndPort(vauth, ip, port);
}

bool RequestDispatcher::GetRelayKey(const std::string &vauth, std::string &keyHex)
{
   // Without a manager this is a silent false, unlike the logged failures of GetWorkerIpAndPort
   // and Push.
   return manager_ != nullptr && manager_->GetRelayKey(vauth, keyHex);
}

bool RequestDispatcher::Push(const boost::shared_ptr<http2::IWebSocket> &clientFacing,
                             const boost::shared_ptr<http2::IWebSocket> &loopback)
{
   if (manager_ == nullptr) {
      LogError("RequestDispatcher->%s: Connection manager is not initialized.\n", "Push");
      return false;
   }
   return manager_->Push(clientFacing, loopback);
}

bool RequestDispatcher::EvpSha1(const std::string &data, size_t bufferSize, unsigned char *digest,
                                unsigned int *digestLength)
{
   // The buffer must offer 64 bytes however short the digest is, and empty data is refused rather
   // than hashed.
   if (data.empty() || digest == nullptr || digestLength == nullptr ||
       bufferSize < kDigestBufferMin) {
      LogError("RequestDispatcher->%s: Invalid argument for digest generation.\n", "EvpSha1");
      return false;
   }
   EVP_MD_CTX *ctx = EVP_MD_CTX_new();
   if (ctx == nullptr) {
      return false;
   }
   const bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                   EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                   EVP_DigestFinal_ex(ctx, digest, digestLength) == 1;
   // The chain above stops at its first failing step and keeps the outcome in ok, so the context
   // is freed on success and failure alike.
   EVP_MD_CTX_free(ctx);
   return ok;
}
