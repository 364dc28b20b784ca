/*
 * Localized messages: each thread's pending messages, translation through one message catalog
 * for the current locale (falling back to the default English text after the identifier), and
 * user-interface callbacks for posts, questions, progress and hints with console defaults.
 * Messages are in message form: "@&!*@*@(" identifier ")" default text; plain text becomes a
 * "msg.literal" message. The service state is guarded by the recursive lock "msgLock".
 */
#pragma once

#include "msgList.h"
#include "vlkBase.h"

#include <stdarg.h>

VLK_EXTERN_C_BEGIN

typedef enum MsgSeverity {
   MSG_INFO = 0,
   MSG_INFO_TIMEOUT = 1,
   MSG_WARNING = 2,
   MSG_ERROR = 3,
   MSG_CONFIG_EDITOR = 4,
   MSG_WEB_LINK_GET_LICENSE_ERROR = 5,
   MSG_WEB_LINK_EXTEND_LICENSE_ERROR = 6,
   MSG_WEB_LINK_EXTEND_LICENSE_INFO = 7,
   MSG_WEB_LINK_HOME_PAGE_INFO = 8,
   MSG_NUM_SEVERITIES = 9,
} MsgSeverity;

typedef enum HintOptions {
   HINT_OK = 0,
   HINT_OKCANCEL = 1,
} HintOptions;

typedef enum HintResult {
   HINT_CONTINUE = 0,
   HINT_CANCEL = 1,
   HINT_NOT_SHOWN = 2,
} HintResult;

/* The user-interface callbacks, in slot order; null slots are not called. */
typedef struct MsgCallbackTable {
   void (*post)(MsgSeverity severity, const char *msgID, const char *message);
   int (*question)(char const *const *names, int defaultAnswer, const char *msgID,
                   const char *message);
   int (*progress)(const char *msgID, const char *message, int percent, bool cancelButton);
   HintResult (*hint)(HintOptions options, const char *msgID, const char *message);
   void *(*lazyProgressStart)(const char *msgID, const char *message, bool allowCancel);
   bool (*lazyProgress)(void *handle, const char *msgID, const char *message, bool allowCancel,
                        int percent);
   void (*lazyProgressEnd)(void *handle);
   void (*postList)(MsgSeverity severity, MsgList *messages);
   int (*questionList)(const MsgList *const *names, int defaultAnswer, MsgList *messages);
   int (*progressList)(MsgList *messages, int percent, bool cancelButton);
   HintResult (*hintList)(HintOptions options, MsgList *messages);
   void *(*lazyProgressStartList)(MsgList *messages);
   void (*forceUnblock)(void);
   void (*postHook)(int severity, const MsgList *messages);
} MsgCallbackTable;

/* Names of the severities, indexed by MsgSeverity (message form). */
VLK_EXPORT extern const char *const Msg_Severities[];

/* Null-terminated button lists in message form; "_" marks the mnemonic letter. */
VLK_EXPORT extern const char *const Msg_OKButtons[];
VLK_EXPORT extern const char *const Msg_OKCancelButtons[];
VLK_EXPORT extern const char *const Msg_RetryCancelButtons[];
VLK_EXPORT extern const char *const Msg_RetryAbortButtons[];
VLK_EXPORT extern const char *const Msg_YesNoButtons[];

/* ---- Pending messages of the calling thread ---- */

VLK_EXPORT void Msg_Append(const char *fmt, ...) VLK_PRINTF(1, 2);
VLK_EXPORT void Msg_VAppend(const char *fmt, va_list args) VLK_PRINTF(1, 0);
VLK_EXPORT void Msg_AppendStr(const char *text);
/* Appends deep copies of every message of list (null ignored), oldest first. */
VLK_EXPORT void Msg_AppendMsgList(const MsgList *list);
VLK_EXPORT bool Msg_Present(void);
/* The pending list, still owned by the service. */
VLK_EXPORT const MsgList *Msg_GetMsgList(void);
/* The pending list, now the caller's; none is left pending. */
VLK_EXPORT MsgList *Msg_GetMsgListAndReset(void);
/* Discards the pending messages, logging them first with log. */
VLK_EXPORT void Msg_Reset(bool log);
/* Localized text of the pending messages in a buffer the next call overwrites. */
VLK_EXPORT const char *Msg_GetMessages(void);
VLK_EXPORT const char *Msg_GetMessagesAndReset(void);
VLK_EXPORT void Msg_LogAndReset(void);
/* A new text: each message localized and formatted, each ending in "\n". */
VLK_EXPORT char *Msg_LocalizeList(const MsgList *messages);

