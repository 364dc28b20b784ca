// Message lists: newest-first chains of {identifier, default text, collected arguments}.

#include "msgList.h"

#include "dynbuf.h"
#include "log.h"
#include "panic.h"
#include "util.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kMarker[] = "@&!*@*@(";
constexpr size_t kMarkerLen = sizeof kMarker - 1;
constexpr char kLiteralFormat[] = "@&!*@*@(msg.literal)%s";

MsgList *newNode(const char *id, size_t idLen, const char *format)
{
   auto *node = static_cast<MsgList *>(Util_SafeCalloc(1, sizeof(MsgList)));
   node->id = Util_SafeStrndup(id, idLen);
   node->format = Util_SafeStrdup(format);
   return node;
}

void push(MsgList **list, MsgList *node)
{
   node->next = *list;
   *list = node;
}

// A literal message: the text is its one string argument, so a "%" in it stays a "%".
MsgList *literalNode(const char *text)
{
   MsgList *node = nullptr;
   MsgList_Append(&node, kLiteralFormat, text);
   return node;
}

} // namespace

bool MsgList_SplitMessage(const char *text, const char **id, size_t *idLen,
                          const char **defaultText)
{
   if (text == nullptr || strncmp(text, kMarker, kMarkerLen) != 0) {
      return false;
   }
   const char *close = strchr(text + kMarkerLen, ')');
   if (close == nullptr) {
      return false;
   }
   if (id != nullptr) {
      *id = text + kMarkerLen;
   }
   if (idLen != nullptr) {
      *idLen = static_cast<size_t>(close - (text + kMarkerLen));
   }
   if (defaultText != nullptr) {
      *defaultText = close + 1;
   }
   return true;
}

void MsgList_VAppend(MsgList **list, const char *fmt, va_list args)
{
   if (list == nullptr) {
      return;
   }
   const char *id;
   size_t idLen;
   const char *text;
   if (!MsgList_SplitMessage(fmt, &id, &idLen, &text)) {
      push(list, literalNode(fmt));
      return;
   }
   MsgList *node = newNode(id, idLen, text);
   char *error = nullptr;
   if (!MsgFmt_GetArgs(text, args, &node->args, &node->numArgs, &error)) {
      Panic("%s error: %s\nformat <%s>\n", "MsgList_VAppend", error, fmt);
   }
   push(list, node);
}

void MsgList_Append(MsgList **list, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   MsgList_VAppend(list, fmt, ap);
   va_end(ap);
}

void MsgList_AppendStr(MsgList **list, const char *text)
{
   if (list == nullptr) {
      return;
   }
   const char *id;
   size_t idLen;
   const char *defaultText;
   if (MsgList_SplitMessage(text, &id, &idLen, &defaultText)) {
      push(list, newNode(id, idLen, defaultText));
   } else {
      push(list, literalNode(text));
   }
}

MsgList *MsgList_VCreate(const char *fmt, va_list args)
{
   MsgList *list = nullptr;
   MsgList_VAppend(&list, fmt, args);
   return list;
}

MsgList *MsgList_Create(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   MsgList *list = MsgList_VCreate(fmt, ap);
   va_end(ap);
   return list;
}

MsgList *MsgList_CreateStr(const char *text)
{
   MsgList *list = nullptr;
   MsgList_AppendStr(&list, text);
   return list;
}

MsgList *MsgList_Copy(const MsgList *list)
{
   MsgList *head = nullptr;
   MsgList **tail = &head;
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      MsgList *node = newNode(m->id, strlen(m->id), m->format);
      if (m->numArgs > 0) {
         node->args = MsgFmt_CopyArgs(m->args, m->numArgs);
         VERIFY_MEM_ALLOC(node->args != nullptr);
         node->numArgs = m->numArgs;
      }
      *tail = node;
      tail = &node->next;
   }
   return head;
}

void MsgList_Free(MsgList *list)
{
   while (list != nullptr) {
      MsgList *next = list->next;
      free(list->id);
      free(list->format);
      MsgFmt_FreeArgs(list->args, list->numArgs);
      free(list);
      list = next;
   }
}

void MsgList_AppendMsgList(MsgList **list, MsgList *messages)
{
   if (list == nullptr || messages == nullptr) {
      MsgList_Free(messages);
      return;
   }
   MsgList *last = messages;
   while (last->next != nullptr) {
      last = last->next;
   }
   last->next = *list;
   *list = messages;
}

const char *MsgList_GetMsgID(const MsgList *list)
{
   if (list == nullptr) {
      return nullptr;
   }
   while (list->next != nullptr) {
      list = list->next;
   }
   return list->id;
}

char *MsgList_ToEnglishString(const MsgList *list)
{
   if (list == nullptr) {
      return nullptr;
   }
   DynBuf buf;
   DynBuf_Init(&buf);
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      size_t len = 0;
      char *text = MsgFmt_Asprintf(&len, m->format, m->args, m->numArgs);
      const char *piece = text != nullptr ? text : "(null)";
      len = strlen(piece);
      DynBuf_SafeAppend(&buf, piece, len);
      if (len == 0 || piece[len - 1] != '\n') {
         DynBuf_SafeAppend(&buf, "\n", 1);
      }
      free(text);
   }
   DynBuf_SafeAppend(&buf, "", 1);
   return static_cast<char *>(DynBuf_Detach(&buf));
}

void MsgList_Log(const MsgList *list)
{
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      char *text = MsgFmt_Asprintf(nullptr, m->format, m->args, m->numArgs);
      const char *shown = text != nullptr ? text : "(null)";
      size_t len = strlen(shown);
      Log("[%s] %s%s", m->id, shown, len > 0 && shown[len - 1] == '\n' ? "" : "\n");
      free(text);
   }
}

bool MsgList_Present(const MsgList *list)
{
   return list != nullptr;
}
