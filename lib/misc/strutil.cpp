// String utilities: tokens, strict number parsing, sizes, tests, formatted appends and lists.

#include "strutil.h"

#include "str.h"
#include "util.h"
#include "vlkAssert.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr size_t kMinPrintfRoomBytes = 128;
constexpr uint64_t kSectorBytes = 512;

// A parse consumed something, left nothing behind and stayed in range.
bool wholeText(const char *str, const char *end)
{
   return end != str && *end == '\0' && errno != ERANGE;
}

template <typename T, typename Parse>
bool nextToken(T *out, unsigned int *index, const char *str, const char *delimiters, Parse parse)
{
   char *token = StrUtil_GetNextToken(index, str, delimiters);
   if (token == nullptr) {
      return false;
   }
   bool ok = parse(out, token);
   free(token);
   return ok;
}

// Items of a list in place: [begin, end) of the item that starts at p.
const char *itemEnd(const char *p, char delim)
{
   const char *e = strchr(p, delim);
   return e == nullptr ? p + strlen(p) : e;
}

bool itemEquals(const char *begin, const char *end, const char *item, bool noCase)
{
   size_t len = static_cast<size_t>(end - begin);
   if (len != strlen(item)) {
      return false;
   }
   return noCase ? strncasecmp(begin, item, len) == 0 : strncmp(begin, item, len) == 0;
}

bool hasItem(const char *list, char delim, const char *item, bool noCase)
{
   if (list == nullptr) {
      return false;
   }
   for (const char *p = list;;) {
      const char *e = itemEnd(p, delim);
      if (itemEquals(p, e, item, noCase)) {
         return true;
      }
      if (*e == '\0') {
         return false;
      }
      p = e + 1;
   }
}

void removeItem(char *list, char delim, const char *item, bool noCase)
{
   for (char *p = list;;) {
      char *e = const_cast<char *>(itemEnd(p, delim));
      if (itemEquals(p, e, item, noCase)) {
         if (*e != '\0') {
            // Items follow: they move forward over this one and its delimiter.
            memmove(p, e + 1, strlen(e + 1) + 1);
         } else if (p == list) {
            list[0] = '\0';
         } else {
            p[-1] = '\0';
         }
         return;
      }
      if (*e == '\0') {
         return;
      }
      p = e + 1;
   }
}

bool startsWith(const char *s, const char *prefix, bool noCase)
{
   size_t n = strlen(prefix);
   return noCase ? strncasecmp(s, prefix, n) == 0 : strncmp(s, prefix, n) == 0;
}

bool endsWith(const char *s, const char *suffix, bool noCase)
{
   size_t ls = strlen(s);
   size_t lx = strlen(suffix);
   if (lx > ls) {
      return false;
   }
   const char *tail = s + ls - lx;
   return noCase ? strcasecmp(tail, suffix) == 0 : strcmp(tail, suffix) == 0;
}

} // namespace

char *StrUtil_GetNextToken(unsigned int *index, const char *str, const char *delimiters)
{
   const char *p = str + *index;
   p += strspn(p, delimiters);
   if (*p == '\0') {
      *index = static_cast<unsigned int>(p - str);
      return nullptr;
   }
   size_t len = strcspn(p, delimiters);
   *index = static_cast<unsigned int>(p - str + len);
   return UtilSafeStrndup0(p, len);
}

bool StrUtil_GetNextIntToken(int32_t *out, unsigned int *index, const char *str,
                             const char *delimiters)
{
   return nextToken(out, index, str, delimiters, StrUtil_StrToInt);
}

bool StrUtil_GetNextUintToken(uint32_t *out, unsigned int *index, const char *str,
                              const char *delimiters)
{
   return nextToken(out, index, str, delimiters, StrUtil_StrToUint);
}

bool StrUtil_GetNextInt64Token(int64_t *out, unsigned int *index, const char *str,
                               const char *delimiters)
{
   return nextToken(out, index, str, delimiters, StrUtil_StrToInt64);
}