/* ---- Texts and locale ---- */

/* New string: the catalog text of the identifier, else the default text. */
VLK_EXPORT char *Msg_GetString(const char *idString);
/* Msg_GetString for message form, else a copy; null for null. */
VLK_EXPORT char *Msg_GetStringSafe(const char *idString);
/* The localized button text without mnemonic underscores ("__" gives "_"). */
VLK_EXPORT char *Msg_GetPlainButtonText(const char *idString);
/* 0 when the button's default text equals answer, ignoring case and underscores. */
VLK_EXPORT int Msg_CompareAnswer(char const *const *buttons, unsigned int answer,
                                 const char *string);
/* The localized format filled with the arguments; a new string. */
VLK_EXPORT char *Msg_Format(const char *idFmt, ...) VLK_PRINTF(1, 2);
VLK_EXPORT char *Msg_VFormat(const char *idFmt, va_list args) VLK_PRINTF(1, 0);
VLK_EXPORT char *Msg_FormatFloat(uint32_t numDecimals, double value);
/* "0 bytes", "1 byte", "1.5 KB", "1 MB"... localized; a new string. */
VLK_EXPORT char *Msg_FormatSizeInBytes(uint64_t size);
/* Selects the catalog libdir/messages/<locale>/<name>.vlkmsg; null locale drops the catalog. */
VLK_EXPORT void Msg_SetLocale(const char *locale, const char *binaryName);
/* The same with a base directory (dir/messages/...) instead of libdir. */
VLK_EXPORT void Msg_SetLocaleEx(const char *locale, const char *binaryName,
                                const char *baseDirPath);
/* Loads (or adds to the loaded catalog) a catalog file; true on success. */
VLK_EXPORT bool Msg_LoadMessageFile(const char *locale, const char *fileName);
/* Copy of the locale name, or null. */
VLK_EXPORT char *Msg_GetLocale(void);

/* ---- User interaction ---- */

/* Appends the message and posts every pending message. */
VLK_EXPORT void Msg_Post(MsgSeverity severity, const char *idFmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void Msg_PostMsgList(MsgSeverity severity, const MsgList *messages);
/* The chosen button index (configuration may answer without asking). */
VLK_EXPORT unsigned int Msg_Question(char const *const *names, int defaultAnswer, const char *idFmt,
                                     ...) VLK_PRINTF(3, 4);
/* True when configuration answers the question; *answer the button index. */
VLK_EXPORT bool Msg_IsAnswered(char const *const *names, int defaultAnswer, const char *msgID,
                               unsigned int *answer);
VLK_EXPORT int Msg_Progress(int percent, bool cancelButton, const char *idFmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT int Msg_ProgressScaled(int percent, int opsDone, int opsTotal, bool cancelButton);
VLK_EXPORT void *Msg_LazyProgressStart(bool allowCancel, const char *idFmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT bool Msg_LazyProgress(void *handle, bool allowCancel, int percent, const char *idFmt,
                                 ...) VLK_PRINTF(4, 5);
VLK_EXPORT void Msg_LazyProgressEnd(void *handle);
VLK_EXPORT HintResult Msg_Hint(bool defaultShow, HintOptions options, const char *idFmt, ...)
    VLK_PRINTF(3, 4);
VLK_EXPORT HintResult Msg_HintMsgList(bool defaultShow, HintOptions options, MsgList *messages);
VLK_EXPORT int Msg_ForceUnblock(void);

/* ---- Callbacks and lifetime ---- */

VLK_EXPORT void Msg_SetCallback(const MsgCallbackTable *cbTable);
VLK_EXPORT void Msg_GetCallback(MsgCallbackTable *cbTable);
VLK_EXPORT void Msg_SetThreadCallback(const MsgCallbackTable *cbTable);
VLK_EXPORT void Msg_GetThreadCallback(MsgCallbackTable *cbTable);
/* Discards the calling thread's state (pending messages without logging, callbacks). */
VLK_EXPORT void Msg_ExitThread(void);
/* Frees all state of the service. */
VLK_EXPORT void Msg_Exit(void);

VLK_EXTERN_C_END
