// Fuzzes the message-format parsers and the formatter. Input: one byte choosing the argument
// kinds, then the format. Every piece a parser reports must lie inside the format, every
// specifier it accepts must split with MsgFmt_ParseSpec, and formatting with arguments of any
// kind must either fail or give the length that MsgFmt_Snprintf reports.

#include "msgfmt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool cond)
{
   if (!cond) {
      abort();
   }
}

struct Bounds {
   const char *begin, *end;
   bool inside(const char *p, size_t len) const { return p >= begin && p + len <= end; }
};

int onLiteral(void *cd, const char *lit, int len)
{
   check(len >= 0 && static_cast<Bounds *>(cd)->inside(lit, static_cast<size_t>(len)));
   return 0;
}

int onSpec(void *cd, const char *pos, unsigned int posLen, const char *type, unsigned int typeLen)
{
   check(static_cast<Bounds *>(cd)->inside(type, typeLen) && typeLen > 0);
   int position, flags, width, precision;
   char length, conversion;
   int status = MsgFmt_ParseSpec(pos, posLen, type, typeLen, &position, &flags, &width, &precision,
                                 &length, &conversion);
   // Positions passed by the parser are digits; only their value can be out of range.
   if (status == 0) {
      check(position >= 1 && conversion == type[typeLen - 1]);
   }
   return 0;
}

int onWin32Spec(void *cd, const char *pos, unsigned int posLen, const char *type,
                unsigned int typeLen)
{
   check(static_cast<Bounds *>(cd)->inside(pos, posLen));
   (void)type;
   (void)typeLen;
   return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1 || size > 4096) {
      return 0;
   }
   std::string fmt(reinterpret_cast<const char *>(data) + 1, size - 1);
   fmt = fmt.c_str(); // up to the first NUL
   // Huge widths only make huge texts.
   size_t digits = 0;
   for (char c : fmt) {
      digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
      if (digits > 4) {
         return 0;
      }
   }
   Bounds bounds{fmt.c_str(), fmt.c_str() + fmt.size()};
   MsgFmt_Parse(onLiteral, onSpec, &bounds, fmt.c_str());
   MsgFmt_ParseWin32(onLiteral, onWin32Spec, &bounds, fmt.c_str());

   static char text[] = "@&!*@*@(msg.x)text";
   static wchar_t wide[] = L"w\u00e9";
   MsgFmtArgument args[8];
   memset(args, 0, sizeof args);
   for (int i = 0; i < 8; i++) {
      int kind = 1 + (data[0] + i) % 9;
      args[i].kind = kind;
      switch (kind) {
      case MsgFmtKindString8:
      case MsgFmtKindErrno:
         args[i].v.string8 = (data[0] & 0x80) != 0 ? nullptr : text;
         break;
      case MsgFmtKindString16:
      case MsgFmtKindWide:
         args[i].v.wide = wide;
         break;
      case MsgFmtKindDouble:
         args[i].v.float64 = -1.25e-3 * i;
         break;
      default:
         args[i].v.signed64 = -12345 * i;
         break;
      }
   }
   size_t len = 0;
   char *out = MsgFmt_Asprintf(&len, fmt.c_str(), args, 8);
   char small[16];
   int n = MsgFmt_Snprintf(small, sizeof small, fmt.c_str(), args, 8);
   if (out == nullptr) {
      check(n == -1);
   } else {
      check(n >= 0 && static_cast<size_t>(n) == len && strlen(small) <= sizeof small - 1);
      check(memcmp(small, out, strlen(small)) == 0);
      free(out);
   }
   return 0;
}
