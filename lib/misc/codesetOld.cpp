// The fallback conversion engine: iconv for generic conversions, hand-written UTF-16 and ASCII
// routines, and the current code set of the process.

#include "codeset.h"
#include "codesetInternal.h"
#include "util.h"
#include "vlkAssert.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <string>

namespace vlk::codeset {

namespace {

// Converts text without ICU and works out the code set of the process. The old* routines append to
// a std::string and put it back to its former length on failure; the CodeSetOld_ wrappers then
// copy a good result to a malloc'ed buffer through finish. A generic conversion checks UTF-8
// input, opens iconv, and repeats convertRun, stepping over bad input between runs when the flags
// allow it. It counts as successful once flush and close have both succeeded. The current code set
// is computed on first use and kept for the life of the process.
constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";
// The least room given to one iconv call: a single remaining input byte may need several output
// bytes.
constexpr size_t kMinGrowthBytes = 4;

// Owns one iconv descriptor. Copying is disabled because two owners would close the same
// descriptor.
class Iconv {
 public:
   Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
   // Takes over a descriptor opened elsewhere, here the one from openIconv.
   explicit Iconv(iconv_t cd) : cd_(cd) {}
   ~Iconv()
   {
      if (ok()) {
         iconv_close(cd_);
      }
   }
   Iconv(const Iconv &) = delete;
   Iconv &operator=(const Iconv &) = delete;

   // iconv_open signals failure with -1 cast to iconv_t, not with null.
   bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
   iconv_t get() const { return cd_; }

   // iconv_close's verdict; the descriptor is gone afterwards.
   bool close()
   {
      int rc = iconv_close(cd_);
      // Marks the descriptor as gone so that the destructor does not close it a second time.
      cd_ = reinterpret_cast<iconv_t>(-1);
      return rc == 0;
   }

