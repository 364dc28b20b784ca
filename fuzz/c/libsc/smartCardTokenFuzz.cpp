// One smart-card search against a module whose every answer comes from the input (slot lists and
// their counts, slot and token information, slot events, objects, attribute lengths and values):
// the module's function list is set up in memory, so that the search runs initialisation, the
// listing, the slot choice, the wait for a token, the session and the certificates exactly as
// with a loaded module. Checked: only slot ids the module wrote are kept, each listed slot holds
// what its answers said (the label without trailing blanks, the 64 description bytes), the
// chosen slot is the one the settings' rule picks, the wait ends within its limit whatever
// events the module reports, only attributes within the cap are read and nothing longer than the
// buffer is kept, certificates are kept only when all of them could be read, no search is left
// open, no login is ever tried, and the session is closed with the certificates freed.

#include "fuzzInput.h"
#include "pkcs11Module.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

FuzzInput in;

// A module's result: mostly success, now and then one of the codes the search handles.
CK_RV Rv()
{
   static const CK_RV kCodes[] = {CKR_GENERAL_ERROR,      CKR_FUNCTION_FAILED,
                                  CKR_BUFFER_TOO_SMALL,   CKR_CRYPTOKI_ALREADY_INITIALIZED,
                                  CKR_USER_NOT_LOGGED_IN, CKR_FUNCTION_NOT_SUPPORTED,
                                  CKR_TOKEN_NOT_PRESENT,  CKR_DEVICE_REMOVED};
   const uint8_t b = in.Byte();
   return b >= 0xf8 ? kCodes[b - 0xf8] : CKR_OK;
}

// What the module answered, as the checks need it.
struct Listed {
   CK_SLOT_ID id;
   std::string description;
   bool present;
   std::string label;
};

struct ModuleState {
   std::vector<CK_SLOT_ID> written; // ids of the last list call
   bool listed = false;             // a list call in this listing
   std::vector<Listed> infos;       // the slot information of this listing, in call order
   bool eventStorm = false;         // every further event call reports another slot
   CK_SLOT_ID stormSlot = 0;
   long eventCalls = 0;
   int sessionsOpen = 0;
   bool finding = false;
   int objectsLeft = 0;
   std::vector<std::vector<unsigned char>> ids; // CKA_ID values handed out, per object
   bool lengthAsked = false;                    // a length was announced for the next read
   CK_ULONG announced = 0;
};

ModuleState gModule;

std::string Trimmed(const unsigned char *text, size_t n)
{
   std::string s(reinterpret_cast<const char *>(text), n);
   s.erase(s.find_last_not_of(' ') + 1);
   return s;
}

CK_RV Initialize(CK_VOID_PTR)
{
   return Rv();
}

CK_RV Finalize(CK_VOID_PTR)
{
   return CKR_OK;
}

CK_RV GetInfo(CK_INFO_PTR info)
{
   // Texts without their blank padding or a NUL: the search logs them by their field widths.
   memset(info, in.Byte(), sizeof *info);
   return Rv();
}

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
   gModule.infos.clear();
   const CK_RV rv = Rv();
   const uint8_t b = in.Byte();
   // Mostly a few slots; 0xff: any count at all.
   const CK_ULONG answered = b == 0xff ? CK_ULONG(in.U16()) << 8 | in.Byte() : b % 9;
   if (list != nullptr) {
      gModule.listed = true;
      gModule.written.assign(std::min<CK_ULONG>(*count, answered), 0);
      for (CK_SLOT_ID &id : gModule.written) {
         id = in.Byte() % 6;
      }
      std::copy(gModule.written.begin(), gModule.written.end(), list);
   }
   *count = answered;
   return rv;
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
   memset(info, 0, sizeof *info);
   in.Fill(info->slotDescription, sizeof info->slotDescription);
   info->flags = in.Byte() & CKF_TOKEN_PRESENT;
   gModule.infos.push_back(
       {id,
        std::string(reinterpret_cast<char *>(info->slotDescription), sizeof info->slotDescription),
        (info->flags & CKF_TOKEN_PRESENT) != 0, ""});
   return Rv();
}

CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info)
{
   memset(info, ' ', sizeof *info);
   // Labels are blank-padded; the input gives their first bytes, blanks included.
   in.Fill(info->label, in.Byte() % (sizeof info->label + 1));
   if (!gModule.infos.empty()) {
      gModule.infos.back().label = Trimmed(info->label, sizeof info->label);
   }
   return Rv();
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR)
{
   FUZZ_CHECK(flags == CKF_DONT_BLOCK);
   gModule.eventCalls++;
   if (gModule.eventStorm) {
      *slot = gModule.stormSlot;
      return CKR_OK;
   }
   const uint8_t b = in.Byte();
   if (b == 0xee) {
      // A module that keeps reporting some other slot.
      gModule.eventStorm = true;
      gModule.stormSlot = 100 + in.Byte();
      *slot = gModule.stormSlot;
      return CKR_OK;
   }
   if (b < 0x80) {
      return CKR_NO_EVENT;
   }
   *slot = b % 8;
   return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
   const CK_RV rv = Rv();
   if (rv == CKR_OK) {
      gModule.sessionsOpen++;
      *session = 7;
   }
   return rv;
}

