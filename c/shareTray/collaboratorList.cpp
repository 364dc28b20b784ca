#include "collaboratorList.h"

#include "agentLog.h"
#include "clientInfo.h"
#include "historyFile.h"
#include "recLock.h"
#include "trayUi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using Records = std::vector<std::unique_ptr<Collaborator>>;

struct CollaboratorList {
   RecLock lock{"CollaboratorList"};
   Records records;
   std::atomic<uint32_t> nextId{1};
};

CollaboratorList &list()
{
   static CollaboratorList *instance = new CollaboratorList;
   return *instance;
}

using Hold = std::lock_guard<RecLock>;

const char *yesNo(bool flag)
{
   return flag ? "yes" : "no";
}

bool sameText(const std::optional<std::string> &value, const char *text)
{
   return value && text != nullptr && *value == text;
}

void freeCollaborator(std::unique_ptr<Collaborator> record)
{
   LogVerbose("%s>will free collaborator by named %s\n", "freeCollaborator", record->name.c_str());
}

// Removes the records that match, in order, freeing each; answers how many went.
template <typename Match> int removeWhere(Match match)
{
   Records &records = list().records;
   int removed = 0;
   for (auto it = records.begin(); it != records.end();) {
      if (match(**it)) {
         std::unique_ptr<Collaborator> gone = std::move(*it);
         it = records.erase(it);
         freeCollaborator(std::move(gone));
         removed++;
      } else {
         ++it;
      }
   }
   return removed;
}

template <typename Match> Collaborator *findWhere(Match match)
{
   for (const auto &record : list().records) {
      if (match(*record)) {
         return record.get();
      }
   }
   return nullptr;
}

template <typename Match> std::optional<Collaborator> copyWhere(Match match)
{
   Hold hold(list().lock);
   const Collaborator *found = findWhere(match);
   return found != nullptr ? std::optional<Collaborator>(*found) : std::nullopt;
}

} // namespace

void initCollaboratorList()
{
   Hold hold(list().lock);
   list().nextId = 1;
}

void destroyCollaboratorList()
{
   Hold hold(list().lock);
   LogVerbose("Will destroy the collaborator list:\n");
   dumpCollaborators();
   removeWhere([](const Collaborator &) { return true; });
}

void cleanupCollaboratorList()
{
   destroyCollaboratorList();
}

std::optional<Collaborator> createCollaborator(const char *name)
{
   if (name == nullptr) {
      LogError("%s> format ERROR\n", "createCollaborator");
      return std::nullopt;
   }
   Hold hold(list().lock);
   if (findWhere([name](const Collaborator &c) { return !c.invited && c.name == name; })) {
      LogVerbose("%s>collaborator(%s) has been in uninvied list\n", "createCollaborator", name);
      return std::nullopt;
   }
   auto record = std::make_unique<Collaborator>();
   record->id = list().nextId.fetch_add(1);
   record->name = name;
   Collaborator *created = record.get();
   list().records.push_back(std::move(record));
   LogVerbose("%s> Create new collaborator by named %s\n", "createCollaborator", name);
   LogVerbose("Cache id %d, named %s, totally cached %d collaborators\n", int(created->id), name,
              int(list().records.size()));
   dumpCollaborators();
   return *created;
}

bool deleteCollaboratorByName(const char *name)
{
   if (name == nullptr) {
      LogError("%s> format ERROR\n", "deleteCollaboratorByName");
      return false;
   }
   Hold hold(list().lock);
   Records &records = list().records;
   const auto it = std::find_if(records.begin(), records.end(),
                                [name](const auto &c) { return !c->invited && c->name == name; });
   const bool found = it != records.end();
   if (found) {
      LogVerbose("Remove collaborator named %s from list\n", name);
      std::unique_ptr<Collaborator> gone = std::move(*it);
      records.erase(it);
      LogVerbose("Delete collaborator named %s\n", name);
      freeCollaborator(std::move(gone));
   } else {
      LogError("%s>Collaborator named %s not found\n", "deleteCollaboratorByName", name);
   }
   LogVerbose("After delete the collaborator named %s:\n", name);
   dumpCollaborators();
   return found;
}

bool deleteCollaboratorBySid(const char *sid)
{
   if (sid == nullptr) {
      LogError("%s> format ERROR\n", "deleteCollaboratorBySid");
      return false;
   }
   Hold hold(list().lock);
   const std::string masked = maskSid(sid);
   const bool found = removeWhere([sid](const Collaborator &c) { return sameText(c.sid, sid); });
   if (found) {
      LogVerbose("Delete collaborator sid ***-%4.4s\n", masked.c_str());
   } else {
      LogError("%s>Collaborator named ***-%4.4s not found\n", "deleteCollaboratorBySid",
               masked.c_str());
   }
   LogVerbose("After delete the collaborator with sid ***-%4.4s:\n", masked.c_str());
   dumpCollaborators();
   return found;
}

void removeUninvitedByName(const char *name)
{
   Hold hold(list().lock);
   removeWhere(
       [name](const Collaborator &c) { return !c.invited && (name == nullptr || c.name == name); });
   LogVerbose("After delete the uninvited collaborators:\n");
   dumpCollaborators();
}

bool updateCollaboratorLookedupState(uint32_t id)
{
   Hold hold(list().lock);
   Collaborator *record = findWhere([id](const Collaborator &c) { return c.id == id; });
   if (record == nullptr) {
      LogError("%s>Collaborator named %d not exist, unable to update\n",
               "updateCollaboratorLookedupState", int(id));
      return false;
   }
   record->lookedUp = true;
   return true;
}

