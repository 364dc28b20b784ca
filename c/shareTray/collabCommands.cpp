// The command entry and the documents the tray sends.

#include "collabMessages.h"

#include "agentLog.h"
#include "clientInfo.h"
#include "collaboratorList.h"
#include "ipcClient.h"
#include "trayXml.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// How long a document may wait for a free place in the IPC client's outbound queue.
constexpr int kQueueWaitMs = 300;

const xmlChar *x(const char *text)
{
   return reinterpret_cast<const xmlChar *>(text);
}

// One outgoing document: a root element with text children, in the order they are added.
class Document {
 public:
   explicit Document(const char *root) : doc_(xmlNewDoc(x("1.0")))
   {
      root_ = xmlNewNode(nullptr, x(root));
      xmlDocSetRootElement(doc_.get(), root_);
   }
   // The text is escaped; null gives an empty element.
   void add(const char *element, const char *text)
   {
      xmlNewTextChild(root_, nullptr, x(element), text != nullptr ? x(text) : nullptr);
   }
   void send(const char *cmd) const
   {
      xmlChar *text = nullptr;
      int length = 0;
      xmlDocDumpFormatMemory(doc_.get(), &text, &length, 1);
      LogVerbose("cmd %s: Send Msg with length %d\n", cmd, length);
      if (text == nullptr || length <= 0 ||
          !invokeMsg(reinterpret_cast<const char *>(text), unsigned(length), 0, nullptr,
                     collabOnSendComplete, kQueueWaitMs)) {
         LogError("Failed to send message(%s) to server\n", cmd);
      }
      xmlFree(text);
   }

 private:
   XmlDocPtr doc_;
   xmlNodePtr root_;
};

void sendEmpty(const char *root, const char *cmd)
{
   Document(root).send(cmd);
}

void list(const char *)
{
   listAllCollaborators();
}

void deleteByName(const char *name)
{
   deleteCollaboratorByName(name);
}

void deleteUninvited(const char *name)
{
   removeUninvitedByName(name);
}

void lookup(const char *name)
{
   const std::optional<Collaborator> created = createCollaborator(name);
   if (!created) {
      LogVerbose("can't create collaborator\n");
      return;
   }
   listAllCollaborators();
   Document doc("LOOKUPACCOUNT");
   doc.add("ACCOUNT", name);
   doc.add("MSGID", std::to_string(int(created->id)).c_str());
   doc.send("lookup");
}

void invite(const char *)
{
   std::string sids;
   getAllValidCollaborSids(&sids);
   Document doc("ADDCOLLABORATIVEUSERS");
   doc.add("USERTOADD", sids.c_str());
   doc.add("SHADOWSESSIONID", collabGetShadowSessionId().c_str());
   doc.send("invite");
}

// Records the input flag of the SID (its connected flag kept), redraws and sends ALLOWINPUT.
void setInput(const char *sid, bool allow, const char *cmd)
{
   const std::optional<Collaborator> record = findCollaboratorBySid(sid);
   if (record) {
      updateCollaboratorState(sid, record->connected, allow);
   }
   listAllCollaborators();
   Document doc("ALLOWINPUT");
   doc.add("SID", sid);
   doc.add("ALLOW", allow ? "true" : "false");
   doc.send(cmd);
}

void control(const char *sid)
{
   if (findControllingCollaborator()) {
      LogError("Error: can't allow control.\n");
      listAllCollaborators();
      return;
   }
   setInput(sid, true, "control");
}

void uncontrol(const char *sid)
{
   setInput(sid, false, "uncontrol");
}

void end(const char *)
{
   destroyCollaboratorList();
   collabMakeInviteLinks();
   sendEmpty("ENDCOLLABORATION", "end");
}

void remove(const char *sid)
{
   Document doc("REMOVEUSER");
   doc.add("SID", sid);
   deleteCollaboratorBySid(sid);
   doc.send("remove");
}

void getInfo(const char *)
{
   sendEmpty("GETCLIENTINFO", "getinfo");
}

const struct {
   const char *word;
   void (*run)(const char *arg);
} kCommands[] = {
    {"list", list},
    {"delete", deleteByName},
    {"deleteUnivited", deleteUninvited},
    {"lookup", lookup},
    {"invite", invite},
    {"control", control},
    {"uncontrol", uncontrol},
    {"end", end},
    {"remove", remove},
    {"getinfo", getInfo},
};

} // namespace

void handleCollaborationCmd(const char *cmd, const char *arg)
{
   g_return_if_fail(cmd != NULL);
   for (const auto &command : kCommands) {
      if (strcmp(cmd, command.word) == 0) {
         command.run(arg);
         return;
      }
   }
   LogError("Unknown cmd %s\n", cmd);
}

void collabOnSendComplete(char *frame, unsigned int length, void *)
{
   LogVerbose("Msg with length %d send complete\n", int(length));
   free(frame);
}
