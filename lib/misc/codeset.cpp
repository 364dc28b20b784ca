// Code-set conversion: the ICU engine and the dispatch between it and the fallback engine.

#include "codeset.h"
#include "codesetInternal.h"
#include "log.h"
#include "unicodeTypes.h"
#include "util.h"
#include "vlkAssert.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <unicode/putil.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

namespace vlk::codeset {

namespace {

// Converts text between code sets, on ICU or on the fallback engine, as this flag decides. It
// starts false, so conversions use the fallback until CodeSet_Init manages to open an ICU
// converter. Most entry points go through convert, which collects the output in a std::string and
// copies it to a malloc'ed buffer once the whole conversion has succeeded. The flag publishes no
// other data, so relaxed loads and stores are enough.
std::atomic<bool> gUseIcu{false};

// Size of the UTF-16 buffer between the two converters; a smaller one costs more internal rounds
// but does not limit the input.
constexpr size_t kPivotUnits = 1024;

struct ConverterCloser {
   void operator()(UConverter *cnv) const { ucnv_close(cnv); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Yields an empty Converter when ICU reports failure. Warnings, such as an ambiguous alias, do not
// count as failure, so such a converter is still returned.
Converter openConverter(const char *name)
{
   UErrorCode status = U_ZERO_ERROR;
   Converter cnv(ucnv_open(name, &status));
   if (U_FAILURE(status)) {
      return Converter();
   }
   return cnv;
}

// The source converter's callback handles bytes that do not decode, the target's handles
// characters the target set lacks. target may be null when text is only being decoded.
bool setCallbacks(UConverter *source, UConverter *target, unsigned int flags)
{
   // STOP makes ICU report an error at the first bad sequence; it stays in force when flags are
   // neither of the two values below.
   UConverterToUCallback toU = UCNV_TO_U_CALLBACK_STOP;
   UConverterFromUCallback fromU = UCNV_FROM_U_CALLBACK_STOP;
   if (flags == CSGTG_TRANSLIT) {
      toU = UCNV_TO_U_CALLBACK_SUBSTITUTE;
      fromU = UCNV_FROM_U_CALLBACK_SUBSTITUTE;
   } else if (flags == CSGTG_IGNORE) {
      toU = UCNV_TO_U_CALLBACK_SKIP;
      fromU = UCNV_FROM_U_CALLBACK_SKIP;
   }
   UErrorCode status = U_ZERO_ERROR;
   ucnv_setToUCallBack(source, toU, nullptr, nullptr, nullptr, &status);
   if (target != nullptr && U_SUCCESS(status)) {
      ucnv_setFromUCallBack(target, fromU, nullptr, nullptr, nullptr, &status);
   }
   return U_SUCCESS(status);
}

bool icuGenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                         unsigned int flags, std::string &out)
{
   // Empty input succeeds before the names are looked at, so an unknown code set goes unnoticed
   // here.
   if (bufIn == nullptr || sizeIn == 0) {
      return true;
   }
   Converter source = openConverter(codeIn);
   Converter target = openConverter(codeOut);
   if (!source || !target || !setCallbacks(source.get(), target.get(), flags)) {
      return false;
   }
   const size_t start = out.size();
   UChar pivot[kPivotUnits];
   // These two pointers live outside the loop because characters already decoded may still wait in
   // the pivot when the output fills up; resetting them between rounds would lose text.
   UChar *pivotSource = pivot;
   UChar *pivotTarget = pivot;
   const char *in = bufIn;
   const char *inEnd = bufIn + sizeIn;
   size_t written = start;
   // A first guess that the overflow branch corrects: 10 input bytes get 14 bytes of room.
   out.resize(start + sizeIn + kTerminatorBytes);
   bool reset = true;
   for (;;) {
      // Worked out anew in each round, since resize may have moved the string's storage.
      char *outPtr = &out[written];
      char *outEnd = &out[0] + out.size();
      // ICU functions return at once when handed a failure status, so the overflow of the previous
      // round must be cleared.
      UErrorCode status = U_ZERO_ERROR;
      ucnv_convertEx(target.get(), source.get(), &outPtr, outEnd, &in, inEnd, pivot, &pivotSource,
                     &pivotTarget, pivot + kPivotUnits, reset, true, &status);
      // The converters are reset for the first round alone; a later reset would drop the state of
      // a conversion in progress.
      reset = false;
      written = static_cast<size_t>(outPtr - &out[0]);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
         // Doubles just this call's share, not what the caller had before: with start 5 and size
         // 19, the 14 bytes become 28 and the size 33.
         out.resize(start + 2 * (out.size() - start));
         continue;
      }
      if (U_FAILURE(status)) {
         out.resize(start);
         return false;
      }
      // Cuts off the unused room so that out ends at the last converted byte.
      out.resize(written);
      return true;
   }
}

// ICU's pre-flight: valid exactly when the conversion to UTF-16 would overflow an empty target.
bool icuValidate(const char *buf, size_t size, const char *code)
{
   Converter cnv = openConverter(code);
   if (!cnv) {
      // The name may come from a file; an unknown one makes the text invalid, not the process die.
      Log("CODESET: no converter for \"%s\"; the text counts as invalid\n", code);
      return false;
   }
   // ICU's default callbacks substitute bad input, which would make malformed text look valid;
   // STOP turns it into an error.
   VERIFY(setCallbacks(cnv.get(), nullptr, CSGTG_NORMAL));
   UErrorCode status = U_ZERO_ERROR;
   ucnv_toUChars(cnv.get(), nullptr, 0, buf, static_cast<int32_t>(size), &status);
   // With no room at all, good text ends in overflow while a bad sequence gives a different error.
   // Empty text would not overflow, so CodeSet_Validate answers that case before calling here.
   return status == U_BUFFER_OVERFLOW_ERROR;
}

} // namespace

bool useIcu()
{
   return gUseIcu.load(std::memory_order_relaxed);
}

// Flags are compared as whole values, not as bits, so 3 is rejected although 1 and 2 are accepted.
void checkFlags(unsigned int flags)
{
   if (flags != CSGTG_NORMAL && flags != CSGTG_TRANSLIT && flags != CSGTG_IGNORE) {
      NOT_IMPLEMENTED();
   }
}

// The range is not checked here, so callers must pass a valid code point. Example: U+20AC takes
// the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string &out, uint32_t cp)
{
   if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
   } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
   } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
   } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
   }
}

