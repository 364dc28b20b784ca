// Fuzzes the flat argument form. Input: the argument count in the first byte, then the block.
// Unswizzling must leave every string pointer null or inside the block after the array, with
// its terminator inside the block; formatting the result must stay inside the block too (the
// block lives in an exact-size heap copy so that any overread is caught).

#include "msgfmt.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1 || size > 8192) {
      return 0;
   }
   size_t blockSize = size - 1;
   // An exact-size copy; malloc gives the alignment an argument record needs.
   auto *block = static_cast<unsigned char *>(malloc(blockSize == 0 ? 1 : blockSize));
   memcpy(block, data + 1, blockSize);
   int numArgs = data[0] % 16;
   if (static_cast<size_t>(numArgs) * sizeof(MsgFmtArgument) > blockSize) {
      numArgs = static_cast<int>(blockSize / sizeof(MsgFmtArgument));
   }
   auto *args = reinterpret_cast<MsgFmtArgument *>(block);
   unsigned char *end = block + blockSize;
   MsgFmt_UnswizzleArgs(args, numArgs, end);

   std::string fmt;
   unsigned char *after = block + numArgs * sizeof(MsgFmtArgument);
   for (int i = 0; i < numArgs; i++) {
      check(args[i].localizedText == nullptr);
      const char *directive = nullptr;
      switch (args[i].kind) {
      case MsgFmtKindInt32:
         directive = "d";
         break;
      case MsgFmtKindInt64:
         directive = "lld";
         break;
      case MsgFmtKindPtr32:
      case MsgFmtKindPtr:
         directive = "p";
         break;
      case MsgFmtKindDouble:
         directive = "g";
         break;
      case MsgFmtKindString8:
      case MsgFmtKindErrno:
         directive = "s";
         break;
      case MsgFmtKindString16:
      case MsgFmtKindWide:
         directive = "ls";
         break;
      default:
         continue;
      }
      if (args[i].kind >= MsgFmtKindString8 && args[i].kind <= MsgFmtKindErrno) {
         auto *s = static_cast<unsigned char *>(args[i].v.ptr);
         check(s == nullptr || (s >= after && s < end));
      }
      fmt += "%" + std::to_string(i + 1) + "$" + directive + " ";
   }
   char *text = MsgFmt_Asprintf(nullptr, fmt.c_str(), args, numArgs);
   free(text);
   free(block);
   return 0;
}
