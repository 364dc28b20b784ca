#include "pkcs11Module.h"

#include "certMap.h"

#include "agentLog.h"

#include <openssl/err.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr CK_RV kAlreadyInitialized = 0x191;
constexpr CK_RV kUserNotLoggedIn = 0x101;
constexpr CK_RV kNotSupported = 0x54;
constexpr CK_ULONG kSlotsMax = 4096;
constexpr const char kOwnerMessage[] =
    "Incorrect module owner, the pkcs #11 module MUST be owned by root and MUST NOT be writable "
    "by the group or others";

struct Fd {
   int fd = -1;
   explicit Fd(int f) : fd(f) {}
   Fd(const Fd &) = delete;
   Fd &operator=(const Fd &) = delete;
   ~Fd()
   {
      if (fd >= 0) {
         close(fd);
      }
   }
};

std::string trimmed(const unsigned char *text, size_t n)
{
   std::string s(reinterpret_cast<const char *>(text), n);
   s.erase(s.find_last_not_of(' ') + 1);
   return s;
}

bool writableByOthers(const struct stat &st)
{
   return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Opens the resolved path's file through root-owned folders that only root may change (a
// sticky folder may be writable by all: its entries owned by root stay ours). -1 (logged).
int openModuleFile(const std::string &resolved)
{
   Fd folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
   size_t begin = 1;
   while (folder.fd >= 0) {
      struct stat st;
      if (fstat(folder.fd, &st) != 0) {
         break;
      }
      if (st.st_uid != 0 || (writableByOthers(st) && (st.st_mode & S_ISVTX) == 0)) {
         LogError("%s\n", kOwnerMessage);
         return -1;
      }
      const size_t end = resolved.find('/', begin);
      const std::string part = resolved.substr(begin, end - begin);
      if (end == std::string::npos) {
         const int fd = openat(folder.fd, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
         if (fd < 0) {
            const int error = errno;
            LogError("Failed to check module state: %s\n", strerror(error));
         }
         return fd;
      }
      Fd next(openat(folder.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      std::swap(folder.fd, next.fd);
      begin = end + 1;
   }
   const int error = errno;
   LogError("Failed to check module state: %s\n", strerror(error));
   return -1;
}

void freeCerts(Pkcs11Module *m)
{
   for (Pkcs11Cert &c : m->certs) {
      X509_free(c.cert);
   }
   m->certs.clear();
}

enum class Read { kOk, kLength, kValue, kTooLong };

// One attribute of an object, its length checked against the cap; *rv is the failed call's.
Read readAttribute(Pkcs11Module *m, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   std::vector<unsigned char> *value, CK_RV *rv)
{
   CK_ATTRIBUTE attribute = {type, nullptr, 0};
   *rv = m->functions->C_GetAttributeValue(m->session, object, &attribute, 1);
   if (*rv != CKR_OK) {
      return Read::kLength;
   }
   if (attribute.ulValueLen > kPkcs11AttributeMax) {
      LogError("The module gave an attribute of %lu bytes (at most %lu)\n", attribute.ulValueLen,
               kPkcs11AttributeMax);
      return Read::kTooLong;
   }
   value->assign(attribute.ulValueLen, 0);
   attribute.pValue = value->data();
   *rv = m->functions->C_GetAttributeValue(m->session, object, &attribute, 1);
   if (*rv != CKR_OK) {
      return Read::kValue;
   }
   if (attribute.ulValueLen > value->size()) {
      LogError("The module wrote more than it announced\n");
      return Read::kTooLong;
   }
   value->resize(attribute.ulValueLen);
   return Read::kOk;
}

// The certificate's identifier and value; false (logged) on any error.
bool readCertAttributes(Pkcs11Module *m, CK_OBJECT_HANDLE object, Pkcs11Cert *cert,
                        std::vector<unsigned char> *value)
{
   CK_RV rv = CKR_OK;
   switch (readAttribute(m, object, CKA_ID, &cert->id, &rv)) {
   case Read::kLength:
      LogError("Failed to get object id length attribute with error: 0x%08X\n",
               static_cast<unsigned>(rv));
      return false;
   case Read::kValue:
      LogError("CertID value: C_GetAttributeValue() failed: 0x%08X\n", static_cast<unsigned>(rv));
      return false;
   case Read::kTooLong:
      return false;
   case Read::kOk:
      break;
   }
   switch (readAttribute(m, object, CKA_VALUE, value, &rv)) {
   case Read::kLength:
      LogError("Cert Length: C_GetAttributeValue() failed: 0x%08X\n", static_cast<unsigned>(rv));
      return false;
   case Read::kValue:
      LogError("Cert Value: C_GetAttributeValue() failed: 0x%08X\n", static_cast<unsigned>(rv));
      return false;
   case Read::kTooLong:
      return false;
   case Read::kOk:
      break;
   }
   return true;
}

// The certificates of the session's token, in token order; false (logged) on any error.
bool listCerts(Pkcs11Module *m)
{
   CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
   CK_CERTIFICATE_TYPE certType = CKC_X_509;
   CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass},
                            {CKA_CERTIFICATE_TYPE, &certType, sizeof certType}};
   CK_RV rv = m->functions->C_FindObjectsInit(m->session, search, 2);
   if (rv != CKR_OK) {
      LogError("Failed to init finding oejctes with error: 0x%08X\n", static_cast<unsigned>(rv));
      return false;
   }
   for (;;) {
      CK_OBJECT_HANDLE object;
      CK_ULONG found = 0;
      rv = m->functions->C_FindObjects(m->session, &object, 1, &found);
      if (rv != CKR_OK) {
         LogError("Failed to find objects with error: 0x%08X\n", static_cast<unsigned>(rv));
         return false;
      }
      if (found == 0) {
         break;
      }
      Pkcs11Cert cert;
      cert.type = certType;
      std::vector<unsigned char> value;
      if (!readCertAttributes(m, object, &cert, &value)) {
         return false;
      }
      const unsigned char *p = value.data();
      cert.cert = d2i_X509(nullptr, &p, static_cast<long>(value.size()));
      if (cert.cert == nullptr) {
         LogError("d2i_x509() failed: %s\n", ERR_reason_error_string(ERR_get_error()));
         return false;
      }
      m->certs.push_back(cert);
      LogVerbose("Saving Certificate #%d:\n", static_cast<int>(m->certs.size()));
      LogVerbose("- type: %02lx\n", cert.type);
      LogVerbose("- id:   %02x\n", cert.id.empty() ? 0 : cert.id[0]);
   }
   rv = m->functions->C_FindObjectsFinal(m->session);
   if (rv != CKR_OK) {
      LogError("C_FindObjectsFinal() failed: 0x%08X\n", static_cast<unsigned>(rv));
      freeCerts(m);
      return false;
   }
   LogInfo("Found %d certificates in token\n", static_cast<int>(m->certs.size()));
   if (m->certs.empty()) {
      LogError("Failed to get certificate list\n");
      return false;
   }
   return true;
}

} // namespace

Pkcs11Module::~Pkcs11Module()
{
   for (Pkcs11Cert &c : certs) {
      X509_free(c.cert);
   }
}

bool pkcs11LoadModule(const Pkcs11Config &config, std::unique_ptr<Pkcs11Module> *module)
{
   LogInfo("PKCS #11 module = [%s]\n", config.module.c_str());
   char resolved[PATH_MAX];
   if (realpath(config.module.c_str(), resolved) == nullptr) {
      const int error = errno;
      LogError("Failed to check module state: %s\n", strerror(error));
      return false;
   }
   Fd file(openModuleFile(resolved));
   if (file.fd < 0) {
      return false;
   }
   struct stat st;
   if (fstat(file.fd, &st) != 0) {
      const int error = errno;
      LogError("Failed to check module state: %s\n", strerror(error));
      return false;
   }
   LogInfo("Module permissions is: uid = %d, gid = %d, mode = %o\n", static_cast<int>(st.st_uid),
           static_cast<int>(st.st_gid), static_cast<unsigned>(st.st_mode & 0777));
   if (!S_ISREG(st.st_mode) || st.st_uid != 0 || writableByOthers(st)) {
      LogError("%s\n", kOwnerMessage);
      return false;
   }
   auto m = std::make_unique<Pkcs11Module>();
   LogInfo("Loading PKCS11 module: %s\n", config.module.c_str());
   // By the resolved path, which only root can change now: a "/proc/self/fd/N" name would
   // match an earlier module still loaded under the same name (the loader keeps C++ modules).
   m->library = dlopen(resolved, RTLD_NOW);
   if (m->library == nullptr) {
      LogError("Failed to do dlopen(): %s\n", dlerror());
      return false;
   }
   auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m->library, "C_GetFunctionList"));
   if (getList == nullptr) {
      LogError("Failed to get function list: %s\n", dlerror());
      dlclose(m->library);
      return false;
   }
   const CK_RV rv = getList(&m->functions);
   if (rv != CKR_OK || m->functions == nullptr) {
      LogError("C_GetFunctionList() failed: 0x%08X\n", static_cast<unsigned>(rv));
      dlclose(m->library);
      return false;
   }
   *module = std::move(m);
   return true;
}

