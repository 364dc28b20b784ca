#include "IpcMsgDispatcher.h"

#include "CommonUtils.h"
#include "DesktopInstanceMgr.h"
#include "LoggerWrapper.h"
#include "agentLog.h"
#include "ipcClient.h"
#include "pipeRequest.h"
#include "secretCut.h"
#include "startRequest.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

// How long a document may wait for room in the IPC client's queue.
constexpr int kSendTimeoutMs = 5000;
constexpr const char *kTokenPath = "Notify.Token";

// The service's binding.
class ServiceTarget : public IpcRequestTarget {
 public:
   bool destroyDesktop(uint64_t id) override
   {
      return Desktop::DesktopInstanceMgr::instance()->destroyDesktop(id);
   }
   bool startProgram(uint64_t desktopId, int connectionId, const std::string &name,
                     const std::string &path, const std::vector<std::string> &params,
                     bool monitor) override
   {
      return Desktop::DesktopInstanceMgr::instance()->startProgram(desktopId, connectionId, name,
                                                                   path, params, monitor);
   }
   bool actionProgram(uint64_t id, const std::string &json) override
   {
      return Desktop::DesktopInstanceMgr::instance()->actionProgram(id, json);
   }
   bool actionLogLevel(const std::string &json) override
   {
      return Desktop::DesktopInstanceMgr::instance()->actionLogLevel(json);
   }
   bool handleSso(uint64_t id, const std::string &json) override
   {
      return Desktop::DesktopInstanceMgr::instance()->handleSso(id, json);
   }
   bool changeLogLevel(const std::string &level) override
   {
      LoggerWrapper *logger = LoggerWrapper::Current();
      if (logger == nullptr) {
         return false;
      }
      logger->ChangeLogLevel(level);
      return true;
   }
   void endLink() override { unregisterIpcService(); }
   bool send(const std::string &document) override
   {
      return invokeMsg(document.data(), static_cast<unsigned int>(document.size()), 0, nullptr,
                       nullptr, kSendTimeoutMs);
   }
};

pt::xml_writer_settings<std::string> DocumentSettings()
{
   return pt::xml_writer_settings<std::string>(' ', 0, "utf-8");
}

std::string DocumentText(const pt::ptree &tree)
{
   std::ostringstream out;
   pt::write_xml(out, tree, DocumentSettings());
   return out.str();
}

int32_t WireId(int64_t id)
{
   return static_cast<int32_t>(id);
}

// The direct child of that name (the first one); throws ptree_bad_path when there is none, as
// the tree's own path look-ups do.
const pt::ptree &Child(const pt::ptree &tree, const char *name)
{
   const auto it = tree.find(name);
   if (it == tree.not_found()) {
      throw pt::ptree_bad_path("No such node", pt::ptree::path_type(name));
   }
   return it->second;
}

// The member read as a decimal int (blanks before it allowed, nothing after it), as the
// property tree's own conversion reads it; throws ptree_bad_path when it is missing and
// ptree_bad_data when it does not convert.
int MemberInt(const pt::ptree &tree, const char *name)
{
   const std::string &text = Child(tree, name).data();
   const char *begin = text.c_str();
   char *end = nullptr;
   errno = 0;
   const long value = strtol(begin, &end, 10);
   if (end == begin || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
      throw pt::ptree_bad_data(std::string("conversion of data to type \"int\" failed"), text);
   }
   return static_cast<int>(value);
}

// The XML reader and the tree's writers recurse once per element level: a document nested
// deeper than this, or whose markup does not end, is refused before it is read.
constexpr size_t kMaxDocumentDepth = 32;

// Whether text[pos...] begins with prefix.
bool StartsAt(const std::string &text, size_t pos, const char *prefix, size_t length)
{
   return text.size() - pos >= length && memcmp(text.data() + pos, prefix, length) == 0;
}

bool IsXmlSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsNameChar(char c)
{
   return c != '\0' && c != '/' && c != '>' && c != '?' && !IsXmlSpace(c);
}

