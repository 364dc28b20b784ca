// A scripted PKCS#11 module for the smart-card tests: slots, slot events, certificates and
// attribute lengths as the test sets them through fakePkcs11Script() (looked up with dlsym on
// the same library that the code under test loads).
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

struct FakeSlot {
   CK_SLOT_ID id;
   std::string description;
   bool token;
};

struct FakeEvent {
   int afterPolls; // CKR_NO_EVENT answers before this one
   CK_SLOT_ID slot;
   bool insertsToken;
};

struct FakeScript {
   std::vector<FakeSlot> slots;
   std::vector<FakeEvent> events;
   std::vector<std::vector<unsigned char>> certs; // DER values, in token order
   CK_ULONG valueLength = 0;                      // when not 0, the announced CKA_VALUE length
   CK_RV initializeResult = CKR_OK;
   CK_RV logoutResult = CKR_USER_NOT_LOGGED_IN;
};

struct FakeCounters {
   int polls = 0;
   int initialized = 0;
   int finalized = 0;
   int loggedIn = 0;
   int sessionsOpen = 0;
};

using FakeScriptFn = FakeCounters *(*)(const FakeScript *);
constexpr const char kFakeScriptSymbol[] = "fakePkcs11Script";
