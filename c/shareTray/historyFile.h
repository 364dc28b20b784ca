// The invitation history: every account the tray looked up successfully, kept in the owner's home
// folder as "~/.<user>.collabSearchHistory.xml" so that the owner can pick it again by typing the
// start of its name, e-mail address or account:
//
//   <ACCOUNTINFOLIST>
//     <ACCOUNTINFO><NAME>..</NAME><EMAIL>..</EMAIL><ACCOUNT>..</ACCOUNT></ACCOUNTINFO> ...
//
// NAME is the key; EMAIL and ACCOUNT appear only when known. Files are read leniently (libxml2's
// recovery, blank nodes dropped, no network, no entity substitution; a file with a document type
// is refused) and saved indented in UTF-8. Every failure is logged and leaves the file as it was.
// One lock serialises the operations of this process; other processes are not locked out.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <vector>

// One search match, fields as found (none when the entry lacks them).
struct HistoryMatch {
   std::optional<std::string> name;
   std::optional<std::string> email;
   std::optional<std::string> account;
};

// Adds the entry of name, or replaces it when its e-mail address or account changed.
void AddAccountInfo(const char *name, const char *email, const char *account);
// Removes the entry of name.
void RemoveAccountByName(const char *name);
// The entries whose name, e-mail address or account begins with text, in file order; empty
// for none, for a missing file and for a text holding both kinds of quote.
std::vector<HistoryMatch> GetNodeSet(const char *text);

// The same operations on the file at path.
void historyAddAccount(const std::string &path, const char *name, const char *email,
                       const char *account);
void historyRemoveAccount(const std::string &path, const char *name);
std::vector<HistoryMatch> historySearch(const std::string &path, const char *text);

// The ACCOUNTINFO child of root whose first NAME child has exactly that text, or null.
xmlNodePtr SearchAccountByName(xmlNodePtr root, const char *name);
// The history file of the real user (home folder and name of its password entry); none when
// the user has no entry.
std::optional<std::string> getHistoryFilePath();
// A new, unlinked ACCOUNTINFO element with the children that are given.
xmlNodePtr newAccountInfoNode(const char *name, const char *email, const char *account);
