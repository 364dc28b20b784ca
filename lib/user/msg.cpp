// The message service: per-thread pending messages, catalog translation, posts, questions,
// progress and hints through the user-interface callbacks.

#include "msg.h"
#include "config.h"
#include "dictionary.h"
#include "dictionaryFile.h"
#include "hashTable.h"
#include "localeUtil.h"
#include "log.h"
#include "msgLocalize.h"
#include "preference.h"
#include "productState.h"
#include "str.h"
#include "unicodeOperations.h"
#include "unicodeTypes.h"
#include "userlock.h"
#include "util.h"
#include "vlkAssert.h"
#include "vthreadBase.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// Indexed by severity. Each text has the message form used throughout: a marker, an identifier in
// parentheses and the default text, which MsgList_SplitMessage takes apart.
const char *const Msg_Severities[] = {
    "@&!*@*@(msg.msg.info)Information",
    "@&!*@*@(msg.msg.info)Information",
    "@&!*@*@(msg.msg.warning)Warning",
    "@&!*@*@(msg.msg.error)Error",
    "@&!*@*@(msg.msg.configEditor)Configuration editor",
    "@&!*@*@(msg.msg.reserved5)Reserved",
    "@&!*@*@(msg.msg.reserved6)Reserved",
    "@&!*@*@(msg.msg.reserved7)Reserved",
    "@&!*@*@(msg.msg.homePageInfo)Home page information",
};

// Button lists end with a null, and a button's index is the answer that questions return.
// Underscores in the labels are removed wherever plain text is needed.
const char *const Msg_OKButtons[] = {"@&!*@*@(button.ok)OK", nullptr};
const char *const Msg_OKCancelButtons[] = {"@&!*@*@(button.ok)OK", "@&!*@*@(button.cancel)Cancel",
                                           nullptr};
const char *const Msg_RetryCancelButtons[] = {"@&!*@*@(button.retry)_Retry",
                                              "@&!*@*@(button.cancel)Cancel", nullptr};
const char *const Msg_RetryAbortButtons[] = {"@&!*@*@(button.retry)_Retry",
                                             "@&!*@*@(button.abort)Cancel", nullptr};
const char *const Msg_YesNoButtons[] = {"@&!*@*@(button.yes)_Yes", "@&!*@*@(button.no)_No",
                                        nullptr};

