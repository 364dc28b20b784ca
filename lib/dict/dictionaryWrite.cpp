// Writing dictionaries to their file form and atomically replacing the file.

#include "dictionaryWrite.h"
#include "dictionaryInt.h"
#include "dictll.h"
#include "dynbuf.h"
#include "err.h"
#include "file.h"
#include "fileCopy.h"
#include "fileIO.h"
#include "log.h"
#include "msg.h"
#include "str.h"
#include "unicodeBase.h"
#include "unicodeTypes.h"
#include "util.h"
#include "utilEnv.h"
#include "vlkAssert.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t kEncodingUnknown = -2;

// Overwrites n bytes in a way the compiler keeps.
void scrubBytes(void *p, size_t n)
{
   volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
   for (size_t i = 0; i < n; i++) {
      b[i] = 0;
   }
}
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewSecretFileMode = 0600;

enum MarshalResult { kMarshalOk = 0, kMarshalFailed = 1, kMarshalBadEncoding = 2 };

// A std::string that scrubs its bytes when it goes: the text may carry keys.
class SecretText {
 public:
   SecretText() = default;
   ~SecretText() { scrub(); }
   SecretText(const SecretText &) = delete;
   SecretText &operator=(const SecretText &) = delete;

   void append(const char *p, size_t n) { text.append(p, n); }
   void append(const char *p) { text.append(p); }
   void scrub()
   {
      scrubBytes(&text[0], text.size());
      text.clear();
   }
   std::string &str() { return text; }

 private:
   std::string text;
};

void replaceOwned(char **slot, char *text)
{
   DictionaryScrubFree(*slot);
   *slot = text;
}

// The written text form of a non-string value into buf.
const char *writtenForm(const DictionaryEntry *entry, char *buf, size_t bufSize)
{
   switch (entry->type) {
   case DictTypeBool:
      return entry->value.boolValue ? "TRUE" : "FALSE";
   case DictTypeInt32:
      Str_Sprintf(buf, bufSize, "%d", entry->value.int32Value);
      return buf;
   case DictTypeDouble:
      Str_Sprintf(buf, bufSize, "%.9g", entry->value.doubleValue);
      return buf;
   case DictTypeTriState:
      return entry->value.int32Value == -1  ? "DEFAULT"
             : entry->value.int32Value == 0 ? "FALSE"
                                            : "TRUE";
   case DictTypeInt64:
      Str_Sprintf(buf, bufSize, "%" PRId64, entry->value.int64Value);
      return buf;
   default:
      Panic("Dictionary internal error - unknown parameter type\n");
   }
}

MarshalResult marshalEntry(Dictionary *dict, DictionaryEntry *entry, SecretText *out,
                           MsgList **msgs)
{
   if (!entry->modified) {
      const char *text = entry->line != nullptr ? entry->line->text : entry->ownText;
      if (text != nullptr) {
         out->append(text);
         return kMarshalOk;
      }
   }
   if (entry->type > DictTypeInt64) {
      Panic("Dictionary internal error - unknown parameter type\n");
   }
   char buf[DICTIONARY_VALUE_TEXT_SIZE];
   char *converted = nullptr;
   const char *value;
   if (entry->type == DictTypeAny || entry->type == DictTypeString) {
      value = entry->value.stringValue == nullptr ? "" : entry->value.stringValue;
      if (dict->encoding != STRING_ENCODING_UTF8 && value[0] != '\0') {
         if (!Unicode_CanGetBytesWithEncoding(value, dict->encoding)) {
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.badEncodedOutput)Value \"%s\" for variable "
                           "\"%s\" is not valid in the \"%s\" encoding.\n",
                           value, entry->name, Unicode_EncodingEnumToName(dict->encoding));
            return kMarshalBadEncoding;
         }
         converted = static_cast<char *>(Unicode_GetAllocBytes(value, dict->encoding));
         value = converted;
      }
   } else {
      value = writtenForm(entry, buf, sizeof buf);
   }
   DynBuf line;
   DynBuf_Init(&line);
   bool ok = DictLL_MarshalLine(&line, entry->name, value) && DynBuf_Append(&line, "", 1);
   DictionaryScrubFree(converted);
   if (!ok) {
      scrubBytes(line.data, line.size);
      DynBuf_Destroy(&line);
      return kMarshalFailed;
   }
   char *text = static_cast<char *>(DynBuf_Detach(&line));
   replaceOwned(entry->line != nullptr ? &entry->line->text : &entry->ownText, text);
   out->append(text);
   return kMarshalOk;
}

