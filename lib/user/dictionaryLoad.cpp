// Reading dictionary files: line handling, the file's encoding, streams, paths, descriptors and
// memory buffers.

#include "dictionaryFile.h"
#include "dictionaryInt.h"
#include "dictll.h"
#include "err.h"
#include "fileIO.h"
#include "log.h"
#include "msg.h"
#include "msgList.h"
#include "posix.h"
#include "str.h"
#include "unicodeBase.h"
#include "unicodeOperations.h"
#include "unicodeTypes.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kAccepted = DictionaryLineAccepted;
constexpr int kRejected = DictionaryLineRejected;
constexpr int kStop = DictionaryLineStop;
constexpr int kMaxRejected = 100;
constexpr int32_t kEncodingUnknown = -2;

const char *const kEncodingNames[] = {".encoding", "config.encoding", "preferences.encoding",
                                      "vmlist.encoding", "snapshot.encoding"};

struct Owned {
   char *p;
   explicit Owned(char *s) : p(s) {}
   ~Owned() { DictionaryScrubFree(p); }
   Owned(const Owned &) = delete;
   Owned &operator=(const Owned &) = delete;
};

// The UTF-8 form of a value in enc, or null when it is not valid there.
char *convertValue(const char *value, int32_t enc)
{
   // Lengths are given in bytes: a value read from a line never holds the wider terminators of
   // UTF-16 or UTF-32, which a measuring call would look for past the end.
   ptrdiff_t len = static_cast<ptrdiff_t>(strlen(value));
   if (!Unicode_IsBufferValid(value, len, enc)) {
      return nullptr;
   }
   return UnicodeAllocInternal(value, len, enc, true);
}

bool isEncodingName(const char *name)
{
   for (const char *n : kEncodingNames) {
      if (strcasecmp(name, n) == 0) {
         return true;
      }
   }
   return false;
}

bool isAscii(const char *s)
{
   for (; *s != '\0'; s++) {
      if (static_cast<unsigned char>(*s) >= 0x80) {
         return false;
      }
   }
   return true;
}

void keepLine(Dictionary *dict, const char *text, DictionaryEntry *entry)
{
   auto *line = static_cast<DictionaryLine *>(Util_SafeCalloc(1, sizeof(DictionaryLine)));
   line->text = Str_SafeAsprintf(nullptr, "%s\n", text);
   line->entry = entry;
   line->prev = dict->lastLine;
   if (dict->lastLine != nullptr) {
      dict->lastLine->next = line;
   } else {
      dict->firstLine = line;
   }
   dict->lastLine = line;
   if (entry != nullptr) {
      entry->line = line;
   }
}

void badValue(Dictionary *dict, const char *name, const char *value, int32_t enc, MsgList **msgs)
{
   Owned printable(Unicode_EscapeBuffer(value, static_cast<ptrdiff_t>(strlen(value)), enc));
   const char *encName = Unicode_EncodingEnumToName(enc);
   if (dict->fileName != nullptr && dict->lineNumber > 0) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.badEncodedInput)File \"%s\" line %d: Value \"%s\" for "
                     "variable \"%s\" is not valid in encoding \"%s\".\n",
                     dict->fileName, dict->lineNumber, printable.p, name, encName);
   } else if (dict->fileName != nullptr) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.badEncodedInputNoLine)File \"%s\": Value \"%s\" for "
                     "variable \"%s\" is not valid in encoding \"%s\".\n",
                     dict->fileName, printable.p, name, encName);
   } else {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.badEncodedInputNoFile)Value \"%s\" for variable "
                     "\"%s\" is not valid in encoding \"%s\".\n",
                     printable.p, name, encName);
   }
}