 private:
   iconv_t cd_;
};

// Width of one code unit of the source: bad input is skipped unit by unit so that UTF-16 and
// UTF-32 text stays aligned.
size_t sourceUnitBytes(const char *code)
{
   // Compares prefixes without regard to case, so UTF-16LE and UTF-16BE count as two-byte sets
   // too.
   if (strncasecmp(code, "UTF-16", 6) == 0 || strncasecmp(code, "UTF16", 5) == 0 ||
       strncasecmp(code, "UCS-2", 5) == 0) {
      return 2;
   }
   if (strncasecmp(code, "UTF-32", 6) == 0 || strncasecmp(code, "UTF32", 5) == 0 ||
       strncasecmp(code, "UCS-4", 5) == 0) {
      return 4;
   }
   return 1;
}

// Matches the whole name, unlike sourceUnitBytes: a name with a suffix does not count as UTF-8.
bool isUtf8Name(const char *code)
{
   return strcasecmp(code, "UTF-8") == 0 || strcasecmp(code, "UTF8") == 0;
}

// Runs the whole input through cd into out; stops at a bad sequence and reports where.
enum class Pass { Done, BadInput, Failed };

// in, inLeft and out move forward together. On BadInput, in points at the first unconverted byte
// and out holds everything before it, so the caller can skip some bytes and call again.
Pass convertRun(iconv_t cd, const char *&in, size_t &inLeft, std::string &out)
{
   while (inLeft > 0) {
      size_t used = out.size();
      // Grow geometrically, by at least four bytes.
      size_t want = used + (inLeft > kMinGrowthBytes ? inLeft : kMinGrowthBytes);
      // Uses capacity that the E2BIG branch may have reserved on the previous round.
      if (want < out.capacity()) {
         want = out.capacity();
      }
      // iconv writes into raw memory, so the string is lengthened first and cut back to the bytes
      // produced afterwards.
      out.resize(want);
      char *outPtr = &out[used];
      size_t outLeft = want - used;
      // iconv's signature asks for a non-const pointer, though it does not write to the input.
      char *inPtr = const_cast<char *>(in);
      size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
      // Saved at once, before the string operation below can change errno.
      int err = errno;
      size_t produced = (want - used) - outLeft;
      in = inPtr;
      out.resize(used + produced);
      if (rc != static_cast<size_t>(-1)) {
         // Everything consumed.
         continue;
      }
      if (err == E2BIG) {
         // Gives the next round more room even if little input is left: 100 bytes of output
         // reserve 204.
         out.reserve(out.size() * 2 + kMinGrowthBytes);
         continue;
      }
      // EILSEQ is an invalid or unconvertible sequence, EINVAL one cut off by the end of the
      // input. The whole input is passed at once, so no later bytes could complete it.
      if (err == EILSEQ || err == EINVAL) {
         return Pass::BadInput;
      }
      return Pass::Failed;
   }
   return Pass::Done;
}

// Writes what resets a stateful target (ISO-2022 and the like) to its initial state.
bool flush(iconv_t cd, std::string &out)
{
   // Adds nothing for a stateless target. Output that does not fit in 64 bytes makes iconv report
   // E2BIG, and another round continues.
   for (;;) {
      size_t used = out.size();
      out.resize(used + 64);
      char *outPtr = &out[used];
      size_t outLeft = 64;
      size_t rc = iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
      out.resize(used + 64 - outLeft);
      if (rc != static_cast<size_t>(-1)) {
         return true;
      }
      if (errno != E2BIG) {
         return false;
      }
   }
}

// The replacement character in the target encoding: U+FFFD, else "?", else nothing.
std::string replacementFor(const char *codeOut)
{
   for (const char *candidate : {kReplacementUtf8, "?"}) {
      // A new descriptor for each candidate, so a failed attempt leaves no shift state behind.
      Iconv cd(codeOut, "UTF-8");
      if (!cd.ok()) {
         return std::string();
      }
      const char *in = candidate;
      size_t inLeft = strlen(candidate);
      std::string out;
      // Flushing makes the replacement end in the target's initial state.
      if (convertRun(cd.get(), in, inLeft, out) == Pass::Done && flush(cd.get(), out)) {
         return out;
      }
   }
   return std::string();
}

// With substitute or skip, the target's transliteration is asked for first.
iconv_t openIconv(const char *codeIn, const char *codeOut, unsigned int flags)
{
   if (flags != CSGTG_NORMAL) {
      // A suffix that glibc's iconv understands: it replaces characters the target lacks by
      // similar ones. An implementation that refuses it gets the plain name below.
      std::string translit = std::string(codeOut) + "//TRANSLIT";
      iconv_t cd = iconv_open(translit.c_str(), codeIn);
      if (cd != reinterpret_cast<iconv_t>(-1)) {
         return cd;
      }
   }
   return iconv_open(codeOut, codeIn);
}

// glibc's UTF-8 decoder takes values above U+10FFFF and passes them on, so UTF-8 input is
// checked here. True when it holds bad sequences; then, unless flags are 0, clean holds the text
// with each bad sequence replaced by U+FFFD (substitute) or dropped (skip).
bool cleanUtf8(const char *bufIn, size_t sizeIn, unsigned int flags, std::string &clean)
{
   if (CodeSet_IsValidUTF8(bufIn, sizeIn)) {
      return false;
   }
   // The caller rejects the input in this case, so clean is not built.
   if (flags == CSGTG_NORMAL) {
      return true;
   }
   const char *p = bufIn;
   const char *end = bufIn + sizeIn;
   while (p < end) {
      uint32_t cp;
      int len = CodeSet_GetUtf8(p, end, &cp);
      // len == 0 is tested first because cp holds no decoded value then.
      bool bad = len == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF;
      if (!bad) {
         clean.append(p, len);
      } else if (flags == CSGTG_TRANSLIT) {
         clean += kReplacementUtf8;
      }
      // A malformed byte is passed singly, so decoding can resume at the next one, while a
      // decodable but forbidden code point is passed whole and yields one replacement.
      p += len > 0 ? len : 1;
   }
   return true;
}

} // namespace

bool oldGenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                         unsigned int flags, std::string &out)
{
   checkFlags(flags);
   // Declared at function level because bufIn may point into it until the conversion ends.
   std::string clean;
   if (isUtf8Name(codeIn) && cleanUtf8(bufIn, sizeIn, flags, clean)) {
      if (flags == CSGTG_NORMAL) {
         return false;
      }
      // The repaired copy replaces the input, so any BadInput from here on concerns characters
      // that the target cannot hold.
      bufIn = clean.data();
      sizeIn = clean.size();
   }
   size_t start = out.size();
   Iconv cd(openIconv(codeIn, codeOut, flags));
   if (!cd.ok()) {
      // Nothing has been appended yet, so out needs no trimming.
      return false;
   }
   const char *in = bufIn;
   size_t inLeft = sizeIn;
   std::string replacement;
   bool haveReplacement = false;
   const size_t unit = sourceUnitBytes(codeIn);
   for (;;) {
      Pass pass = convertRun(cd.get(), in, inLeft, out);
      if (pass == Pass::Done) {
         break;
      }
      // Flags 0 allow no bad input, and Failed is an iconv error that skipping cannot cure; either
      // way the partial output is removed.
      if (pass == Pass::Failed || flags == CSGTG_NORMAL) {
         out.resize(start);
         return false;
      }
      // Skip the bad sequence (a whole character when it is valid UTF-8 that the target cannot
      // hold), substitute when asked, and carry on.
      size_t skip = unit;
      if (isUtf8Name(codeIn)) {
         int len = CodeSet_GetUtf8(in, in + inLeft, nullptr);
         skip = len > 0 ? static_cast<size_t>(len) : 1;
      }
      // A UTF-16 source may end in a single byte while unit is 2; without this limit inLeft would
      // wrap around and in would pass the end.
      if (skip > inLeft) {
         skip = inLeft;
      }
      in += skip;
      inLeft -= skip;
      if (flags == CSGTG_TRANSLIT) {
         // Worked out at the first bad sequence and then reused, since it opens descriptors of its
         // own and clean input does not need it.
         if (!haveReplacement) {
            if (!flush(cd.get(), out)) {
               out.resize(start);
               return false;
            }
            replacement = replacementFor(codeOut);
            haveReplacement = true;
         }
         out += replacement;
      }
   }
   // The flush has to come before close, as it needs the descriptor. A failure of either discards
   // the whole output.
   if (!flush(cd.get(), out) || !cd.close()) {
      out.resize(start);
      return false;
   }
   return true;
}

