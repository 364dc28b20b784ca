// Argument types, fetching and the numbered-argument table.

#include "bsdFmtArgs.h"

#include "util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace bsdFmt {

namespace {

// Works out which C type a directive's value has, reads values of that type from a va_list, and
// builds the table that numbered directives index. valueType turns the conversion and length flags
// into an ArgType, and fetchArg turns an ArgType into one va_arg read. ArgTable::build makes two
// passes: it first walks the whole format and notes a type per position in a TypeTable, then
// fetches positions 1 to the last in order. A va_list can only be read forwards and with the right
// types, so no value is fetched before the walk has ended.
ArgType signedType(unsigned flags)
{
   if (flags & kIntMax) {
      return ArgType::kIntMax;
   }
   if (flags & kSize) {
      return ArgType::kSize;
   }
   if (flags & kPtrDiff) {
      return ArgType::kPtrDiff;
   }
   if (flags & kLLongInt) {
      return ArgType::kLLong;
   }
   if (flags & kLongInt) {
      return ArgType::kLong;
   }
   return ArgType::kInt; // char and short arrive promoted
}

// Differs from signedType only in the long, long long, intmax and int results; z and t give the
// same type for both, and the walker casts to the signedness it needs. The widest modifier is
// tested first, so "%jlu" reads a uintmax_t.
ArgType unsignedType(unsigned flags)
{
   if (flags & kIntMax) {
      return ArgType::kUIntMax;
   }
   if (flags & kSize) {
      return ArgType::kSize;
   }
   if (flags & kPtrDiff) {
      return ArgType::kPtrDiff;
   }
   if (flags & kLLongInt) {
      return ArgType::kULLong;
   }
   if (flags & kLongInt) {
      return ArgType::kULong;
   }
   return ArgType::kUInt;
}

// Unlike the value types, h and hh matter here: a pointer is not promoted, and the store through
// it must have the width of the caller's object.
ArgType countType(unsigned flags)
{
   if (flags & kCharInt) {
      return ArgType::kSCharPtr;
   }
   if (flags & kShortInt) {
      return ArgType::kShortPtr;
   }
   if (flags & kIntMax) {
      return ArgType::kIntMaxPtr;
   }
   if (flags & kSize) {
      return ArgType::kSizePtr;
   }
   if (flags & kPtrDiff) {
      return ArgType::kPtrDiffPtr;
   }
   if (flags & kLLongInt) {
      return ArgType::kLLongPtr;
   }
   if (flags & kLongInt) {
      return ArgType::kLongPtr;
   }
   return ArgType::kIntPtr;
}

// The type table: 8 entries in place, grown on the heap to max(2 x size, needed + 1).
class TypeTable {
 public:
   TypeTable() { std::fill(inPlace_, inPlace_ + kInPlace, ArgType::kUnused); }
   TypeTable(const TypeTable &) = delete;
   TypeTable &operator=(const TypeTable &) = delete;
   ~TypeTable()
   {
      if (types_ != inPlace_) {
         free(types_);
      }
   }

   // Notes the type of argument n, growing the table when n lies beyond it. If two directives name
   // the same argument, the later type replaces the earlier one.
   void set(int n, ArgType type)
   {
      if (n >= size_) {
         grow(n);
      }
      types_[n] = type;
      last_ = std::max(last_, n);
   }
   ArgType operator[](int n) const { return types_[n]; }
   int last() const { return last_; }

 private:
   static constexpr int kInPlace = 8;

   void grow(int needed)
   {
      // With 8 entries, n = 8 gives max(16, 9) = 16 and n = 20 gives max(16, 21) = 21, so a far
      // jump still fits in one step.
      int newSize = std::max(2 * size_, needed + 1);
      // Exhaustion here stops the process, as every other allocation of a format walk would.
      ArgType *grown = static_cast<ArgType *>(Util_SafeMalloc(sizeof(ArgType) * newSize));
      memcpy(grown, types_, sizeof(ArgType) * size_);
      // Positions that no directive names must read as kUnused, because build fetches them too.
      std::fill(grown + size_, grown + newSize, ArgType::kUnused);
      if (types_ != inPlace_) {
         free(types_);
      }
      types_ = grown;
      size_ = newSize;
   }

   ArgType inPlace_[kInPlace];
   ArgType *types_ = inPlace_;
   int size_ = kInPlace;
   // The highest position set so far; 0 means that the format reads no arguments.
   int last_ = 0;
};

} // namespace

// Both the walker and ArgTable::build call this, so the type noted for an argument and the type
// used to print it agree.
ArgType valueType(const Directive &d)
{
   switch (d.conversion) {
   case 'c':
      return (d.flags & kLongInt) ? ArgType::kWChar : ArgType::kInt;
   case 'd':
   case 'i':
      return signedType(d.flags);
   case 'o':
   case 'u':
   case 'x':
   case 'X':
      return unsignedType(d.flags);
   case 'p':
      return ArgType::kVoidPtr;
   case 's':
      return (d.flags & kLongInt) ? ArgType::kWCharPtr : ArgType::kCharPtr;
   case 'e':
   case 'E':
   case 'f':
   case 'F':
   case 'g':
   case 'G':
      // "L" and "ll" share one flag, so either selects long double; a single "l" leaves the value
      // a double.
      return (d.flags & kLLongInt) ? ArgType::kLongDouble : ArgType::kDouble;
   case 'n':
      return countType(d.flags);
   default:
      // "%%" and unknown conversions read nothing, so they do not move the argument position.
      return ArgType::kUnused;
   }
}

