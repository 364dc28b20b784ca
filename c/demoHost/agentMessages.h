// The few pieces of the agent's XML messages that the stand-ins read and write: the text of an
// element, the root element's name and attributes, identifiers, and the answers to the session
// recorder's requests (the recording connection of each desktop by its id). Lookups are plain
// text searches over a document the stand-in received on its own IPC link.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace demo {

constexpr const char *kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// The text between the first open and close tags of name, or "" when there is none.
std::string element(const std::string &doc, const std::string &name);
// "ROOT NAME" of an XML document: its first element and that element's name attribute.
std::string describe(const std::string &doc);
// The value of the root element's attribute name, or "".
std::string attribute(const std::string &doc, const std::string &name);
// 1 to 64 letters, digits, '-' or '_'.
bool validId(const std::string &id);

// The recording connection's port and ticket of each desktop's display server.
class RecordingTickets {
 public:
   void Set(const std::string &id, int32_t port, const std::string &token);
   bool Get(const std::string &id, int32_t *port, std::string *token);

 private:
   std::mutex lock_;
   std::map<std::string, std::pair<int32_t, std::string>> tickets_;
};

// The answer to a recorder's request: PrepareRecordingSession with the desktop's recording
// ticket (a refusal for a desktop without one), GetSessionList with sessionIds; "" for what needs
// no answer.
std::string recorderAnswer(const std::string &payload, RecordingTickets &tickets,
                           const std::set<std::string> &sessionIds);

} // namespace demo
