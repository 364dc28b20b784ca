// Message formats: the positional format parser, argument collection into a typed array (on the
// heap or in a caller's block), the position-independent flat form and the formatter.

#include "msgfmt.h"

#include "bsdFmt.h"
#include "err.h"
#include "str.h"
#include "util.h"
#include "vlkAssert.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Parses message formats, collects their arguments into typed records and formats text from those
// records. MsgFmt_Parse reports literals and specifiers to callbacks; getArg1 is the callback that
// notes the kind of argument at each position, after which collect reads the values from the
// va_list in order. The records and strings live in separate heap blocks or together in one
// caller's block, and the latter can be made position independent by swizzling. Formatter reads
// the format by itself and takes its values from records holding real pointers.
static_assert(sizeof(MsgFmtArgument) == 32, "an argument record is 32 bytes");
static_assert(sizeof(wchar_t) == 4, "wide strings are 32-bit units");

namespace {

constexpr char kConversions[] = "ACEFGSXacdefginopsux";
// The star is not in this set, so MsgFmt_Parse refuses "%*d" with -2, although Formatter
// understands it.
constexpr char kSpecChars[] = " #'+-.0123456789ILZhjlqtz";

bool isConversion(char c)
{
   // strchr also finds the terminating zero of the set, so '\0' has to be excluded first.
   return c != '\0' && strchr(kConversions, c) != nullptr;
}

bool isSpecChar(char c)
{
   return c != '\0' && strchr(kSpecChars, c) != nullptr;
}

bool isDigit(char c)
{
   return c >= '0' && c <= '9';
}

bool isStringKind(int32_t kind)
{
   return kind == MsgFmtKindString8 || kind == MsgFmtKindString16 || kind == MsgFmtKindWide ||
          kind == MsgFmtKindErrno;
}

bool isWideKind(int32_t kind)
{
   return kind == MsgFmtKindString16 || kind == MsgFmtKindWide;
}

// Reads decimal digits at *p into *value; false on overflow past INT_MAX.
bool readNumber(const char *&p, const char *end, int *value)
{
   // The 64-bit accumulator lets the limit be tested after the addition: 2147483648 is refused
   // without an int overflow. With no digit at *p the result is 0 and true.
   int64_t v = 0;
   while (p < end && isDigit(*p)) {
      v = v * 10 + (*p - '0');
      if (v > INT_MAX) {
         return false;
      }
      p++;
   }
   *value = static_cast<int>(v);
   return true;
}

} // namespace

// Splits a format into literals and specifiers and passes them on in order. litFunc may be null,
// specFunc may not. A negative status from a callback stops the parse and is returned unchanged; a
// malformed format gives -2, possibly after callbacks have already run.
int MsgFmt_Parse(MsgFmtLitFunc *litFunc, MsgFmtSpecFunc *specFunc, void *clientData, const char *in)
{
   enum class State { Text, Percent, Position, Spec };
   enum class Mode { Unknown, Positional, Sequential };

   State state = State::Text;
   Mode mode = Mode::Unknown;
   const char *litStart = in;
   const char *percent = nullptr;
   const char *posStart = nullptr;
   unsigned int posLen = 0;
   const char *specStart = nullptr;
   unsigned int count = 0;
   char countDigits[16];

   for (const char *p = in; *p != '\0'; p++) {
      char c = *p;
      switch (state) {
      case State::Text:
         if (c == '%') {
            percent = p;
            state = State::Percent;
         }
         continue;
      case State::Percent:
         if (c == '%') {
            if (litFunc != nullptr && percent > litStart) {
               int status = litFunc(clientData, litStart, static_cast<int>(percent - litStart));
               if (status < 0) {
                  return status;
               }
            }
            // The second percent sign starts the next literal run, so "a%%b" is reported as "a"
            // and then "%b".
            litStart = p;
            state = State::Text;
            continue;
         }
         if (c >= '1' && c <= '9') {
            posStart = p;
            state = State::Position;
            continue;
         }
         // Clears the length left by an earlier positional specifier; the current character is
         // then examined as part of the specifier below.
         posLen = 0;
         specStart = p;
         break;
      case State::Position:
         if (isDigit(c)) {
            continue;
         }
         if (c == '$') {
            posLen = static_cast<unsigned int>(p - posStart);
            specStart = p + 1;
            state = State::Spec;
            continue;
         }
         // The digits were not followed by '$', so they are a width: "%10d" has no position and
         // the specifier "10d".
         posLen = 0;
         specStart = posStart;
         break;
      case State::Spec:
         break;
      }

      // Specifier state.
      state = State::Spec;
      if (!isConversion(c)) {
         if (isSpecChar(c)) {
            continue;
         }
         return -2;
      }
      Mode thisMode = posLen > 0 ? Mode::Positional : Mode::Sequential;
      // The first specifier decides whether the format uses positions; mixing "%1$s" with "%d" is
      // refused.
      if (mode == Mode::Unknown) {
         mode = thisMode;
      } else if (mode != thisMode) {
         return -2;
      }
      count++;
      if (litFunc != nullptr && percent > litStart) {
         int status = litFunc(clientData, litStart, static_cast<int>(percent - litStart));
         if (status < 0) {
            return status;
         }
      }
      const char *pos = posStart;
      unsigned int len = posLen;
      // Sequential specifiers get a position made from their count, so callbacks see one form: "%s
      // %d" gives "1" with "s", then "2" with "d". The digits are in a local buffer that the next
      // specifier overwrites, so a callback must not keep the pointer.
      if (mode == Mode::Sequential) {
         len = static_cast<unsigned int>(Str_Sprintf(countDigits, sizeof countDigits, "%u", count));
         pos = countDigits;
      }
      int status =
          specFunc(clientData, pos, len, specStart, static_cast<unsigned int>(p - specStart + 1));
      if (status < 0) {
         return status;
      }
      litStart = p + 1;
      state = State::Text;
   }
   // The text ended inside a specifier, as in "100%".
   if (state != State::Text) {
      return -2;
   }
   if (litFunc != nullptr && *litStart != '\0') {
      int status = litFunc(clientData, litStart, static_cast<int>(strlen(litStart)));
      if (status < 0) {
         return status;
      }
   }
   return 0;
}