bool applyEncoding(Dictionary *dict, const char *encodingName, int32_t encoding, MsgList **msgs)
{
   int32_t enc;
   if (encodingName != nullptr) {
      enc = Unicode_EncodingNameToEnum(encodingName);
      if (enc == STRING_ENCODING_UNKNOWN || !Unicode_IsEncodingValid(enc)) {
         if (dict->fileName != nullptr && dict->lineNumber > 0) {
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.unknownEncoding)File \"%s\" (line %d) specifies "
                           "a character encoding (%s) that is not supported.\n",
                           dict->fileName, dict->lineNumber, encodingName);
         } else if (dict->fileName != nullptr) {
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.unknownEncodingNoLine)File \"%s\": Character "
                           "encoding \"%s\" is not supported.\n",
                           dict->fileName, encodingName);
         } else {
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.unknownEncodingNoFile)Character encoding "
                           "\"%s\" is not supported.\n",
                           encodingName);
         }
         return false;
      }
   } else {
      enc = Unicode_ResolveEncoding(encoding);
   }
   if (dict->encoding != kEncodingUnknown) {
      if (dict->encoding == enc) {
         return true;
      }
      const char *has = Unicode_EncodingEnumToName(dict->encoding);
      if (dict->fileName != nullptr && dict->lineNumber > 0) {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.hasEncoding)File \"%s\" (line %d) already has "
                        "encoding \"%s\".\n",
                        dict->fileName, dict->lineNumber, has);
      } else if (dict->fileName != nullptr) {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.hasEncodingNoLine)File \"%s\" already has "
                        "encoding \"%s\".\n",
                        dict->fileName, has);
      } else {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.hasEncodingNoFile)The dictionary already has "
                        "encoding \"%s\".\n",
                        has);
      }
      return false;
   }
   // Convert every text value first; any failure leaves the dictionary unchanged.
   std::vector<std::pair<DictionaryEntry *, char *>> converted;
   for (DictionaryEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
      if ((e->type == DictTypeAny || e->type == DictTypeString) &&
          e->value.stringValue != nullptr) {
         char *utf8 = convertValue(e->value.stringValue, enc);
         if (utf8 == nullptr) {
            badValue(dict, e->name, e->value.stringValue, enc, msgs);
            for (auto &c : converted) {
               DictionaryScrubFree(c.second);
            }
            return false;
         }
         converted.emplace_back(e, utf8);
      }
   }
   for (auto &c : converted) {
      DictionaryScrubFree(c.first->value.stringValue);
      c.first->value.stringValue = c.second;
   }
   dict->encoding = enc;
   return true;
}

void syntaxError(Dictionary *dict, const char *line, MsgList **msgs)
{
   Owned printable(Unicode_EscapeBuffer(line, -1, STRING_ENCODING_UTF8));
   Log("%s: syntax error with line, \"%s\".\n", "DictionaryParseReadLine", printable.p);
   if (dict->fileName != nullptr && dict->lineNumber > 0) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax "
                     "error.\n",
                     dict->fileName, dict->lineNumber);
   } else if (dict->fileName != nullptr) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.read.syntaxErrorNoLine)File \"%s\": Syntax error.\n",
                     dict->fileName);
   } else {
      MsgList_Append(msgs, "@&!*@*@(msg.dictionary.read.syntaxErrorNoFile)Syntax error.\n");
   }
}

bool blankOrComment(const char *line)
{
   while (*line == ' ' || *line == '\t') {
      line++;
   }
   return *line == '\0' || *line == '#';
}

int parseReadLine(Dictionary *dict, const char *line, const char *name, const char *value,
                  bool *namedEncoding, MsgList **msgs)
{
   dict->lineNumber++;
   if (name == nullptr) {
      if (blankOrComment(line)) {
         keepLine(dict, line, nullptr);
         return kAccepted;
      }
      syntaxError(dict, line, msgs);
      return kStop;
   }
   if (isEncodingName(name)) {
      if (!applyEncoding(dict, value, 0, msgs)) {
         return kRejected;
      }
      *namedEncoding = true;
      return kAccepted;
   }
   if (name[0] == '.') {
      Owned printable(Unicode_EscapeBuffer(name, -1, STRING_ENCODING_UTF8));
      Log("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", "DictionaryParseReadLine",
          dict->fileName != nullptr ? dict->fileName : "", dict->lineNumber, printable.p);
      return kAccepted;
   }
   if (DictionaryFindEntry(dict, name) != nullptr) {
      if (dict->fileName != nullptr && dict->lineNumber > 0) {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable "
                        "\"%s\" is already defined.\n",
                        dict->fileName, dict->lineNumber, name);
      } else if (dict->fileName != nullptr) {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.alreadyDefinedNoLine)File \"%s\": Variable \"%s\" "
                        "is already defined.\n",
                        dict->fileName, name);
      } else {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.alreadyDefinedNoFile)Variable \"%s\" is already "
                        "defined.\n",
                        name);
      }
      keepLine(dict, line, nullptr);
      return kRejected;
   }
   if (!isAscii(name)) {
      Owned printable(Unicode_EscapeBuffer(name, -1, STRING_ENCODING_UTF8));
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.nameNotASCII)File \"%s\" line %d: Variable \"%s\" is "
                     "not valid ASCII.\n",
                     dict->fileName != nullptr ? dict->fileName : "", dict->lineNumber,
                     printable.p);
      return kStop;
   }
   DictionaryEntry *entry;
   if (dict->encoding == kEncodingUnknown) {
      entry = DictionaryAddEntry(dict, const_cast<char *>(name), &value, DictTypeAny, false, true);
   } else {
      char *utf8 = convertValue(value, dict->encoding);
      if (utf8 == nullptr) {
         badValue(dict, name, value, dict->encoding, msgs);
         return kStop;
      }
      const char *v = utf8;
      entry = DictionaryAddEntry(dict, const_cast<char *>(name), &v, DictTypeAny, false, true);
      DictionaryScrubFree(utf8);
   }
   entry->modified = false;
   entry->secure = false;
   keepLine(dict, line, entry);
   return kAccepted;
}

