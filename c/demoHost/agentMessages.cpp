#include "agentMessages.h"

#include <cctype>

namespace demo {

std::string element(const std::string &doc, const std::string &name)
{
   const std::string open = "<" + name + ">";
   const size_t start = doc.find(open);
   const size_t end = start == std::string::npos ? start : doc.find("</" + name + ">", start);
   return end == std::string::npos ? ""
                                   : doc.substr(start + open.size(), end - start - open.size());
}

std::string describe(const std::string &doc)
{
   const size_t open = doc.find('<', doc.find("?>") == std::string::npos ? 0 : doc.find("?>"));
   if (open == std::string::npos) {
      return "- -";
   }
   const size_t end = doc.find_first_of(" />", open + 1);
   std::string root = doc.substr(open + 1, end == std::string::npos ? end : end - open - 1);
   std::string name = "-";
   const size_t close = doc.find('>', open);
   const size_t attr = doc.find("name=\"", open);
   if (attr != std::string::npos && attr < close) {
      const size_t valueEnd = doc.find('"', attr + 6);
      name = doc.substr(attr + 6, valueEnd - attr - 6);
   }
   return (root.empty() ? "-" : root) + " " + (name.empty() ? "-" : name);
}

std::string attribute(const std::string &doc, const std::string &name)
{
   const size_t root = doc.find('<', doc.find("?>") == std::string::npos ? 0 : doc.find("?>"));
   const size_t close = root == std::string::npos ? root : doc.find('>', root);
   const size_t at = close == std::string::npos ? close : doc.find(" " + name + "=\"", root);
   if (at == std::string::npos || at > close) {
      return "";
   }
   const size_t start = at + name.size() + 3;
   const size_t end = doc.find('"', start);
   return end == std::string::npos ? "" : doc.substr(start, end - start);
}

bool validId(const std::string &id)
{
   if (id.empty() || id.size() > 64) {
      return false;
   }
   for (char c : id) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
         return false;
      }
   }
   return true;
}

void RecordingTickets::Set(const std::string &id, int32_t port, const std::string &token)
{
   std::lock_guard<std::mutex> hold(lock_);
   tickets_[id] = {port, token};
}

bool RecordingTickets::Get(const std::string &id, int32_t *port, std::string *token)
{
   std::lock_guard<std::mutex> hold(lock_);
   const auto found = tickets_.find(id);
   if (found == tickets_.end()) {
      return false;
   }
   *port = found->second.first;
   *token = found->second.second;
   return true;
}

std::string recorderAnswer(const std::string &payload, RecordingTickets &tickets,
                           const std::set<std::string> &sessionIds)
{
   const std::string kind = describe(payload);
   if (kind == "Request PrepareRecordingSession") {
      const std::string id = attribute(payload, "desktopid");
      int32_t port = 0;
      std::string token;
      const bool known = validId(id) && tickets.Get(id, &port, &token);
      return std::string(kXmlDeclaration) +
             "<Response name=\"PrepareRecordingSession\" id=\"1\" returncode=\"" +
             (known ? "0\" port=\"" + std::to_string(port) + "\" vauth=\"" + token +
                          "\" desktopid=\"" + id + "\"/>"
                    : "1\"/>");
   }
   if (kind == "Request GetSessionList") {
      std::string list;
      for (const std::string &id : sessionIds) {
         list += "<Session>" + id + "</Session>";
      }
      return std::string(kXmlDeclaration) +
             "<Response name=\"GetSessionList\" id=\"1\" returncode=\"0\"><SessionList>" + list +
             "</SessionList></Response>";
   }
   return "";
}

} // namespace demo