// Parses the "%1!d!" style of format with the same callbacks and status rules as MsgFmt_Parse.
// Here positions are written out in the format, and a specifier without an exclamation part is
// passed on as "s".
int MsgFmt_ParseWin32(MsgFmtLitFunc *litFunc, MsgFmtSpecFunc *specFunc, void *clientData,
                      const char *in)
{
   const char *litStart = in;
   const char *p = in;
   auto flush = [&](const char *end) {
      if (litFunc != nullptr && end > litStart) {
         return litFunc(clientData, litStart, static_cast<int>(end - litStart));
      }
      return 0;
   };
   while (*p != '\0') {
      if (*p != '%') {
         p++;
         continue;
      }
      int status = flush(p);
      if (status < 0) {
         return status;
      }
      char c = p[1];
      if (c == '\0') {
         return -2;
      }
      // "%0" (end of message) and "%n" (a line break) have no meaning in our messages; they are
      // refused like any other malformed format rather than stopping the process.
      if (c == '0' || c == 'n') {
         return -2;
      }
      if (c < '1' || c > '9') {
         // The character after the percent sign becomes the start of the next literal, so "%%"
         // produces a single percent sign.
         litStart = p + 1;
         p += 2;
         continue;
      }
      const char *pos = p + 1;
      const char *q = pos;
      while (isDigit(*q)) {
         q++;
      }
      unsigned int posLen = static_cast<unsigned int>(q - pos);
      const char *spec = "s";
      unsigned int specLen = 1;
      if (*q == '!') {
         // The text between the exclamation marks is passed on unexamined; "%1!d!" gives position
         // "1" and specifier "d". A missing closing mark makes the format malformed.
         const char *close = strchr(q + 1, '!');
         if (close == nullptr) {
            return -2;
         }
         spec = q + 1;
         specLen = static_cast<unsigned int>(close - spec);
         q = close + 1;
      }
      status = specFunc(clientData, pos, posLen, spec, specLen);
      if (status < 0) {
         return status;
      }
      p = q;
      litStart = q;
   }
   int status = flush(p);
   return status < 0 ? status : 0;
}

// Decodes one position and one specifier, neither of which needs a terminating zero. Returns 0 or
// -2; after a failure some outputs may already be set. "-08.3lld" gives the left and zero flags,
// width 8, precision 3, length 'L' and conversion 'd'.
int MsgFmt_ParseSpec(const char *pos, unsigned int posLen, const char *type, unsigned int typeLen,
                     int *position, int *flags, int *width, int *precision, char *lengthMod,
                     char *conversion)
{
   const char *p = pos;
   const char *end = pos + posLen;
   int value = 0;
   // The position must consist entirely of digits and be at least 1, since callers subtract 1 to
   // get an array index.
   if (posLen == 0 || !readNumber(p, end, &value) || p != end || value == 0) {
      return -2;
   }
   *position = value;

   p = type;
   end = type + typeLen;
   static const struct {
      char c;
      int bit;
   } kFlags[] = {{'#', MsgFmtFlagAlt},   {'0', MsgFmtFlagZero}, {'-', MsgFmtFlagLeft},
                 {' ', MsgFmtFlagSpace}, {'+', MsgFmtFlagPlus}, {'\'', MsgFmtFlagQuote}};
   *flags = 0;
   for (bool more = true; more && p < end;) {
      more = false;
      for (const auto &f : kFlags) {
         if (*p == f.c) {
            *flags |= f.bit;
            p++;
            more = true;
            break;
         }
      }
   }

   *width = -1;
   if (p < end && *p >= '1' && *p <= '9' && !readNumber(p, end, width)) {
      return -2;
   }
   *precision = -1;
   if (p < end && *p == '.') {
      p++;
      // A dot followed directly by the conversion is precision 0, because readNumber accepts an
      // empty number; -1 is kept for a missing precision.
      if (p == end || !readNumber(p, end, precision)) {
         return -2;
      }
   }

   *lengthMod = '\0';
   auto rest = [&]() { return static_cast<size_t>(end - p); };
   auto startsWith = [&](const char *s) {
      size_t n = strlen(s);
      // The remaining length is compared first so that memcmp stays inside the specifier.
      return rest() >= n && memcmp(p, s, n) == 0;
   };
   // The longer modifiers are tried before the single letters, otherwise "hh" would be taken as
   // 'h' with a letter left over.
   if (startsWith("hh")) {
      *lengthMod = 'H';
      p += 2;
   } else if (startsWith("ll")) {
      *lengthMod = 'L';
      p += 2;
   } else if (startsWith("I64")) {
      *lengthMod = 'L';
      p += 3;
   } else if (startsWith("I32")) {
      p += 3;
   } else if (p < end) {
      switch (*p) {
      case 'h':
      case 'l':
      case 'L':
      case 'j':
      case 't':
      case 'z':
         *lengthMod = *p++;
         break;
      case 'q':
         *lengthMod = 'L';
         p++;
         break;
      case 'Z':
      case 'I':
         *lengthMod = 'z';
         p++;
         break;
      default:
         break;
      }
   }
   // Exactly one character must remain. This also refuses parts in the wrong order, such as a flag
   // after the width.
   if (rest() != 1 || !isConversion(*p)) {
      return -2;
   }
   *conversion = *p;
   return 0;
}