namespace {

constexpr MX_Rank kMsgLockRank = 0xFEFFFFFF;
constexpr uint32_t kThreadBuckets = 128;
constexpr size_t kMaxIdBytes = 127;
// Upper limit for countButtons; names beyond the ninth are neither offered nor accepted as a
// reply.
constexpr int kMaxButtons = 9;
constexpr const char kDashes40[] = "----------------------------------------\n";

// Declared ahead because state() installs these as the default callbacks, while their bodies use
// helpers that come further down.
void consolePost(MsgSeverity severity, const char *msgID, const char *message);
int consoleQuestion(char const *const *names, int defaultAnswer, const char *msgID,
                    const char *message);
int consoleProgress(const char *msgID, const char *message, int percent, bool cancelButton);
HintResult consoleHint(HintOptions options, const char *msgID, const char *message);

// One thread's callbacks and its messages not yet shown. tail holds the address of the link to
// fill next: &head when the list is empty, otherwise the last node's next. Since it can point into
// the object itself, a ThreadState must not be copied.
struct ThreadState {
   MsgCallbackTable callbacks{};
   MsgList *head = nullptr; // oldest first
   MsgList **tail = &head;
};

struct MsgState {
   MsgCallbackTable callbacks{};
   char *locale = nullptr;
   Dictionary *catalog = nullptr;
   const char *severityNames[MSG_NUM_SEVERITIES] = {};
   // Msg_GetMessages and Msg_GetMessagesAndReset each keep their latest result in a buffer of
   // their own, so a call to one does not free the text returned by the other.
   char *messagesBuf = nullptr;
   char *messagesAndResetBuf = nullptr;
};

MXUserRecLock *gMsgLock = nullptr;
MsgState *gState = nullptr;
HashTable *gThreads = nullptr;
// Set by Msg_Exit so that Msg_ExitThread does nothing afterwards; state() clears it when the
// service is used again.
bool gEnded = false;

// tail pointed into a node that has just been freed, so it must go back to &head before the next
// append.
void resetThread(ThreadState *ts)
{
   MsgList_Free(ts->head);
   ts->head = nullptr;
   ts->tail = &ts->head;
}

void freeThreadState(void *value)
{
   auto *ts = static_cast<ThreadState *>(value);
   // The value can be null, because Msg_ExitThread leaves a thread's key in the table with a null
   // value.
   if (ts != nullptr) {
      resetThread(ts);
      delete ts;
   }
}

MXUserRecLock *msgLock()
{
   return MXUser_CreateSingletonRecLockInt(&gMsgLock, "msgLock", kMsgLockRank);
}

// Holds the message lock for a scope. The lock is recursive, and the code depends on that:
// localizeList holds it while localizeNode, lookupText and state() take it again.
struct LockGuard {
   LockGuard() : lock(msgLock()) { MXUser_AcquireRecLock(lock); }
   ~LockGuard() { MXUser_ReleaseRecLock(lock); }
   LockGuard(const LockGuard &) = delete;
   LockGuard &operator=(const LockGuard &) = delete;
   MXUserRecLock *lock;
};

// Builds the shared state on first use, with the console callbacks as defaults, and also creates
// the thread table. Because it tests gState, the service comes back with fresh defaults if it is
// used after Msg_Exit.
MsgState *state()
{
   LockGuard guard;
   if (gState == nullptr) {
      gState = new MsgState;
      gState->callbacks.post = consolePost;
      gState->callbacks.question = consoleQuestion;
      gState->callbacks.progress = consoleProgress;
      gState->callbacks.hint = consoleHint;
      VERIFY(HashTable_AllocOnce(&gThreads, kThreadBuckets, HashKeyInteger | HashFlagAtomic,
                                 freeThreadState) != nullptr);
      gEnded = false;
   }
   return gState;
}

ThreadState *threadState(bool create)
{
   // Called for its side effect: gThreads exists only after state() has run.
   state();
   const void *key = reinterpret_cast<const void *>(static_cast<uintptr_t>(VThreadBase_CurID()));
   void *value = nullptr;
   // There are three cases: no key, a key with a null value left by Msg_ExitThread, and a key with
   // a state. The key is the calling thread's own ID, so no other live thread competes for the
   // slot.
   bool present = HashTable_Lookup(gThreads, key, &value);
   if (value != nullptr || !create) {
      return static_cast<ThreadState *>(value);
   }
   auto *ts = new ThreadState;
   // A key that is present with null has to be replaced, since an insert would find the key taken;
   // an absent key has to be inserted.
   if (present) {
      VERIFY(HashTable_ReplaceIfEqual(gThreads, key, nullptr, ts));
   } else {
      VERIFY(HashTable_LookupOrInsert(gThreads, key, ts) == ts);
   }
   return ts;
}

// Takes over a node or a whole chain and appends it in chain order. Each next is saved and cleared
// first, so the pending list ends in null after each step.
void appendNode(ThreadState *ts, MsgList *node)
{
   while (node != nullptr) {
      MsgList *next = node->next;
      node->next = nullptr;
      *ts->tail = node;
      ts->tail = &node->next;
      node = next;
   }
}

// Detaches the pending messages without freeing them. The caller owns the result, and the thread
// starts again with an empty list.
MsgList *takePending(ThreadState *ts)
{
   MsgList *list = ts->head;
   ts->head = nullptr;
   ts->tail = &ts->head;
   return list;
}

// Returns the callbacks for this thread by value: the shared table with the thread's non-null
// entries laid over it. A thread that set only post still gets the shared question, progress and
// hint. Since it is a copy, callers can use it without holding the lock.
MsgCallbackTable effectiveCallbacks()
{
   MsgCallbackTable out;
   {
      LockGuard guard;
      out = state()->callbacks;
   }
   ThreadState *ts = threadState(true);
   using Slot = void (*)();
   // The table is walked as an array of function pointers, which requires MsgCallbackTable to have
   // nothing but function pointers as members.
   auto *dst = reinterpret_cast<Slot *>(&out);
   const auto *src = reinterpret_cast<const Slot *>(&ts->callbacks);
   constexpr size_t kSlots = sizeof(MsgCallbackTable) / sizeof(Slot);
   // forceUnblock is not overridden per thread, and Msg_ForceUnblock reads the shared table for
   // the same effect. This index must follow the member's position if the table changes.
   constexpr size_t kForceUnblockSlot = 12;
   for (size_t i = 0; i < kSlots; i++) {
      if (src[i] != nullptr && i != kForceUnblockSlot) {
         dst[i] = src[i];
      }
   }
   return out;
}

// The text of a message-form string: the catalog's entry for its identifier, else its default.
std::string lookupText(const char *text)
{
   const char *id = nullptr;
   size_t idLen = 0;
   const char *def = nullptr;
   // Text without the message form is returned unchanged, so plain strings can be passed as well.
   if (!MsgList_SplitMessage(text, &id, &idLen, &def)) {
      return text;
   }
   VERIFY(idLen <= kMaxIdBytes);
   // The catalog can be replaced by another thread, and found points into it. The returned string
   // is built before the guard lets go.
   LockGuard guard;
   const char *found = MsgLocalizeLookup(state()->catalog, std::string(id, idLen).c_str());
   return found != nullptr ? found : def;
}

// Drops single underscores and turns a double one into one: "_Retry" gives "Retry", "a__b" gives
// "a_b", and an underscore at the end disappears.
std::string stripUnderscores(const std::string &s)
{
   std::string out;
   for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '_') {
         if (i + 1 < s.size() && s[i + 1] == '_') {
            out += '_';
            i++;
         }
         continue;
      }
      out += s[i];
   }
   return out;
}

