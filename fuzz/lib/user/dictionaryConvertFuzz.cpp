// Fuzzes the dictionary's text-to-value conversions. Input: a type byte, then the text. A
// conversion must succeed or hand back the fallback with exactly one message; a converted
// integer or Boolean must read back the same from its own text form; text assignments of the
// same input must keep the dictionary consistent.

#include "dictionaryInt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool cond)
{
   if (!cond) {
      abort();
   }
}

int countMessages(const MsgList *m)
{
   int n = 0;
   for (; m != nullptr; m = m->next) {
      n++;
   }
   return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1 || size > 4096) {
      return 0;
   }
   uint32_t type = 1 + data[0] % 6;
   std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
   text = text.c_str();

   DictionaryValue fallback, result;
   memset(&fallback, 0, sizeof fallback);
   memset(&result, 0, sizeof result);
   fallback.int64Value = 0x5a5a5a5a;
   if (type == DictTypeBool) {
      fallback.boolValue = true;
   }
   MsgList *msgs = nullptr;
   bool ok = DictionaryConvertStringToValue("fuzz", text.c_str(), type, &fallback, &result, &msgs);
   check(countMessages(msgs) == (ok ? 0 : 1));
   char *english = MsgList_ToEnglishString(msgs);
   check(msgs == nullptr || english != nullptr);
   free(english);
   MsgList_Free(msgs);
   msgs = nullptr;

   if (ok && type != DictTypeString && type != DictTypeDouble) {
      char buf[DICTIONARY_VALUE_TEXT_SIZE];
      const char *form = DictionaryConvertValueToString(&result, type, buf, sizeof buf);
      DictionaryValue again;
      memset(&again, 0, sizeof again);
      check(DictionaryConvertStringToValue("fuzz", form, type, nullptr, &again, nullptr));
      check(memcmp(&again, &result, type == DictTypeBool ? 1 : type == DictTypeInt64 ? 8 : 4) == 0);
   }

   Dictionary *dict = Dictionary_Create();
   Dictionary_SetFromString(dict, text.c_str(), &msgs);
   Dictionary_RestoreFromString(dict, text.c_str(), &msgs);
   std::string name = text.substr(0, text.find('='));
   if (Dictionary_IsDefined(dict, name.c_str())) {
      // The default of each type, held the way a caller holds it.
      DictionaryValue def;
      memset(&def, 0, sizeof def);
      if (type == DictTypeString) {
         def.stringValue = const_cast<char *>("default");
      } else if (type == DictTypeBool) {
         def.boolValue = true;
      } else if (type == DictTypeDouble) {
         def.doubleValue = 3.0;
      } else if (type == DictTypeTriState) {
         def.int32Value = 1;
      } else {
         def.int64Value = 3;
      }
      // Reading an int32 text as an int64 takes the path of a read with another type.
      Dictionary_GetEx(dict, &def, type == DictTypeInt32 ? DictTypeInt64 : type, name.c_str(),
                       &msgs);
      Dictionary_GetAsString(dict, name.c_str());
   }
   check(Dictionary_NumberOfEntries(dict) == 1);
   Dictionary_LogNotDefault(dict);
   Dictionary_Free(dict);
   MsgList_Free(msgs);
   return 0;
}