CK_RV CloseSession(CK_SESSION_HANDLE session)
{
   FUZZ_CHECK(session == 7 && gModule.sessionsOpen == 1);
   gModule.sessionsOpen--;
   return Rv();
}

CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG)
{
   abort(); // the search never logs in
}

CK_RV Logout(CK_SESSION_HANDLE)
{
   return Rv();
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR, CK_ULONG count)
{
   FUZZ_CHECK(session == 7 && count == 2 && !gModule.finding);
   const CK_RV rv = Rv();
   if (rv == CKR_OK) {
      gModule.finding = true;
      gModule.objectsLeft = in.Byte() % 5;
   }
   return rv;
}

CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR object, CK_ULONG most, CK_ULONG_PTR found)
{
   FUZZ_CHECK(gModule.finding && most == 1);
   *found = 0;
   if (gModule.objectsLeft > 0) {
      gModule.objectsLeft--;
      *object = 40 + gModule.ids.size();
      *found = 1;
      gModule.ids.emplace_back();
   }
   return Rv();
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE)
{
   const bool was = gModule.finding;
   gModule.finding = false;
   return was ? Rv() : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attribute,
                        CK_ULONG count)
{
   FUZZ_CHECK(count == 1 && (attribute->type == CKA_ID || attribute->type == CKA_VALUE));
   FUZZ_CHECK(object >= 40 && object - 40 < gModule.ids.size());
   const CK_RV rv = Rv();
   if (attribute->pValue == nullptr) {
      // The length: mostly a plain one, now and then one past the cap or "unavailable".
      const uint8_t how = in.Byte();
      attribute->ulValueLen = how == 0xfe   ? kPkcs11AttributeMax + in.Byte()
                              : how == 0xff ? CK_UNAVAILABLE_INFORMATION
                                            : in.U16();
      gModule.lengthAsked = rv == CKR_OK;
      gModule.announced = attribute->ulValueLen;
      return rv;
   }
   // A value is asked for only after its announced length, with a buffer of that length.
   FUZZ_CHECK(gModule.lengthAsked && attribute->ulValueLen == gModule.announced &&
              attribute->ulValueLen <= kPkcs11AttributeMax);
   gModule.lengthAsked = false;
   const CK_ULONG room = attribute->ulValueLen;
   auto *value = static_cast<unsigned char *>(attribute->pValue);
   in.Fill(value, room);
   if (attribute->type == CKA_ID) {
      gModule.ids[object - 40].assign(value, value + room);
   }
   // A module may claim more than there was room for; it never writes more.
   if (in.Byte() == 0xfd) {
      attribute->ulValueLen = room + 1 + in.Byte();
   }
   return rv;
}

CK_FUNCTION_LIST FunctionList()
{
   CK_FUNCTION_LIST list{};
   list.version = {2, 40};
   list.C_Initialize = Initialize;
   list.C_Finalize = Finalize;
   list.C_GetInfo = GetInfo;
   list.C_GetSlotList = GetSlotList;
   list.C_GetSlotInfo = GetSlotInfo;
   list.C_GetTokenInfo = GetTokenInfo;
   list.C_WaitForSlotEvent = WaitForSlotEvent;
   list.C_OpenSession = OpenSession;
   list.C_CloseSession = CloseSession;
   list.C_Login = Login;
   list.C_Logout = Logout;
   list.C_FindObjectsInit = FindObjectsInit;
   list.C_FindObjects = FindObjects;
   list.C_FindObjectsFinal = FindObjectsFinal;
   list.C_GetAttributeValue = GetAttributeValue;
   return list;
}

const char *MapFile()
{
   static std::string path;
   if (path.empty()) {
      const int fd = memfd_create("mapFile", 0);
      const char text[] = "Test User -> vlktest\n";
      if (fd < 0 || write(fd, text, sizeof text - 1) != ssize_t(sizeof text - 1)) {
         abort();
      }
      path = "/proc/self/fd/" + std::to_string(fd);
   }
   return path.c_str();
}

