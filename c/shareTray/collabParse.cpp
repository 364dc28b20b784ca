// The documents the server sends: lookup answers, collaborator updates and the broker data.

#include "collabMessages.h"

#include "agentLog.h"
#include "clientInfo.h"
#include "collaboratorList.h"
#include "trayXml.h"

#include <libxml/parser.h>

#include <glib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace {

using Text = std::optional<std::string>;

std::mutex &messageLock()
{
   static std::mutex *lock = new std::mutex;
   return *lock;
}

// The text of each named child of parent, the last one of a name winning; none when absent.
template <size_t N>
std::array<Text, N> collectChildren(const xmlNode *parent, const char *const (&names)[N])
{
   std::array<Text, N> values;
   for (xmlNodePtr child = parent->children; child != nullptr; child = child->next) {
      for (size_t i = 0; i < N; i++) {
         if (isElement(child, names[i])) {
            values[i] = elementText(child);
         }
      }
   }
   return values;
}

const char *cOrNull(const Text &text)
{
   return text ? text->c_str() : nullptr;
}

// A decimal identifier; 0 (which no record has) for none, other characters or overflow.
uint32_t parseId(const Text &text)
{
   if (!text || text->empty()) {
      return 0;
   }
   uint64_t value = 0;
   for (char c : *text) {
      if (c < '0' || c > '9') {
         return 0;
      }
      value = value * 10 + uint64_t(c - '0');
      if (value > UINT32_MAX) {
         return 0;
      }
   }
   return uint32_t(value);
}

bool isTrue(const Text &text)
{
   return text && *text == "true";
}

void validAccount(const xmlNode *root)
{
   const xmlNode *info = firstElementChild(root);
   if (info == nullptr) {
      LogError("Account not exist\n");
      return;
   }
   if (!isElement(info, "ACCOUNTINFO") || firstElementChild(info) == nullptr) {
      LogVerbose("Lookkup response: ");
      updateCollaboratorLookedupState(0);
      LogError("Account Info Error\n");
      listAllCollaborators();
      return;
   }
   const auto [name, email, account, sid, msgId] =
       collectChildren(info, {"NAME", "EMAIL", "ACCOUNT", "SID", "MSGID"});
   const uint32_t id = parseId(msgId);
   LogVerbose("Lookkup response: ");
   updateCollaboratorLookedupState(id);
   if (name) {
      LogVerbose("name %s, ", name->c_str());
   }
   if (email) {
      LogVerbose("email %s, ", email->c_str());
   }
   if (account) {
      LogVerbose("account %s, ", account->c_str());
   }
   if (name && sid) {
      LogVerbose("sid ***-%4.4s\n", maskSid(sid->c_str()).c_str());
      updateCollaboratorInfo(name->c_str(), cOrNull(email), cOrNull(account), sid->c_str(), id);
   } else {
      LogError("Account Info Error\n");
   }
   listAllCollaborators();
}

void updateCollaborators(const xmlNode *root)
{
   const auto [sid, connected, allowInput] =
       collectChildren(root, {"SID", "CONNECTED", "ALLOWINPUT"});
   if (!sid) {
      LogError("Update Collaborators Info Error\n");
      return;
   }
   LogVerbose("Update collaborator: sid ***-%4.4s, connected %d,allowInput %d\n",
              maskSid(sid->c_str()).c_str(), int(isTrue(connected)), int(isTrue(allowInput)));
   updateCollaboratorState(sid->c_str(), isTrue(connected), isTrue(allowInput));
   listAllCollaborators();
}

void clientInfo(const xmlNode *root)
{
   auto [userName, url, hostPodId, userSid] =
       collectChildren(root, {"BROKER_USERNAME", "BROKER_URL", "HOST_POD_ID", "BROKER_USERSID"});
   collabStoreBrokerInfo(
       {std::move(userName), std::move(url), std::move(hostPodId), std::move(userSid)});
   collabMakeInviteLinks();
}

const struct {
   const char *root;
   void (*handle)(const xmlNode *root);
} kHandlers[] = {
    {"VALIDACCOUNT", validAccount},
    {"UPDATECOLLABORATORS", updateCollaborators},
    {"CLIENTINFO", clientInfo},
};

} // namespace

void parseXmlMsg(char *xml, unsigned int length, void *clientData)
{
   LogVerbose("Get len %d, clientData %p\n", int(length), clientData);
   g_return_if_fail(xml != NULL);
   XmlDocPtr doc = readXmlMemory(xml, length, XML_PARSE_NOBLANKS);
   const xmlNode *root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
   if (root == nullptr) {
      LogError("Can't parse message\n");
      return;
   }
   std::lock_guard<std::mutex> hold(messageLock());
   for (const auto &handler : kHandlers) {
      if (isElement(root, handler.root)) {
         handler.handle(root);
         return;
      }
   }
}