bool IsAttributeNameChar(char c)
{
   return IsNameChar(c) && c != '<' && c != '=' && c != '!';
}

// Where an element's start tag, its name beginning at pos, ends: the name (which may hold '<'
// and quotes), attributes of the form name = "value" or 'value', then ">" or "/>". npos where
// the reader would find it malformed.
size_t StartTagEnd(const std::string &text, size_t pos, bool &opensElement)
{
   const size_t size = text.size();
   const auto skipSpace = [&] {
      while (pos < size && IsXmlSpace(text[pos])) {
         pos++;
      }
   };
   const size_t name = pos;
   while (pos < size && IsNameChar(text[pos])) {
      pos++;
   }
   if (pos == name) {
      return std::string::npos;
   }
   skipSpace();
   while (pos < size && IsAttributeNameChar(text[pos])) {
      while (pos < size && IsAttributeNameChar(text[pos])) {
         pos++;
      }
      skipSpace();
      if (pos >= size || text[pos] != '=') {
         return std::string::npos;
      }
      pos++;
      skipSpace();
      if (pos >= size || (text[pos] != '"' && text[pos] != '\'')) {
         return std::string::npos;
      }
      const size_t close = text.find(text[pos], pos + 1);
      if (close == std::string::npos) {
         return std::string::npos;
      }
      pos = close + 1;
      skipSpace();
   }
   if (pos < size && text[pos] == '>') {
      opensElement = true;
      return pos + 1;
   }
   if (pos + 1 < size && text[pos] == '/' && text[pos + 1] == '>') {
      return pos + 2;
   }
   return std::string::npos;
}

// Where the markup that begins at pos ends (the position behind it), read as the document reader
// reads it: comments to "-->", CDATA to "]]>", processing instructions to "?>", a document type
// to the '>' outside its brackets, other "<!" markup and closing tags to the first '>', and an
// element's start tag as StartTagEnd reads it. npos when it does not end or is malformed there:
// the reader would refuse the document, and it is refused here first.
size_t MarkupEnd(const std::string &text, size_t pos, bool &opensElement)
{
   opensElement = false;
   const auto past = [&](const char *end, size_t from) {
      const size_t at = text.find(end, from);
      return at == std::string::npos ? at : at + strlen(end);
   };
   const char second = pos + 1 < text.size() ? text[pos + 1] : '\0';
   if (second == '/') {
      return past(">", pos + 2);
   }
   if (second == '?') {
      return past("?>", pos + 2);
   }
   if (second == '!') {
      if (StartsAt(text, pos, "<!--", 4)) {
         return past("-->", pos + 4);
      }
      if (StartsAt(text, pos, "<![CDATA[", 9)) {
         return past("]]>", pos + 9);
      }
      if (!StartsAt(text, pos, "<!DOCTYPE", 9) || pos + 9 >= text.size() ||
          !IsXmlSpace(text[pos + 9])) {
         return past(">", pos + 2);
      }
      size_t brackets = 0;
      for (size_t i = pos + 9; i < text.size(); i++) {
         if (text[i] == '[') {
            brackets++;
         } else if (text[i] == ']' && brackets > 0) {
            brackets--;
         } else if (text[i] == '>' && brackets == 0) {
            return i + 1;
         }
      }
      return std::string::npos;
   }
   return StartTagEnd(text, pos + 1, opensElement);
}

// True when the text's elements nest at most maxDepth deep and its markup ends, read the way the
// document reader reads it (which recurses once per element level).
bool NestingWithin(const std::string &text, size_t maxDepth)
{
   size_t depth = 0;
   size_t pos = 0;
   while ((pos = text.find('<', pos)) != std::string::npos) {
      const bool closing = pos + 1 < text.size() && text[pos + 1] == '/';
      bool opensElement = false;
      pos = MarkupEnd(text, pos, opensElement);
      if (pos == std::string::npos) {
         return false;
      }
      if (closing) {
         depth -= depth > 0 ? 1 : 0;
      } else if (opensElement && ++depth > maxDepth) {
         return false;
      }
   }
   return true;
}

