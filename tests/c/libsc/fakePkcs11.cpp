// The scripted PKCS#11 module (see fakePkcs11.h).
#include "fakePkcs11.h"

#include <cstring>

namespace {

FakeScript gScript;
FakeCounters gCounters;
size_t gNextEvent = 0;
int gPollsSinceEvent = 0;
size_t gFound = 0;
bool gFinding = false;

void pad(unsigned char *to, size_t n, const std::string &text)
{
   memset(to, ' ', n);
   memcpy(to, text.data(), std::min(n, text.size()));
}

FakeSlot *slotById(CK_SLOT_ID id)
{
   for (FakeSlot &s : gScript.slots) {
      if (s.id == id) {
         return &s;
      }
   }
   return nullptr;
}

CK_RV initialize(CK_VOID_PTR)
{
   gCounters.initialized++;
   return gScript.initializeResult;
}

CK_RV finalize(CK_VOID_PTR)
{
   gCounters.finalized++;
   return CKR_OK;
}

CK_RV getInfo(CK_INFO_PTR info)
{
   memset(info, 0, sizeof *info);
   info->cryptokiVersion = {2, 40};
   pad(info->manufacturerID, sizeof info->manufacturerID, "tests");
   pad(info->libraryDescription, sizeof info->libraryDescription, "scripted module");
   return CKR_OK;
}

CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
   if (list != nullptr) {
      if (*count < gScript.slots.size()) {
         return CKR_BUFFER_TOO_SMALL;
      }
      for (size_t i = 0; i < gScript.slots.size(); i++) {
         list[i] = gScript.slots[i].id;
      }
   }
   *count = gScript.slots.size();
   return CKR_OK;
}

CK_RV getSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
   const FakeSlot *s = slotById(id);
   if (s == nullptr) {
      return CKR_SLOT_ID_INVALID;
   }
   memset(info, 0, sizeof *info);
   pad(info->slotDescription, sizeof info->slotDescription, s->description);
   pad(info->manufacturerID, sizeof info->manufacturerID, "tests");
   info->flags = CKF_REMOVABLE_DEVICE | (s->token ? CKF_TOKEN_PRESENT : 0);
   return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
   const FakeSlot *s = slotById(id);
   if (s == nullptr || !s->token) {
      return CKR_TOKEN_NOT_PRESENT;
   }
   memset(info, 0, sizeof *info);
   pad(info->label, sizeof info->label, "token " + std::to_string(id));
   pad(info->manufacturerID, sizeof info->manufacturerID, "tests");
   pad(info->model, sizeof info->model, "fake");
   pad(info->serialNumber, sizeof info->serialNumber, std::to_string(id));
   return CKR_OK;
}

CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR)
{
   if ((flags & CKF_DONT_BLOCK) == 0) {
      return CKR_FUNCTION_NOT_SUPPORTED;
   }
   gCounters.polls++;
   if (gNextEvent < gScript.events.size() &&
       ++gPollsSinceEvent > gScript.events[gNextEvent].afterPolls) {
      const FakeEvent &e = gScript.events[gNextEvent++];
      gPollsSinceEvent = 0;
      if (FakeSlot *s = slotById(e.slot); s != nullptr && e.insertsToken) {
         s->token = true;
      }
      *slot = e.slot;
      return CKR_OK;
   }
   return CKR_NO_EVENT;
}

CK_RV openSession(CK_SLOT_ID id, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
   if (slotById(id) == nullptr) {
      return CKR_SLOT_ID_INVALID;
   }
   gCounters.sessionsOpen++;
   *session = 1;
   return CKR_OK;
}

CK_RV closeSession(CK_SESSION_HANDLE)
{
   gCounters.sessionsOpen--;
   return CKR_OK;
}

CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG)
{
   gCounters.loggedIn++;
   return CKR_OK;
}

CK_RV logout(CK_SESSION_HANDLE)
{
   return gScript.logoutResult;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)
{
   gFound = 0;
   gFinding = true;
   return CKR_OK;
}

CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count)
{
   *count = 0;
   if (gFinding && max > 0 && gFound < gScript.certs.size()) {
      objects[0] = ++gFound;
      *count = 1;
   }
   return CKR_OK;
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE)
{
   gFinding = false;
   return CKR_OK;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count)
{
   if (object < 1 || object > gScript.certs.size()) {
      return CKR_OBJECT_HANDLE_INVALID;
   }
   const std::vector<unsigned char> &der = gScript.certs[object - 1];
   const unsigned char id = static_cast<unsigned char>(object);
   for (CK_ULONG i = 0; i < count; i++) {
      CK_ATTRIBUTE &a = attributes[i];
      const unsigned char *from = a.type == CKA_ID ? &id : der.data();
      const CK_ULONG n = a.type == CKA_ID ? 1 : der.size();
      if (a.type != CKA_ID && a.type != CKA_VALUE) {
         return CKR_ATTRIBUTE_TYPE_INVALID;
      }
      if (a.pValue == nullptr) {
         a.ulValueLen = a.type == CKA_VALUE && gScript.valueLength != 0 ? gScript.valueLength : n;
         continue;
      }
      if (a.ulValueLen < n) {
         return CKR_BUFFER_TOO_SMALL;
      }
      memcpy(a.pValue, from, n);
      a.ulValueLen = n;
   }
   return CKR_OK;
}

CK_FUNCTION_LIST makeList()
{
   CK_FUNCTION_LIST list;
   memset(&list, 0, sizeof list);
   list.version = {2, 40};
   list.C_Initialize = initialize;
   list.C_Finalize = finalize;
   list.C_GetInfo = getInfo;
   list.C_GetSlotList = getSlotList;
   list.C_GetSlotInfo = getSlotInfo;
   list.C_GetTokenInfo = getTokenInfo;
   list.C_WaitForSlotEvent = waitForSlotEvent;
   list.C_OpenSession = openSession;
   list.C_CloseSession = closeSession;
   list.C_Login = login;
   list.C_Logout = logout;
   list.C_FindObjectsInit = findObjectsInit;
   list.C_FindObjects = findObjects;
   list.C_FindObjectsFinal = findObjectsFinal;
   list.C_GetAttributeValue = getAttributeValue;
   return list;
}

CK_FUNCTION_LIST gList = makeList();

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV
C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
   *list = &gList;
   return CKR_OK;
}

extern "C" __attribute__((visibility("default"))) FakeCounters *
fakePkcs11Script(const FakeScript *script)
{
   gScript = *script;
   gCounters = FakeCounters();
   gNextEvent = 0;
   gPollsSinceEvent = 0;
   gFinding = false;
   return &gCounters;
}