bool pkcs11InitModule(Pkcs11Module *m)
{
   LogInfo("Initialising PKCS11 module\n");
   CK_RV rv = m->functions->C_Initialize(nullptr);
   if (rv == CKR_OK) {
      m->initialisedByUs = true;
   } else if (rv != kAlreadyInitialized) {
      LogError("C_Initialize() failed: 0x%08X\n", static_cast<unsigned>(rv));
      return false;
   }
   CK_INFO info;
   rv = m->functions->C_GetInfo(&info);
   if (rv != CKR_OK) {
      LogError("C_GetInfo() failed: 0x%08X\n", static_cast<unsigned>(rv));
      return false;
   }
   LogVerbose("Module information:\n");
   LogVerbose("- version: %hhd.%hhd\n", info.cryptokiVersion.major, info.cryptokiVersion.minor);
   LogVerbose("- manufacturer: %.32s\n", info.manufacturerID);
   LogVerbose("- flags: %04lx\n", info.flags);
   LogVerbose("- library description: %.32s\n", info.libraryDescription);
   LogVerbose("- library version: %hhd.%hhd\n", info.libraryVersion.major,
              info.libraryVersion.minor);
   m->slotCount = -1;
   m->slots.clear();
   return pkcs11ListSlots(m);
}

bool pkcs11ListSlots(Pkcs11Module *m)
{
   CK_ULONG count = 0;
   CK_RV rv = m->functions->C_GetSlotList(CK_FALSE, nullptr, &count);
   if (rv != CKR_OK) {
      LogError("C_GetSlotList() failed: 0x%08lX\n", rv);
      return false;
   }
   if (static_cast<long>(count) != m->slotCount) {
      m->slots.clear();
      m->slotCount = -1;
      rv = m->functions->C_GetSlotList(CK_FALSE, nullptr, &count);
      if (rv != CKR_OK) {
         LogError("Failed to get slot list with error: 0x%08lX\n", rv);
         return false;
      }
      LogVerbose("Number of slots (a): %ld\n", static_cast<long>(count));
      if (count == 0) {
         LogError("No slots available\n");
         return false;
      }
      if (count > kSlotsMax) {
         LogError("Failed to malloc for slots ID\n");
         return false;
      }
      std::vector<CK_SLOT_ID> ids(count);
      rv = m->functions->C_GetSlotList(CK_FALSE, ids.data(), &count);
      if (rv != CKR_OK) {
         LogError("Failed to get slot list with error: 0x%08lX\n", rv);
         return false;
      }
      LogVerbose("number of slots (b): %ld\n", static_cast<long>(count));
      ids.resize(std::min<size_t>(ids.size(), count));
      m->slots.resize(ids.size());
      for (size_t i = 0; i < ids.size(); i++) {
         m->slots[i].id = ids[i];
      }
      m->slotCount = static_cast<long>(m->slots.size());
   }
   for (size_t i = 0; i < m->slots.size(); i++) {
      Pkcs11Slot &slot = m->slots[i];
      LogVerbose("slot %ld:\n", static_cast<long>(i + 1));
      CK_SLOT_INFO info;
      rv = m->functions->C_GetSlotInfo(slot.id, &info);
      if (rv != CKR_OK) {
         LogError("Failed to get slot info with error: 0x%08lX\n", rv);
         return false;
      }
      slot.description.assign(reinterpret_cast<const char *>(info.slotDescription),
                              sizeof info.slotDescription);
      const bool present = (info.flags & CKF_TOKEN_PRESENT) != 0;
      LogVerbose("- description: %.64s\n", info.slotDescription);
      LogVerbose("- manufacturer: %.32s\n", info.manufacturerID);
      LogVerbose("- flags: %08lx(token present: %s)\n", info.flags, present ? "yes" : "no");
      if (present) {
         LogVerbose("- token:\n");
         CK_TOKEN_INFO token;
         rv = m->functions->C_GetTokenInfo(slot.id, &token);
         if (rv != CKR_OK) {
            LogError("Failed to get token info with error: 0x%08lX\n", rv);
            return false;
         }
         LogVerbose("  - label: %.32s\n", token.label);
         LogVerbose("  - manufacturer: %.32s\n", token.manufacturerID);
         LogVerbose("  - model: %.16s\n", token.model);
         LogVerbose("  - serial: %.16s\n", token.serialNumber);
         LogVerbose("  - flags: %0lx\n", token.flags);
         slot.tokenPresent = true;
         slot.label = trimmed(token.label, sizeof token.label);
      }
   }
   return true;
}