namespace {

// State of one argument collection, on the heap or in a caller's block.
struct Collector {
   // Decides who owns the memory: in buffer mode records, strings and error text all lie inside
   // buf and are not freed; otherwise they are separate heap blocks.
   bool bufferMode = false;
   char *buf = nullptr;
   size_t bufSize = 0;
   size_t used = 0; // buffer mode: bytes of buf in use
   MsgFmtArgument *args = nullptr;
   int numArgs = 0;
   // Heap mode only: the number of zeroed records allocated, which may exceed numArgs.
   int capacity = 0;
   bool failed = false;
   char *error = nullptr; // null when the block has no room for it
   size_t formatLength = 0;

   // Drops the records collected so far. In heap mode this frees the array and its strings, so
   // pointers to a record are invalid afterwards.
   void discard()
   {
      if (bufferMode) {
         used = 0;
      } else {
         if (args != nullptr) {
            MsgFmt_FreeArgs(args, numArgs);
         }
      }
      args = nullptr;
      numArgs = 0;
      capacity = 0;
   }

   // The format is parameter 2 because the object itself counts as the first.
   void fail(const char *fmt, ...) VLK_PRINTF(2, 3);

   // Room for len bytes aligned to align, or null.
   void *place(size_t len, size_t align)
   {
      // Rounds up to a power of two: 33 bytes in use with alignment 4 give offset 36. The offset
      // is aligned, not the address, so buf must itself be aligned.
      size_t start = (used + align - 1) & ~(align - 1);
      // Written as a subtraction so that a large len cannot wrap the sum.
      if (start > bufSize || bufSize - start < len) {
         return nullptr;
      }
      used = start + len;
      return buf + start;
   }
};

void Collector::fail(const char *fmt, ...)
{
   // The first error is kept; the more general messages collect adds afterwards have no effect.
   if (failed) {
      return;
   }
   failed = true;
   // Has to precede the formatting, because in buffer mode the message is written over the records
   // at the start of buf.
   discard();
   va_list ap;
   va_start(ap, fmt);
   if (bufferMode) {
      if (buf != nullptr && bufSize > 0) {
         Str_Vsnprintf(buf, bufSize, fmt, ap);
         error = buf;
         used = strlen(buf) + 1;
      }
   } else {
      error = Str_SafeVasprintf(nullptr, fmt, ap);
   }
   va_end(ap);
}

// Callback for MsgFmt_Parse that records an argument's kind without reading its value. Positions
// may come in any order, so the record array is extended up to the largest one seen; "%2$s %1$d"
// creates two records at the first specifier and fills in record 1 at the second.
int getArg1(void *clientData, const char *pos, unsigned int posLen, const char *type,
            unsigned int typeLen)
{
   auto *c = static_cast<Collector *>(clientData);
   int position, flags, width, precision;
   char lengthMod, conversion;
   int status = MsgFmt_ParseSpec(pos, posLen, type, typeLen, &position, &flags, &width, &precision,
                                 &lengthMod, &conversion);
   if (status < 0) {
      c->fail("MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"", status,
              static_cast<int>(posLen), pos, static_cast<int>(typeLen), type);
      return status;
   }

   if (position > c->numArgs) {
      if (c->bufferMode) {
         // The array grows in place at the start of the block. Strings are placed after the whole
         // format has been parsed, so nothing lies behind the array yet.
         size_t need = static_cast<size_t>(position) * sizeof(MsgFmtArgument);
         if (c->buf == nullptr || need > c->bufSize) {
            c->fail("MsgFmtGetArg1: out of memory at arg %d", position);
            return -1;
         }
         c->args = reinterpret_cast<MsgFmtArgument *>(c->buf);
         memset(c->args + c->numArgs, 0,
                static_cast<size_t>(position - c->numArgs) * sizeof(MsgFmtArgument));
         c->used = need;
      } else if (position > c->capacity) {
         // A position beyond the format's length can never be reached without a gap; refusing it
         // here keeps a hostile position from allocating gigabytes.
         if (static_cast<size_t>(position) > c->formatLength) {
            c->fail("MsgFmtGetArg1: out of memory at arg %d", position);
            return -1;
         }
         // Adding the old capacity keeps reallocations rare: the first argument allocates 4
         // records, and position 5 then raises that to 9.
         int newCapacity = position + c->capacity;
         if (newCapacity < 4) {
            newCapacity = 4;
         }
         auto *grown = static_cast<MsgFmtArgument *>(
             realloc(c->args, static_cast<size_t>(newCapacity) * sizeof(MsgFmtArgument)));
         if (grown == nullptr) {
            c->fail("MsgFmtGetArg1: out of memory at arg %d", position);
            return -1;
         }
         // Zeroed records read as having no kind and a null string, which both the gap check and a
         // later MsgFmt_FreeArgs depend on.
         memset(grown + c->capacity, 0,
                static_cast<size_t>(newCapacity - c->capacity) * sizeof(MsgFmtArgument));
         c->args = grown;
         c->capacity = newCapacity;
      }
      c->numArgs = position;
   }

   int32_t kind = MsgFmtKindNone;
   switch (conversion) {
   case 'd':
   case 'i':
   case 'o':
   case 'u':
   case 'x':
   case 'X':
      // Char and short arguments are promoted to int in a variable argument list, so they share
      // the 32-bit kind; the remaining modifiers are read as 64-bit values.
      kind = (lengthMod == '\0' || lengthMod == 'H' || lengthMod == 'h') ? MsgFmtKindInt32
                                                                         : MsgFmtKindInt64;
      break;
   case 'c':
   case 'C':
      kind = MsgFmtKindInt32;
      break;
   case 'p':
      kind = MsgFmtKindPtr;
      break;
   case 'a':
   case 'A':
   case 'e':
   case 'E':
   case 'f':
   case 'F':
   case 'g':
   case 'G':
      // The record holds a double, which cannot represent a long double argument. A plain 'l' is
      // accepted, as it changes nothing for these conversions.
      if (lengthMod == 'L' || lengthMod == 'j') {
         c->fail("MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"", lengthMod,
                 conversion, static_cast<int>(posLen), pos, static_cast<int>(typeLen), type);
         return -2;
      }
      kind = MsgFmtKindDouble;
      break;
   case 's':
      kind = (lengthMod == 'l' || lengthMod == 'L' || lengthMod == 'j') ? MsgFmtKindWide
                                                                        : MsgFmtKindString8;
      break;
   case 'S':
      kind = MsgFmtKindWide;
      break;
   case 'n':
      c->fail("MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"",
              static_cast<int>(posLen), pos, static_cast<int>(typeLen), type);
      return -2;
   default:
      // MsgFmt_ParseSpec lets through only letters from kConversions, and the cases above handle
      // them all.
      NOT_REACHED();
   }

   MsgFmtArgument *arg = &c->args[position - 1];
   // A position may be used repeatedly if the kinds agree: "%1$d %1$x" is accepted, "%1$d %1$s" is
   // not.
   if (arg->kind != MsgFmtKindNone && arg->kind != kind) {
      c->fail("MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, new type %d, "
              "pos \"%.*s\", type \"%.*s\"",
              position, arg->kind, kind, static_cast<int>(posLen), pos, static_cast<int>(typeLen),
              type);
      return -2;
   }
   arg->kind = kind;
   if (conversion == 's' || conversion == 'S') {
      arg->reserved = precision; // the copy limit, cleared once the argument is read
   }
   return 0;
}

// Copies the string arguments' bytes; false when they cannot be placed.
bool copyNarrow(Collector *c, MsgFmtArgument *arg, const char *s)
{
   // With a precision, no byte past the limit is read, so the source needs no terminator within
   // it. A negative value in reserved means no limit.
   size_t len = arg->reserved >= 0 ? strnlen(s, static_cast<size_t>(arg->reserved)) : strlen(s);
   char *copy;
   if (c->bufferMode) {
      copy = static_cast<char *>(c->place(len + 1, 1));
   } else {
      copy = static_cast<char *>(malloc(len + 1));
   }
   if (copy == nullptr) {
      return false;
   }
   memcpy(copy, s, len);
   copy[len] = '\0';
   arg->v.string8 = copy;
   return true;
}

// Wide counterpart of copyNarrow: the limit counts units rather than bytes, and a copy in the
// block is aligned for wchar_t.
bool copyWide(Collector *c, MsgFmtArgument *arg, const wchar_t *s)
{
   size_t len = 0;
   size_t limit = arg->reserved >= 0 ? static_cast<size_t>(arg->reserved) : SIZE_MAX;
   while (len < limit && s[len] != 0) {
      len++;
   }
   size_t bytes = (len + 1) * sizeof(wchar_t);
   wchar_t *copy;
   if (c->bufferMode) {
      copy = static_cast<wchar_t *>(c->place(bytes, alignof(wchar_t)));
   } else {
      copy = static_cast<wchar_t *>(malloc(bytes));
   }
   if (copy == nullptr) {
      return false;
   }
   memcpy(copy, s, len * sizeof(wchar_t));
   copy[len] = 0;
   arg->v.wide = copy;
   return true;
}

// Works in two passes because a va_list can be read only in order and with known types: the parse
// settles the kind at each position, then the loop reads the values from position 1 upwards.
// Either complete results or an error are delivered, never both.
bool collect(const char *fmt, va_list va, MsgFmtArgument **argsOut, int *numArgsOut,
             char **errorOut, Collector &c)
{
   c.formatLength = strlen(fmt);
   int status = MsgFmt_Parse(nullptr, getArg1, &c, fmt);
   if (status < 0) {
      if (status == -2) {
         c.fail("MsgFmt_GetArgs: error in format string");
      } else if (status == -1) {
         c.fail("MsgFmt_GetArgs: out of memory");
      } else {
         c.fail("MsgFmt_GetArgs: error %d", status);
      }
   } else {
      va_list ap;
      // Reading from a copy leaves the caller's va_list where it was.
      va_copy(ap, va);
      for (int i = 0; i < c.numArgs; i++) {
         MsgFmtArgument *arg = &c.args[i];
         bool placed = true;
         switch (arg->kind) {
         case MsgFmtKindNone:
            // Without a kind the argument's size is unknown, so nothing after it can be read
            // either. "%1$d %3$d" fails at position 2.
            c.fail("MsgFmt_GetArgs: gap in arguments at position %d", i + 1);
            break;
         case MsgFmtKindInt32:
            arg->v.signed32 = va_arg(ap, int);
            break;
         case MsgFmtKindInt64:
            arg->v.signed64 = va_arg(ap, int64_t);
            break;
         case MsgFmtKindPtr:
            arg->v.ptr = va_arg(ap, void *);
            break;
         case MsgFmtKindPtr32:
            arg->v.signed64 = 0;
            arg->v.ptr32 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(ap, void *)));
            break;
         case MsgFmtKindDouble:
            arg->v.float64 = va_arg(ap, double);
            break;
         case MsgFmtKindString8: {
            const char *s = va_arg(ap, const char *);
            arg->v.string8 = nullptr;
            if (s != nullptr) {
               placed = copyNarrow(&c, arg, s);
               // A string that Err_String2Errno recognises as an error text is marked as such and
               // gets its number, while keeping its copied text. The lookup uses the caller's full
               // string, not the copy that a precision may have shortened.
               int number = placed ? Err_String2Errno(s) : -1;
               if (number != -1) {
                  arg->kind = MsgFmtKindErrno;
                  arg->errorOrigin = MsgFmtErrorPosix;
                  arg->errorNumber = static_cast<uint32_t>(number);
               }
            }
            break;
         }
         case MsgFmtKindString16:
         case MsgFmtKindWide: {
            const wchar_t *s = va_arg(ap, const wchar_t *);
            arg->v.wide = nullptr;
            if (s != nullptr) {
               placed = copyWide(&c, arg, s);
            }
            break;
         }
         default:
            NOT_REACHED();
         }
         // fail has discarded the records, so arg must not be touched again; the loop ends before
         // the assignments below.
         if (c.failed) {
            break;
         }
         if (!placed) {
            // The record is counted but holds no string of its own yet.
            arg->kind = MsgFmtKindNone;
            c.fail("MsgFmt_GetArgs: out of memory");
            break;
         }
         arg->reserved = 0;
         arg->localizedText = nullptr;
      }
      va_end(ap);
   }

   if (c.failed) {
      if (argsOut != nullptr) {
         *argsOut = nullptr;
      }
      if (numArgsOut != nullptr) {
         *numArgsOut = 0;
      }
      if (errorOut != nullptr) {
         *errorOut = c.error;
      } else if (!c.bufferMode) {
         free(c.error);
      }
      return false;
   }
   if (c.numArgs == 0 && !c.bufferMode) {
      free(c.args);
      c.args = nullptr;
   }
   if (argsOut != nullptr) {
      *argsOut = c.numArgs > 0 ? c.args : nullptr;
   } else if (!c.bufferMode) {
      // The caller wanted just the check or the count, so the collected records are released.
      MsgFmt_FreeArgs(c.args, c.numArgs);
   }
   if (numArgsOut != nullptr) {
      *numArgsOut = c.numArgs;
   }
   if (errorOut != nullptr) {
      *errorOut = nullptr;
   }
   return true;
}

} // namespace