bool oldUtf16leToUtf8(const char *bufIn, size_t sizeIn, std::string &out)
{
   // An odd byte count cannot consist of whole units. Empty input passes and appends nothing.
   if (sizeIn % 2 != 0) {
      return false;
   }
   size_t start = out.size();
   const auto *p = reinterpret_cast<const unsigned char *>(bufIn);
   size_t units = sizeIn / 2;
   // Enough for pure ASCII; other text makes the string grow as needed.
   out.reserve(start + units);
   for (size_t i = 0; i < units; i++) {
      // Built from single bytes, so bufIn needs no alignment and the host's byte order does not
      // matter.
      uint32_t u = p[2 * i] | (p[2 * i + 1] << 8);
      if (u >= 0xD800 && u <= 0xDFFF) {
         // Fails on a low surrogate that comes first and on a high one with no unit after it; the
         // second test also keeps the next read inside the buffer.
         if (u > 0xDBFF || i + 1 >= units) {
            out.resize(start);
            return false;
         }
         uint32_t low = p[2 * i + 2] | (p[2 * i + 3] << 8);
         if (low < 0xDC00 || low > 0xDFFF) {
            out.resize(start);
            return false;
         }
         // The highest pair, DBFF DFFF, gives 0x10000 + 0xFFC00 + 0x3FF = 0x10FFFF, so the result
         // stays within what appendUtf8 accepts.
         u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
         // Steps past the low surrogate, which would otherwise be read again as a unit of its own
         // and rejected.
         i++;
      }
      appendUtf8(out, u);
   }
   return true;
}