bool pkcs11FindSlot(Pkcs11Module *m, const Pkcs11Config &config, int *index)
{
   const int count = static_cast<int>(m->slots.size());
   switch (config.mode) {
   case SLOT_BY_DESCRIPTION:
      *index = 0;
      for (int i = 0; i < count; i++) {
         const Pkcs11Slot &slot = m->slots[i];
         const size_t n = std::min(slot.description.size(), config.slotDescription.size());
         if (slot.tokenPresent &&
             slot.description.compare(0, n, config.slotDescription, 0, n) == 0) {
            *index = i;
            LogError("Find matched slot %ld by description: '%s'\n", static_cast<long>(i),
                     config.slotDescription.c_str());
            return true;
         }
      }
      return false;
   case SLOT_BY_NUMBER: {
      int i = config.slotNum - 1;
      if (config.slotNum == 0) {
         i = 0;
         while (i < count && !m->slots[i].tokenPresent) {
            i++;
         }
      }
      *index = i;
      if (i >= 0 && i < count && m->slots[i].tokenPresent) {
         LogInfo("Find matched slot by id %d\n", i);
         return true;
      }
      return false;
   }
   case SLOT_FIRST_WITH_TOKEN:
      for (int i = 0; i < count; i++) {
         if (m->slots[i].tokenPresent) {
            *index = i;
            LogError("Return the first slot(%ld) with available token\n", static_cast<long>(i));
            return true;
         }
      }
      LogError("No available token\n");
      *index = 0;
      return false;
   }
   return false;
}