bool finishEncoding(Dictionary *dict, bool namedEncoding, bool bom, int32_t defaultEncoding,
                    MsgList **msgs)
{
   if (namedEncoding) {
      return true;
   }
   if (bom && Unicode_ResolveEncoding(defaultEncoding) != STRING_ENCODING_UTF8) {
      MsgList *discard = nullptr;
      bool ok = applyEncoding(dict, nullptr, STRING_ENCODING_UTF8, &discard);
      MsgList_Free(discard);
      if (ok) {
         return true;
      }
   }
   return applyEncoding(dict, nullptr, defaultEncoding, msgs);
}

bool readLines(Dictionary *dict, FILE *stream, int32_t defaultEncoding, MsgList **msgs)
{
   dict->lineNumber = 0;
   bool bom = DictLL_ReadUTF8BOM(stream);
   bool namedEncoding = false;
   int rejected = 0;
   for (;;) {
      char *line;
      char *name;
      char *value;
      int rc = DictLL_ReadLine(stream, &line, &name, &value);
      if (rc == 1) {
         break;
      }
      if (rc == 0) {
         MsgList_Append(msgs, "@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n",
                        dict->fileName, dict->lineNumber, Err_ErrString());
         dict->lineNumber = 0;
         return false;
      }
      int res = parseReadLine(dict, line, name, value, &namedEncoding, msgs);
      DictionaryScrubFree(line);
      DictionaryScrubFree(name);
      DictionaryScrubFree(value);
      if (res == kStop) {
         dict->lineNumber = 0;
         return false;
      }
      if (res == kRejected && ++rejected > kMaxRejected) {
         Log("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n",
             "DictionaryReadLines", dict->fileName, dict->lineNumber);
         dict->lineNumber = 0;
         return false;
      }
   }
   dict->lineNumber = 0;
   if (rejected > 0) {
      return false;
   }
   if (namedEncoding) {
      return true;
   }
   if (!finishEncoding(dict, false, bom, defaultEncoding, nullptr)) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.badDefaultEncoding)An error occurred while decoding "
                     "file \"%s\" using the default character encoding.\n",
                     dict->fileName);
      return false;
   }
   return true;
}

void setFileName(Dictionary *dict, const char *name)
{
   free(dict->fileName);
   dict->fileName = name != nullptr ? Util_SafeStrdup(name) : nullptr;
}

bool loadPath(Dictionary *dict, const char *path, bool clear, int32_t defaultEncoding,
              MsgList **msgs)
{
   static const char kFn[] = "DictionaryLoad";
   if (path == nullptr) {
      if (clear) {
         Dictionary_Clear(dict);
      }
      return true;
   }
   bool isStdin = strcmp(path, "-") == 0;
   FILE *stream = stdin;
   if (!isStdin) {
      stream = Posix_Fopen(path, "r");
      if (stream == nullptr) {
         const char *err = Err_ErrString();
         Log("%s: Cannot open file \"%s\": %s.\n", kFn, path, err);
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": "
                        "%s.\n",
                        path, err);
         return false;
      }
      struct stat st;
      if (fstat(fileno(stream), &st) != 0) {
         const char *err = Err_ErrString();
         Log("%s: Unable to get information about file \"%s\": %s.\n", kFn, path, err);
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.load.statFailed)Unable to get information about "
                        "file \"%s\": %s.\n",
                        path, err);
         fclose(stream);
         return false;
      }
      if (S_ISDIR(st.st_mode)) {
         Log("%s: \"%s\" is a directory.\n", kFn, path);
         MsgList_Append(msgs, "@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n",
                        path);
         fclose(stream);
         return false;
      }
   }
   if (clear) {
      Dictionary_Clear(dict);
   }
   setFileName(dict, isStdin ? "<stdin>" : path);
   bool ok = readLines(dict, stream, defaultEncoding, msgs);
   setFileName(dict, nullptr);
   if (!isStdin) {
      fclose(stream);
   }
   return ok;
}