// Heap form: on success the records go to the caller, to be released with MsgFmt_FreeArgs; on
// failure error receives a message to be released with free.
bool MsgFmt_GetArgs(const char *fmt, va_list va, MsgFmtArgument **args, int *numArgs, char **error)
{
   Collector c;
   return collect(fmt, va, args, numArgs, error, c);
}

// Block form: the records start at buf and the strings follow them. bufSize is the room available
// on entry and the bytes used on success; it is not updated on failure. A null buf counts as no
// room, which still suffices for a format without arguments.
bool MsgFmt_GetArgsWithBuf(const char *fmt, va_list va, MsgFmtArgument **args, int *numArgs,
                           char **error, void *buf, size_t *bufSize)
{
   Collector c;
   c.bufferMode = true;
   c.buf = static_cast<char *>(buf);
   c.bufSize = buf != nullptr ? *bufSize : 0;
   VERIFY(reinterpret_cast<uintptr_t>(buf) % alignof(MsgFmtArgument) == 0);
   if (!collect(fmt, va, args, numArgs, error, c)) {
      return false;
   }
   *bufSize = c.buf != nullptr ? c.used : 0;
   return true;
}

// Frees the strings one by one and then the array, so it suits heap records only, not those placed
// in a caller's block.
void MsgFmt_FreeArgs(MsgFmtArgument *args, int numArgs)
{
   if (args == nullptr) {
      return;
   }
   for (int i = 0; i < numArgs; i++) {
      if (args[i].kind == MsgFmtKindString8 || args[i].kind == MsgFmtKindErrno) {
         free(args[i].v.string8);
      } else if (isWideKind(args[i].kind)) {
         free(args[i].v.wide);
      }
   }
   free(args);
}

