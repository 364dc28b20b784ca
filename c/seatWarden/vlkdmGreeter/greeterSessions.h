// The session chooser: the X sessions installed on the machine that the private configuration
// allows, listed in the login box's popover, and the choice stored for the account through the
// accounts service. The choice is stored only once the launcher reports the login as done
// (GREETER_IN_LOGGED_IN): until then it waits beside the credentials, and a failure answer
// drops it, so nobody at the screen can change another account's session.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

constexpr size_t kMaxSessionFiles = 1024;

struct SessionEntry {
   std::string name; // "Name" of the desktop entry
   std::string key;  // the file name without its last extension
};

// The session directories in search order: for each system data directory "xsessions" and
// "gdm/BuiltInSessions", then the three fixed folders.
std::vector<std::string> greeterSessionDirs();
// Up to 1024 paths of names holding ".desktop" in the directories, in order.
std::vector<std::string> greeterLoadSessions(const std::vector<std::string> &dirs);
// The offered entries of the files; false (logged) when an allowed file cannot be read or has
// no "Name": then nothing is offered.
bool greeterLoadSessionFile(const std::vector<std::string> &paths,
                            const std::vector<std::string> &whitelist,
                            std::vector<SessionEntry> *entries);
// The first entry with exactly that name, or -1.
int greeterFindSession(const std::vector<SessionEntry> &entries, const std::string &name);

// GTK thread: builds the popover's list (0, or -1 without sessions).
int greeterLoadSessionTypes();
// GTK thread, at each secret submission: the chosen session (if any) waits for the login of uid.
void greeterQueueUserSession(uid_t uid);
// Listener thread: a failure answer drops the waiting choice; the launcher's report of the login
// stores it (through the session store, greeterSessionStore.h) and logs the write.
void greeterDropPendingSession();
void greeterApplyPendingSession();
// Listener thread: the link ended, nothing more will be stored.
void greeterSessionLinkEnded();
// Before the process ends: waits (at most timeoutMs) while a choice waits and the link is still
// up, and for a store in progress.
void greeterAwaitSessionStore(int timeoutMs);
// Stores key as the session of uid through the session store. 0, or -1 (logged; no key or uid
// -1: no request).
int greeterSetUserSession(const char *key, uid_t uid);