// The box is taken by reference so that the caller's position moves on with each read. The type
// has to match what was passed after default promotion, since a wrong one also misplaces the
// arguments that follow.
ArgValue fetchArg(VaBox &args, ArgType type)
{
   ArgValue v;
   switch (type) {
   // A position the format skips has no known type, so an int is read to get past it.
   case ArgType::kUnused:
   case ArgType::kInt:
      v.intArg = va_arg(args.ap, int);
      break;
   case ArgType::kUInt:
      v.uintArg = va_arg(args.ap, unsigned);
      break;
   case ArgType::kLong:
      v.longArg = va_arg(args.ap, long);
      break;
   case ArgType::kULong:
      v.ulongArg = va_arg(args.ap, unsigned long);
      break;
   case ArgType::kLLong:
      v.llongArg = va_arg(args.ap, long long);
      break;
   case ArgType::kULLong:
      v.ullongArg = va_arg(args.ap, unsigned long long);
      break;
   case ArgType::kPtrDiff:
      v.ptrdiffArg = va_arg(args.ap, ptrdiff_t);
      break;
   case ArgType::kSize:
      v.sizeArg = va_arg(args.ap, size_t);
      break;
   case ArgType::kIntMax:
      v.intmaxArg = va_arg(args.ap, intmax_t);
      break;
   case ArgType::kUIntMax:
      v.uintmaxArg = va_arg(args.ap, uintmax_t);
      break;
   case ArgType::kDouble:
      v.doubleArg = va_arg(args.ap, double);
      break;
   case ArgType::kLongDouble:
      v.longDoubleArg = va_arg(args.ap, long double);
      break;
   case ArgType::kWChar:
      v.wcharArg = va_arg(args.ap, wint_t);
      break;
   case ArgType::kSCharPtr:
      v.ptrArg = va_arg(args.ap, signed char *);
      break;
   case ArgType::kShortPtr:
      v.ptrArg = va_arg(args.ap, short *);
      break;
   case ArgType::kIntPtr:
      v.ptrArg = va_arg(args.ap, int *);
      break;
   case ArgType::kLongPtr:
      v.ptrArg = va_arg(args.ap, long *);
      break;
   case ArgType::kLLongPtr:
      v.ptrArg = va_arg(args.ap, long long *);
      break;
   case ArgType::kPtrDiffPtr:
      v.ptrArg = va_arg(args.ap, ptrdiff_t *);
      break;
   case ArgType::kSizePtr:
      v.ptrArg = va_arg(args.ap, size_t *);
      break;
   case ArgType::kIntMaxPtr:
      v.ptrArg = va_arg(args.ap, intmax_t *);
      break;
   case ArgType::kVoidPtr:
      v.ptrArg = va_arg(args.ap, void *);
      break;
   case ArgType::kCharPtr:
      v.ptrArg = va_arg(args.ap, char *);
      break;
   case ArgType::kWCharPtr:
      v.ptrArg = va_arg(args.ap, wchar_t *);
      break;
   }
   return v;
}

ArgTable::~ArgTable()
{
   // args_ leaves the in-object array only when build has allocated a larger one.
   if (args_ != stackArgs_) {
      free(args_);
   }
}

// For "%2$s %d" the walk notes char pointer at 2 and int at 3, and position 1 stays kUnused. The
// second pass then reads an int, a char pointer and an int.
bool ArgTable::build(const char *fmt, VaBox &args)
{
   TypeTable types;
   int next = 1;
   const char *p = fmt;
   while ((p = strchr(p, '%')) != nullptr) {
      Directive d;
      p = parseDirective(p + 1, &d);
      if (p == nullptr) {
         return false;
      }
      // Stars are numbered before the value, width first, in the order in which the walker fetches
      // them. "%*.*f" therefore takes 1 for the width, 2 for the precision and 3 for the double.
      if (d.widthFrom == StarSource::kNext) {
         types.set(next++, ArgType::kInt);
      } else if (d.widthFrom == StarSource::kNumbered) {
         // A numbered star does not move next, and Walker::starValue keeps to the same rule.
         types.set(d.width, ArgType::kInt);
      }
      if (d.precFrom == StarSource::kNext) {
         types.set(next++, ArgType::kInt);
      } else if (d.precFrom == StarSource::kNumbered) {
         types.set(d.prec, ArgType::kInt);
      }
      ArgType type = valueType(d);
      if (type != ArgType::kUnused) {
         int n = d.argNumber != 0 ? d.argNumber : next;
         types.set(n, type);
         // A numbered value does move the position: after "%4$d" a plain "%d" means argument 5.
         next = n + 1;
      }
      if (d.conversion == '\0') {
         break;
      }
   }
   count_ = types.last();
   // Entry 0 is never fetched, so seven arguments fit in the eight in-object entries and the heap
   // block also needs count_ + 1.
   if (count_ > kStackArgs) {
      args_ = static_cast<ArgValue *>(malloc(sizeof(ArgValue) * (static_cast<size_t>(count_) + 1)));
      if (args_ == nullptr) {
         // Back to the in-object array with a count of 0, so that lookups and the destructor still
         // find a consistent table.
         args_ = stackArgs_;
         count_ = 0;
         return false;
      }
   }
   // Ascending order is required: each va_arg read starts where the one before it stopped.
   for (int n = 1; n <= count_; n++) {
      args_[n] = fetchArg(args, types[n]);
   }
   return true;
}

const ArgValue &ArgTable::operator[](int n) const
{
   // Position 0, which "*0$" can ask for, gets the zero value as well.
   return n >= 1 && n <= count_ ? args_[n] : zero_;
}

} // namespace bsdFmt