// Makes a heap copy with its own narrow strings, without the localized texts. Null is returned
// both for an empty list and when memory runs out.
MsgFmtArgument *MsgFmt_CopyArgs(const MsgFmtArgument *args, int numArgs)
{
   if (numArgs <= 0) {
      return nullptr;
   }
   auto *copy = static_cast<MsgFmtArgument *>(Util_Memdup(args, numArgs * sizeof *args));
   if (copy == nullptr) {
      return nullptr;
   }
   for (int i = 0; i < numArgs; i++) {
      copy[i].localizedText = nullptr;
      if (isWideKind(args[i].kind)) {
         NOT_IMPLEMENTED();
      }
      if ((args[i].kind == MsgFmtKindString8 || args[i].kind == MsgFmtKindErrno) &&
          args[i].v.string8 != nullptr) {
         copy[i].v.string8 = strdup(args[i].v.string8);
         if (copy[i].v.string8 == nullptr) {
            // From here on the copied records still hold the source's pointers. Clearing their
            // kinds keeps MsgFmt_FreeArgs from freeing strings that belong to args.
            for (int j = i; j < numArgs; j++) {
               copy[j].kind = MsgFmtKindNone;
            }
            MsgFmt_FreeArgs(copy, numArgs);
            return nullptr;
         }
      }
   }
   return copy;
}

