// The format walker: each directive becomes pieces of text (padding, sign, prefix, digits) that
// are collected in a batch and moved into the sink at the end of the directive.

#include "bsdFmt.h"
#include "bsdFmtArgs.h"
#include "bsdFmtDirective.h"
#include "str.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace bsdFmt {

namespace {

// Formats a printf-style string into a caller's buffer or into one it allocates. Walker::run
// alternates between literal text and directives: parseDirective reads a directive, directive()
// fetches its arguments and works out sign, prefix, zeros and body, and print and pad queue these
// as pieces. A piece is only a pointer and a length, so whatever it points to must stay unchanged
// until flush has moved the batch into the sink. Output length is counted in ret_ whether or not
// the bytes fit, and passing INT_MAX is an error. The extern "C" functions at the end supply the
// locale's separators or fixed ones.
constexpr char kBlanks[] = "                ";
constexpr char kZeroes[] = "0000000000000000";
// pad uses this one length for both strings, so kBlanks and kZeroes must stay equally long.
constexpr size_t kPadRunBytes = sizeof(kBlanks) - 1;
constexpr char kXdigsLower[] = "0123456789abcdef";
constexpr char kXdigsUpper[] = "0123456789ABCDEF";
constexpr size_t kNumberBufBytes = 100;
// 20 decimal digits of a 64-bit value with a separator between each, or 22 octal digits and "0".
static_assert(kNumberBufBytes >= 20 + 19 && kNumberBufBytes >= 22 + 1, "number buffer too small");
// Room for the letter, the sign and the ten digits of the largest 32-bit magnitude.
constexpr size_t kExponentBufBytes = 16;
constexpr size_t kSpecialBufBytes = 8;
constexpr int kDefaultPrecision = 6;
constexpr int kSpecialDecpt = 9999;
// Modes of dtoa: 2 asks for a number of significant digits, 3 for a number of digits after the
// point. Both leave out trailing zeros, which printDigitRange puts back.
constexpr int kModeSignificant = 2;
constexpr int kModeFixed = 3;
constexpr size_t kGrowUnitBytes = 64;
// A double has at most 309 integer digits; each one may be a group of its own.
constexpr int kMaxIntegerGroups = 320;

struct FreeDeleter {
   void operator()(char *p) const { free(p); }
};

bool groupSizeValid(char size)
{
   // Zero, a negative byte or CHAR_MAX ends grouping, and the remaining digits stay together.
   return size > 0 && size < CHAR_MAX;
}

// Tells "inf" and "nan" texts from digit strings by the first letter after an optional minus.
bool isSpecialText(const char *digits)
{
   char c = digits[0] == '-' ? digits[1] : digits[0];
   return c == 'i' || c == 'I' || c == 'n' || c == 'N';
}

// What one directive prints between its padding: a sign, a prefix, precision zeros and a body.
struct Output {
   char sign = '\0';
   const char *prefix = nullptr; // "0x" or "0X"
   size_t precZeros = 0;
   const char *body = nullptr; // contiguous body, unless floating
   // For floats this is the length printFloat is going to produce, worked out beforehand because
   // left padding is printed before the body.
   size_t bodyLen = 0;
   bool floating = false;
};

// The parts of a floating-point body.
struct FloatParts {
   const char *digits = nullptr;
   // May be fewer than the positions to print; the missing ones are zeros.
   int ndig = 0;
   int expt = 0;       // fixed style: digits before the point
   int fracDigits = 0; // digits after the point
   bool point = false;
   bool exponentStyle = false;
   char lead[2] = {}; // exponent style: the first digit and the point
   char expbuf[kExponentBufBytes];
   int expLen = 0;
   int groups[kMaxIntegerGroups]; // fixed style with grouping: sizes from the right
   int groupCount = 0;
};

// Holds the state of one formatting call and serves a single run. It owns the digit string, the
// converted wide string, the argument table and, in grow mode, the output buffer until run hands
// it over.
class Walker {
 public:
   // Only the first byte of the decimal point is used, and a null or empty string gives '.'.
   Walker(const char *grouping, char thousandsSep, const char *decimalPoint, const char *fmt,
          va_list ap)
       : grouping_(grouping), thousandsSep_(thousandsSep),
         decimalPoint_(decimalPoint != nullptr && decimalPoint[0] != '\0' ? decimalPoint[0] : '.'),
         fmt0_(fmt)
   {
      batch_.count = 0;
      batch_.len = 0;
      va_copy(args_.ap, ap);
      // args_ moves on with each read while this copy stays at the first argument, because the
      // need for a table may show up only halfway through the format.
      va_copy(orgArgs_.ap, ap);
   }
   Walker(const Walker &) = delete;
   Walker &operator=(const Walker &) = delete;
   ~Walker()
   {
      freedtoa(dtoaResult_);
      // run clears buf when it hands the buffer to the caller, so this frees it only after a
      // failure.
      if (sink_.grow) {
         free(sink_.buf);
      }
      va_end(args_.ap);
      va_end(orgArgs_.ap);
   }