std::string localizeNode(const MsgList *node)
{
   // The caller must hold the message lock, as localizeList and Msg_VFormat do, because catalog
   // and fmt point into a dictionary that Msg_SetLocaleEx may free.
   Dictionary *catalog = state()->catalog;
   const char *catalogText = MsgLocalizeLookup(catalog, node->id);
   // A catalog text whose arguments differ from the default text's is not used.
   const char *fmt = node->format;
   if (catalogText != nullptr && MsgLocalizeFormatsCompatible(node->format, catalogText)) {
      fmt = catalogText;
   }
   // The node is const, but its arguments are not: translations are put into localizedText for the
   // formatting below and removed again at the end.
   MsgFmtArgument *args = node->args;
   for (int i = 0; i < node->numArgs; i++) {
      MsgFmtArgument &a = args[i];
      // A string argument may itself be a message-form string; it is then translated on its own
      // before being inserted.
      if (a.kind == MsgFmtKindString8 && a.v.string8 != nullptr &&
          MsgList_SplitMessage(a.v.string8, nullptr, nullptr, nullptr)) {
         const char *id = nullptr;
         size_t idLen = 0;
         MsgList_SplitMessage(a.v.string8, &id, &idLen, nullptr);
         std::string t = lookupText(a.v.string8);
         // Labels named inside a sentence lose their underscores, so "_Retry" appears there as
         // "Retry". The 7 is the length of "button.".
         if (idLen >= 7 && strncmp(id, "button.", 7) == 0) {
            t = stripUnderscores(t);
         }
         a.localizedText = Util_SafeStrdup(t.c_str());
      } else if (a.kind == MsgFmtKindErrno) {
         // POSIX error numbers are turned into text by the system. When that gives nothing, a
         // loaded catalog supplies a wording around the number and the stored text; without a
         // catalog the stored text is used alone.
         char *local = a.errorOrigin == MsgFmtErrorPosix
                           ? Locale_Errno2LocalString(static_cast<int>(a.errorNumber))
                           : nullptr;
         if (local != nullptr) {
            a.localizedText = local;
         } else if (catalog != nullptr) {
            const char *stored = a.v.string8 != nullptr ? a.v.string8 : "";
            // Msg_Format leads back into this function for another node, which works only because
            // the lock is recursive.
            a.localizedText =
                a.errorOrigin == MsgFmtErrorWin32
                    ? Msg_Format("@&!*@*@(msg.msg.systemErrorWindows)Error %d (0x%x) [%s]",
                                 static_cast<int>(a.errorNumber), a.errorNumber, stored)
                    : Msg_Format("@&!*@*@(msg.msg.systemError)Error %d [%s]",
                                 static_cast<int>(a.errorNumber), stored);
         } else {
            a.localizedText = Util_SafeStrdup(a.v.string8 != nullptr ? a.v.string8 : "");
         }
      }
   }
   char *formatted = MsgFmt_Asprintf(nullptr, fmt, args, node->numArgs);
   // If the catalog's text cannot be formatted, the default text gets a second try, so a bad
   // translation does not lose the message.
   if (formatted == nullptr && fmt != node->format) {
      formatted = MsgFmt_Asprintf(nullptr, node->format, args, node->numArgs);
   }
   // Clearing the pointers after the free lets the same node be localized again or freed later
   // without touching released memory.
   for (int i = 0; i < node->numArgs; i++) {
      free(args[i].localizedText);
      args[i].localizedText = nullptr;
   }
   VERIFY(formatted != nullptr);
   std::string out = formatted;
   free(formatted);
   return out;
}

// Joins the localized messages and ends each non-empty one with a newline: "a" and "b\n" become
// "a\nb\n". An empty list gives an empty string. The lock is held throughout, so all the parts
// come from one catalog.
std::string localizeList(const MsgList *list)
{
   LockGuard guard;
   std::string out;
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      std::string t = localizeNode(m);
      out += t;
      if (!t.empty() && t.back() != '\n') {
         out += '\n';
      }
   }
   return out;
}

void fillSeverityNames(MsgState *s)
{
   // The first name serves as the mark that the table is filled. The names are the default texts,
   // not catalog ones, and point into the static strings above, so they are never freed.
   if (s->severityNames[0] != nullptr) {
      return;
   }
   for (int i = 0; i < MSG_NUM_SEVERITIES; i++) {
      const char *def = Msg_Severities[i];
      MsgList_SplitMessage(Msg_Severities[i], nullptr, nullptr, &def);
      s->severityNames[i] = def;
   }
}

int countButtons(char const *const *names)
{
   int n = 0;
   while (names[n] != nullptr && n < kMaxButtons) {
      n++;
   }
   return n;
}

// 2 for a configured answer, 1 for an automatic one, 0 otherwise.
int isAnswered(char const *const *names, int defaultAnswer, const char *msgID, unsigned int *answer)
{
   // A setting named after the message answers it in advance. It is compared with the default
   // button texts, ignoring case and underscores: "yes" selects "_Yes", giving index 0 and the
   // result 2. A setting that matches no button is dropped, and msg.autoAnswer is tried next.
   char *setting = Config_GetString(nullptr, "answer.%s", msgID);
   if (setting != nullptr) {
      for (int i = 0; names[i] != nullptr; i++) {
         if (Msg_CompareAnswer(names, static_cast<unsigned>(i), setting) == 0) {
            Log("%s: Using config default '%s' as the answer for '%s'\n", "MsgIsAnswered", setting,
                msgID);
            free(setting);
            *answer = static_cast<unsigned>(i);
            return 2;
         }
      }
      free(setting);
   }
   // *answer is written only when the result is not 0, so callers must check the result first.
   if (Config_GetBool(false, "msg.autoAnswer")) {
      char *text = Msg_GetString(names[defaultAnswer]);
      Log("%s: Using builtin default '%s' as the answer for '%s'\n", "MsgIsAnswered", text, msgID);
      free(text);
      *answer = static_cast<unsigned>(defaultAnswer);
      return 1;
   }
   return 0;
}

// Shows and consumes the thread's pending messages. They are logged and passed to postHook in each
// case; a configured answer or msg.noOK can then keep them from being displayed. The list is freed
// on each way out, so callbacks get it only for the duration of the call.
void postPending(MsgSeverity severity, const char *msgID)
{
   MsgCallbackTable cb = effectiveCallbacks();
   MsgList *list;
   {
      // The lock covers only the taking and logging. It is released before the callbacks run,
      // since those can wait for a user.
      LockGuard guard;
      MsgState *s = state();
      fillSeverityNames(s);
      list = takePending(threadState(true));
      // A severity outside the table uses the first name instead of reading past the end.
      const char *name = s->severityNames[severity < MSG_NUM_SEVERITIES ? severity : 0];
      Log("%s:%s%s\n", "Msg_Post", name[0] == '\0' ? "" : " ", name);
      MsgList_Log(list);
      Log("%s", kDashes40);
   }
   if (cb.postHook != nullptr) {
      cb.postHook(severity, list);
   }
   unsigned int answer;
   std::string id = msgID != nullptr ? msgID : "msg.literal";
   if (isAnswered(Msg_OKButtons, 0, id.c_str(), &answer) != 0) {
      MsgList_Free(list);
      return;
   }
   std::string text = localizeList(list);
   // Errors are displayed even with msg.noOK; other severities are reduced to a warning in the
   // log, or to nothing when msg.noOKnoWarning is set too.
   if (severity != MSG_ERROR && Config_GetBool(false, "msg.noOK")) {
      if (!Config_GetBool(false, "msg.noOKnoWarning")) {
         Warning("MSG: %s\n", text.c_str());
      }
      MsgList_Free(list);
      return;
   }
   // The two forms are not alternatives: if both are set, both are called, first with the list and
   // then with the localized text.
   if (cb.postList != nullptr) {
      cb.postList(severity, list);
   }
   if (cb.post != nullptr) {
      cb.post(severity, id.c_str(), text.c_str());
   }
   MsgList_Free(list);
}