// Replaces string pointers by their distance from args, so the block can be moved or copied
// elsewhere. The strings must lie behind the array in the same block, as MsgFmt_GetArgsWithBuf
// places them. With two records, a string directly after them gets offset 64; 0 stands for a null
// string and cannot be a real one.
void MsgFmt_SwizzleArgs(MsgFmtArgument *args, int numArgs)
{
   for (int i = 0; i < numArgs; i++) {
      if (!isStringKind(args[i].kind)) {
         continue;
      }
      const void *s = args[i].v.ptr;
      uint32_t offset = 0;
      if (s != nullptr) {
         offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s) -
                                        reinterpret_cast<uintptr_t>(args));
      }
      uint64_t value = static_cast<uint64_t>(args[i].v.signed64);
      // Only the low 32 bits carry the offset; the upper half keeps its old bits and is ignored on
      // reading.
      value = (value & 0xffffffff00000000ull) | offset;
      args[i].v.signed64 = static_cast<int64_t>(value);
   }
}

// Resolves the offset of one string record after checking it against the block's bounds, without
// changing the record. A null string gives 0 with *str null; a bad index, kind, offset or missing
// terminator gives -1.
int MsgFmt_GetSwizzledString(const MsgFmtArgument *args, int numArgs, int index, const void *bufEnd,
                             const void **str)
{
   *str = nullptr;
   if (index < 0 || index >= numArgs || numArgs < 0 || !isStringKind(args[index].kind)) {
      return -1;
   }
   uintptr_t base = reinterpret_cast<uintptr_t>(args);
   uintptr_t end = reinterpret_cast<uintptr_t>(bufEnd);
   uintptr_t arrayEnd = base + static_cast<uintptr_t>(numArgs) * sizeof *args;
   int32_t offset = static_cast<int32_t>(static_cast<uint64_t>(args[index].v.signed64));
   if (offset == 0) {
      return 0;
   }
   if (offset < 0 || end < arrayEnd) {
      return -1;
   }
   uintptr_t at = base + static_cast<uintptr_t>(offset);
   // The string must start behind the records and before bufEnd: with two records, offsets 1 to 63
   // are refused.
   if (at < arrayEnd || at >= end) {
      return -1;
   }
   const char *s = reinterpret_cast<const char *>(at);
   size_t room = end - at;
   if (isWideKind(args[index].kind)) {
      if (at % alignof(wchar_t) != 0) {
         return -1;
      }
      const wchar_t *w = reinterpret_cast<const wchar_t *>(s);
      // Rounded down, so a partial unit at the end of the block is not read.
      size_t units = room / sizeof(wchar_t);
      size_t i = 0;
      while (i < units && w[i] != 0) {
         i++;
      }
      if (i == units) {
         return -1;
      }
   } else if (memchr(s, 0, room) == nullptr) {
      return -1;
   }
   *str = s;
   return 0;
}

// Turns the offsets back into pointers. A bad string becomes null and the work continues, so after
// a result of -1 the string records still hold checked pointers or null. It must run once per
// swizzle, since a second run would take pointers for offsets.
int MsgFmt_UnswizzleArgs(MsgFmtArgument *args, int numArgs, void *bufEnd)
{
   int result = 0;
   for (int i = 0; i < numArgs; i++) {
      if (!isStringKind(args[i].kind)) {
         continue;
      }
      const void *s;
      if (MsgFmt_GetSwizzledString(args, numArgs, i, bufEnd, &s) < 0) {
         result = -1;
      }
      args[i].v.ptr = const_cast<void *>(s);
   }
   return result;
}

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Appends the engine's output of one directive (a format without positions) to out.
bool enginePiece(std::string &out, const char *fmt, ...)
{
   char stackBuf[128];
   char *buf = stackBuf;
   va_list ap;
   va_start(ap, fmt);
   va_list again;
   // The first formatting attempt uses up ap, so a second list is needed for the retry.
   va_copy(again, ap);
   int n = bsd_vsnprintf(&buf, sizeof stackBuf, fmt, ap);
   va_end(ap);
   bool ok = n >= 0;
   // Short output comes straight from the stack buffer; a result of 128 bytes or more is formatted
   // again into a buffer the engine allocates, freed below.
   if (ok && static_cast<size_t>(n) < sizeof stackBuf) {
      out.append(stackBuf, static_cast<size_t>(n));
   } else if (ok) {
      char *grown = nullptr;
      n = bsd_vsnprintf(&grown, 0, fmt, again);
      ok = n >= 0;
      if (ok) {
         out.append(grown, static_cast<size_t>(n));
      }
      free(grown);
   }
   va_end(again);
   return ok;
}
#pragma GCC diagnostic pop

// The text shown for a string argument: a message-form text shows its default text only.
const char *shownString(const MsgFmtArgument &arg)
{
   // The localized text takes precedence. For a text in message form the part up to the first
   // closing parenthesis is skipped, so "@&!*@*@(abc)Text" shows "Text"; without that parenthesis
   // the string is shown whole.
   const char *s = arg.localizedText != nullptr ? arg.localizedText : arg.v.string8;
   if (s != nullptr && strncmp(s, "@&!*@*@(", 8) == 0) {
      const char *close = strchr(s + 8, ')');
      if (close != nullptr) {
         return close + 1;
      }
   }
   return s;
}

// One directive as read from a format.
struct Directive {
   std::string flags;
   int width = -1;
   int precision = -1;
   std::string length;      // as written
   char lengthClass = '\0'; // normalised as MsgFmt_ParseSpec does
   char conversion = '\0';

   // "%" with the flags, width and precision, ready for a length and a conversion.
   std::string head() const
   {
      // Flags "-", width 8 and precision 3 give "%-8.3"; values of -1 are left out.
      std::string s = "%" + flags;
      if (width >= 0) {
         s += std::to_string(width);
      }
      if (precision >= 0) {
         s += "." + std::to_string(precision);
      }
      return s;
   }
};

// Formats one text from borrowed records, which must outlive it. The sequential argument counter
// lives in the object, so a new text needs a new Formatter.
class Formatter {
 public:
   Formatter(const MsgFmtArgument *args, int numArgs) : args_(args), numArgs_(numArgs) {}

