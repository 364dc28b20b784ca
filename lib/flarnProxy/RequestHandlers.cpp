#include "RequestHandlers.h"

#include "agentLog.h"
#include "http2/ClientRequest.h"
#include "http2/Response.h"
#include "logThrottle.h"

#include "strutil.h"

#include <cstring>

const char kCertAcceptPage[] =
    "<!DOCTYPE html>\r\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n"
    "<head>\r\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\r\n"
    "<title>Certificate Helper</title>\r\n"
    "<script type=\"text/javascript\">\r\n"
    "// Back to the page that sent us here.\r\n"
    "function queryParam(name) {\r\n"
    "  var found = new RegExp(\"[?&]\" + name + \"=([^&]*)\").exec(window.location.href);\r\n"
    "  return found ? decodeURIComponent(found[1].replace(/\\+/g, \" \")) : null;\r\n"
    "}\r\n"
    "var pages = parseInt(queryParam(\"numPages\"), 10);\r\n"
    "if (isNaN(pages) || pages < 1 || pages > 4) {\r\n"
    "  pages = 2;\r\n"
    "}\r\n"
    "window.onload = function () {\r\n"
    "  setTimeout(function () { window.history.go(-pages); }, 1000);\r\n"
    "};\r\n"
    "</script>\r\n"
    "</head>\r\n"
    "<body>\r\n"
    "</body>\r\n"
    "</html>\r\n";
const size_t kCertAcceptPageLength = sizeof kCertAcceptPage - 1;

namespace {

bool refuse(http2::ClientRequest *request, const char *operation)
{
   FLARN_THROTTLED(LogError, "HandlerDefault->%s: Not allowed.\n", operation);
   if (request != nullptr) {
      request->response().RespondWithText(405, "", "ERR:p:bad method");
   }
   return false;
}

} // namespace

bool HandlerDefault::HandleGet(http2::ClientRequest *request)
{
   return refuse(request, "HandleGet");
}

bool HandlerDefault::HandlePost(http2::ClientRequest *request)
{
   return refuse(request, "HandlePost");
}

bool HandlerDefault::HandlePut(http2::ClientRequest *request)
{
   return refuse(request, "HandlePut");
}

bool HandlerImpl::HandleGet(http2::ClientRequest *request)
{
   static const char *const op = "HandleGet";
   LogInfo("HandlerImpl->%s: Handling GET.\n", op);
   if (request == nullptr) {
      LogError("HandlerImpl->%s: Invalid argument.\n", op);
      return false;
   }
   const std::string &path = request->relativePath();
   LogInfo("HandlerImpl->%s: RequestedPath: %s.\n", op, path.c_str());
   if (path.empty()) {
      request->response().RespondWithText(400, "", "ERR:bad path");
      return false;
   }
   if (StrUtil_EndsWith(path.c_str(), ".html") && path.find("certAccept") != std::string::npos) {
      request->response().SendHttpResponse(200, "", kCertAcceptPage, kCertAcceptPageLength,
                                           "text/html");
      return true;
   }
   FLARN_THROTTLED(LogWarn, "HandlerImpl->%s: GET request for missing resource %s (origin %s)\n",
                   op, path.c_str(), request->origin().c_str());
   request->response().RespondWithText(404, "", "File not found");
   return false;
}