// An identifier of 0 or below routes to no desktop of the agent's.
bool RoutableId(int64_t id, const char *handler)
{
   if (id > 0) {
      return true;
   }
   LogError("%s: Invalid desktop id %lld.\n", handler, static_cast<long long>(id));
   return false;
}

} // namespace

struct IpcMsgDispatcher::Request {
   const pt::ptree &document;
   const pt::ptree &root; // the "Request" element
   int64_t desktopId = 0;
   // The document as the launchers' JSON, made on first use.
   std::string json() { return requestJson(document); }
};

struct IpcMsgDispatcher::Route {
   const char *element;
   // The element holds the desktop identifier "DesktopId".
   bool routedById;
   bool (IpcMsgDispatcher::*handle)(Request &request);
};

const IpcMsgDispatcher::Route IpcMsgDispatcher::kRoutes[] = {
    {"DestroyDesktop", true, &IpcMsgDispatcher::ProcessDestroyDesktop},
    {"StartProcess", true, &IpcMsgDispatcher::ProcessStartProgram},
    {"StopProcess", true, &IpcMsgDispatcher::ProcessStopProcess},
    {"ExitServer", false, &IpcMsgDispatcher::ProcessExitService},
    {"SetLogLevel", false, &IpcMsgDispatcher::ProcessSetLogLevel},
    {"SSO", true, &IpcMsgDispatcher::ProcessSso},
};

std::shared_ptr<IpcMsgDispatcher> IpcMsgDispatcher::instance()
{
   static ServiceTarget *target = new ServiceTarget;
   static std::shared_ptr<IpcMsgDispatcher> *dispatcher =
       new std::shared_ptr<IpcMsgDispatcher>(std::make_shared<IpcMsgDispatcher>(*target));
   return *dispatcher;
}

IpcMsgDispatcher::IpcMsgDispatcher(IpcRequestTarget &target) : target_(target) {}

void IpcMsgDispatcher::ParseMsgPayload(const std::string &text)
{
   // Only up to the first element or attribute that names a password, in any case.
   LogInfo("Receive IPC message: %s\n", textForLog(text).c_str());
   if (!NestingWithin(text, kMaxDocumentDepth)) {
      LogError("%s: Parse ptree xml error, cause: unterminated markup or elements nested deeper "
               "than %zu\n",
               "ParseMsgPayload", kMaxDocumentDepth);
      return;
   }
   try {
      std::istringstream in(text);
      pt::ptree document;
      // Comments are no content: they never reach a launcher as arguments or variables.
      pt::read_xml(in, document, pt::xml_parser::no_comments);
      const pt::ptree &root = Child(document, "Request");
      const pt::ptree &attributes = Child(root, "<xmlattr>");
      const std::string &name = Child(attributes, "name").data();
      const int requestId = std::stoi(Child(attributes, "id").data());

      Request request{document, root};
      bool result = false;
      for (const Route &route : kRoutes) {
         const auto kind = root.find(route.element);
         if (kind == root.not_found()) {
            continue;
         }
         if (route.routedById) {
            request.desktopId = MemberInt(kind->second, "DesktopId");
         }
         result = (this->*route.handle)(request);
         break;
      }
      if (!result) {
         SendResponse(request.desktopId, requestId, name, false, "");
      }
   } catch (const pt::xml_parser_error &e) {
      LogError("%s: Parse ptree xml error, cause: %s\n", "ParseMsgPayload", e.what());
   } catch (const pt::json_parser_error &e) {
      LogError("%s: Parse ptree json error, cause: %s\n", "ParseMsgPayload", e.what());
   } catch (const pt::ptree_error &e) {
      LogError("%s: Parse ptree error, cause: %s\n", "ParseMsgPayload", e.what());
   } catch (const std::exception &e) {
      LogError("%s: Parse error, cause: %s\n", "ParseMsgPayload", e.what());
   }
}