   // Appends to out and stops at the first directive that cannot be formatted. out then holds the
   // partial text, which the caller has to drop.
   bool run(const char *fmt, std::string &out)
   {
      const char *p = fmt;
      while (*p != '\0') {
         const char *pct = strchr(p, '%');
         if (pct == nullptr) {
            out.append(p);
            break;
         }
         out.append(p, static_cast<size_t>(pct - p));
         p = pct + 1;
         if (*p == '%') {
            out += '%';
            p++;
            continue;
         }
         if (!directive(p, out)) {
            return false;
         }
      }
      return true;
   }

 private:
   // The argument at an explicit position (pos > 0) or the next one.
   const MsgFmtArgument *argAt(int pos)
   {
      // An explicit position leaves the counter alone, and mixing is allowed here: in "%2$d %d"
      // the second directive takes argument 1.
      int index = pos > 0 ? pos : next_++;
      if (index < 1 || index > numArgs_) {
         return nullptr;
      }
      return &args_[index - 1];
   }

   // Reads "N$" at p; 0 when there is none (p unchanged).
   static int readPosition(const char *&p)
   {
      // Parses with a second pointer so that digits which turn out to be a width, as in "%10d",
      // are still there for the caller.
      const char *q = p;
      int value = 0;
      const char *end = q + strlen(q);
      if (*q >= '1' && *q <= '9' && readNumber(q, end, &value) && *q == '$') {
         p = q + 1;
         return value;
      }
      return 0;
   }

   // A "*" width or precision: an int32 argument.
   bool starValue(const char *&p, int *value)
   {
      // The star takes its argument before the directive's value does: "%*d" uses argument 1 as
      // the width and argument 2 as the number. The star may have a position of its own, as in
      // "*2$".
      p++;
      const MsgFmtArgument *arg = argAt(readPosition(p));
      if (arg == nullptr || arg->kind != MsgFmtKindInt32) {
         return false;
      }
      *value = arg->v.signed32;
      return true;
   }