// Decides whether a hint is shown and asks through the callbacks. The list still belongs to the
// caller.
HintResult hintList(HintOptions options, MsgList *list)
{
   const char *id = MsgList_GetMsgID(list);
   char *english = MsgList_ToEnglishString(list);
   Log("%s: %s\n%s---------------------------------------\n", "MsgHint", id, english);
   free(english);
   unsigned int answer;
   int how =
       isAnswered(options == HINT_OKCANCEL ? Msg_OKCancelButtons : Msg_OKButtons, 0, id, &answer);
   // Only an answer configured for this hint counts as the user's choice: index 0 continues, index
   // 1 cancels. An automatic answer is reported below as not shown.
   if (how == 2) {
      return answer == 0 ? HINT_CONTINUE : HINT_CANCEL;
   }
   if (how == 1) {
      return HINT_NOT_SHOWN;
   }
   if (Config_GetBool(false, "msg.noOK")) {
      Log("%s: Not showing hint %s (%s).\n", "MsgHint", id, "msg.noOK");
      return HINT_NOT_SHOWN;
   }
   MsgCallbackTable cb = effectiveCallbacks();
   HintResult res = HINT_NOT_SHOWN;
   if (cb.hint != nullptr) {
      res = cb.hint(options, id, localizeList(list).c_str());
   }
   // When both callbacks are set, both run and the result of hintList is the one returned.
   if (cb.hintList != nullptr) {
      res = cb.hintList(options, list);
   }
   return res;
}

// Reads a line from standard input; false at its end.
bool readLine(char *buf, size_t size)
{
   return fgets(buf, static_cast<int>(size), stdin) != nullptr;
}

// Accepts one decimal number from 0 to count - 1, with blanks allowed after it. With count 3,
// "2\n" gives 2, while "", "2x" and "3" are refused and *choice is left alone.
bool parseChoice(const char *line, int count, int *choice)
{
   char *end;
   long v = strtol(line, &end, 10);
   if (end == line) {
      return false;
   }
   while (*end == ' ' || *end == '\t' || *end == '\r') {
      end++;
   }
   if (*end != '\n' && *end != '\0') {
      return false;
   }
   if (v < 0 || v >= count) {
      return false;
   }
   *choice = static_cast<int>(v);
   return true;
}

void consolePost(MsgSeverity severity, const char *msgID, const char *message)
{
   (void)msgID;
   MsgState *s = state();
   fillSeverityNames(s);
   fprintf(stderr, "\n%s %s:\n%s\n", ProductState_GetName(),
           s->severityNames[severity < MSG_NUM_SEVERITIES ? severity : 0], message);
}

// Console dialog shared by questions and hints. It lists the buttons with their index, repeats the
// prompt until parseChoice accepts a line, and returns that index.
int consoleChoose(const char *title, char const *const *names, int count, const char *message,
                  int defaultAnswer)
{
   char *heading = Msg_GetString(title);
   printf("\n\n%s %s:\n%s\n", ProductState_GetName(), heading, message);
   free(heading);
   for (int i = 0; i < count; i++) {
      char *b = Msg_GetPlainButtonText(names[i]);
      printf("%d) %s\n", i, b);
      free(b);
   }
   printf("\n");
   for (;;) {
      char *prompt =
          Msg_Format("@&!*@*@(msg.msg.chooseNumber)Select a number from 0-%d: ", count - 1);
      printf("%s", prompt);
      free(prompt);
      // The prompt does not end in a newline, so without the flush it might stay in the buffer
      // while the program waits for input.
      fflush(stdout);
      char line[1024];
      if (!readLine(line, sizeof line)) {
         // Standard input has ended: nobody can answer, so the default stands.
         printf("\n");
         return defaultAnswer;
      }
      int choice;
      if (parseChoice(line, count, &choice)) {
         return choice;
      }
   }
}

int consoleQuestion(char const *const *names, int defaultAnswer, const char *msgID,
                    const char *message)
{
   (void)msgID;
   return consoleChoose("@&!*@*@(msg.msg.question)Question", names, countButtons(names), message,
                        defaultAnswer);
}

HintResult consoleHint(HintOptions options, const char *msgID, const char *message)
{
   (void)msgID;
   int choice = consoleChoose("@&!*@*@(msg.msg.hint)Hint",
                              options == HINT_OKCANCEL ? Msg_OKCancelButtons : Msg_OKButtons,
                              options == HINT_OKCANCEL ? 2 : 1, message, 0);
   printf("\n");
   // The button index is cast straight to HintResult, so OK at 0 and Cancel at 1 must match the
   // enum's values for continue and cancel.
   return static_cast<HintResult>(choice);
}

int consoleProgress(const char *msgID, const char *message, int percent, bool cancelButton)
{
   (void)msgID;
   (void)cancelButton;
   // Remembers the text between calls. A negative percent stores the message, and later calls
   // print the stored text: -1 with "Copying" followed by 50 with "" shows "Copying (50%)".
   static char current[80];
   if (percent < 0) {
      Str_Snprintf(current, sizeof current, "%s", message);
   }
   char line[160];
   Str_Snprintf(line, sizeof line, "%.*s (%d%%)", 64, current, percent);
   // The carriage return goes back to the start of the line, and padding to 79 columns erases what
   // a longer previous text left there. A percent above 100 ends the line.
   printf("\r%-*.*s", 79, 79, line);
   if (percent > 100) {
      printf("\n");
   }
   fflush(stdout);
   return 0;
}

