// The greeter's one privileged step, kept out of the process that runs GTK: a helper forked
// while the greeter is still root and has no thread of its own, before it reads its secrets and
// drops for good. The helper stays root and does nothing but store an account's chosen session
// through the accounts service (SetSession, else SetXSession) when the greeter asks it on a
// socket of the two; it stores only sessions the chooser offers (the keys of the allowed session
// files, as it reads them itself), and it ends when the greeter closes the socket or dies.
//
// Requests on the socket (SOCK_SEQPACKET, one message each): the uid (u32, host order), then
// the session key (1 to 255 bytes). Answer: one byte, 0 stored, 1 not.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Forks the helper; false (logged) when it cannot be made. whitelist: the chooser's prefixes.
bool greeterStartSessionStore(const std::vector<std::string> &whitelist);
// Asks the helper to store key as uid's session and waits up to timeoutMs for the answer: 0
// stored, -1 not (logged).
int greeterStoreSession(const std::string &key, uid_t uid, int timeoutMs);