bool oldUtf16beToUtf8(const char *bufIn, size_t sizeIn, std::string &out)
{
   if (sizeIn % 2 != 0) {
      return false;
   }
   // Swaps the bytes in a copy, leaving the caller's input alone, and reuses the little-endian
   // decoder. The even length checked above keeps i + 1 in range.
   std::string swapped(bufIn, sizeIn);
   for (size_t i = 0; i < sizeIn; i += 2) {
      std::swap(swapped[i], swapped[i + 1]);
   }
   return oldUtf16leToUtf8(swapped.data(), sizeIn, out);
}

bool oldUtf8ToUtf16le(const char *bufIn, size_t sizeIn, std::string &out)
{
   size_t start = out.size();
   const char *p = bufIn;
   const char *end = bufIn + sizeIn;
   // An upper bound: a one-byte character becomes two bytes and a four-byte one four, so the
   // appends below need no further allocation.
   out.reserve(start + 2 * sizeIn);
   while (p < end) {
      uint32_t cp;
      int len = CodeSet_GetUtf8(p, end, &cp);
      // Surrogates are refused because they would come out as unpaired UTF-16 units.
      if (len == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
         out.resize(start);
         return false;
      }
      p += len;
      appendUtf16le(out, cp);
   }
   return true;
}

// Flags are read as bits here: 0 fails at the first byte above 0x7F, bit 0 substitutes U+FFFD, and
// other values drop the byte. Bytes are judged one at a time, so C3 A9 gives two replacements.
bool oldAsciiToUtf8(const char *bufIn, size_t sizeIn, unsigned int flags, std::string &out)
{
   size_t start = out.size();
   out.reserve(start + sizeIn);
   for (size_t i = 0; i < sizeIn; i++) {
      auto c = static_cast<unsigned char>(bufIn[i]);
      if (c < 0x80) {
         out.push_back(static_cast<char>(c));
      } else if (flags == 0) {
         out.resize(start);
         return false;
      } else if ((flags & 1) != 0) {
         out += kReplacementUtf8;
      }
   }
   return true;
}

// Flags work as in oldAsciiToUtf8, but a multi-byte character is treated as one: C3 A9 gives a
// single substitute.
bool oldUtf8ToAscii(const char *bufIn, size_t sizeIn, unsigned int flags, std::string &out)
{
   size_t start = out.size();
   const char *p = bufIn;
   const char *end = bufIn + sizeIn;
   out.reserve(start + sizeIn);
   while (p < end) {
      auto c = static_cast<unsigned char>(*p);
      if (c < 0x80) {
         out.push_back(*p++);
         continue;
      }
      if (flags == 0) {
         out.resize(start);
         return false;
      }
      int len = CodeSet_GetUtf8(p, end, nullptr);
      // A malformed byte counts as one, so the loop moves on even when nothing can be decoded.
      p += len > 0 ? len : 1;
      if ((flags & 1) != 0) {
         // 0x1A is the ASCII SUB control character.
         out.push_back('\x1A');
      }
   }
   return true;
}

} // namespace vlk::codeset

using namespace vlk::codeset;

namespace {

// The first entry of G_FILENAME_ENCODING wins unless it is @locale. If that variable is unset or
// empty, the result is UTF-8 unless G_BROKEN_FILENAMES exists, with whatever value. The remaining
// cases ask the locale.
std::string computeCurrentCodeSet()
{
   const char *gfe = getenv("G_FILENAME_ENCODING");
   if (gfe != nullptr && *gfe != '\0') {
      // Takes the text before the first comma: "ISO-8859-1,UTF-8" gives ISO-8859-1.
      std::string first(gfe, strcspn(gfe, ","));
      if (first != "@locale") {
         return first;
      }
   } else if (getenv("G_BROKEN_FILENAMES") == nullptr) {
      return "UTF-8";
   }
   // A separate locale object reads the environment's setting without changing the locale of the
   // process. If that setting names an unknown locale, "C" is tried.
   locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
   if (loc == static_cast<locale_t>(0)) {
      loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
   }
   if (loc == static_cast<locale_t>(0)) {
      // glibc's name for plain ASCII, the code set of its "C" locale.
      return "ANSI_X3.4-1968";
   }
   // Copied into a std::string before freelocale, since the returned text may belong to the locale
   // object.
   std::string name = nl_langinfo_l(CODESET, loc);
   freelocale(loc);
   return name;
}

// Passes the verdict through and leaves bufOut and sizeOut untouched on failure.
bool finish(bool ok, const std::string &out, char **bufOut, size_t *sizeOut)
{
   if (ok) {
      toNewBuffer(out, bufOut, sizeOut);
   }
   return ok;
}

} // namespace