   // Reads one directive from just behind its percent sign and leaves p after it. The record's
   // kind must suit the conversion, otherwise the result is false; this keeps the engine from
   // reading a value as the wrong type.
   bool directive(const char *&p, std::string &out)
   {
      const char *start = p - 1;
      Directive d;
      int pos = readPosition(p);
      while (*p != '\0' && strchr("#0- +'", *p) != nullptr) {
         d.flags += *p++;
      }
      const char *end = p + strlen(p);
      if (*p == '*') {
         int w;
         if (!starValue(p, &w)) {
            return false;
         }
         // A negative width means left alignment with its absolute value, so -5 becomes the flag
         // "-" and width 5. INT_MIN has no positive counterpart and becomes INT_MAX.
         if (w < 0) {
            d.flags += '-';
            w = w == INT_MIN ? INT_MAX : -w;
         }
         d.width = w;
      } else if (isDigit(*p) && !readNumber(p, end, &d.width)) {
         return false;
      }
      if (*p == '.') {
         p++;
         if (*p == '*') {
            int prec;
            if (!starValue(p, &prec)) {
               return false;
            }
            // A negative precision from an argument counts as not given, whereas a lone dot means
            // 0.
            d.precision = prec < 0 ? -1 : prec;
         } else {
            d.precision = 0;
            if (!readNumber(p, end, &d.precision)) {
               return false;
            }
         }
      }
      readLength(p, d);
      d.conversion = *p;
      // At the end of the format p stays on the terminator, so that run's loop stops there.
      if (*p != '\0') {
         p++;
      }
      switch (d.conversion) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
         return integer(pos, d, out);
      case 'c':
      case 'C': {
         const MsgFmtArgument *arg = argAt(pos);
         if (arg == nullptr || arg->kind != MsgFmtKindInt32) {
            return false;
         }
         if (d.conversion == 'C' || d.lengthClass == 'l') {
            return enginePiece(out, (d.head() + "lc").c_str(),
                               static_cast<wint_t>(arg->v.signed32));
         }
         return enginePiece(out, (d.head() + "c").c_str(), arg->v.signed32);
      }
      case 'p': {
         const MsgFmtArgument *arg = argAt(pos);
         if (arg == nullptr) {
            return false;
         }
         void *ptr;
         if (arg->kind == MsgFmtKindPtr) {
            ptr = arg->v.ptr;
         } else if (arg->kind == MsgFmtKindPtr32) {
            ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(arg->v.ptr32));
         } else {
            return false;
         }
         return enginePiece(out, (d.head() + "p").c_str(), ptr);
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
         return floating(pos, d, out);
      case 's':
      case 'S':
         if (d.conversion == 'S' || d.lengthClass == 'l' || d.lengthClass == 'L' ||
             d.lengthClass == 'j') {
            return wide(pos, d, out);
         }
         return narrow(pos, d, out);
      case 'n':
         return false;
      default:
         // No argument: "a", "A", unknown letters and a directive cut off by the end of the
         // format print as the engine prints them.
         return enginePiece(out, std::string(start, p).c_str());
      }
   }

   static void readLength(const char *&p, Directive &d)
   {
      static const struct {
         const char *text;
         char normalised;
      } kLengths[] = {{"hh", 'H'}, {"ll", 'L'}, {"I64", 'L'}, {"I32", '\0'}, {"h", 'h'},
                      {"l", 'l'},  {"L", 'L'},  {"q", 'L'},   {"j", 'j'},    {"t", 't'},
                      {"z", 'z'},  {"Z", 'z'},  {"I", 'z'}};
      // The first match wins, so the table lists longer modifiers before their prefixes; otherwise
      // "I64d" would be read as "I" followed by "64d". Without a match the class stays '\0'.
      for (const auto &l : kLengths) {
         size_t n = strlen(l.text);
         if (strncmp(p, l.text, n) == 0) {
            d.length = l.text;
            d.lengthClass = l.normalised;
            p += n;
            return;
         }
      }
   }

   // Accepts the same pairs of length and kind as getArg1 assigns, so a 32-bit record is not
   // printed with a 64-bit conversion or the reverse.
   bool integer(int pos, const Directive &d, std::string &out)
   {
      const MsgFmtArgument *arg = argAt(pos);
      if (arg == nullptr) {
         return false;
      }
      char c = d.lengthClass;
      if (arg->kind == MsgFmtKindInt32 && (c == '\0' || c == 'H' || c == 'h')) {
         std::string f = d.head() + (c == 'H' ? "hh" : c == 'h' ? "h" : "") + d.conversion;
         return enginePiece(out, f.c_str(), arg->v.signed32);
      }
      if (arg->kind == MsgFmtKindInt64 && c != '\0' && c != 'H' && c != 'h') {
         // The value is stored as 64 bits whatever the modifier was, so the directive is rewritten
         // to match: "%zu" becomes "%llu".
         std::string f = d.head() + "ll" + d.conversion;
         return enginePiece(out, f.c_str(), static_cast<long long>(arg->v.signed64));
      }
      return false;
   }

   // The directive is taken by value because the flags may be changed for NaN.
   bool floating(int pos, Directive d, std::string &out)
   {
      if (d.lengthClass == 'L') {
         return false;
      }
      const MsgFmtArgument *arg = argAt(pos);
      if (arg == nullptr || arg->kind != MsgFmtKindDouble) {
         return false;
      }
      double value = arg->v.float64;
      if (std::isnan(value)) {
         // NaN prints without a sign.
         value = std::fabs(value);
         std::string kept;
         for (char f : d.flags) {
            if (f != '+' && f != ' ') {
               kept += f;
            }
         }
         d.flags = kept;
      }
      return enginePiece(out, (d.head() + d.conversion).c_str(), value);
   }

   bool narrow(int pos, const Directive &d, std::string &out)
   {
      const MsgFmtArgument *arg = argAt(pos);
      if (arg == nullptr || (arg->kind != MsgFmtKindString8 && arg->kind != MsgFmtKindErrno)) {
         return false;
      }
      const char *s = shownString(*arg);
      if (s == nullptr) {
         // A null string is left to the engine to print in its own way.
         return enginePiece(out, (d.head() + "s").c_str(), static_cast<const char *>(nullptr));
      }
      // The precision counts bytes exactly, even inside a UTF-8 character.
      size_t len = d.precision >= 0 ? strnlen(s, static_cast<size_t>(d.precision)) : strlen(s);
      // Padding is computed in bytes after the precision has been applied: "%-6.2s" with "abc"
      // gives "ab" and four spaces. The zero flag pads with zeros on the left and has no effect
      // with left alignment.
      size_t pad = d.width > 0 && static_cast<size_t>(d.width) > len ? d.width - len : 0;
      bool left = d.flags.find('-') != std::string::npos;
      char padChar = !left && d.flags.find('0') != std::string::npos ? '0' : ' ';
      if (!left) {
         out.append(pad, padChar);
      }
      out.append(s, len);
      if (left) {
         out.append(pad, ' ');
      }
      return true;
   }

   bool wide(int pos, const Directive &d, std::string &out)
   {
      const MsgFmtArgument *arg = argAt(pos);
      if (arg == nullptr || !isWideKind(arg->kind)) {
         return false;
      }
      // Width and precision are left to the engine here, which also converts the wide characters.
      return enginePiece(out, (d.head() + "ls").c_str(), static_cast<const wchar_t *>(arg->v.wide));
   }

   const MsgFmtArgument *args_;
   int numArgs_;
   // Counts from 1 like written positions, so argAt can treat both alike.
   int next_ = 1;
};

// Turns an allocation failure into false so that no exception leaves the public functions. Texts
// longer than INT_MAX are refused too, as MsgFmt_Snprintf returns the length as an int.
bool formatText(const char *fmt, const MsgFmtArgument *args, int numArgs, std::string &out)
{
   try {
      Formatter f(args, numArgs);
      return f.run(fmt, out) && out.size() <= INT_MAX;
   } catch (const std::bad_alloc &) {
      return false;
   }
}

} // namespace

// Returns the length of the complete text even if it was cut to fit: "hello" with size 4 stores
// "hel" and returns 5. On failure it returns -1 and leaves buf untouched; with size 0 buf is not
// accessed.
int MsgFmt_Snprintf(char *buf, size_t size, const char *fmt, const MsgFmtArgument *args,
                    int numArgs)
{
   std::string out;
   if (!formatText(fmt, args, numArgs, out)) {
      return -1;
   }
   if (size > 0) {
      size_t n = out.size() < size - 1 ? out.size() : size - 1;
      memcpy(buf, out.data(), n);
      buf[n] = '\0';
   }
   return static_cast<int>(out.size());
}

// Returns the text in a malloc block that the caller frees, or null on failure. The length
// excludes the terminator and is set only on success.
char *MsgFmt_Asprintf(size_t *length, const char *fmt, const MsgFmtArgument *args, int numArgs)
{
   std::string out;
   if (!formatText(fmt, args, numArgs, out)) {
      return nullptr;
   }
   char *text = static_cast<char *>(malloc(out.size() + 1));
   if (text == nullptr) {
      return nullptr;
   }
   memcpy(text, out.c_str(), out.size() + 1);
   if (length != nullptr) {
      *length = out.size();
   }
   return text;
}