MarshalResult buildFileForm(Dictionary *dict, bool encrypt, SecretText *main, SecretText *secure,
                            MsgList **msgs)
{
   DictionaryLine *line = dict->firstLine;
   for (; line != nullptr && line->text[0] == '#'; line = line->next) {
      main->append(line->text);
   }
   DynBuf enc;
   DynBuf_Init(&enc);
   if (!DictLL_MarshalLine(&enc, ".encoding", Unicode_EncodingEnumToName(dict->encoding))) {
      DynBuf_Destroy(&enc);
      return kMarshalFailed;
   }
   main->append(enc.data, enc.size);
   DynBuf_Destroy(&enc);

   for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      e->written = e->isDefault;
   }
   for (; line != nullptr; line = line->next) {
      DictionaryEntry *e = line->entry;
      if (e == nullptr) {
         main->append(line->text);
      } else if (!e->written && !e->secure) {
         MarshalResult r = marshalEntry(dict, e, main, msgs);
         if (r != kMarshalOk) {
            return r;
         }
         e->written = true;
      }
   }
   for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      if (!e->written) {
         MarshalResult r = marshalEntry(dict, e, e->secure ? secure : main, msgs);
         if (r != kMarshalOk) {
            return r;
         }
         e->written = true;
      }
   }
   if (encrypt && dict->writeHook != nullptr) {
      if (secure->str().empty()) {
         secure->append("\n");
      }
      // The hook turns the secure part into the lines that replace it.
      DynBuf part;
      DynBuf_Init(&part);
      bool ok = dict->writeHook(dict, secure->str().data(), secure->str().size(), &part);
      secure->scrub();
      if (ok) {
         secure->append(part.data == nullptr ? "" : part.data, part.size);
      }
      scrubBytes(part.data, part.size);
      DynBuf_Destroy(&part);
      if (!ok) {
         return kMarshalFailed;
      }
   }
   return kMarshalOk;
}

// A new file holding secure entries, encrypted or not, is readable by its owner only.
bool holdsSecrets(Dictionary *dict)
{
   if (dict->writeHook != nullptr || DictionaryFindEntry(dict, "encryption.keySafe") != nullptr) {
      return true;
   }
   for (const DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      if (e->secure && !e->isDefault) {
         return true;
      }
   }
   return false;
}

bool writeToDescriptor(FileIODescriptor *fd, const char *text, size_t length, MsgList **msgs)
{
   const char *name = FileIO_Filename(fd) != nullptr ? FileIO_Filename(fd) : "";
   FILE *stream = FileIO_DescriptorToStream(fd, false);
   if (stream == nullptr) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.writefile.descToStream)An error occurred while "
                     "converting the descriptor of file \"%s\" while it is open: %s.\n",
                     name, Err_ErrString());
      return false;
   }
   bool ok = false;
   if (fseek(stream, 0, SEEK_SET) != 0) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.writefile.seek)An error occurred while seeking "
                     "within configuration file \"%s\":%s.\n",
                     name, Err_ErrString());
   } else if (length > 0 && fwrite(text, length, 1, stream) != 1) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.writefile.write)An error occurred while writing "
                     "configuration file \"%s\": %s.\n",
                     name, Err_ErrString());
   } else if (fflush(stream) != 0) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.writefile.flush)An error occurred while flushing "
                     "configuration file \"%s\": %s.\n",
                     name, Err_ErrString());
   } else if (ftruncate(fileno(stream), static_cast<off_t>(length)) != 0) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.writefile.truncate)An error occurred while "
                     "truncating configuration file \"%s\":%s.\n",
                     name, Err_ErrString());
   } else if (fsync(fileno(stream)) != 0) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.writefile.sync)An error occurred while syncing "
                     "configuration file \"%s\": %s.\n",
                     name, Err_ErrString());
   } else {
      ok = true;
   }
   fclose(stream);
   return ok;
}

} // namespace

bool Dictionary_WriteToBuffer(Dictionary *dict, bool encrypt, char **text, size_t *size)
{
   *text = nullptr;
   if (size != nullptr) {
      *size = 0;
   }
   if (dict->encoding == kEncodingUnknown) {
      dict->encoding = Unicode_GetCurrentEncoding();
   }
   for (;;) {
      SecretText main;
      SecretText secure;
      MsgList *msgs = nullptr;
      MarshalResult r = buildFileForm(dict, encrypt, &main, &secure, &msgs);
      if (r == kMarshalBadEncoding) {
         MsgList_Log(msgs);
         MsgList_Free(msgs);
         Log("%s: upgrading encoding from %s to %s\n", "Dictionary_WriteToBuffer",
             Unicode_EncodingEnumToName(dict->encoding),
             Unicode_EncodingEnumToName(STRING_ENCODING_UTF8));
         VERIFY(Dictionary_ChangeEncoding(dict, STRING_ENCODING_UTF8));
         continue;
      }
      if (r != kMarshalOk) {
         Msg_AppendMsgList(msgs);
         MsgList_Free(msgs);
         return false;
      }
      MsgList_Free(msgs);
      size_t length = main.str().size() + secure.str().size();
      char *out = static_cast<char *>(Util_SafeMalloc(length + 1));
      memcpy(out, main.str().data(), main.str().size());
      memcpy(out + main.str().size(), secure.str().data(), secure.str().size());
      out[length] = '\0';
      *text = out;
      if (size != nullptr) {
         *size = length + 1;
      }
      return true;
   }
}

