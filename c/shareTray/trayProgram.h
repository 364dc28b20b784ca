// The program `shareTray`: runs in the owner's desktop session, connects to the agent's IPC
// server as "SessionCollaboration" with the session identifier of its "-i" option (the magic
// comes on standard input), asks for the broker data, runs the windows on a GTK thread of its
// own and lives until the IPC link ends or SIGTERM arrives. There is no reconnection.
#pragma once

#include <cstdint>

// The option string, the usage text with one line per option, and the line main writes for an
// unknown option (what the program logs for one).
extern const char kTrayOptions[];
extern const char kTrayUsage[];
extern const char kTrayUnknownOption[];

// The program; 0 after an orderly end, 1 when starting fails.
int shareTrayMain(int argc, char **argv);

// The session identifier, -1 until one is set.
int64_t getSessionId();

// Resets the client data, reads "collaboration.serverUrl" and connects to the IPC server;
// false when the connection fails.
bool collabConnectServer();
// The on-connect callback: logs and sends "getinfo".
void collabOnServerConnected(void *arg);
// The log file output (prefix "collaboration", key "collaboration.log.fileName", suffix
// "Collaboration", 80 old files kept) at the level of "collaboration.logLevel".
void initShareTrayLog();

// A start without options, windows or GTK thread for the given session: returns when the link
// ends (at once, logged, when the identifier is -1 or a step fails).
void collabStart(int sessionId);
// Ends the link of collabStart and frees the client data and the collaborator list.
void collabStop();
