// The greeter's handling of one message body from the launcher: a body that unpacks as "!BLS"
// with type 1, 4, 5 or 6 posts exactly one UI event with its text (up to a NUL), any other body
// posts nothing; no read past the body.

#include "greeterLink.h"
#include "greeterState.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int gPosts;
std::string gEvent;
std::string gText;

void record(const char *event, char *text)
{
   gPosts++;
   gEvent = event;
   gText = text != nullptr ? text : "";
   free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool once = (greeterSetUiPoster(record), true);
   (void)once;
   gPosts = 0;
   std::vector<uint8_t> body(data, data + size);
   greeter().defaultUsername = size % 2 == 0;
   greeterHandleWorkerMessage(body.data(), body.size());

   const bool wellFormed = size >= 3 && size - 3 >= static_cast<size_t>(data[1] << 8 | data[2]);
   const char *expected = nullptr;
   if (wellFormed) {
      switch (data[0]) {
      case 1:
         expected = greeter().defaultUsername ? "mainui-set-username" : nullptr;
         break;
      case 4:
         expected = "mainui-set-authresult";
         break;
      case 5:
         expected = "mainui-signal-ui-enable";
         break;
      case 6:
         expected = "mainui-signal-ui-disable";
         break;
      default:
         break;
      }
   }
   if (gPosts != (expected != nullptr ? 1 : 0)) {
      abort();
   }
   if (expected != nullptr) {
      const size_t n = static_cast<size_t>(data[1] << 8 | data[2]);
      const std::string text(reinterpret_cast<const char *>(data) + 3,
                             strnlen(reinterpret_cast<const char *>(data) + 3, n));
      if (gEvent != expected || gText != text) {
         abort();
      }
   }
   return 0;
}
