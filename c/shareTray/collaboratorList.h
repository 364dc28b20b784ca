// The tray's one process-wide list of collaborators: the users the owner looked up, invited or who
// are in the session now, in insertion order, under one recursive lock. Every operation takes the
// lock, so the operations may call each other and a redraw (listAllCollaborators) sees a
// consistent list. Callers: the windows (GTK thread), the message handler (IPC inbound poller)
// and the on-connect thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct Collaborator {
   uint32_t id = 0;  // from a counter starting at 1, never reused; sent as MSGID
   std::string name; // as typed; replaced by the looked-up NAME
   std::optional<std::string> email;
   std::optional<std::string> account;
   std::optional<std::string> sid; // the account's security identifier
   bool valid = false;             // a lookup succeeded for another user than the owner
   bool connected = false;         // in the session now
   bool allowInput = false;        // holds mouse and keyboard input
   bool invited = false;           // sent to the server in an invitation
   bool mailed = false;            // its address went into an e-mail invitation
   bool lookedUp = false;          // an answer to its lookup arrived
};

// Sets the identifier counter to 1 (the lock exists for the life of the process).
void initCollaboratorList();
// Logs, dumps and frees every record; the list is empty afterwards.
void destroyCollaboratorList();
// destroyCollaboratorList at the end of the program.
void cleanupCollaboratorList();

// Appends a new pending record and answers a copy of it; none for a null name or when an
// uninvited record of that name exists.
std::optional<Collaborator> createCollaborator(const char *name);
// Removes the first uninvited record of that name; false when there is none.
bool deleteCollaboratorByName(const char *name);
// Removes every record of that SID; false when there is none.
bool deleteCollaboratorBySid(const char *sid);
// Removes every uninvited record, or only those of that name when one is given.
void removeUninvitedByName(const char *name);

// Marks the record of that id answered; false when there is none.
bool updateCollaboratorLookedupState(uint32_t id);
// The answer of a lookup for the record of that id: stores SID, name and addresses and makes it
// valid (and remembered in the history) unless the SID is the owner's own; drops the record when
// another uninvited record already carries the SID. False for a missing or "null" SID, an
// unknown id or a dropped duplicate.
bool updateCollaboratorInfo(const char *name, const char *email, const char *account,
                            const char *sid, uint32_t id);
// Stores the flags of the first record of that SID, showing a notification when it joined or
// left; false for a null or unknown SID.
bool updateCollaboratorState(const char *sid, bool connected, bool allowInput);
// Marks every uninvited record invited (dropping the invalid ones and the uninvited copies of
// invited SIDs) and appends the SIDs of the valid ones to sids, each followed by ";" when further
// list entries follow it.
void getAllValidCollaborSids(std::string *sids);

// Copies of the first record of that SID, of the first uninvited one, and of the first record
// holding input; none when there is none.
std::optional<Collaborator> findCollaboratorBySid(const char *sid);
std::optional<Collaborator> findUninvitedBySid(const char *sid);
std::optional<Collaborator> findControllingCollaborator();
int countValidCollaborators();
// Valid and not invited.
int countUninvitedValid();

// Redraw: uiShowCollaborStart, uiShowCollaborBar for each record in order, uiShowCollaborEnd,
// all under the list lock.
void listAllCollaborators();
// The list at detail level, SIDs masked.
void dumpCollaborators();
// What log lines show of a SID, after "***-": its last four characters, the whole text when it
// is four or shorter, "NULL" for none.
std::string maskSid(const char *sid);