bool StrUtil_DecimalStrToUint(unsigned int *out, const char **str)
{
   char *end;
   errno = 0;
   unsigned long v = strtoul(*str, &end, 10);
   if (end == *str || errno == ERANGE || v > 0xFFFFFFFFul) {
      return false;
   }
   *out = static_cast<unsigned int>(v);
   *str = end;
   return true;
}

bool StrUtil_StrToInt(int32_t *out, const char *str)
{
   char *end;
   errno = 0;
   long v = strtol(str, &end, 0);
   *out = static_cast<int32_t>(static_cast<uint32_t>(v));
   bool inRange = (v >= INT32_MIN && v <= INT32_MAX) || (static_cast<uint64_t>(v) >> 32) == 0;
   return wholeText(str, end) && inRange;
}

bool StrUtil_StrToUint(uint32_t *out, const char *str)
{
   char *end;
   errno = 0;
   unsigned long v = strtoul(str, &end, 0);
   *out = static_cast<uint32_t>(v);
   auto signExtended = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(*out)));
   bool inRange = v <= 0xFFFFFFFFul || v == signExtended;
   return wholeText(str, end) && inRange;
}

bool StrUtil_StrToInt64(int64_t *out, const char *str)
{
   char *end;
   errno = 0;
   *out = strtoll(str, &end, 0);
   return wholeText(str, end);
}

bool StrUtil_StrToUint64(uint64_t *out, const char *str)
{
   char *end;
   errno = 0;
   *out = strtoull(str, &end, 0);
   return wholeText(str, end) && errno != EINVAL;
}

bool StrUtil_StrToSizet(size_t *out, const char *str)
{
   char *end;
   errno = 0;
   *out = strtoull(str, &end, 0);
   return wholeText(str, end);
}

bool StrUtil_StrToDouble(double *out, const char *str)
{
   char *end;
   errno = 0;
   *out = strtod(str, &end);
   return wholeText(str, end);
}

bool StrUtil_CapacityToBytes(uint64_t *out, const char *str, unsigned int defaultUnit)
{
   if (*str == '\0') {
      *out = 0;
      return true;
   }
   char *end;
   errno = 0;
   double quantity = strtod(str, &end);
   if (end == str || errno == ERANGE) {
      return false;
   }
   const char *p = end;
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   double unit;
   switch (*p) {
   case '\0':
      unit = defaultUnit;
      break;
   case 'B':
   case 'b':
      unit = 1;
      p++;
      break;
   case 'S':
   case 's':
      unit = kSectorBytes;
      p++;
      break;
   case 'K':
   case 'k':
   case 'M':
   case 'm':
   case 'G':
   case 'g':
   case 'T':
   case 't': {
      static const char kUnits[] = "kmgt";
      const char *u = strchr(kUnits, tolower(static_cast<unsigned char>(*p)));
      unit = std::ldexp(1.0, 10 * static_cast<int>(u - kUnits + 1));
      p++;
      if (*p == 'B' || *p == 'b') {
         p++;
      }
      break;
   }
   default:
      return false;
   }
   if (*p != '\0') {
      return false;
   }
   // Outside text: a negative, infinite or unrepresentable amount is refused rather than
   // converted with undefined results.
   double bytes = quantity * unit;
   if (!(bytes >= 0) || bytes >= 18446744073709551616.0) {
      return false;
   }
   *out = static_cast<uint64_t>(bytes);
   return true;
}

bool StrUtil_CapacityToSectorType(uint64_t *out, const char *str, unsigned int defaultUnit)
{
   uint64_t bytes;
   if (!StrUtil_CapacityToBytes(&bytes, str, defaultUnit)) {
      return false;
   }
   // (bytes + 256) / 512 without overflow.
   *out = bytes / kSectorBytes + (bytes % kSectorBytes >= kSectorBytes / 2 ? 1 : 0);
   return true;
}