bool IpcMsgDispatcher::ProcessDestroyDesktop(Request &request)
{
   LogInfo("%s: Process destroy desktop message.\n", "ProcessDestroyDesktop");
   if (!RoutableId(request.desktopId, "ProcessDestroyDesktop")) {
      return false;
   }
   return target_.destroyDesktop(static_cast<uint64_t>(request.desktopId));
}

bool IpcMsgDispatcher::ProcessStartProgram(Request &request)
{
   const std::string json = request.json();
   const int64_t desktopId = request.desktopId;
   LogInfo("%s: Process start process message.\n", "ProcessStartProgram");
   try {
      const pt::ptree &start = Child(request.root, "StartProcess");
      const std::string &name = Child(start, "ProcessName").data();
      // Only plain texts become arguments and variables, here and in the launcher.
      const StartProcessTexts texts = ReadStartProcessTexts(start);
      if (name == "appScanner") {
         const int connectionId = MemberInt(start, "ConnectionId");
         const std::string &path = Child(start, "ProcessPath").data();
         const bool monitor = start.get<bool>("Monitor");
         return target_.startProgram(static_cast<uint64_t>(desktopId), connectionId, name, path,
                                     texts.arguments, monitor);
      }
      if (!RoutableId(desktopId, "ProcessStartProgram")) {
         return false;
      }
      return target_.actionProgram(static_cast<uint64_t>(desktopId), json);
   } catch (const pt::ptree_error &e) {
      LogError("%s: Failed to start process for desktop %lu, cause: %s\n", "ProcessStartProgram",
               static_cast<unsigned long>(desktopId), e.what());
   } catch (const std::exception &e) {
      LogError("%s: Parse error, cause: %s\n", "ProcessStartProgram", e.what());
   }
   return false;
}

bool IpcMsgDispatcher::ProcessStopProcess(Request &request)
{
   const std::string json = request.json();
   if (!RoutableId(request.desktopId, "ProcessStopProcess")) {
      return false;
   }
   return target_.actionProgram(static_cast<uint64_t>(request.desktopId), json);
}

bool IpcMsgDispatcher::ProcessExitService(Request &)
{
   LogInfo("%s: Process exit service message.\n", "ProcessExitService");
   target_.endLink();
   return true;
}

bool IpcMsgDispatcher::ProcessSetLogLevel(Request &request)
{
   const std::string &level = Child(Child(request.root, "SetLogLevel"), "Level").data();
   if (level.empty() || !target_.changeLogLevel(level)) {
      LogError("Invalid logger or level %s value\n", level.c_str());
      return false;
   }
   const std::string json = request.json();
   LogInfo("%s: Process set loglevel message.\n", "ProcessSetLogLevel");
   return target_.actionLogLevel(json);
}

bool IpcMsgDispatcher::ProcessSso(Request &request)
{
   const std::string json = request.json();
   if (!RoutableId(request.desktopId, "ProcessSso")) {
      return false;
   }
   return target_.handleSso(static_cast<uint64_t>(request.desktopId), json);
}

void IpcMsgDispatcher::SendResponse(int64_t desktopId, int requestId, const std::string &name,
                                    bool result, const std::string &errorReason)
{
   pt::ptree tree;
   try {
      tree.put("Response.<xmlattr>.id", requestId);
      tree.put("Response.<xmlattr>.name", name);
      tree.put("Response.Result", result);
      if (desktopId != 0) {
         tree.put("Response.DesktopId", WireId(desktopId));
      }
      if (!result && !errorReason.empty()) {
         tree.put("Response.ErrorReason", errorReason);
      }
   } catch (const pt::ptree_error &e) {
      LogError("%s: ptree put error, cause: %s\n", "SendResponse", e.what());
      return;
   } catch (const std::exception &e) {
      LogError("%s: ptree error, cause: %s\n", "SendResponse", e.what());
      return;
   }
   sendIpcMessage(tree);
}