bool updateCollaboratorInfo(const char *name, const char *email, const char *account,
                            const char *sid, uint32_t id)
{
   if (sid == nullptr || strcmp(sid, "null") == 0) {
      return false;
   }
   Hold hold(list().lock);
   Collaborator *record = findWhere([id](const Collaborator &c) { return c.id == id; });
   if (record == nullptr) {
      LogError("%s>Collaborator named %d not exist, unable to update\n", "updateCollaboratorInfo",
               int(id));
      return false;
   }
   // Another pending record already resolved to this account: the answered one is a duplicate.
   // The answered record itself never counts, so a repeated answer keeps it.
   if (findWhere([&](const Collaborator &c) {
          return &c != record && !c.invited && sameText(c.sid, sid);
       })) {
      LogVerbose("%s> user ***-%4.4s has been in the uninvited list\n", "updateCollaboratorInfo",
                 maskSid(sid).c_str());
      removeWhere([record](const Collaborator &c) { return &c == record; });
      return false;
   }
   const std::optional<std::string> ownerSid = collabGetBrokerUserSid();
   if (!ownerSid || *ownerSid != sid) {
      record->sid = sid;
      if (name != nullptr) {
         record->name = name;
      }
      if (email != nullptr) {
         record->email = email;
      }
      if (account != nullptr) {
         record->account = account;
      }
      record->valid = true;
      AddAccountInfo(record->name.c_str(), email, account);
   } else if (record->valid) {
      AddAccountInfo(record->name.c_str(), email, account);
   } else {
      RemoveAccountByName(record->name.c_str());
   }
   return true;
}

bool updateCollaboratorState(const char *sid, bool connected, bool allowInput)
{
   if (sid == nullptr) {
      LogError("%s>Invalid sid, unable to update collaborator connect state\n",
               "updateCollaboratorState");
      return false;
   }
   Hold hold(list().lock);
   Collaborator *record = findWhere([sid](const Collaborator &c) { return sameText(c.sid, sid); });
   if (record == nullptr) {
      LogError("%s>Collaborator of sid ***-%4.4s not exist, unable to update\n",
               "updateCollaboratorState", maskSid(sid).c_str());
      return false;
   }
   // The flag is stored first: the notification copies the record as it is now.
   const bool changed = record->connected != connected;
   record->connected = connected;
   record->allowInput = allowInput;
   if (changed) {
      uiShowNotification(record);
   }
   dumpCollaborators();
   return true;
}

void getAllValidCollaborSids(std::string *sids)
{
   if (sids == nullptr) {
      LogError("%s> Invalid parameter, null pointer\n", "getAllValidCollaborSids");
      return;
   }
   Hold hold(list().lock);
   Records &records = list().records;
   for (size_t i = 0; i < records.size();) {
      Collaborator &record = *records[i];
      if (record.invited) {
         if (record.sid) {
            const std::string sid = *record.sid;
            removeWhere([&](const Collaborator &c) { return !c.invited && c.sid == sid; });
         }
         i++;
         continue;
      }
      LogVerbose("will invite ***-%4.4s\n",
                 maskSid(record.sid ? record.sid->c_str() : nullptr).c_str());
      record.invited = true;
      if (!record.valid) {
         removeWhere([&](const Collaborator &c) { return &c == &record; });
         continue;
      }
      *sids += record.sid.value_or("");
      if (i + 1 < records.size()) {
         *sids += ";";
      }
      i++;
   }
}

std::optional<Collaborator> findCollaboratorBySid(const char *sid)
{
   return copyWhere([sid](const Collaborator &c) { return sameText(c.sid, sid); });
}

std::optional<Collaborator> findUninvitedBySid(const char *sid)
{
   return copyWhere([sid](const Collaborator &c) { return !c.invited && sameText(c.sid, sid); });
}

std::optional<Collaborator> findControllingCollaborator()
{
   return copyWhere([](const Collaborator &c) { return c.allowInput; });
}

int countValidCollaborators()
{
   Hold hold(list().lock);
   return int(std::count_if(list().records.begin(), list().records.end(),
                            [](const auto &c) { return c->valid; }));
}

int countUninvitedValid()
{
   Hold hold(list().lock);
   return int(std::count_if(list().records.begin(), list().records.end(),
                            [](const auto &c) { return c->valid && !c->invited; }));
}

void listAllCollaborators()
{
   LogVerbose("%s>show all the collaborators\n", "listAllCollaborators");
   Hold hold(list().lock);
   uiShowCollaborStart();
   for (const auto &record : list().records) {
      uiShowCollaborBar(*record);
   }
   uiShowCollaborEnd();
}

void dumpCollaborators()
{
   Hold hold(list().lock);
   LogVerbose("There is %d collaborators in list:\n", int(list().records.size()));
   for (const auto &c : list().records) {
      LogVerbose("ID: %d\n", int(c->id));
      LogVerbose("name: %s, ", c->name.c_str());
      if (c->email) {
         LogVerbose("email: %s, ", c->email->c_str());
      }
      if (c->account) {
         LogVerbose("account: %s, ", c->account->c_str());
      }
      if (c->sid) {
         LogVerbose("sid: ***-%4.4s", maskSid(c->sid->c_str()).c_str());
      }
      LogVerbose("\nvalid: %s, invited %s, connected: %s, control: %s\n", yesNo(c->valid),
                 yesNo(c->invited), yesNo(c->connected), yesNo(c->allowInput));
   }
}

std::string maskSid(const char *sid)
{
   if (sid == nullptr) {
      return "NULL";
   }
   const size_t length = strlen(sid);
   return length > 4 ? std::string(sid + length - 4) : std::string(sid);
}