char *StrUtil_FormatSizeInBytesUnlocalized(uint64_t size)
{
   struct Unit {
      uint64_t below; // the unit applies to sizes below this
      int shift;
      const char *name;
   };
   static const Unit kUnits[] = {
       {uint64_t{1} << 10, 0, "bytes"}, {uint64_t{1} << 20, 10, "KB"},
       {uint64_t{1} << 30, 20, "MB"},   {uint64_t{1} << 40, 30, "GB"},
       {UINT64_MAX, 40, "TB"},
   };
   const Unit *unit = &kUnits[VLK_ARRAYSIZE(kUnits) - 1];
   for (const Unit &u : kUnits) {
      if (size < u.below) {
         unit = &u;
         break;
      }
   }
   double scaled = std::ldexp(static_cast<double>(size), -unit->shift);
   double nearest = std::nearbyint(scaled);
   int decimals = unit->shift != 0 && std::fabs(scaled - nearest) > 0.01 ? 1 : 0;
   char number[64];
   Str_Sprintf_C_Locale(number, sizeof number, "%.*f", decimals, decimals == 0 ? nearest : scaled);
   const char *name = size == 1 ? "byte" : unit->name;
   return Str_SafeAsprintf(nullptr, "%s %s", number, name);
}

bool StrUtil_StartsWith(const char *s, const char *prefix)
{
   return startsWith(s, prefix, false);
}

bool StrUtil_CaselessStartsWith(const char *s, const char *prefix)
{
   return startsWith(s, prefix, true);
}

bool StrUtil_EndsWith(const char *s, const char *suffix)
{
   return endsWith(s, suffix, false);
}

bool StrUtil_CaselessEndsWith(const char *s, const char *suffix)
{
   return endsWith(s, suffix, true);
}

const char *StrUtil_CaselessStrstr(const char *str, const char *sub)
{
   if (str == nullptr || sub == nullptr || *sub == '\0') {
      return str;
   }
   if (*str == '\0') {
      return nullptr;
   }
   return strcasestr(str, sub);
}

bool StrUtil_IsASCII(const char *s)
{
   for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; p++) {
      if (*p >= 0x80) {
         return false;
      }
   }
   return true;
}

size_t StrUtil_GetLongestLineLength(const char *buf, size_t bufLength)
{
   size_t longest = 0;
   size_t current = 0;
   for (size_t i = 0; i < bufLength; i++) {
      current++;
      if (buf[i] == '\n') {
         longest = current > longest ? current : longest;
         current = 0;
      }
   }
   return current > longest ? current : longest;
}

bool StrUtil_VDynBufPrintf(DynBuf *b, const char *fmt, va_list args)
{
   if (b->allocated < kMinPrintfRoomBytes && !DynBuf_Enlarge(b, kMinPrintfRoomBytes)) {
      return false;
   }
   for (;;) {
      size_t room = b->allocated - b->size;
      va_list copy;
      va_copy(copy, args);
      int n = Str_Vsnprintf(b->data + b->size, room, fmt, copy);
      va_end(copy);
      if (n >= 0) {
         b->size += static_cast<size_t>(n);
         return true;
      }
      // Str_Vsnprintf also answers -1 when the engine fails, which more room never cures: ask
      // for the whole length once and grow to it.
      size_t length;
      va_copy(copy, args);
      char *whole = Str_Vasprintf(&length, fmt, copy);
      va_end(copy);
      if (whole == nullptr) {
         return false;
      }
      free(whole);
      if (length + 1 <= room) {
         return false;
      }
      size_t needed = b->size + length + 1;
      if (needed < b->size || !DynBuf_Enlarge(b, needed)) {
         return false;
      }
   }
}

bool StrUtil_DynBufPrintf(DynBuf *b, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   bool ok = StrUtil_VDynBufPrintf(b, fmt, args);
   va_end(args);
   return ok;
}