void IpcMsgDispatcher::NotifyDesktopReady(uint64_t desktopId, int type,
                                          const std::string &xDisplay,
                                          const std::string &xAuthority,
                                          const std::string &token, const std::string &userName)
{
   LogInfo("%s: Notify desktop ready.\n", "NotifyDesktopReady");
   pt::ptree tree;
   try {
      tree.put("Notify.<xmlattr>.name", "DesktopReady");
      tree.put("Notify.DesktopId", WireId(static_cast<int64_t>(desktopId)));
      tree.put("Notify.XDisplay", xDisplay);
      tree.put("Notify.XAuthority", xAuthority);
      tree.put(kTokenPath, token);
      if (type == Desktop::DESKTOP_TYPE_CONSOLE) {
         tree.put("Notify.IsConsole", true);
         tree.put("Notify.UserName", userName);
         tree.put("Notify.UserDomain", CommonUtils::GetHostDomain());
      } else if (type == Desktop::DESKTOP_TYPE_XDMCP) {
         tree.put("Notify.IsXdmcp", true);
      }
   } catch (const pt::ptree_error &e) {
      LogError("%s: ptree put error, cause: %s\n", "NotifyDesktopReady", e.what());
      return;
   } catch (const std::exception &e) {
      LogError("%s: ptree error, cause: %s\n", "NotifyDesktopReady", e.what());
      return;
   }
   sendIpcMessage(tree);
}

void IpcMsgDispatcher::NotifyDesktopDestroyed(uint64_t desktopId)
{
   LogInfo("%s: Notify desktop destroyed.\n", "NotifyDesktopDestroyed");
   pt::ptree tree;
   try {
      tree.put("Notify.<xmlattr>.name", "DesktopDestroyed");
      tree.put("Notify.DesktopId", WireId(static_cast<int64_t>(desktopId)));
   } catch (const pt::ptree_error &e) {
      LogError("%s: ptree put error, cause: %s\n", "NotifyDesktopDestroyed", e.what());
      return;
   } catch (const std::exception &e) {
      LogError("%s: ptree error, cause: %s\n", "NotifyDesktopDestroyed", e.what());
      return;
   }
   sendIpcMessage(tree);
}

void IpcMsgDispatcher::NotifyMachineIdChanged(const std::string &machineId)
{
   LogInfo("%s: Notify machineId changed.\n", "NotifyMachineIdChanged");
   pt::ptree tree;
   try {
      tree.put("Notify.<xmlattr>.name", "MachineIdChanged");
      tree.put("Notify.MachineId", machineId);
   } catch (const pt::ptree_error &e) {
      LogError("%s: NotifyMachineIdChanged error, exception: %s\n", "NotifyMachineIdChanged",
               e.what());
      return;
   } catch (const std::exception &e) {
      LogError("%s: ptree error, cause: %s\n", "NotifyMachineIdChanged", e.what());
      return;
   }
   sendIpcMessage(tree);
}

bool IpcMsgDispatcher::sendIpcMessage(const pt::ptree &tree)
{
   const std::string text = DocumentText(tree);
   if (tree.get_optional<std::string>(kTokenPath)) {
      pt::ptree masked = tree;
      masked.put(kTokenPath, Log_Mask("", 0));
      LogInfo("Send IPC message: %s\n", DocumentText(masked).c_str());
   } else {
      LogInfo("Send IPC message: %s\n", text.c_str());
   }
   if (!target_.send(text)) {
      LogError("%s: Failed to send the IPC message.\n", "sendIpcMessage");
      return false;
   }
   return true;
}

void onIpcMessage(char *payload, unsigned int length, void *)
{
   try {
      IpcMsgDispatcher::instance()->ParseMsgPayload(std::string(payload, length));
   } catch (const std::exception &e) {
      LogError("%s: Failed to handle the IPC message: %s\n", "onIpcMessage", e.what());
   }
}