MsgList *buildOne(const char *fn, const char *idFmt, va_list args) VLK_PRINTF(2, 0);

// Checks the format against its arguments before building the message, so a bad format stops the
// program with the name of the calling function. The arguments collected for the check are
// discarded.
MsgList *buildOne(const char *fn, const char *idFmt, va_list args)
{
   MsgFmtArgument *collected = nullptr;
   int numArgs = 0;
   char *error = nullptr;
   const char *def = idFmt;
   MsgList_SplitMessage(idFmt, nullptr, nullptr, &def);
   va_list copy;
   // The check consumes its argument list, and args is needed once more for MsgList_VCreate, so
   // the check works on a copy.
   va_copy(copy, args);
   bool ok = MsgFmt_GetArgs(def, copy, &collected, &numArgs, &error);
   va_end(copy);
   if (!ok) {
      Panic("%s error: %s\nformat <%s>\n", fn, error, idFmt);
   }
   MsgFmt_FreeArgs(collected, numArgs);
   return MsgList_VCreate(idFmt, args);
}

} // namespace

extern "C" {

// Adds a message to the calling thread's pending list, where it waits until that thread posts,
// takes or resets it. Other threads do not see it.
void Msg_VAppend(const char *fmt, va_list args)
{
   appendNode(threadState(true), MsgList_VCreate(fmt, args));
}

void Msg_Append(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   Msg_VAppend(fmt, ap);
   va_end(ap);
}

void Msg_AppendStr(const char *text)
{
   appendNode(threadState(true), MsgList_CreateStr(text));
}

void Msg_AppendMsgList(const MsgList *list)
{
   // Lists are kept newest first: append their nodes oldest first.
   std::vector<const MsgList *> nodes;
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      nodes.push_back(m);
   }
   ThreadState *ts = threadState(true);
   for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      // The shallow copy with next cut off makes MsgList_Copy duplicate a single node. The
      // caller's list is neither changed nor taken over.
      MsgList one = **it;
      one.next = nullptr;
      appendNode(ts, MsgList_Copy(&one));
   }
}

bool Msg_Present(void)
{
   ThreadState *ts = threadState(true);
   return ts->head != nullptr;
}

// The list remains the thread's property. The pointer goes stale when the messages are posted,
// taken or reset.
const MsgList *Msg_GetMsgList(void)
{
   return threadState(true)->head;
}

// Unlike Msg_GetMsgList, this hands the list over, and the caller has to free it.
MsgList *Msg_GetMsgListAndReset(void)
{
   return takePending(threadState(true));
}

void Msg_Reset(bool log)
{
   ThreadState *ts = threadState(true);
   if (log && ts->head != nullptr) {
      Log("%s:%s%s\n", "Msg_Reset", "", "");
      MsgList_Log(ts->head);
      Log("%s", kDashes40);
   }
   resetThread(ts);
}

// Leaves the messages pending. The service owns the returned text, which the next call of this
// function frees, so it must be copied to be kept.
const char *Msg_GetMessages(void)
{
   std::string text = localizeList(threadState(true)->head);
   LockGuard guard;
   MsgState *s = state();
   free(s->messagesBuf);
   s->messagesBuf = Util_SafeStrdup(text.c_str());
   return s->messagesBuf;
}

const char *Msg_GetMessagesAndReset(void)
{
   MsgList *list = takePending(threadState(true));
   std::string text = localizeList(list);
   // The text is complete at this point, so the nodes can go before the shared buffer is replaced.
   MsgList_Free(list);
   LockGuard guard;
   MsgState *s = state();
   free(s->messagesAndResetBuf);
   s->messagesAndResetBuf = Util_SafeStrdup(text.c_str());
   return s->messagesAndResetBuf;
}

void Msg_LogAndReset(void)
{
   MsgList *list = takePending(threadState(true));
   MsgList_Log(list);
   MsgList_Free(list);
}

char *Msg_LocalizeList(const MsgList *messages)
{
   return Util_SafeStrdup(localizeList(messages).c_str());
}

char *Msg_GetString(const char *idString)
{
   return Util_SafeStrdup(lookupText(idString).c_str());
}

char *Msg_GetStringSafe(const char *idString)
{
   if (idString == nullptr) {
      return nullptr;
   }
   return Util_SafeStrdup(lookupText(idString).c_str());
}

char *Msg_GetPlainButtonText(const char *idString)
{
   return Util_SafeStrdup(stripUnderscores(lookupText(idString)).c_str());
}

// Works like strcmp: 0 for a match, 1 otherwise. The button's default text is used rather than its
// translation, so the outcome does not depend on the loaded catalog; "retry" matches "_Retry".
int Msg_CompareAnswer(char const *const *buttons, unsigned int answer, const char *string)
{
   const char *def = buttons[answer];
   MsgList_SplitMessage(buttons[answer], nullptr, nullptr, &def);
   return strcasecmp(stripUnderscores(def).c_str(), stripUnderscores(string).c_str()) == 0 ? 0 : 1;
}

char *Msg_VFormat(const char *idFmt, va_list args)
{
   MsgList *one = MsgList_VCreate(idFmt, args);
   std::string text;
   {
      // localizeNode needs the lock around it, because it reads the catalog directly.
      LockGuard guard;
      text = localizeNode(one);
   }
   MsgList_Free(one);
   return Util_SafeStrdup(text.c_str());
}

char *Msg_Format(const char *idFmt, ...)
{
   va_list ap;
   va_start(ap, idFmt);
   char *s = Msg_VFormat(idFmt, ap);
   va_end(ap);
   return s;
}