void StrUtil_SafeDynBufPrintf(DynBuf *b, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   bool ok = StrUtil_VDynBufPrintf(b, fmt, args);
   va_end(args);
   VERIFY(ok);
}

void StrUtil_SafeStrcat(char **prefix, const char *str)
{
   size_t tail = strlen(str);
   if (*prefix == nullptr) {
      *prefix = UtilSafeStrdup0(str);
      return;
   }
   size_t head = strlen(*prefix);
   *prefix = static_cast<char *>(UtilSafeRealloc0(*prefix, head + tail + 1));
   memcpy(*prefix + head, str, tail + 1);
}

void StrUtil_SafeStrcatFV(char **prefix, const char *fmt, va_list args)
{
   char *text = Str_SafeVasprintf(nullptr, fmt, args);
   StrUtil_SafeStrcat(prefix, text);
   free(text);
}

void StrUtil_SafeStrcatF(char **prefix, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   StrUtil_SafeStrcatFV(prefix, fmt, args);
   va_end(args);
}

char *StrUtil_TrimWhitespace(const char *str)
{
   const char *begin = str;
   while (*begin != '\0' && isspace(static_cast<unsigned char>(*begin))) {
      begin++;
   }
   const char *end = begin + strlen(begin);
   while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) {
      end--;
   }
   return UtilSafeStrndup0(begin, static_cast<size_t>(end - begin));
}

char *StrUtil_ReplaceAll(const char *orig, const char *what, const char *with)
{
   const size_t whatLen = strlen(what);
   if (whatLen == 0) {
      return UtilSafeStrdup0(orig);
   }
   const size_t withLen = strlen(with);
   size_t count = 0;
   for (const char *p = strstr(orig, what); p != nullptr; p = strstr(p + whatLen, what)) {
      count++;
   }
   size_t origLen = strlen(orig);
   size_t total;
   VERIFY(!__builtin_mul_overflow(count, withLen, &total) &&
          !__builtin_add_overflow(total, origLen - count * whatLen + 1, &total));
   auto *out = static_cast<char *>(UtilSafeMalloc0(total));
   char *o = out;
   const char *src = orig;
   for (const char *p = strstr(src, what); p != nullptr; p = strstr(src, what)) {
      memcpy(o, src, static_cast<size_t>(p - src));
      o += p - src;
      memcpy(o, with, withLen);
      o += withLen;
      src = p + whatLen;
   }
   strcpy(o, src);
   return out;
}

char *StrUtil_GetNextItem(char **list, char delim)
{
   if (*list == nullptr) {
      return nullptr;
   }
   char *item = *list;
   char *d = strchr(item, delim);
   if (d == nullptr || delim == '\0') {
      *list = nullptr;
   } else {
      *d = '\0';
      *list = d + 1;
   }
   return item;
}

char *StrUtil_GetLastItem(char **list, char delim)
{
   if (*list == nullptr) {
      return nullptr;
   }
   char *d = delim == '\0' ? nullptr : strrchr(*list, delim);
   if (d == nullptr) {
      char *item = *list;
      *list = nullptr;
      return item;
   }
   *d = '\0';
   return d + 1;
}

bool StrUtil_HasListItem(const char *list, char delim, const char *item)
{
   return hasItem(list, delim, item, false);
}

bool StrUtil_HasListItemCase(const char *list, char delim, const char *item)
{
   return hasItem(list, delim, item, true);
}

char *StrUtil_AppendListItem(const char *list, char delim, const char *item)
{
   if (list == nullptr) {
      return UtilSafeStrdup0(item);
   }
   return Str_SafeAsprintf(nullptr, "%s%c%s", list, delim, item);
}

void StrUtil_RemoveListItem(char *list, char delim, const char *item)
{
   removeItem(list, delim, item, false);
}

void StrUtil_RemoveListItemCase(char *list, char delim, const char *item)
{
   removeItem(list, delim, item, true);
}