bool loadBuffer(Dictionary *dict, const char *buffer, bool append, int32_t defaultEncoding,
                MsgList **msgs)
{
   if (!append) {
      Dictionary_Clear(dict);
   }
   if (buffer == nullptr) {
      return true;
   }
   size_t size = strlen(buffer);
   const char *p = buffer;
   const char *end = buffer + size;
   bool ok = true;
   bool namedEncoding = false;
   while (p != nullptr && p < end) {
      char *line;
      char *name;
      char *value;
      const char *next =
          DictLL_UnmarshalLine(p, static_cast<size_t>(end - p), &line, &name, &value);
      size_t len = strlen(line);
      if (len > 0 && line[len - 1] == '\r') {
         line[len - 1] = '\0';
         DictionaryScrubFree(name);
         DictionaryScrubFree(value);
         char *line2;
         DictLL_UnmarshalLine(line, len - 1, &line2, &name, &value);
         DictionaryScrubFree(line2);
      }
      int res = parseReadLine(dict, line, name, value, &namedEncoding, msgs);
      DictionaryScrubFree(line);
      DictionaryScrubFree(name);
      DictionaryScrubFree(value);
      p = next;
      if (res == kRejected) {
         ok = false;
      } else if (res == kStop) {
         ok = false;
         break;
      }
   }
   dict->lineNumber = 0;
   if (ok && !namedEncoding && !finishEncoding(dict, false, false, defaultEncoding, nullptr)) {
      MsgList_Append(msgs, "@&!*@*@(msg.dictionary.badDefaultEncodingNoFile)Failed to decode the "
                           "dictionary in the default character encoding.\n");
      ok = false;
   }
   if (ok && DictionaryFindEntry(dict, "encryption.unspecified.default") != nullptr) {
      DictionaryFindEntry(dict, "encryption.unspecified.default")->secure = true;
   }
   return ok;
}

bool loadFile(Dictionary *dict, FileIODescriptor *fd, int32_t defaultEncoding, MsgList **msgs)
{
   Dictionary_Clear(dict);
   if (fd == nullptr) {
      return true;
   }
   const char *name = FileIO_Filename(fd);
   if (FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN) == -1) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.loadFile.seekFailed)Cannot seek file \"%s\": "
                     "%s.\n",
                     name, Err_ErrString());
      return false;
   }
   FILE *stream = FileIO_DescriptorToStream(fd, false);
   if (stream == nullptr) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.loadFileStream.failed)Cannot open file stream "
                     "\"%s\": %s.\n",
                     name, Err_ErrString());
      return false;
   }
   setFileName(dict, name);
   bool ok = readLines(dict, stream, defaultEncoding, msgs);
   setFileName(dict, nullptr);
   fclose(stream);
   FileIO_Seek(fd, 0, FILEIO_SEEK_BEGIN);
   return ok;
}

void postMessages(MsgList *msgs, bool log)
{
   Msg_AppendMsgList(msgs);
   if (log) {
      MsgList_Log(msgs);
   }
   MsgList_Free(msgs);
}

} // namespace

extern "C" {

int DictionaryParseReadLine(Dictionary *dict, const char *line, const char *name, const char *value,
                            MsgList **msgs)
{
   bool namedEncoding = false;
   return parseReadLine(dict, line, name, value, &namedEncoding, msgs);
}

bool Dictionary_LoadEx(Dictionary *dict, const char *pathName, MsgList **msgs)
{
   return loadPath(dict, pathName, true, STRING_ENCODING_DEFAULT, msgs);
}

bool Dictionary_Load(Dictionary *dict, const char *pathName)
{
   MsgList *msgs = nullptr;
   bool ok = Dictionary_LoadEx(dict, pathName, &msgs);
   postMessages(msgs, false);
   return ok;
}

bool Dictionary_LoadWithDefaultUtf8(Dictionary *dict, const char *pathName, MsgList **msgs)
{
   return loadPath(dict, pathName, true, STRING_ENCODING_UTF8, msgs);
}

bool Dictionary_Append(Dictionary *dict, const char *pathName, MsgList **msgs)
{
   return loadPath(dict, pathName, false, STRING_ENCODING_DEFAULT, msgs);
}

bool Dictionary_LoadFile(Dictionary *dict, FileIODescriptor *fd, MsgList **msgs)
{
   return loadFile(dict, fd, STRING_ENCODING_DEFAULT, msgs);
}

bool Dictionary_LoadFileWithEncoding(Dictionary *dict, FileIODescriptor *fd,
                                     int32_t defaultEncoding, MsgList **msgs)
{
   return loadFile(dict, fd, defaultEncoding, msgs);
}

bool Dictionary_LoadFromBufferEx(Dictionary *dict, const char *buffer, bool append, MsgList **msgs)
{
   return loadBuffer(dict, buffer, append, STRING_ENCODING_DEFAULT, msgs);
}

bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *buffer, bool append)
{
   MsgList *msgs = nullptr;
   bool ok = loadBuffer(dict, buffer, append, STRING_ENCODING_DEFAULT, &msgs);
   postMessages(msgs, true);
   return ok;
}

bool Dictionary_LoadFromBufferWithDefaultEncoding(Dictionary *dict, const char *buffer, bool append,
                                                  int32_t defaultEncoding)
{
   MsgList *msgs = nullptr;
   bool ok = loadBuffer(dict, buffer, append, defaultEncoding, &msgs);
   postMessages(msgs, true);
   return ok;
}

} // extern "C"