void appendUtf16le(std::string &out, uint32_t cp)
{
   auto put = [&out](uint32_t unit) {
      out.push_back(static_cast<char>(unit & 0xFF));
      out.push_back(static_cast<char>(unit >> 8));
   };
   if (cp <= 0xFFFF) {
      put(cp);
   } else {
      // The 20 bits left after the subtraction are split in two halves: U+1F600 becomes 0xF600,
      // then units D83D and DE00, stored as 3D D8 00 DE.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
   }
}

// The size reported leaves out the terminator, and sizeOut may be null. The caller owns the
// buffer.
void toNewBuffer(const std::string &out, char **bufOut, size_t *sizeOut)
{
   auto *buf = static_cast<char *>(Util_SafeMalloc(out.size() + kTerminatorBytes));
   memcpy(buf, out.data(), out.size());
   memset(buf + out.size(), 0, kTerminatorBytes);
   *bufOut = buf;
   if (sizeOut != nullptr) {
      *sizeOut = out.size();
   }
}

bool genericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                      unsigned int flags, std::string &out)
{
   // Checked before the engine is chosen, so bad flags panic alike on both.
   checkFlags(flags);
   if (!useIcu()) {
      return oldGenericToGeneric(codeIn, bufIn, sizeIn, codeOut, flags, out);
   }
   return icuGenericToGeneric(codeIn, bufIn, sizeIn, codeOut, flags, out);
}

} // namespace vlk::codeset

using namespace vlk::codeset;

