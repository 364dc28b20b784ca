// The collaboration documents between the tray and the agent's IPC server, and the tray's one
// command entry. Documents are small XML 1.0 documents without an encoding declaration, dumped
// indented by libxml2 and sent as one data message each, without a terminating NUL:
//
//   to the server:   LOOKUPACCOUNT {ACCOUNT, MSGID}, ADDCOLLABORATIVEUSERS {USERTOADD,
//                    SHADOWSESSIONID}, ALLOWINPUT {SID, ALLOW}, REMOVEUSER {SID},
//                    ENDCOLLABORATION, GETCLIENTINFO
//   from the server: VALIDACCOUNT {ACCOUNTINFO {NAME, EMAIL, ACCOUNT, SID, MSGID}},
//                    UPDATECOLLABORATORS {SID, CONNECTED, ALLOWINPUT},
//                    CLIENTINFO {BROKER_USERNAME, BROKER_URL, HOST_POD_ID, BROKER_USERSID}
//
// Incoming element names compare exactly; unknown children are ignored, a repeated child counts
// with its last value, a flag is true only for the text "true", and a document with another root
// is ignored without a log line.
#pragma once

// Runs a command word of the windows or the on-connect thread: "list", "delete" (name),
// "deleteUnivited" (name or none), "lookup" (name), "invite", "control" (SID), "uncontrol"
// (SID), "end", "remove" (SID), "getinfo". Failures are logged.
void handleCollaborationCmd(const char *cmd, const char *arg);

// The IPC message callback: one document from the server (xml NUL-terminated, owned by the
// caller), handled under the message lock. clientData is not used.
void parseXmlMsg(char *xml, unsigned int length, void *clientData);

// The IPC completion callback: logs and frees the written frame.
void collabOnSendComplete(char *frame, unsigned int length, void *userData);

// A console front end of handleCollaborationCmd: prints what it does, then runs the command of
// the word ("help" prints the usage, "exit" ends the IPC link).
void collabDebugCommand(const char *word, const char *account);
