// UTF-8 validation and UTF-16LE <-> UTF-8 conversion, against a plain byte loop, ICU and iconv.
// Compare the bytes_per_second of each pair: ours/Loop, ours/Icu, ours/Iconv.

#include "codeset.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iconv.h>
#include <random>
#include <string>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

namespace {

// Measures how fast text is checked and converted, using one generated UTF-8 text and its UTF-16LE
// form, each built on first use and then kept. The validators read the UTF-8 text directly. The
// conversion benchmarks are thin wrappers around one helper per library, whose toUtf8 flag picks
// both the input and the direction. Rates count input bytes, so they compare between libraries in
// one direction, but not between directions, whose inputs differ in size.
constexpr size_t kTextBytes = 1 << 20;

// Mostly ASCII with Latin, Greek, CJK and emoji mixed in, as log and file-name text is.
const std::string &mixedText()
{
   static const std::string text = [] {
      const char *pieces[] = {"plain ascii words ",        "caf\xC3\xA9 ",      "\xCE\xB1\xCE\xB2 ",
                              "\xE6\x97\xA5\xE6\x9C\xAC ", "\xF0\x9F\x98\x80 ", "/usr/lib/x "};
      std::mt19937 rng(1);
      std::string s;
      // Whole pieces are appended, so no character is cut at the end; the longest piece has 18
      // bytes, so the text runs at most 17 bytes over kTextBytes.
      while (s.size() < kTextBytes) {
         s += pieces[rng() % 6];
      }
      return s;
   }();
   return text;
}

const std::string &utf16Text()
{
   static const std::string text = [] {
      CodeSet_DontUseIcu();
      char *buf;
      size_t size;
      CodeSet_Utf8ToUtf16le(mixedText().data(), mixedText().size(), &buf, &size);
      // The explicit length is needed because ASCII characters in UTF-16LE have a zero high byte,
      // which would end a C string after the first one.
      std::string s(buf, size);
      free(buf);
      return s;
   }();
   return text;
}

// A byte loop that checks only lead and continuation bit patterns: the floor for any validator.
bool byteLoopValid(const unsigned char *p, size_t n)
{
   // Continuation bytes still owed to the current character. For C3 A9, the lead C3 sets it to 1;
   // A9 passes the mask test (A9 & C0 is 80) and brings it back to 0.
   size_t need = 0;
   for (size_t i = 0; i < n; i++) {
      unsigned char c = p[i];
      if (need > 0) {
         if ((c & 0xC0) != 0x80) {
            return false;
         }
         need--;
      } else if (c >= 0xF0) {
         // The thresholds run from the highest down: F0 is also above E0 and C0, so testing C0
         // first would ask for one continuation byte instead of three.
         need = 3;
      } else if (c >= 0xE0) {
         need = 2;
      } else if (c >= 0xC0) {
         need = 1;
      } else if (c >= 0x80) {
         return false;
      }
   }
   // Text that stops inside a character, such as E6 97 without its third byte, leaves need at 1
   // and fails here.
   return need == 0;
}

void BM_Utf8Validate_Ours(benchmark::State &state)
{
   const std::string &t = mixedText();
   for (auto _ : state) {
      benchmark::DoNotOptimize(CodeSet_IsValidUTF8(t.data(), t.size()));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_Utf8Validate_Loop(benchmark::State &state)
{
   const std::string &t = mixedText();
   for (auto _ : state) {
      benchmark::DoNotOptimize(
          byteLoopValid(reinterpret_cast<const unsigned char *>(t.data()), t.size()));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_Utf8Validate_Icu(benchmark::State &state)
{
   const std::string &t = mixedText();
   for (auto _ : state) {
      // ICU calls return at once when status already holds an error, so it is reset on each pass.
      UErrorCode status = U_ZERO_ERROR;
      int32_t length;
      // With no destination this is a counting pass that still decodes the text. Valid text ends
      // with the buffer-overflow status, not U_ZERO_ERROR, because the capacity is 0.
      u_strFromUTF8(nullptr, 0, &length, t.data(), static_cast<int32_t>(t.size()), &status);
      benchmark::DoNotOptimize(status);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void convertOurs(benchmark::State &state, bool toUtf8)
{
   const std::string &in = toUtf8 ? utf16Text() : mixedText();
   CodeSet_DontUseIcu();
   for (auto _ : state) {
      char *buf;
      size_t size;
      bool ok = toUtf8 ? CodeSet_Utf16leToUtf8(in.data(), in.size(), &buf, &size)
                       : CodeSet_Utf8ToUtf16le(in.data(), in.size(), &buf, &size);
      if (ok) {
         // The converter hands over a new buffer on success, so allocation and release are part of
         // this time; the ICU and iconv helpers write into one buffer made before the loop.
         free(buf);
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void convertIcu(benchmark::State &state, bool toUtf8)
{
   const std::string &in = toUtf8 ? utf16Text() : mixedText();
   UErrorCode status = U_ZERO_ERROR;
   UConverter *utf8 = ucnv_open("UTF-8", &status);
   UConverter *utf16 = ucnv_open("UTF-16LE", &status);
   // Doubling covers the worst growth both ways: an ASCII byte becomes two bytes of UTF-16, and a
   // two-byte UTF-16 unit becomes at most three bytes of UTF-8.
   std::string out(in.size() * 2 + 16, '\0');
   for (auto _ : state) {
      status = U_ZERO_ERROR;
      int32_t n = ucnv_convert(toUtf8 ? "UTF-8" : "UTF-16LE", toUtf8 ? "UTF-16LE" : "UTF-8",
                               &out[0], static_cast<int32_t>(out.size()), in.data(),
                               static_cast<int32_t>(in.size()), &status);
      benchmark::DoNotOptimize(n);
   }
   ucnv_close(utf8);
   ucnv_close(utf16);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void convertIconv(benchmark::State &state, bool toUtf8)
{
   const std::string &in = toUtf8 ? utf16Text() : mixedText();
   // iconv_open takes the target encoding first and the source second.
   iconv_t cd = iconv_open(toUtf8 ? "UTF-8" : "UTF-16LE", toUtf8 ? "UTF-16LE" : "UTF-8");
   std::string out(in.size() * 2 + 16, '\0');
   for (auto _ : state) {
      // iconv advances both pointers and lowers both counts, so all four start afresh on each
      // pass; otherwise the second pass would find no input left.
      char *inPtr = const_cast<char *>(in.data());
      size_t inLeft = in.size();
      char *outPtr = &out[0];
      size_t outLeft = out.size();
      iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
      benchmark::DoNotOptimize(outLeft);
   }
   iconv_close(cd);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Utf16leToUtf8_Ours(benchmark::State &state)
{
   convertOurs(state, true);
}
void BM_Utf16leToUtf8_Icu(benchmark::State &state)
{
   convertIcu(state, true);
}
void BM_Utf16leToUtf8_Iconv(benchmark::State &state)
{
   convertIconv(state, true);
}
void BM_Utf8ToUtf16le_Ours(benchmark::State &state)
{
   convertOurs(state, false);
}
void BM_Utf8ToUtf16le_Icu(benchmark::State &state)
{
   convertIcu(state, false);
}
void BM_Utf8ToUtf16le_Iconv(benchmark::State &state)
{
   convertIconv(state, false);
}

} // namespace

BENCHMARK(BM_Utf8Validate_Ours);
BENCHMARK(BM_Utf8Validate_Loop);
BENCHMARK(BM_Utf8Validate_Icu);
BENCHMARK(BM_Utf16leToUtf8_Ours);
BENCHMARK(BM_Utf16leToUtf8_Icu);
BENCHMARK(BM_Utf16leToUtf8_Iconv);
BENCHMARK(BM_Utf8ToUtf16le_Ours);
BENCHMARK(BM_Utf8ToUtf16le_Icu);
BENCHMARK(BM_Utf8ToUtf16le_Iconv);
