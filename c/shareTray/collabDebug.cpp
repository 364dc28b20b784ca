// The console front end of the command entry.

#include "collabMessages.h"

#include "ipcClient.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const kUsage[] = {
    "Usage:",
    "lookup <account-name>        <-- lookup account",
    "delete <account-name>        <-- delete account from the searched result",
    "deleteUninvited              <-- delete uninvited accounts",
    "invite                       <-- invite the account(s) that have been looked up",
    "remove <account-name>        <-- remove account from the cached result (disconnect session "
    "if joined)",
    "list                         <-- list the current session status",
    "allowInput <account-name>    <-- give input to specified account",
    "disallowInput <account-name> <-- take back input from specified account",
    "end                          <-- end collaboration",
    "exit                         <-- exit collaboration environment",
};

const struct {
   const char *word;
   const char *printed; // followed by the account when the word takes one
   bool takesAccount;
   const char *cmd; // null: no command
} kWords[] = {
    {"lookup", "- Looking up account: ", true, "lookup"},
    {"list", "- Listing all collaborators.", false, "list"},
    {"delete", "- Deleting account: ", true, "delete"},
    {"deleteUninvited", "- Deleting uninvited accounts.", false, "deleteUnivited"},
    {"invite", "- Inviting now.", false, "invite"},
    {"end", "- Ending now.", false, "end"},
    {"remove", "- Removing account: ", true, "remove"},
    {"allowInput", "- Give control to account: ", true, "control"},
    {"disallowInput", "- Remove control from account: ", true, "uncontrol"},
    {"help", "- Printing help.", false, nullptr},
    {"exit", "- Exiting now.", false, nullptr},
};

} // namespace

void collabDebugCommand(const char *word, const char *account)
{
   const char *shown = account != nullptr ? account : "";
   for (const auto &entry : kWords) {
      if (word == nullptr || strcmp(word, entry.word) != 0) {
         continue;
      }
      if (entry.takesAccount) {
         printf("%s%s\n", entry.printed, shown);
      } else {
         puts(entry.printed);
      }
      if (strcmp(word, "help") == 0) {
         for (const char *line : kUsage) {
            puts(line);
         }
      } else if (strcmp(word, "exit") == 0) {
         unregisterIpcService();
      } else {
         handleCollaborationCmd(entry.cmd, entry.takesAccount ? account : nullptr);
      }
      fflush(stdout);
      return;
   }
   printf("- Unknown command: %s\n", word != nullptr ? word : "");
   fflush(stdout);
}