bool Dictionary_WriteFile(Dictionary *dict, FileIODescriptor *fd, FileIODescriptor *newFD,
                          MsgList **msgs)
{
   char *text = nullptr;
   size_t size = 0;
   if (!Dictionary_WriteToBuffer(dict, true, &text, &size)) {
      MsgList_Append(msgs, "@&!*@*@(msg.dictionary.writefile.export)An error occurred while "
                           "exporting a dictionary to a buffer.\n");
      return false;
   }
   size_t length = size - 1;

   FileIODescriptor temp;
   FileIO_Invalidate(&temp);
   FileIODescriptor *target = nullptr;
   std::string secondName;
   int secondAccess = 0;
   if (newFD != nullptr && FileIO_IsValid(newFD)) {
      target = newFD;
      secondName = FileIO_Filename(newFD) != nullptr ? FileIO_Filename(newFD) : "";
      secondAccess = static_cast<int>(FileIO_GetFlags(newFD));
   } else if (FileIO_AtomicTempFile(fd, &temp) == FILEIO_RESULT_SUCCESS) {
      target = &temp;
   }

   bool ok;
   if (target == nullptr) {
      ok = writeToDescriptor(fd, text, length, msgs);
   } else {
      ok = writeToDescriptor(target, text, length, msgs);
      if (ok && !FileIO_AtomicUpdate(target, fd)) {
         ok = writeToDescriptor(fd, text, length, msgs);
      }
   }
   if (FileIO_IsValid(&temp)) {
      FileIO_CloseAndUnlink(&temp);
   }
   FileIO_Cleanup(&temp);
   if (newFD != nullptr && target == newFD && !FileIO_IsValid(newFD) && !secondName.empty()) {
      FileIO_Open(newFD, secondName.c_str(), secondAccess, FILEIO_ACTION_OPEN);
   }
   scrubBytes(text, size);
   free(text);

   if (ok) {
      for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
         e->modified = false;
      }
      dict->modified = false;
   }
   return ok;
}

bool Dictionary_Write(Dictionary *dict, const char *pathName)
{
   struct stat st;
   mode_t mode = holdsSecrets(dict) ? kNewSecretFileMode : kNewFileMode;
   if (stat(pathName, &st) == 0) {
      mode = st.st_mode & 07777;
   }
   MsgList *msgs = nullptr;
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult r = FileIO_Create(&fd, pathName, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                  FILEIO_ACTION_OPEN_CREATE, static_cast<int>(mode));
   bool ok = false;
   if (r != FILEIO_RESULT_SUCCESS) {
      int err = errno;
      if (err == ENAMETOOLONG) {
         MsgList_Append(&msgs, "@&!*@*@(msg.dictionary.nameTooLong)%s", Err_Errno2String(err));
      } else if (err == EPERM || err == EACCES || err == EROFS) {
         MsgList_Append(&msgs,
                        "@&!*@*@(msg.dictionary.permissions)Access to \"%s\" failed due to file "
                        "system permissions issues\n",
                        pathName);
      } else {
         MsgList_Append(&msgs,
                        "@&!*@*@(msg.dictionary.open)Cannot open configuration file \"%s\": %s.\n",
                        pathName, Err_Errno2String(err));
      }
   } else {
      ok = Dictionary_WriteFile(dict, &fd, nullptr, &msgs);
      if (FileIO_Close(&fd) != FILEIO_RESULT_SUCCESS) {
         MsgList_Append(&msgs,
                        "@&!*@*@(msg.dictionary.close)An error occurred while closing "
                        "configuration file \"%s\": %s.\n",
                        pathName, Err_ErrString());
         ok = false;
      }
   }
   FileIO_Cleanup(&fd);
   Msg_AppendMsgList(msgs);
   MsgList_Free(msgs);
   return ok;
}

bool Dictionary_WriteSync(Dictionary *dict, const char *pathName)
{
   return Dictionary_Write(dict, pathName);
}