namespace {

// On failure bufOut and sizeOut are left as they were.
bool convert(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
             unsigned int flags, char **bufOut, size_t *sizeOut)
{
   std::string out;
   if (!genericToGeneric(codeIn, bufIn, sizeIn, codeOut, flags, out)) {
      return false;
   }
   toNewBuffer(out, bufOut, sizeOut);
   return true;
}

} // namespace

extern "C" {

bool CodeSet_Init(const char *icuDataDirectory)
{
   // ICU wants its data directory set before it loads any data, so this comes ahead of the first
   // openConverter.
   if (icuDataDirectory != nullptr && *icuDataDirectory != '\0') {
      u_setDataDirectory(icuDataDirectory);
   }
   // The system ICU carries its data built in; the engine is usable once a converter opens.
   gUseIcu.store(static_cast<bool>(openConverter("UTF-8")), std::memory_order_relaxed);
   // Success is reported even when no converter opened; conversions then run on the fallback
   // engine.
   return true;
}

// Affects conversions that start afterwards; a later CodeSet_Init can switch ICU on again.
void CodeSet_DontUseIcu(void)
{
   gUseIcu.store(false, std::memory_order_relaxed);
}

// Both engines share the name worked out by the fallback code, so switching engines does not
// change the current code set.
const char *CodeSet_GetCurrentCodeSet(void)
{
   return CodeSetOld_GetCurrentCodeSet();
}

// The answer depends on the active engine: ICU must open a converter for the name, otherwise the
// name must map to a non-negative encoding number.
bool CodeSet_IsEncodingSupported(const char *name)
{
   if (useIcu()) {
      return static_cast<bool>(openConverter(name));
   }
   return Unicode_EncodingNameToEnum(name) >= 0;
}

char *CodeSet_GetAltPathName(const char *)
{
   return nullptr;
}

bool CodeSet_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                              const char *codeOut, unsigned int flags, char **bufOut,
                              size_t *sizeOut)
{
   return convert(codeIn, bufIn, sizeIn, codeOut, flags, bufOut, sizeOut);
}

// Flags 0 make the first character that the current code set cannot hold fail the whole call. The
// other fixed-pair conversions below do the same.
bool CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return convert("UTF-8", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(), 0, bufOut, sizeOut);
}

bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return convert(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-8", 0, bufOut, sizeOut);
}

// Without ICU this pair takes the hand-written UTF-16 routine rather than iconv.
bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   if (!useIcu()) {
      return CodeSetOld_Utf16leToUtf8(bufIn, sizeIn, bufOut, sizeOut);
   }
   return convert("UTF-16LE", bufIn, sizeIn, "UTF-8", 0, bufOut, sizeOut);
}

bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   if (!useIcu()) {
      return CodeSetOld_Utf8ToUtf16le(bufIn, sizeIn, bufOut, sizeOut);
   }
   return convert("UTF-8", bufIn, sizeIn, "UTF-16LE", 0, bufOut, sizeOut);
}

bool CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return convert(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-16LE", 0, bufOut, sizeOut);
}

bool CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return convert("UTF-16LE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(), 0, bufOut, sizeOut);
}

bool CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return convert("UTF-16BE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(), 0, bufOut, sizeOut);
}

bool CodeSet_Validate(const char *buf, size_t size, const char *code)
{
   // Empty text is valid under any name, even one that no converter knows.
   if (size == 0) {
      return true;
   }
   // ICU takes the length as an int32_t, so a larger size must not reach the cast in icuValidate.
   if (useIcu() && size <= static_cast<size_t>(INT32_MAX)) {
      return icuValidate(buf, size, code);
   }
   // Beyond what one ICU call takes, iconv streams the bytes.
   std::string out;
   // Also taken for any size when ICU is off. The converted text is thrown away; only whether the
   // conversion succeeds matters.
   return oldGenericToGeneric(code, buf, size, "UTF-8", CSGTG_NORMAL, out);
}

bool CodeSet_Utf8FormDToUtf8FormC(const char *, size_t, char **, size_t *)
{
   NOT_IMPLEMENTED();
}

bool CodeSet_Utf8FormCToUtf8FormD(const char *, size_t, char **, size_t *)
{
   NOT_IMPLEMENTED();
}

} // extern "C"