   // Formats into *outbuf (grow mode when it is null) as bsd_vsnprintf_core does.
   int run(char **outbuf, size_t size);

 private:
   bool print(const char *p, size_t len);
   bool pad(size_t count, const char *with);
   bool flush();
   bool directive(Directive &d);
   void integer(const Directive &d, uint64_t value, int base, const char *xdigs, Output *out);
   bool floating(Directive &d, const ArgValue &arg, Output *out);
   bool printFloat();
   bool printDigitRange(int from, int to);
   size_t groupIntegerPart(int intLen);
   ArgValue fetch(ArgType type, int number);
   int starValue(StarSource from, int number);
   bool ensureTable();

   const char *grouping_;
   char thousandsSep_;
   char decimalPoint_;
   const char *fmt0_;
   BSDFmtSink sink_ = {};
   BSDFmtBatch batch_; // only count and len need a start value
   size_t ret_ = 0;    // bytes produced, as if the buffer were unbounded
   VaBox args_;
   VaBox orgArgs_;
   int next_ = 1; // the argument an unnumbered directive reads
   // Null until a directive names an argument by number; from then on values come from the table
   // and args_ is no longer read.
   std::unique_ptr<ArgTable> table_;
   char *dtoaResult_ = nullptr;
   std::unique_ptr<char, FreeDeleter> wideResult_;
   char numberBuf_[kNumberBufBytes];
   char special_[kSpecialBufBytes] = {};
   char mbBuf_[MB_LEN_MAX] = {};
   FloatParts fp_;
};

// The sink copies the bytes and the batch is emptied, so the buffers behind the pieces can be
// reused afterwards.
bool Walker::flush()
{
   return BSDFmt_SPrint(&sink_, &batch_) == 0;
}

// Queues a piece without copying it. Returns false when the total would pass INT_MAX or the sink
// fails.
bool Walker::print(const char *p, size_t len)
{
   if (len == 0) {
      return true;
   }
   // ret_ never exceeds INT_MAX, so the subtraction cannot wrap, whereas ret_ + len could.
   if (len > static_cast<size_t>(INT_MAX) - ret_) {
      errno = EOVERFLOW;
      return false;
   }
   ret_ += len;
   batch_.piece[batch_.count].base = p;
   batch_.piece[batch_.count].len = len;
   batch_.count++;
   batch_.len += len;
   // A full batch is flushed at once, so the next call finds a free slot.
   return batch_.count < BSDFMT_BATCH_PIECES || flush();
}

bool Walker::pad(size_t count, const char *with)
{
   while (count > 0) {
      // A count of 40 becomes pieces of 16, 16 and 8.
      size_t run = count < kPadRunBytes ? count : kPadRunBytes;
      if (!print(with, run)) {
         return false;
      }
      count -= run;
   }
   return true;
}

bool Walker::ensureTable()
{
   if (table_ != nullptr) {
      return true;
   }
   table_.reset(new (std::nothrow) ArgTable());
   if (table_ == nullptr) {
      return false;
   }
   // build consumes the list it is given, so it gets a copy and orgArgs_ stays at the start.
   VaBox copy;
   va_copy(copy.ap, orgArgs_.ap);
   bool built = table_->build(fmt0_, copy);
   va_end(copy.ap);
   return built;
}

// next_ is counted even without a table, so a switch halfway keeps the position. In "%d %3$d %d"
// the first value comes from args_, the second is argument 3 of the table and the last is argument
// 4.
ArgValue Walker::fetch(ArgType type, int number)
{
   if (number != 0) {
      next_ = number;
   }
   if (table_ != nullptr) {
      return (*table_)[next_++];
   }
   next_++;
   return fetchArg(args_, type);
}

int Walker::starValue(StarSource from, int number)
{
   if (from == StarSource::kNumbered) {
      // The table exists here because directive calls ensureTable before it resolves stars.
      return (*table_)[number].intArg;
   }
   return fetch(ArgType::kInt, 0).intArg;
}

// Prints digit positions [from, to) of the current float; positions past the digit string are
// zeros it left out.
bool Walker::printDigitRange(int from, int to)
{
   const FloatParts &f = fp_;
   // With digits "15", the range [1, 4) prints "5" and then two zeros.
   if (from < f.ndig && from < to) {
      int end = to < f.ndig ? to : f.ndig;
      if (!print(f.digits + from, static_cast<size_t>(end - from))) {
         return false;
      }
      from = end;
   }
   // An empty or reversed range is a success; the test also keeps a negative count out of the
   // cast.
   return from >= to || pad(static_cast<size_t>(to - from), kZeroes);
}

// Splits intLen integer digits into groups by the grouping rule (sizes from the right) and
// returns the number of separators.
size_t Walker::groupIntegerPart(int intLen)
{
   // Needs intLen above 0, or the separator count would wrap. Seven digits in groups of three give
   // sizes 3, 3, 1 and two separators.
   FloatParts &f = fp_;
   f.groupCount = 0;
   const char *grp = grouping_;
   bool grouping = grp != nullptr && groupSizeValid(*grp);
   int left = intLen;
   while (left > 0) {
      // Once grouping has ended, all the digits left form one last group.
      int size = grouping ? *grp : left;
      if (size > left) {
         size = left;
      }
      f.groups[f.groupCount++] = size;
      left -= size;
      if (grouping && grp[1] != '\0') {
         grp++; // the last size repeats
         grouping = groupSizeValid(*grp);
      }
   }
   return static_cast<size_t>(f.groupCount - 1);
}

// Prints what floating() prepared in fp_. The bytes written must add up to the length computed
// there, or the field width comes out wrong.
bool Walker::printFloat()
{
   const FloatParts &f = fp_;
   if (f.exponentStyle) {
      return print(f.lead, f.point ? 2 : 1) && printDigitRange(1, 1 + f.fracDigits) &&
             print(f.expbuf, static_cast<size_t>(f.expLen));
   }
   if (f.expt <= 0) {
      if (!print(kZeroes, 1)) {
         return false;
      }
   } else if (f.groupCount == 0) {
      if (!printDigitRange(0, f.expt)) {
         return false;
      }
   } else {
      // Sizes were stored from the right, so the list is walked backwards to print from the left,
      // with a separator after each group but the last.
      int pos = 0;
      for (int i = f.groupCount - 1; i >= 0; i--) {
         if (!printDigitRange(pos, pos + f.groups[i])) {
            return false;
         }
         pos += f.groups[i];
         if (i > 0 && !print(&thousandsSep_, 1)) {
            return false;
         }
      }
   }
   if (f.point && !print(&decimalPoint_, 1)) {
      return false;
   }
   // Zeros between the point and the first digit. 0.00123 with "%.5f" has digits "123" and expt
   // -2, so two zeros and then three digits follow the point.
   int leadZeros = f.expt < 0 ? -f.expt : 0;
   if (leadZeros > f.fracDigits) {
      leadZeros = f.fracDigits;
   }
   int first = f.expt > 0 ? f.expt : 0;
   return pad(static_cast<size_t>(leadZeros), kZeroes) &&
          printDigitRange(first, first + f.fracDigits - leadZeros);
}

void Walker::integer(const Directive &d, uint64_t value, int base, const char *xdigs, Output *out)
{
   // A precision asks for minimum digits and turns zero padding off.
   char *end = numberBuf_ + kNumberBufBytes;
   char *cp = end;
   // Zero with precision 0 prints no digits, except that "%#.0o" still prints one "0".
   if (value != 0 || d.prec != 0) {
      cp = BSDFmt_UJToA(value, end, base, (d.flags & kAlt) != 0, xdigs, (d.flags & kGrouping) != 0,
                        thousandsSep_, grouping_);
   } else if (base == 8 && (d.flags & kAlt)) {
      *--cp = '0';
   }
   out->body = cp;
   out->bodyLen = static_cast<size_t>(end - cp);
   // "%.5d" of 42 has a body of 2 digits and gets 3 zeros.
   if (d.prec >= 0 && static_cast<size_t>(d.prec) > out->bodyLen) {
      out->precZeros = static_cast<size_t>(d.prec) - out->bodyLen;
   }
}

// Converts the value and describes its text in fp_ and out; nothing is printed yet. False means
// that the result would be too long or that the conversion gave no string.
bool Walker::floating(Directive &d, const ArgValue &arg, Output *out)
{
   const char conv = d.conversion;
   const bool upper = conv == 'E' || conv == 'F' || conv == 'G';
   int prec = d.prec < 0 ? kDefaultPrecision : d.prec;
   // Fixed and exponent bodies hold at least the precision's digits; refuse before asking for
   // them when they cannot fit.
   const bool bodyHoldsPrecision = (conv != 'g' && conv != 'G') || (d.flags & kAlt) != 0;
   if (bodyHoldsPrecision && static_cast<size_t>(prec) + 2 > static_cast<size_t>(INT_MAX) - ret_) {
      errno = EOVERFLOW;
      return false;
   }
   int mode = kModeSignificant;
   int ndigits = prec;
   if (conv == 'e' || conv == 'E') {
      // The digit before the point counts as significant, so "%.3e" asks for 4.
      ndigits = prec + 1;
   } else if (conv == 'f' || conv == 'F') {
      mode = kModeFixed;
   } else if (prec == 0) {
      // "%g" needs at least one significant digit, so precision 0 counts as 1.
      prec = ndigits = 1;
   }
   // The pieces that pointed into the previous result were flushed at the end of its directive.
   freedtoa(dtoaResult_);
   int decpt;
   int negative;
   char *dtoaEnd;
   // The same flag made valueType choose long double, so this reads the union member that was
   // stored.
   if (d.flags & kLLongInt) {
      dtoaResult_ = ldtoa(&arg.longDoubleArg, mode, ndigits, &decpt, &negative, &dtoaEnd);
   } else {
      dtoaResult_ = dtoa(arg.doubleArg, mode, ndigits, &decpt, &negative, &dtoaEnd);
   }
   if (dtoaResult_ == nullptr) {
      return false;
   }
   if (negative) {
      out->sign = '-';
   }
   // Infinity and NaN are copied in the case of the conversion letter and go out as a plain body,
   // without point or exponent.
   if (decpt == kSpecialDecpt || isSpecialText(dtoaResult_)) {
      const char *text = dtoaResult_;
      if (*text == '-') {
         out->sign = '-';
         text++;
      }
      size_t len = 0;
      for (; text[len] != '\0' && len < kSpecialBufBytes - 1; len++) {
         char c = text[len];
         bool isUpper = c >= 'A' && c <= 'Z';
         bool isLower = c >= 'a' && c <= 'z';
         special_[len] = upper && isLower    ? static_cast<char>(c - 'a' + 'A')
                         : !upper && isUpper ? static_cast<char>(c - 'A' + 'a')
                                             : c;
      }
      out->body = special_;
      out->bodyLen = len;
      return true;
   }

   FloatParts &f = fp_;
   f.digits = dtoaResult_;
   f.ndig = static_cast<int>(dtoaEnd - dtoaResult_);
   const bool alt = (d.flags & kAlt) != 0;
   if (conv == 'e' || conv == 'E') {
      f.exponentStyle = true;
      f.fracDigits = prec;
   } else if (conv == 'f' || conv == 'F') {
      f.exponentStyle = false;
      // "%g" takes the exponent style when the exponent is below -4 or not below the precision.
      // With the default 6, 100000 has exponent 5 and prints as it is, while 1000000 has 6 and
      // prints as 1e+06.
      f.fracDigits = prec;
   } else if (decpt - 1 < -4 || decpt - 1 >= prec) {
      f.exponentStyle = true;
      f.fracDigits = alt ? prec - 1 : f.ndig - 1;
   } else {
      f.exponentStyle = false;
      // "#" keeps the zeros: 1.5 with "%#g" has prec 6 and decpt 1, so 5 digits follow the point.
      // Without it only the digits dtoa returned are shown.
      f.fracDigits = alt ? prec - decpt : (f.ndig > decpt ? f.ndig - decpt : 0);
   }
   f.point = f.fracDigits > 0 || alt;
   // Counted in step with printFloat: 3.14159 with "%.2f" is 1 integer digit, 1 point and 2
   // fraction digits, so 4.
   size_t len;
   if (f.exponentStyle) {
      char letter = (conv == 'g' || conv == 'e') ? 'e' : 'E';
      f.lead[0] = f.digits[0];
      f.lead[1] = decimalPoint_;
      f.expLen = BSDFmt_Exponent(f.expbuf, decpt - 1, letter);
      len = 1 + static_cast<size_t>(f.expLen);
   } else {
      f.expt = decpt;
      // fp_ outlives the directive, so groups left by an earlier float must be cleared.
      f.groupCount = 0;
      if (decpt <= 0) {
         // A value below 1 still shows a single "0" before the point.
         len = 1;
      } else if (d.flags & kGrouping) {
         len = static_cast<size_t>(decpt) + groupIntegerPart(decpt);
      } else {
         len = static_cast<size_t>(decpt);
      }
   }
   len += (f.point ? 1 : 0) + static_cast<size_t>(f.fracDigits);
   out->floating = true;
   out->bodyLen = len;
   return true;
}

// Carries out one parsed directive. Width, precision and value are fetched in that order, the one
// ArgTable::build numbers them in; changing it here alone would mix up arguments.
bool Walker::directive(Directive &d)
{
   if (usesNumberedArgs(d) && !ensureTable()) {
      return false;
   }
   unsigned width = 0;
   if (d.widthFrom != StarSource::kNone) {
      int w = starValue(d.widthFrom, d.width);
      if (w < 0) {
         // A negative star width means left adjustment. Negating as unsigned also copes with
         // INT_MIN, whose magnitude does not fit an int.
         d.flags |= kLeftAdjust;
         width = 0u - static_cast<unsigned>(w);
      } else {
         width = static_cast<unsigned>(w);
      }
   } else {
      width = static_cast<unsigned>(d.width);
   }
   if (d.precFrom != StarSource::kNone) {
      int p = starValue(d.precFrom, d.prec);
      // A negative star precision counts as none given.
      d.prec = p < 0 ? -1 : p;
   }

   Output out;
   const ArgType type = valueType(d);
   const ArgValue arg = type == ArgType::kUnused ? ArgValue() : fetch(type, d.argNumber);
   switch (d.conversion) {
   case 'd':
   case 'i': {
      int64_t value;
      switch (type) {
      case ArgType::kIntMax:
         value = arg.intmaxArg;
         break;
      case ArgType::kSize:
         // The size was read as unsigned; the cast brings back the sign for "%zd".
         value = static_cast<ptrdiff_t>(arg.sizeArg);
         break;
      case ArgType::kPtrDiff:
         value = arg.ptrdiffArg;
         break;
      case ArgType::kLLong:
         value = arg.llongArg;
         break;
      case ArgType::kLong:
         value = arg.longArg;
         break;
      default:
         // The argument arrived as an int, so the short and char lengths narrow it here: "%hhd" of
         // 300 prints 44.
         value = (d.flags & kCharInt)    ? static_cast<signed char>(arg.intArg)
                 : (d.flags & kShortInt) ? static_cast<short>(arg.intArg)
                                         : arg.intArg;
         break;
      }
      uint64_t magnitude = static_cast<uint64_t>(value);
      out.sign = d.sign;
      if (value < 0) {
         // Negating the unsigned copy is defined for the most negative value too, which has no
         // positive int64_t.
         magnitude = 0 - magnitude;
         out.sign = '-';
      }
      d.flags &= ~kAlt;
      if (d.prec >= 0) {
         // A precision turns off zero padding, so "%05.3d" of 7 prints two blanks and 007.
         d.flags &= ~kZeroPad;
      }
      integer(d, magnitude, 10, kXdigsLower, &out);
      break;
   }
   case 'o':
   case 'u':
   case 'x':
   case 'X':
   case 'p': {
      uint64_t value;
      switch (type) {
      case ArgType::kUIntMax:
         value = arg.uintmaxArg;
         break;
      case ArgType::kSize:
         value = arg.sizeArg;
         break;
      case ArgType::kPtrDiff:
         // Going through size_t keeps a negative difference at pointer width instead of extending
         // its sign to 64 bits.
         value = static_cast<size_t>(arg.ptrdiffArg);
         break;
      case ArgType::kULLong:
         value = arg.ullongArg;
         break;
      case ArgType::kULong:
         value = arg.ulongArg;
         break;
      case ArgType::kVoidPtr:
         value = reinterpret_cast<uintptr_t>(arg.ptrArg);
         break;
      default:
         value = (d.flags & kCharInt)    ? static_cast<unsigned char>(arg.uintArg)
                 : (d.flags & kShortInt) ? static_cast<unsigned short>(arg.uintArg)
                                         : arg.uintArg;
         break;
      }
      int base = d.conversion == 'o' ? 8 : d.conversion == 'u' ? 10 : 16;
      const char *xdigs = d.conversion == 'x' ? kXdigsLower : kXdigsUpper;
      if (d.conversion == 'p') {
         d.flags &= ~kAlt; // no prefix of its own
      }
      // Zero gets no prefix, so "%#x" of 0 prints just "0".
      if (base != 8 && base != 10 && (d.flags & kAlt) && value != 0) {
         out.prefix = d.conversion == 'x' ? "0x" : "0X";
      }
      if (base != 8) {
         d.flags &= ~kAlt; // only octal uses it for digits
      }
      if (base != 10) {
         d.flags &= ~kGrouping;
      }
      if (d.prec >= 0) {
         d.flags &= ~kZeroPad;
      }
      integer(d, value, base, xdigs, &out);
      break;
   }
   case 'c':
      if (d.flags & kLongInt) {
         mbstate_t state = {};
         size_t n = wcrtomb(mbBuf_, static_cast<wchar_t>(arg.wcharArg), &state);
         // A character the current locale cannot encode makes the whole call fail.
         if (n == static_cast<size_t>(-1)) {
            return false;
         }
         out.body = mbBuf_;
         out.bodyLen = n;
      } else {
         mbBuf_[0] = static_cast<char>(arg.intArg);
         out.body = mbBuf_;
         out.bodyLen = 1;
      }
      break;
   case 's': {
      const char *s = static_cast<const char *>(arg.ptrArg);
      if (s != nullptr && (d.flags & kLongInt)) {
         // Without a precision, -1 is passed; the converter reads it as a huge unsigned limit, so
         // the whole string is converted.
         wideResult_.reset(BSDFmt_WCharToUTF8(static_cast<const wchar_t *>(arg.ptrArg), d.prec));
         if (wideResult_ == nullptr) {
            return false;
         }
         out.body = wideResult_.get();
         out.bodyLen = strlen(out.body);
         break;
      }
      if (s == nullptr) {
         s = "(null)";
      }
      out.body = s;
      if (d.prec >= 0) {
         out.bodyLen = Str_Strlen(s, static_cast<size_t>(d.prec));
         // Only text that reaches the precision may have been cut inside a character; a shorter
         // string goes out whole.
         if (out.bodyLen == static_cast<size_t>(d.prec)) {
            out.bodyLen = Str_Utf8CutLength(s, out.bodyLen);
         }
      } else {
         out.bodyLen = strlen(s);
      }
      break;
   }
   case 'e':
   case 'E':
   case 'f':
   case 'F':
   case 'g':
   case 'G':
      // The flag's sign is set first, and floating() replaces it with a minus for negative values.
      out.sign = d.sign;
      if (!floating(d, arg, &out)) {
         return false;
      }
      break;
   case 'n': {
      void *p = arg.ptrArg;
      // Counts everything produced so far, including queued text and bytes that did not fit the
      // buffer.
      const size_t count = ret_;
      switch (type) {
      case ArgType::kSCharPtr:
         *static_cast<signed char *>(p) = static_cast<signed char>(count);
         break;
      case ArgType::kShortPtr:
         *static_cast<short *>(p) = static_cast<short>(count);
         break;
      case ArgType::kLongPtr:
         *static_cast<long *>(p) = static_cast<long>(count);
         break;
      case ArgType::kLLongPtr:
         *static_cast<long long *>(p) = static_cast<long long>(count);
         break;
      case ArgType::kIntMaxPtr:
         *static_cast<intmax_t *>(p) = static_cast<intmax_t>(count);
         break;
      case ArgType::kSizePtr:
         *static_cast<size_t *>(p) = count;
         break;
      case ArgType::kPtrDiffPtr:
         *static_cast<ptrdiff_t *>(p) = static_cast<ptrdiff_t>(count);
         break;
      default:
         *static_cast<int *>(p) = static_cast<int>(count);
         break;
      }
      return true;
   }
   default:
      // Any other byte, "%" included, prints as itself.
      mbBuf_[0] = d.conversion;
      out.body = mbBuf_;
      out.bodyLen = 1;
      break;
   }

   size_t realSize =
       out.bodyLen + out.precZeros + (out.sign != '\0' ? 1 : 0) + (out.prefix != nullptr ? 2 : 0);
   size_t printSize = width > realSize ? width : realSize;
   // Checked for the whole field before its first byte is queued, so an oversized width does not
   // run through pad.
   if (printSize > static_cast<size_t>(INT_MAX) - ret_) {
      errno = EOVERFLOW;
      return false;
   }
   size_t padding = printSize - realSize;
   // With both flags set neither test below matches, so "-" overrides "0" and the blanks follow
   // the body.
   const unsigned adjust = d.flags & (kLeftAdjust | kZeroPad);
   if (adjust == 0 && !pad(padding, kBlanks)) {
      return false;
   }
   if (out.sign != '\0' && !print(&out.sign, 1)) {
      return false;
   }
   if (out.prefix != nullptr && !print(out.prefix, 2)) {
      return false;
   }
   // Zeros go after the sign and prefix, so "%+06d" of 42 prints +00042; blanks go before them.
   if (adjust == kZeroPad && !pad(padding, kZeroes)) {
      return false;
   }
   if (!pad(out.precZeros, kZeroes)) {
      return false;
   }
   if (out.floating ? !printFloat() : !print(out.body, out.bodyLen)) {
      return false;
   }
   if ((d.flags & kLeftAdjust) && !pad(padding, kBlanks)) {
      return false;
   }
   // The sign and the pieces above live in this frame or in the walker until this flush.
   return flush();
}

int Walker::run(char **outbuf, size_t size)
{
   if (*outbuf == nullptr) {
      size_t fmtLen = strlen(fmt0_);
      sink_.grow = true;
      // Always more than the format's length: 10 bytes give 64 and 64 give 128. The sink later
      // grows in multiples of this size, so it must not be 0.
      sink_.size = fmtLen == 0 ? 1 : (fmtLen + kGrowUnitBytes) / kGrowUnitBytes * kGrowUnitBytes;
      sink_.buf = static_cast<char *>(malloc(sink_.size));
      if (sink_.buf == nullptr) {
         return -1;
      }
   } else {
      // With size 0 nothing is stored, but the length is still counted and returned.
      sink_.buf = *outbuf;
      sink_.size = size;
   }

   bool ok = true;
   const char *p = fmt0_;
   while (ok) {
      // Literal runs are short in most formats; a plain scan beats a library call on them.
      const char *percent = p;
      while (*percent != '\0' && *percent != '%') {
         percent++;
      }
      if (!print(p, static_cast<size_t>(percent - p))) {
         ok = false;
         break;
      }
      if (*percent == '\0') {
         break;
      }
      Directive d;
      p = parseDirective(percent + 1, &d);
      if (p == nullptr) {
         // A null position means a number in the directive was too large for an int.
         errno = EOVERFLOW;
         ok = false;
      } else if (d.conversion == '\0') {
         // A format that ends inside a directive is no error; the unfinished part prints nothing.
         break;
      } else {
         ok = directive(d);
      }
   }
   // flush comes first in the expression so that text already queued is delivered even after a
   // failure.
   ok = flush() && ok;
   if (sink_.size != 0) {
      // The sink keeps one byte free, so used is below size and the NUL fits after truncated
      // output too.
      sink_.buf[sink_.used] = '\0';
   }
   if (!ok) {
      return -1;
   }
   if (sink_.grow) {
      *outbuf = sink_.buf;
      // Ownership passes to the caller, who has to free the buffer; clearing the pointer keeps the
      // destructor from doing so.
      sink_.buf = nullptr;
   }
   // With a caller's buffer, a result of size or more means that the output was cut.
   return static_cast<int>(ret_);
}

} // namespace

} // namespace bsdFmt

extern "C" int bsd_vsnprintf_core(char **outbuf, const char *grouping, char thousandsSep,
                                  const char *decimalPoint, size_t size, const char *fmt,
                                  va_list ap)
{
   // The walker works on copies of ap, so the caller's list is not advanced and the caller still
   // ends it.
   bsdFmt::Walker walker(grouping, thousandsSep, decimalPoint, fmt, ap);
   return walker.run(outbuf, size);
}

extern "C" int bsd_vsnprintf(char **outbuf, size_t size, const char *fmt, va_list ap)
{
   const struct lconv *conv = localeconv();
   // Only the first byte of the thousands separator is passed on, because the engine inserts a
   // single char.
   return bsd_vsnprintf_core(outbuf, conv->grouping, conv->thousands_sep[0], conv->decimal_point,
                             size, fmt, ap);
}

extern "C" int bsd_vsnprintf_c_locale(char **outbuf, size_t size, const char *fmt, va_list ap)
{
   // A null grouping means that the "'" flag inserts no separators, so the ',' is never printed.
   return bsd_vsnprintf_core(outbuf, nullptr, ',', ".", size, fmt, ap);
}