// The ' flag groups digits by the current locale, so 1234.5 with one decimal can appear as
// "1,234.5". The caller frees the result.
char *Msg_FormatFloat(uint32_t numDecimals, double value)
{
   char *out = Str_Asprintf(nullptr, "%'.*f", static_cast<int>(numDecimals), value);
   VERIFY(out != nullptr);
   return out;
}

char *Msg_FormatSizeInBytes(uint64_t size)
{
   constexpr uint64_t kKiB = 1ULL << 10;
   constexpr uint64_t kMiB = 1ULL << 20;
   constexpr uint64_t kGiB = 1ULL << 30;
   constexpr uint64_t kTiB = 1ULL << 40;
   // Units are powers of 1024. The unit is picked before rounding, so one byte less than a
   // megabyte is still shown in KB, as 1024.
   uint64_t scale = size >= kTiB ? kTiB : size >= kGiB ? kGiB : size >= kMiB ? kMiB : kKiB;
   char *num;
   if (size >= kKiB) {
      double value = static_cast<double>(size) / static_cast<double>(scale);
      // Adding 0.5 and truncating rounds to the nearest whole number. If the value lies within
      // 0.01 of it, no decimal is shown: 2048 gives "2 KB", 2044 (1.996) also gives "2 KB", and
      // 1536 gives "1.5 KB".
      double whole = static_cast<double>(static_cast<uint64_t>(value + 0.5));
      num = value - whole < 0.01 && whole - value < 0.01 ? Msg_FormatFloat(0, whole)
                                                         : Msg_FormatFloat(1, value);
   } else {
      num = Msg_FormatFloat(0, static_cast<double>(size));
   }
   char *out;
   if (size >= kTiB) {
      out = Msg_Format("@&!*@*@(msg.msg.terabyte.abbreviation)%s TB", num);
   } else if (size >= kGiB) {
      out = Msg_Format("@&!*@*@(msg.msg.gigabyte.abbreviation)%s GB", num);
   } else if (size >= kMiB) {
      out = Msg_Format("@&!*@*@(msg.msg.megabyte.abbreviation)%s MB", num);
   } else if (size >= kKiB) {
      out = Msg_Format("@&!*@*@(msg.msg.kilobyte.abbreviation)%s KB", num);
   } else if (size >= 2) {
      out = Msg_Format("@&!*@*@(msg.msg.byte.twoOrMore)%s bytes", num);
   } else if (size == 1) {
      out = Msg_Format("@&!*@*@(msg.msg.byte.one)%s byte", num);
   } else {
      out = Msg_Format("@&!*@*@(msg.msg.byte.zero)%s bytes", num);
   }
   free(num);
   return out;
}

void Msg_SetLocale(const char *locale, const char *binaryName)
{
   Msg_SetLocaleEx(locale, binaryName, nullptr);
}

void Msg_SetLocaleEx(const char *locale, const char *binaryName, const char *baseDirPath)
{
   const char *encName = Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding());
   Log("%s: HostLocale=%s UserLocale=%s\n", "Msg_SetLocaleEx", encName,
       locale != nullptr ? locale : "NULL");
   // A null locale drops the catalog, after which messages appear with their default texts.
   if (locale == nullptr) {
      LockGuard guard;
      MsgState *s = state();
      Dictionary_Free(s->catalog);
      s->catalog = nullptr;
      free(s->locale);
      s->locale = nullptr;
      return;
   }
   char *path = MsgLocalizeCatalogPath(locale, binaryName, baseDirPath);
   if (path == nullptr) {
      Warning("Cannot determine message file path for locale \"%s\".\n", locale);
      return;
   }
   // The new catalog is loaded without the lock and swapped in only when complete. If the path or
   // the load fails, the previous catalog and locale stay in use.
   Dictionary *dict = Dictionary_Create();
   MsgList *msgs = nullptr;
   if (!Dictionary_LoadWithDefaultUtf8(dict, path, &msgs)) {
      // A missing catalog goes unreported for locales that start with "en", since the default
      // texts in the code are already English.
      if (strncmp(locale, "en", 2) != 0) {
         MsgList_Log(msgs);
         Warning("Cannot load message dictionary \"%s\".\n", path);
      }
      MsgList_Free(msgs);
      Dictionary_Free(dict);
      free(path);
      return;
   }
   MsgList_Free(msgs);
   free(path);
   LockGuard guard;
   MsgState *s = state();
   Dictionary_Free(s->catalog);
   s->catalog = dict;
   free(s->locale);
   s->locale = Util_SafeStrdup(locale);
}

bool Msg_LoadMessageFile(const char *locale, const char *fileName)
{
   if (fileName == nullptr) {
      return false;
   }
   LockGuard guard;
   MsgState *s = state();
   MsgList *msgs = nullptr;
   bool ok;
   // With a catalog loaded, the file is added to it and the current locale name stays. Otherwise
   // the file becomes the catalog, and locale is recorded with it.
   if (s->catalog != nullptr) {
      ok = Dictionary_Append(s->catalog, fileName, &msgs);
   } else {
      Dictionary *dict = Dictionary_Create();
      ok = Dictionary_LoadWithDefaultUtf8(dict, fileName, &msgs);
      if (ok) {
         s->catalog = dict;
         free(s->locale);
         s->locale = Util_SafeStrdup(locale);
      } else {
         Dictionary_Free(dict);
      }
   }
   if (!ok) {
      MsgList_Log(msgs);
      Warning("Cannot load message dictionary \"%s\".\n", fileName);
   }
   MsgList_Free(msgs);
   return ok;
}

// Returns a copy for the caller to free, or null when no locale is set. The copy stays usable if
// another thread changes the locale.
char *Msg_GetLocale(void)
{
   LockGuard guard;
   MsgState *s = state();
   return s->locale != nullptr ? Util_SafeStrdup(s->locale) : nullptr;
}

