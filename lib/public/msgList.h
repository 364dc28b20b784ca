/*
 * Message lists: the errors of an operation that a person should read, kept as messages
 * {identifier, default text, collected arguments} to be formatted later, possibly in another
 * language. A message text is written "@&!*@*@(" identifier ")" default text. The list is singly
 * linked newest first; the caller owns the whole chain.
 */
#pragma once

#include "msgfmt.h"
#include "vlkBase.h"

#include <stdarg.h>

VLK_EXTERN_C_BEGIN

/* One message; next is the older one. */
typedef struct MsgList {
   struct MsgList *next;
   char *id;             /* message identifier */
   char *format;         /* default text, printf-style, positions allowed */
   MsgFmtArgument *args; /* null when there are none */
   int numArgs;
} MsgList;

/*
 * True when text is in message form: "@&!*@*@(" then a ")" somewhere later. *id and *idLen
 * then give the identifier (up to the first ")") and *defaultText what follows it; any out
 * pointer may be null.
 */
VLK_EXPORT bool MsgList_SplitMessage(const char *text, const char **id, size_t *idLen,
                                     const char **defaultText);

/*
 * Adds one message at the head of *list: a message-form format with its arguments collected, or
 * any other text as "@&!*@*@(msg.literal)%s" with that text as its argument (the arguments are
 * then not used). Nothing happens for a null list address. Arguments that do not fit the format
 * stop the process: formats are literals of the program.
 */
VLK_EXPORT void MsgList_Append(MsgList **list, const char *fmt, ...) VLK_PRINTF(2, 3);
/* As MsgList_Append. */
VLK_EXPORT void MsgList_VAppend(MsgList **list, const char *fmt, va_list args) VLK_PRINTF(2, 0);
/* Adds text as a message without arguments when in message form, else as a literal message. */
VLK_EXPORT void MsgList_AppendStr(MsgList **list, const char *text);
/* A new one-message list, as MsgList_Append. */
VLK_EXPORT MsgList *MsgList_Create(const char *fmt, ...) VLK_PRINTF(1, 2);
/* As MsgList_Create. */
VLK_EXPORT MsgList *MsgList_VCreate(const char *fmt, va_list args) VLK_PRINTF(1, 0);
/* A new one-message list, as MsgList_AppendStr. */
VLK_EXPORT MsgList *MsgList_CreateStr(const char *text);
/* A deep copy in the same order; null for null. */
VLK_EXPORT MsgList *MsgList_Copy(const MsgList *list);
/* Frees every node with its texts and arguments; null is ignored. */
VLK_EXPORT void MsgList_Free(MsgList *list);
/*
 * Puts the whole of messages in front of *list (its oldest node then leads to the old head).
 * When list or messages is null, messages is freed instead.
 */
VLK_EXPORT void MsgList_AppendMsgList(MsgList **list, MsgList *messages);
/* The identifier of the oldest message (the last node), or null for null. */
VLK_EXPORT const char *MsgList_GetMsgID(const MsgList *list);
/*
 * A new text (free() it): every default text formatted with its arguments, in list order, each
 * ending in "\n" (added unless already there); "(null)" for one that cannot be formatted. Null
 * for a null list.
 */
VLK_EXPORT char *MsgList_ToEnglishString(const MsgList *list);
/* One Log line per message: "[id] text", with "\n" added unless the text ends in one. */
VLK_EXPORT void MsgList_Log(const MsgList *list);
/* True when the list is not null. */
VLK_EXPORT bool MsgList_Present(const MsgList *list);

VLK_EXTERN_C_END