bool pkcs11WaitForToken(Pkcs11Module *m, const Pkcs11Config &config, int index)
{
   if (index < 0 || index >= static_cast<int>(m->slots.size())) {
      LogError("Failed to wait for token for invalid slot num %d(max %ld)\n", index, m->slotCount);
      return false;
   }
   LogVerbose("Start wait for slot event on slot %d(timeout %d ms)\n", index, config.waitForToken);
   const CK_SLOT_ID wanted = m->slots[index].id;
   long polls = 0;
   CK_ULONG otherEvents = 0;
   for (;;) {
      CK_SLOT_ID slot = 0;
      if (m->functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
         LogVerbose("Detect slot %ld(%ld) event\n", static_cast<long>(slot),
                    static_cast<long>(slot) - 1);
         if (slot == wanted) {
            return pkcs11ListSlots(m);
         }
         // Queued events of other slots are drained at once; a module that keeps reporting
         // them must not hold the wait beyond its limit, so past that each one counts as a poll.
         if (++otherEvents <= kSlotsMax) {
            continue;
         }
      }
      if (config.waitForToken == 0) {
         return false;
      }
      if (config.waitForToken < 0) {
         sleep(1);
         continue;
      }
      if (++polls >= config.waitForToken) {
         LogError("Timeout wait for slot %d event\n", index);
         return false;
      }
      usleep(1000);
   }
}

bool pkcs11OpenSession(Pkcs11Module *m, int index)
{
   LogInfo("Opening a new PKCS #11 session for slot %d\n", index + 1);
   if (index < 0 || index >= static_cast<int>(m->slots.size())) {
      LogError("Failed to open PKCS11 session for invalid slot %d\n", index);
      return false;
   }
   const CK_RV rv = m->functions->C_OpenSession(m->slots[index].id, CKF_SERIAL_SESSION, nullptr,
                                                nullptr, &m->session);
   if (rv != CKR_OK) {
      LogError("Failed to open session with error: 0x%08X\n", static_cast<unsigned>(rv));
      return false;
   }
   m->slotInUse = index;
   return true;
}

bool pkcs11GetCertUser(Pkcs11Module *m, const char *mapFile, std::string *user)
{
   if (!listCerts(m)) {
      m->functions->C_FindObjectsFinal(m->session);
      freeCerts(m);
      LogError("Failed to get certificate list\n");
      return false;
   }
   LogInfo("Found %d certificate(s)\n", static_cast<int>(m->certs.size()));
   for (Pkcs11Cert &c : m->certs) {
      LogInfo("Trying to deduce login from certificate\n");
      *user = certMapUser(c.cert, kCertMapper, mapFile).value_or("");
   }
   return true;
}

bool pkcs11CloseSession(Pkcs11Module *m)
{
   bool ok = true;
   LogInfo("Logout user\n");
   CK_RV rv = m->functions->C_Logout(m->session);
   if (rv != CKR_OK && rv != kUserNotLoggedIn && rv != kNotSupported) {
      LogError("C_Logout() failed: 0x%08X\n", static_cast<unsigned>(rv));
      ok = false;
   }
   LogInfo("Closing the PKCS #11 session\n");
   rv = m->functions->C_CloseSession(m->session);
   if (rv != CKR_OK && rv != kNotSupported) {
      LogError("C_CloseSession() failed: 0x%08X", static_cast<unsigned>(rv));
      ok = false;
   }
   m->session = CK_INVALID_HANDLE;
   LogInfo("Releasing keys and certificates\n");
   freeCerts(m);
   return ok;
}

bool pkcs11ReleaseModule(std::unique_ptr<Pkcs11Module> *module)
{
   Pkcs11Module *m = module->get();
   if (m == nullptr) {
      return false;
   }
   LogInfo("Release PKCS11 module\n");
   if (m->initialisedByUs) {
      m->functions->C_Finalize(nullptr);
   }
   dlclose(m->library);
   module->reset();
   return true;
}
