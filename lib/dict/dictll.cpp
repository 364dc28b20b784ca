// Dictionary file lines: parsing, escaping, reading from and writing to streams.

#include "dictll.h"
#include "dictionaryFile.h"
#include "dynbuf.h"
#include "escape.h"
#include "util.h"
#include "vlkAssert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kEscapeByte = '|';

bool isWhite(char c)
{
   return c == ' ' || c == '\t';
}

bool isNameByte(char c)
{
   return c != '\0' && !isWhite(c) && c != '#' && c != '=';
}

// Name and raw value of an assignment line, or false for any other line.
bool parseAssignment(const char *p, std::string *name, std::string *rawValue)
{
   while (isWhite(*p)) {
      p++;
   }
   const char *nameStart = p;
   while (isNameByte(*p)) {
      p++;
   }
   if (p == nameStart) {
      return false;
   }
   name->assign(nameStart, static_cast<size_t>(p - nameStart));
   while (isWhite(*p)) {
      p++;
   }
   if (*p != '=') {
      return false;
   }
   p++;
   while (isWhite(*p)) {
      p++;
   }
   const char *valueStart;
   const char *valueEnd;
   if (*p == '"') {
      valueStart = ++p;
      while (*p != '\0' && *p != '"') {
         p++;
      }
      if (*p != '"') {
         return false;
      }
      valueEnd = p++;
   } else {
      valueStart = p;
      while (*p != '\0' && !isWhite(*p) && *p != '#') {
         p++;
      }
      valueEnd = p;
   }
   while (isWhite(*p)) {
      p++;
   }
   if (*p != '\0' && *p != '#') {
      return false;
   }
   rawValue->assign(valueStart, static_cast<size_t>(valueEnd - valueStart));
   return true;
}

void splitLine(const char *line, char **name, char **value)
{
   std::string n;
   std::string raw;
   *name = nullptr;
   *value = nullptr;
   if (!parseAssignment(line, &n, &raw)) {
      return;
   }
   char *unescaped = Escape_Undo(kEscapeByte, raw.data(), raw.size(), nullptr);
   // The value may be a secret: its escaped copy goes with the string's memory.
   explicit_bzero(&raw[0], raw.size());
   VERIFY(unescaped != nullptr);
   *name = Util_SafeStrdup(n.c_str());
   *value = unescaped;
}

bool mustEscape(unsigned char c)
{
   return c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == '"' || c == kEscapeByte || c == 0x7F;
}

} // namespace

extern "C" {

const char *DictLL_UnmarshalLine(const char *buf, size_t bufSize, char **line, char **name,
                                 char **value)
{
   *line = nullptr;
   *name = nullptr;
   *value = nullptr;
   if (bufSize == 0) {
      return nullptr;
   }
   const char *lf = static_cast<const char *>(memchr(buf, '\n', bufSize));
   size_t lineLen = lf != nullptr ? static_cast<size_t>(lf - buf) : bufSize;
   *line = Util_SafeStrndup(buf, lineLen);
   // An embedded NUL ends the line's text: parse what precedes it.
   splitLine(*line, name, value);
   return lf != nullptr ? lf + 1 : buf + bufSize;
}

int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value)
{
   *line = nullptr;
   *name = nullptr;
   *value = nullptr;
   std::string text;
   int c;
   bool any = false;
   while ((c = getc(stream)) != EOF) {
      any = true;
      if (c == '\n') {
         break;
      }
      if (c == '\r') {
         int next = getc(stream);
         if (next != '\n' && next != EOF) {
            ungetc(next, stream);
         }
         break;
      }
      if (text.size() >= DICTIONARY_MAX_LINE_BYTES) {
         errno = EFBIG;
         return 0;
      }
      text += static_cast<char>(c);
   }
   if (c == EOF && ferror(stream)) {
      return 0;
   }
   if (!any) {
      return 1;
   }
   *line = Util_SafeStrndup(text.data(), text.size());
   splitLine(*line, name, value);
   return 2;
}

bool DictLL_MarshalLine(DynBuf *output, const char *name, const char *value)
{
   // The line is sized first and written straight into the buffer: values may be secrets, and
   // no temporary copy of them is left behind in freed memory.
   const auto *bytes = reinterpret_cast<const unsigned char *>(value);
   size_t length = 1;
   if (name != nullptr) {
      length += strlen(name) + strlen(" = \"\"");
      for (const unsigned char *p = bytes; *p != '\0'; p++) {
         length += mustEscape(*p) ? 3 : 1;
      }
   } else {
      length += strlen(value);
   }
   if (output->size + length < output->size || (output->allocated - output->size < length &&
                                                !DynBuf_Enlarge(output, output->size + length))) {
      return false;
   }
   char *out = output->data + output->size;
   if (name != nullptr) {
      static const char kHex[] = "0123456789ABCDEF";
      size_t nameLen = strlen(name);
      memcpy(out, name, nameLen);
      out += nameLen;
      memcpy(out, " = \"", 4);
      out += 4;
      for (const unsigned char *p = bytes; *p != '\0'; p++) {
         if (mustEscape(*p)) {
            *out++ = kEscapeByte;
            *out++ = kHex[*p >> 4];
            *out++ = kHex[*p & 0xF];
         } else {
            *out++ = static_cast<char>(*p);
         }
      }
      *out++ = '"';
   } else {
      size_t valueLen = strlen(value);
      memcpy(out, value, valueLen);
      out += valueLen;
   }
   *out = '\n';
   output->size += length;
   return true;
}

bool DictLL_WriteLine(FILE *stream, const char *name, const char *value)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   if (!DictLL_MarshalLine(&buf, name, value)) {
      DynBuf_Destroy(&buf);
      errno = ENOMEM;
      return false;
   }
   bool ok = fwrite(buf.data, 1, buf.size, stream) == buf.size;
   DynBuf_Destroy(&buf);
   return ok;
}

bool DictLL_ReadUTF8BOM(FILE *file)
{
   if (file == stdin) {
      return false;
   }
   unsigned char bom[3];
   if (fread(bom, 1, 3, file) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF) {
      return true;
   }
   rewind(file);
   return false;
}

} // extern "C"