extern "C" {

bool CodeSetOld_Init(void)
{
   return true;
}

const char *CodeSetOld_GetCurrentCodeSet(void)
{
   // Initialized once, even if several threads arrive together. Later changes to the environment
   // have no effect, and the returned pointer stays valid until the process exits.
   static const std::string current = computeCurrentCodeSet();
   return current.c_str();
}

bool CodeSetOld_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                                 const char *codeOut, unsigned int flags, char **bufOut,
                                 size_t *sizeOut)
{
   std::string out;
   // finish takes out by reference, so it sees the text that the conversion appended while the
   // arguments were evaluated.
   return finish(oldGenericToGeneric(codeIn, bufIn, sizeIn, codeOut, flags, out), out, bufOut,
                 sizeOut);
}

// Flags 0: one character missing from the current code set fails the call. The other conversions
// to or from the current code set behave alike.
bool CodeSetOld_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetOld_GenericToGeneric("UTF-8", bufIn, sizeIn, CodeSetOld_GetCurrentCodeSet(), 0,
                                      bufOut, sizeOut);
}

bool CodeSetOld_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetOld_GenericToGeneric(CodeSetOld_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-8", 0,
                                      bufOut, sizeOut);
}

// Uses the strict hand-written decoder, so an odd length or an unpaired surrogate fails the call.
bool CodeSetOld_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   std::string out;
   return finish(oldUtf16leToUtf8(bufIn, sizeIn, out), out, bufOut, sizeOut);
}

bool CodeSetOld_Utf16beToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   std::string out;
   return finish(oldUtf16beToUtf8(bufIn, sizeIn, out), out, bufOut, sizeOut);
}

bool CodeSetOld_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   std::string out;
   return finish(oldUtf8ToUtf16le(bufIn, sizeIn, out), out, bufOut, sizeOut);
}

bool CodeSetOld_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetOld_GenericToGeneric(CodeSetOld_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-16LE", 0,
                                      bufOut, sizeOut);
}

bool CodeSetOld_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetOld_GenericToGeneric("UTF-16LE", bufIn, sizeIn, CodeSetOld_GetCurrentCodeSet(), 0,
                                      bufOut, sizeOut);
}

bool CodeSetOld_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetOld_GenericToGeneric("UTF-16BE", bufIn, sizeIn, CodeSetOld_GetCurrentCodeSet(), 0,
                                      bufOut, sizeOut);
}

bool CodeSetOld_AsciiToUtf8(const char *bufIn, size_t sizeIn, unsigned int flags, char **bufOut,
                            size_t *sizeOut)
{
   std::string out;
   return finish(oldAsciiToUtf8(bufIn, sizeIn, flags, out), out, bufOut, sizeOut);
}

bool CodeSetOld_Utf8ToAscii(const char *bufIn, size_t sizeIn, unsigned int flags, char **bufOut,
                            size_t *sizeOut)
{
   std::string out;
   return finish(oldUtf8ToAscii(bufIn, sizeIn, flags, out), out, bufOut, sizeOut);
}

bool CodeSetOld_Utf8FormDToUtf8FormC(const char *, size_t, char **, size_t *)
{
   NOT_IMPLEMENTED();
}

bool CodeSetOld_Utf8FormCToUtf8FormD(const char *, size_t, char **, size_t *)
{
   NOT_IMPLEMENTED();
}

} // extern "C"
