// The decoders of outside text: Escape_Undo, Base64 and URLs. No crash; escaping then unescaping
// and encoding then decoding give the bytes back; decoded URLs are NUL-free and parts stay inside
// the record's text.

#include "base64.h"
#include "escape.h"
#include "uri.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Hands the same bytes to three independent checks. The escape and Base64 checks pass the full
// bytes by length, and a text cut at the first NUL where the callee takes a C string; the URL
// check uses only the cut text. For escape and Base64, the raw input is decoded first just to
// exercise the decoder, and then the encoder's own output is decoded and must give the input back.
void checkEscape(const std::string &in)
{
   int table[256] = {};
   for (int c = 0; c < 0x20; c++) {
      table[c] = 1;
   }
   // The escape character is marked too, so that a literal | in the input can be told apart from
   // one that starts an escape.
   table[static_cast<unsigned char>('|')] = table[0x7F] = 1;
   size_t len;
   char *undone = Escape_Undo('|', in.data(), in.size(), &len);
   free(undone);
   char *done = Escape_Do('|', table, in.data(), in.size(), &len);
   size_t backLen;
   char *back = Escape_Undo('|', done, len, &backLen);
   if (back == nullptr || std::string(back, backLen) != in) {
      abort();
   }
   free(back);
   free(done);
   std::string c = in.c_str();
   Escape_UnescapeCString(&c[0]);
}

void checkBase64(const std::string &in)
{
   // The four extra bytes keep the buffer non-empty for empty input.
   std::vector<uint8_t> out(in.size() + 4);
   size_t len;
   Base64_ChunkDecode(in.data(), in.size(), out.data(), out.size(), &len);
   uint8_t *decoded;
   if (Base64_EasyDecode(in.c_str(), &decoded, &len)) {
      free(decoded);
   }
   char *text;
   if (!Base64_EasyEncode(reinterpret_cast<const uint8_t *>(in.data()), in.size(), &text)) {
      abort();
   }
   if (!Base64_EasyDecode(text, &decoded, &len) || len != in.size() ||
       memcmp(decoded, in.data(), len) != 0) {
      abort();
   }
   free(decoded);
   free(text);
}

bool acceptOption(const char *, const char *, void *)
{
   return true;
}

void checkUri(const std::string &in)
{
   std::string text = in.c_str();
   URI_Info info;
   URI_InfoInit(&info, text.c_str());
   URI_ParseAndDecodeURL(&info);
   const char *begin = info.text;
   // The + 1 admits a part that points at the terminating NUL: in a text of 5 characters, offsets
   // 0 to 5 pass.
   const char *end = info.text + text.size() + 1;
   for (const char *part : {info.scheme, info.user, info.password, info.host, info.port, info.path,
                            info.query, info.fragment}) {
      if (part != nullptr && (part < begin || part >= end)) {
         abort();
      }
   }
   URI_InfoRelease(&info);
   URI_InfoInit(&info, text.c_str());
   URI_ParseNetLoc(&info);
   URI_InfoRelease(&info);
   URI_ForEachFragmentOption(text.c_str(), acceptOption, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string in(reinterpret_cast<const char *>(data), size);
   checkEscape(in);
   checkBase64(in);
   checkUri(in);
   return 0;
}