void Msg_Post(MsgSeverity severity, const char *idFmt, ...)
{
   va_list ap;
   va_start(ap, idFmt);
   MsgList *one = MsgList_VCreate(idFmt, ap);
   va_end(ap);
   // The identifier is copied because postPending frees the node it belongs to. Messages already
   // pending are shown together with this one, under this one's identifier.
   std::string id = one->id;
   appendNode(threadState(true), one);
   postPending(severity, id.c_str());
}

void Msg_PostMsgList(MsgSeverity severity, const MsgList *messages)
{
   std::string id;
   if (messages != nullptr) {
      id = MsgList_GetMsgID(messages);
      // The list is copied into the pending messages, so the caller keeps its own. With a null
      // list whatever is pending gets posted, and nothing happens when there is none.
      Msg_AppendMsgList(messages);
   } else {
      ThreadState *ts = threadState(true);
      if (ts->head == nullptr) {
         return;
      }
      id = ts->head->id; // the oldest pending message names the post
   }
   postPending(severity, id.c_str());
}

bool Msg_IsAnswered(char const *const *names, int defaultAnswer, const char *msgID,
                    unsigned int *answer)
{
   return isAnswered(names, defaultAnswer, msgID, answer) != 0;
}

// Asks the user and returns the index of the chosen button. Messages already pending become part
// of the question, ahead of its own text. Without a usable reply the result is defaultAnswer,
// which should therefore be a valid index.
unsigned int Msg_Question(char const *const *names, int defaultAnswer, const char *idFmt, ...)
{
   MsgCallbackTable cb = effectiveCallbacks();
   va_list ap;
   va_start(ap, idFmt);
   MsgList *one = MsgList_VCreate(idFmt, ap);
   va_end(ap);
   std::string id = one->id;
   ThreadState *ts = threadState(true);
   appendNode(ts, one);
   MsgList *list = takePending(ts);
   Log("%s:%s%s\n", "Msg_Question", "", "");
   MsgList_Log(list);
   Log("%s", kDashes40);

   int count = countButtons(names);
   unsigned int reply = 0;
   if (isAnswered(names, defaultAnswer, id.c_str(), &reply) != 0) {
      Msg_Reset(false);
      MsgList_Free(list);
      return reply;
   }
   bool asked = false;
   // An out-of-range start value, so a question that nobody answers ends in the default below.
   reply = UINT32_MAX;
   if (cb.question != nullptr) {
      std::vector<char *> localized;
      {
         // One lock around the loop makes all the labels come from the same catalog.
         LockGuard guard;
         for (int i = 0; i < count; i++) {
            localized.push_back(Msg_GetPlainButtonText(names[i]));
         }
      }
      localized.push_back(nullptr);
      std::string text = localizeList(list);
      for (int attempt = 0; attempt < 2; attempt++) {
         // The cast turns a negative reply into a very large number, so the single comparison with
         // count refuses both kinds of bad reply. The question is put at most twice.
         reply = static_cast<unsigned>(
             cb.question(localized.data(), defaultAnswer, id.c_str(), text.c_str()));
         asked = true;
         if (reply < static_cast<unsigned>(count)) {
            break;
         }
         Log("%s: Invalid reply: %u (max = %u). Reposting question.\n", "MsgQuestion", reply,
             count - 1);
      }
      for (char *b : localized) {
         free(b);
      }
   }
   // If this callback is set too, it is asked as well, and its reply replaces the earlier one.
   if (cb.questionList != nullptr) {
      std::vector<MsgList *> buttons;
      for (int i = 0; i < count; i++) {
         buttons.push_back(MsgList_CreateStr(names[i]));
      }
      buttons.push_back(nullptr);
      for (int attempt = 0; attempt < 2; attempt++) {
         reply = static_cast<unsigned>(cb.questionList(buttons.data(), defaultAnswer, list));
         asked = true;
         if (reply < static_cast<unsigned>(count)) {
            break;
         }
         Log("%s: Invalid reply: %u (max = %u). Reposting question.\n", "MsgQuestion", reply,
             count - 1);
      }
      for (MsgList *b : buttons) {
         MsgList_Free(b);
      }
   }
   if (!asked || reply >= static_cast<unsigned>(count)) {
      Log("%s: Invalid reply: %u (max = %u).  Using default value.\n", "MsgQuestion", reply,
          static_cast<unsigned>(count - 1));
      reply = static_cast<unsigned>(defaultAnswer);
   }
   Log("%s: %s reply=%d\n", "MsgQuestion", id.c_str(), static_cast<int>(reply));
   MsgList_Free(list);
   return reply;
}

int Msg_Progress(int percent, bool cancelButton, const char *idFmt, ...)
{
   MsgCallbackTable cb = effectiveCallbacks();
   int res = 0;
   // Without a format only the percentage moves on. The text callback then gets a null identifier
   // and an empty message, which consoleProgress copes with by using its stored text.
   if (idFmt == nullptr) {
      if (cb.progress != nullptr) {
         res = cb.progress(nullptr, "", percent, cancelButton);
      }
      if (cb.progressList != nullptr) {
         res = cb.progressList(nullptr, percent, cancelButton);
      }
      return res;
   }
   va_list ap;
   va_start(ap, idFmt);
   MsgList *one = buildOne("Msg_Progress", idFmt, ap);
   va_end(ap);
   if (cb.progress != nullptr) {
      res = cb.progress(one->id, localizeList(one).c_str(), percent, cancelButton);
   }
   // With both callbacks set, the result of the list form is the one returned.
   if (cb.progressList != nullptr) {
      res = cb.progressList(one, percent, cancelButton);
   }
   MsgList_Free(one);
   return res;
}

