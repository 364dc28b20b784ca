// Dictionary and catalog text: a text that loads is written back line by line and read again,
// which must give the same entries.

#include "dictionary.h"
#include "dictionaryFile.h"
#include "dictll.h"
#include "msgList.h"
#include "unicodeTypes.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Snapshots a dictionary's entries so that two loads can be compared. The input is loaded, its
// entries are marshalled one per line into a buffer, and that buffer is loaded into a second
// dictionary whose snapshot must equal the first. The snapshots are vectors, so iteration order
// counts as well as names and values. A null text is recorded as an empty string.
void collect(const char *name, const char *text, int, int, void *clientData)
{
   static_cast<Entries *>(clientData)->emplace_back(name, text != nullptr ? text : "");
}

Entries entriesOf(Dictionary *d)
{
   Entries out;
   Dictionary_Iterate(d, collect, &out, false);
   return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   text = text.c_str(); // the loader reads NUL-terminated text
   Dictionary *d = Dictionary_Create();
   MsgList *msgs = nullptr;
   bool ok = Dictionary_LoadFromBufferEx(d, text.c_str(), false, &msgs);
   MsgList_Free(msgs);
   if (ok) {
      Entries first = entriesOf(d);
      DynBuf buf;
      DynBuf_Init(&buf);
      // The 20 bytes cover the line and its newline but not the literal's NUL, which would end the
      // text right there.
      DynBuf_Append(&buf, ".encoding = \"UTF-8\"\n", 20);
      for (const auto &[name, value] : first) {
         if (!DictLL_MarshalLine(&buf, name.c_str(), value.c_str())) {
            abort();
         }
      }
      // Length 1 copies the literal's terminating NUL, needed because the load below gets a
      // pointer without a length.
      DynBuf_Append(&buf, "", 1);
      Dictionary *again = Dictionary_Create();
      msgs = nullptr;
      if (!Dictionary_LoadFromBufferEx(again, buf.data, false, &msgs)) {
         abort();
      }
      MsgList_Free(msgs);
      if (entriesOf(again) != first) {
         abort();
      }
      Dictionary_Free(again);
      DynBuf_Destroy(&buf);
   }
   Dictionary_Free(d);
   return 0;
}
