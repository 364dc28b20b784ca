// Arguments of the engine: the type each directive reads, fetching one value from a va_list,
// and the table of all arguments that numbered directives ("%n$") index.
#pragma once

#include "bsdFmtDirective.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cwchar>

namespace bsdFmt {

enum class ArgType : uint8_t {
   kUnused, // never named by the format: read as an int to step over it
   kSCharPtr,
   kShortPtr,
   kInt,
   kUInt,
   kIntPtr,
   kLong,
   kULong,
   kLongPtr,
   kLLong,
   kULLong,
   kLLongPtr,
   kPtrDiff,
   kPtrDiffPtr,
   kSize,
   kSizePtr,
   kIntMax,
   kUIntMax,
   kIntMaxPtr,
   kVoidPtr,
   kCharPtr,
   kDouble,
   kLongDouble,
   kWChar,
   kWCharPtr,
};

union ArgValue {
   int intArg;
   unsigned uintArg;
   long longArg;
   unsigned long ulongArg;
   long long llongArg;
   unsigned long long ullongArg;
   ptrdiff_t ptrdiffArg;
   size_t sizeArg;
   intmax_t intmaxArg;
   uintmax_t uintmaxArg;
   void *ptrArg; // every pointer type
   double doubleArg;
   long double longDoubleArg;
   wint_t wcharArg;
};

// A va_list that can be passed by reference.
struct VaBox {
   va_list ap;
};

// The type the directive's value has; kUnused for directives that read no value.
ArgType valueType(const Directive &d);

// Reads the next argument of the given type.
ArgValue fetchArg(VaBox &args, ArgType type);

// Every argument of a format, fetched in order once a directive names one by number. The types
// come from a walk of the whole format: directives without a number take the position after
// the previous one, "*" takes the next position for itself.
class ArgTable {
 public:
   ArgTable() = default;
   ArgTable(const ArgTable &) = delete;
   ArgTable &operator=(const ArgTable &) = delete;
   ~ArgTable();

   // Walks fmt and fetches all its arguments from args. False when the table cannot be
   // allocated or the format cannot be parsed.
   bool build(const char *fmt, VaBox &args);
   // Argument n (from 1); an int 0 beyond the last one.
   const ArgValue &operator[](int n) const;

 private:
   static constexpr int kStackArgs = 7;
   ArgValue stackArgs_[kStackArgs + 1] = {};
   ArgValue *args_ = stackArgs_;
   int count_ = 0;
   ArgValue zero_ = {};
};

} // namespace bsdFmt