// A listing that succeeded: the kept slots are the ids the module wrote, and where this listing
// saw a slot, it holds what the module said of it.
void CheckListing(const Pkcs11Module &m)
{
   FUZZ_CHECK(m.slots.size() <= 4096 && m.slotCount == long(m.slots.size()));
   FUZZ_CHECK(m.slots.size() <= gModule.written.size());
   for (size_t i = 0; i < m.slots.size(); i++) {
      FUZZ_CHECK(m.slots[i].id == gModule.written[i]);
   }
   FUZZ_CHECK(gModule.infos.size() == m.slots.size());
   for (size_t i = 0; i < m.slots.size(); i++) {
      const Listed &seen = gModule.infos[i];
      const Pkcs11Slot &slot = m.slots[i];
      FUZZ_CHECK(seen.id == slot.id && slot.description == seen.description);
      if (seen.present) {
         FUZZ_CHECK(slot.tokenPresent && slot.label == seen.label);
      } else if (gModule.listed) {
         FUZZ_CHECK(!slot.tokenPresent); // a table built by this listing
      }
   }
}

// The slot the settings' rule picks, independently of the search: found, and *index.
bool Expected(const Pkcs11Module &m, const Pkcs11Config &config, int *index)
{
   const int count = int(m.slots.size());
   switch (config.mode) {
   case SLOT_BY_DESCRIPTION:
      for (int i = 0; i < count; i++) {
         const std::string &d = m.slots[i].description;
         const std::string &want = config.slotDescription;
         if (m.slots[i].tokenPresent && d.substr(0, want.size()) == want.substr(0, d.size())) {
            *index = i;
            return true;
         }
      }
      *index = 0;
      return false;
   case SLOT_BY_NUMBER: {
      int i = config.slotNum - 1;
      if (config.slotNum == 0) {
         for (i = 0; i < count && !m.slots[i].tokenPresent; i++) {
         }
      }
      *index = i;
      return i >= 0 && i < count && m.slots[i].tokenPresent;
   }
   case SLOT_FIRST_WITH_TOKEN:
      for (int i = 0; i < count; i++) {
         if (m.slots[i].tokenPresent) {
            *index = i;
            return true;
         }
      }
      *index = 0;
      return false;
   }
   return false;
}

void Search(Pkcs11Module &m)
{
   gModule.listed = false;
   if (!pkcs11InitModule(&m)) {
      return;
   }
   CheckListing(m);

   Pkcs11Config config;
   config.mode = SlotSelectMode(in.Byte() % 3);
   config.slotNum = int(in.Byte() % 8) - 1;
   config.slotDescription.assign(in.Byte() % 4, ' ');
   for (char &c : config.slotDescription) {
      c = char(in.Byte());
   }
   // Waits of a few milliseconds only: a limit without end sleeps a second per poll.
   config.waitForToken = in.Byte() % 4;

   int index = -1;
   int expectedIndex = -1;
   const bool expected = Expected(m, config, &expectedIndex);
   bool found = pkcs11FindSlot(&m, config, &index);
   FUZZ_CHECK(found == expected && index == expectedIndex);
   if (!found) {
      gModule.listed = false;
      gModule.eventCalls = 0;
      const bool arrived = pkcs11WaitForToken(&m, config, index);
      // Whatever the module reports, the wait ends: events for other slots are drained only so
      // far, then each counts as a poll of the limit.
      FUZZ_CHECK(gModule.eventCalls <= 4096 + std::max(config.waitForToken, 1) + 1);
      if (!arrived) {
         return;
      }
      CheckListing(m);
      found = pkcs11FindSlot(&m, config, &index);
      if (!found) {
         return;
      }
   }
   if (!pkcs11OpenSession(&m, index)) {
      FUZZ_CHECK(gModule.sessionsOpen == 0);
      return;
   }
   FUZZ_CHECK(m.slotInUse == index);
   std::string user = "unset";
   const bool read = pkcs11GetCertUser(&m, MapFile(), &user);
   FUZZ_CHECK(!gModule.finding);
   if (read) {
      FUZZ_CHECK(!m.certs.empty() && m.certs.size() == gModule.ids.size());
      for (size_t i = 0; i < m.certs.size(); i++) {
         FUZZ_CHECK(m.certs[i].cert != nullptr && m.certs[i].id == gModule.ids[i] &&
                    m.certs[i].type == CKC_X_509);
      }
      FUZZ_CHECK(user.empty() || user == "vlktest");
   } else {
      FUZZ_CHECK(m.certs.empty() && user == "unset");
   }
   pkcs11CloseSession(&m);
   FUZZ_CHECK(m.session == CK_INVALID_HANDLE && m.certs.empty() && gModule.sessionsOpen == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static CK_FUNCTION_LIST list = FunctionList();
   in.Reset(data, size);
   gModule = ModuleState();
   Pkcs11Module m;
   m.functions = &list;
   Search(m);
   // The module record is freed without unloading: no library was loaded.
   return 0;
}