int Msg_ProgressScaled(int percent, int opsDone, int opsTotal, bool cancelButton)
{
   // With no operations there is no range to scale to; returning here also avoids the division by
   // zero below.
   if (opsTotal == 0) {
      return Msg_Progress(percent, cancelButton, nullptr);
   }
   // These values mark the start and end of a single operation. Passing them on would begin or
   // finish the display for the whole series.
   if (percent == -1 || percent == 101) {
      return 0;
   }
   // Maps one operation's percentage into its share of the total. With opsDone 1 and opsTotal 4
   // the share is 25 to 50, and percent 50 gives 25 + 25 * 50 / 100 = 37. An operation's end
   // equals the next one's start, so rounding leaves no gaps.
   int start = opsDone * 100 / opsTotal;
   int end = (opsDone * 100 + 100) / opsTotal;
   return Msg_Progress(start + (end - start) * percent / 100, cancelButton, nullptr);
}

void *Msg_LazyProgressStart(bool allowCancel, const char *idFmt, ...)
{
   MsgCallbackTable cb = effectiveCallbacks();
   va_list ap;
   va_start(ap, idFmt);
   MsgList *one = buildOne("Msg_LazyProgressStart", idFmt, ap);
   va_end(ap);
   // Stays null when neither start callback is set. If both are, the handle from the list form is
   // returned.
   void *handle = nullptr;
   if (cb.lazyProgressStart != nullptr) {
      handle = cb.lazyProgressStart(one->id, localizeList(one).c_str(), allowCancel);
   }
   if (cb.lazyProgressStartList != nullptr) {
      handle = cb.lazyProgressStartList(one);
   }
   MsgList_Free(one);
   return handle;
}

bool Msg_LazyProgress(void *handle, bool allowCancel, int percent, const char *idFmt, ...)
{
   MsgCallbackTable cb = effectiveCallbacks();
   // Checked before the message is built, so without a callback the format and its arguments are
   // not looked at.
   if (cb.lazyProgress == nullptr) {
      return false;
   }
   if (idFmt == nullptr) {
      return cb.lazyProgress(handle, nullptr, "", allowCancel, percent);
   }
   va_list ap;
   va_start(ap, idFmt);
   MsgList *one = buildOne("Msg_LazyProgress", idFmt, ap);
   va_end(ap);
   bool res = cb.lazyProgress(handle, one->id, localizeList(one).c_str(), allowCancel, percent);
   MsgList_Free(one);
   return res;
}

void Msg_LazyProgressEnd(void *handle)
{
   MsgCallbackTable cb = effectiveCallbacks();
   if (cb.lazyProgressEnd != nullptr) {
      cb.lazyProgressEnd(handle);
   }
}

HintResult Msg_Hint(bool defaultShow, HintOptions options, const char *idFmt, ...)
{
   (void)defaultShow;
   va_list ap;
   va_start(ap, idFmt);
   MsgList *one = MsgList_VCreate(idFmt, ap);
   va_end(ap);
   HintResult res = hintList(options, one);
   MsgList_Free(one);
   return res;
}

// The caller keeps ownership of messages; Msg_Hint, in contrast, frees the one it builds.
HintResult Msg_HintMsgList(bool defaultShow, HintOptions options, MsgList *messages)
{
   (void)defaultShow;
   return hintList(options, messages);
}

int Msg_ForceUnblock(void)
{
   MsgCallbackTable cb;
   {
      LockGuard guard;
      // Only the shared table counts here, not the thread's. It is copied so that the callback
      // runs after the lock has been released.
      cb = state()->callbacks;
   }
   if (cb.forceUnblock != nullptr) {
      cb.forceUnblock();
   }
   return 0;
}

// Replaces the whole table, null members included. A member left null switches that callback off
// and does not bring back the console version; the calling code tests for null.
void Msg_SetCallback(const MsgCallbackTable *cbTable)
{
   LockGuard guard;
   state()->callbacks = *cbTable;
}

void Msg_GetCallback(MsgCallbackTable *cbTable)
{
   LockGuard guard;
   *cbTable = state()->callbacks;
}

// Null members here mean that the shared callback applies. No lock is taken, because the state
// belongs to the calling thread.
void Msg_SetThreadCallback(const MsgCallbackTable *cbTable)
{
   threadState(true)->callbacks = *cbTable;
}

void Msg_GetThreadCallback(MsgCallbackTable *cbTable)
{
   *cbTable = threadState(true)->callbacks;
}

void Msg_ExitThread(void)
{
   // Reads gThreads directly and not through threadState(), which would create the service again
   // just to take a thread out of it.
   if (gEnded || gThreads == nullptr) {
      return;
   }
   const void *key = reinterpret_cast<const void *>(static_cast<uintptr_t>(VThreadBase_CurID()));
   void *value = nullptr;
   if (HashTable_Lookup(gThreads, key, &value) && value != nullptr) {
      // The key stays in the table with a null value; threadState() handles that case if the same
      // ID turns up again.
      HashTable_ReplaceIfEqual(gThreads, key, value, nullptr);
   }
}

// Takes the whole service down. No other thread may be using it by then, since the table, the
// state and the lock itself are destroyed.
void Msg_Exit(void)
{
   if (gState == nullptr) {
      return;
   }
   HashTable_FreeUnsafe(gThreads);
   gThreads = nullptr;
   {
      // The guard has its own scope so that the lock is released before it is destroyed further
      // down.
      LockGuard guard;
      Dictionary_Free(gState->catalog);
      gState->catalog = nullptr;
   }
   free(gState->locale);
   free(gState->messagesBuf);
   free(gState->messagesAndResetBuf);
   delete gState;
   gState = nullptr;
   MXUser_DestroyRecLock(gMsgLock);
   // With gState and gMsgLock null again, a later call can build both anew through state() and
   // msgLock().
   gMsgLock = nullptr;
   gEnded = true;
}

} // extern "C"