bool Dictionary_ChangeEncoding(Dictionary *dict, int32_t encoding)
{
   int32_t enc = Unicode_ResolveEncoding(encoding);
   for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      if ((e->type == DictTypeAny || e->type == DictTypeString) &&
          e->value.stringValue != nullptr &&
          !Unicode_CanGetBytesWithEncoding(e->value.stringValue, enc)) {
         return false;
      }
   }
   if (enc != dict->encoding) {
      for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
         if ((e->type == DictTypeAny || e->type == DictTypeString) &&
             e->value.stringValue != nullptr) {
            e->modified = true;
         }
      }
      dict->modified = true;
   }
   dict->encoding = enc;
   return true;
}

bool Dictionary_SetExecPath(Dictionary *dict, const char *path)
{
   if (dict->firstLine != nullptr && strncmp(dict->firstLine->text, "#!", 2) == 0) {
      return false;
   }
   DictionaryLine *line =
       DictionaryAddLine(dict, Str_SafeAsprintf(nullptr, "#!%s\n", path), nullptr);
   // Move the appended record to the front.
   if (line != dict->firstLine) {
      line->prev->next = nullptr;
      dict->lastLine = line->prev;
      line->prev = nullptr;
      line->next = dict->firstLine;
      dict->firstLine->prev = line;
      dict->firstLine = line;
   }
   dict->modified = true;
   return true;
}

void Dictionary_SetFileHeader(const char **lines, Dictionary *dict)
{
   const DictionaryLine *stored = dict->firstLine;
   size_t count = 0;
   bool same = true;
   for (; lines[count] != nullptr; count++) {
      if (same && (stored == nullptr || strcmp(stored->text, lines[count]) != 0)) {
         same = false;
      }
      if (stored != nullptr) {
         stored = stored->next;
      }
   }
   if (same) {
      return;
   }
   DictionaryLine *oldFirst = dict->firstLine;
   DictionaryLine *oldLast = dict->lastLine;
   dict->firstLine = nullptr;
   dict->lastLine = nullptr;
   for (size_t i = 0; i < count; i++) {
      DictionaryAddLine(dict, Util_SafeStrdup(lines[i]), nullptr);
   }
   if (oldFirst != nullptr) {
      if (dict->lastLine == nullptr) {
         dict->firstLine = oldFirst;
      } else {
         dict->lastLine->next = oldFirst;
         oldFirst->prev = dict->lastLine;
      }
      dict->lastLine = oldLast;
   }
   dict->modified = true;
}

bool Dictionary_MakeExecutable(const char *pathName)
{
   struct stat st;
   if (stat(pathName, &st) != 0) {
      Log("%s: cannot stat configuration file %s: %s\n", "Dictionary_MakeExecutable", pathName,
          Err_ErrString());
      return false;
   }
   mode_t mode = st.st_mode & 07777;
   mode |= ((mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
   if (chmod(pathName, mode) != 0) {
      Log("%s: cannot change mode of file %s: %s\n", "Dictionary_MakeExecutable", pathName,
          Err_ErrString());
      return false;
   }
   return true;
}

char *Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *key,
                                const char *key2)
{
   std::string name = key;
   if (key2 != nullptr) {
      name = name + "." + key2;
   }
   const char *empty = "";
   const char *value = *static_cast<const char *const *>(
       Dictionary_Get(dict, &empty, DictTypeString, name.c_str()));
   if (value == nullptr || value[0] == '\0') {
      return nullptr;
   }
   char *derived = Util_DeriveFileName(basePath, value, nullptr);
   if (derived == nullptr || derived[0] == '\0') {
      free(derived);
      Warning("%s: couldn't get filename\n", "Dictionary_DeriveFileName");
      return nullptr;
   }
   return derived;
}

void DictionarySaveFileCopy(FileIODescriptor *fd)
{
   static std::atomic<int> counter{0};
   const char *name = FileIO_Filename(fd) != nullptr ? FileIO_Filename(fd) : "";
   char *copy = Str_SafeAsprintf(nullptr, "%s-%s-%d", name, "copy", counter++);
   int64_t pos = FileIO_Seek(fd, 0, FILEIO_SEEK_CURRENT);
   if (pos < 0) {
      Warning("%s: Unable to record the current position of file %s\n", "DictionarySaveFileCopy",
              name);
   } else if (FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN) != 0) {
      Warning("%s: Unable to get to the begining position of file %s\n", "DictionarySaveFileCopy",
              name);
   } else {
      if (!File_CopyFromFd(copy, true, fd)) {
         Warning("%s: Unable to save a copy of %s\n", "DictionarySaveFileCopy", name);
      }
      if (FileIO_Seek(fd, pos, FILEIO_SEEK_BEGIN) != pos) {
         Warning("%s: Unable to restore to original position for file %s\n",
                 "DictionarySaveFileCopy", name);
      }
   }
   free(copy);
}
