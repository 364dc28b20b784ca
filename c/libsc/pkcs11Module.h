// One smart-card search's PKCS#11 module: loaded from a root-owned file that neither group nor
// others may write (the file and every folder above it, checked on descriptors opened without
// following links along the resolved path, so that only root could change it before it is
// loaded), initialised, its slots
// listed, one slot chosen or waited for, and the token's X.509 certificates read in a session
// that never logs in. Nothing stays loaded between searches.
#pragma once

#include "pkcs11Config.h"

#include <p11-kit/pkcs11.h>

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

struct Pkcs11Slot {
   CK_SLOT_ID id = 0;
   bool tokenPresent =
       false;               // set at a listing that saw a token; cleared when the table is rebuilt
   std::string label;       // trailing blanks removed
   std::string description; // the 64 blank-padded characters of the slot information
};

struct Pkcs11Cert {
   CK_CERTIFICATE_TYPE type = 0;
   std::vector<unsigned char> id;
   X509 *cert = nullptr; // owned
};

struct Pkcs11Module {
   void *library = nullptr;
   CK_FUNCTION_LIST_PTR functions = nullptr;
   bool initialisedByUs = false;
   std::vector<Pkcs11Slot> slots;
   long slotCount = -1;
   CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
   std::vector<Pkcs11Cert> certs;
   int slotInUse = -1;
   ~Pkcs11Module();
};

// Attribute values longer than this are refused.
constexpr CK_ULONG kPkcs11AttributeMax = 1 << 20;

// Loads the module file of config after the ownership checks; false (logged) otherwise.
bool pkcs11LoadModule(const Pkcs11Config &config, std::unique_ptr<Pkcs11Module> *module);
// C_Initialize (an already initialised module is accepted), C_GetInfo, then pkcs11ListSlots.
bool pkcs11InitModule(Pkcs11Module *module);
// Lists the slots; the table is rebuilt when their number changed.
bool pkcs11ListSlots(Pkcs11Module *module);
// Chooses a slot with a token as config says; *index is also set when none was chosen (the
// slot to wait for).
bool pkcs11FindSlot(Pkcs11Module *module, const Pkcs11Config &config, int *index);
// Polls for a slot event on the slot at index for config's waitForToken; true (slots listed
// again) when one arrived for that slot. Events for other slots are consumed: up to 4096 at
// once, every further one as one poll of the limit.
bool pkcs11WaitForToken(Pkcs11Module *module, const Pkcs11Config &config, int index);
bool pkcs11OpenSession(Pkcs11Module *module, int index);
// Reads the session's certificates and maps each through the map file at mapFile; the last
// certificate's result (an empty one included) is the login name.
bool pkcs11GetCertUser(Pkcs11Module *module, const char *mapFile, std::string *user);
// C_Logout (not logged in and not supported are no failures), C_CloseSession, certificates freed.
bool pkcs11CloseSession(Pkcs11Module *module);
// C_Finalize when this search initialised the module, then unloads it.
bool pkcs11ReleaseModule(std::unique_ptr<Pkcs11Module> *module);
