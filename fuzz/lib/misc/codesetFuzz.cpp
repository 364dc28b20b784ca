// Code-set conversions on both engines: no crash; lenient conversions to UTF-8 give valid UTF-8;
// UTF-8 that converts strictly to UTF-16LE comes back unchanged; the hand-written UTF-16LE
// routines agree with ICU.

#include "codeset.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The first input byte modulo the table size picks the source encoding, so 14 gives 14 % 12 = 2,
// UTF-16BE. Adding or reordering entries changes what an existing corpus input tests.
const char *const kEncodings[] = {
    "UTF-8", "UTF-16LE",    "UTF-16BE",    "ISO-8859-1", "windows-1252", "Shift_JIS",
    "GBK",   "ISO-8859-15", "ISO-2022-JP", "ASCII",      "UTF-32LE",     "Big5",
};
constexpr size_t kNumEncodings = sizeof kEncodings / sizeof kEncodings[0];

struct Result {
   bool ok;
   std::string bytes;
};

// On success the converter's buffer belongs to the caller: it is copied by explicit size, which
// keeps embedded NULs, then freed. On failure bytes stays empty.
Result convert(const char *from, const std::string &in, const char *to, unsigned flags)
{
   char *buf = nullptr;
   size_t size = 0;
   Result r{CodeSet_GenericToGeneric(from, in.data(), in.size(), to, flags, &buf, &size), {}};
   if (r.ok) {
      r.bytes.assign(buf, size);
      free(buf);
   }
   return r;
}

Result utf16leToUtf8(const std::string &in)
{
   char *buf = nullptr;
   size_t size = 0;
   Result r{CodeSet_Utf16leToUtf8(in.data(), in.size(), &buf, &size), {}};
   if (r.ok) {
      r.bytes.assign(buf, size);
      free(buf);
   }
   return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool initialized = CodeSet_Init(nullptr);
   (void)initialized;
   if (size < 1) {
      return 0;
   }
   const char *from = kEncodings[data[0] % kNumEncodings];
   std::string in(reinterpret_cast<const char *>(data + 1), size - 1);

   // The engine choice outlives one input, and each full run ends with ICU switched off, so every
   // pass sets its engine anew.
   for (bool icu : {true, false}) {
      if (icu) {
         CodeSet_Init(nullptr);
      } else {
         CodeSet_DontUseIcu();
      }
      for (unsigned flags : {CSGTG_TRANSLIT, CSGTG_IGNORE}) {
         // A refused conversion is acceptable here; only output reported as good must be valid
         // UTF-8.
         Result lenient = convert(from, in, "UTF-8", flags);
         if (lenient.ok && !CodeSet_IsValidUTF8(lenient.bytes.data(), lenient.bytes.size())) {
            abort();
         }
      }
      Result strict = convert(from, in, "UTF-8", CSGTG_NORMAL);
      if (strict.ok && !CodeSet_IsValidUTF8(strict.bytes.data(), strict.bytes.size())) {
         abort();
      }
      char *utf16 = nullptr;
      size_t utf16Size = 0;
      // The bytes are read as UTF-8 here whatever encoding was picked. Input that is refused skips
      // the round trip.
      if (CodeSet_Utf8ToUtf16le(in.data(), in.size(), &utf16, &utf16Size)) {
         Result back = utf16leToUtf8(std::string(utf16, utf16Size));
         free(utf16);
         if (!back.ok || back.bytes != in) {
            abort();
         }
      }
   }
   // The hand-written UTF-16LE decoder and ICU accept the same input and give the same text.
   CodeSet_Init(nullptr);
   Result viaIcu = utf16leToUtf8(in);
   CodeSet_DontUseIcu();
   Result byHand = utf16leToUtf8(in);
   // Both engines may refuse the input, odd lengths included, but only together; two failures
   // compare equal because their bytes are empty.
   if (viaIcu.ok != byHand.ok || viaIcu.bytes != byHand.bytes) {
      abort();
   }
   return 0;
}
