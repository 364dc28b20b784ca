// Path operations over any text, with their invariants: splitting gives back the path,
// slash runs are gone, a prepended element leads the list.

#include "file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string take(char *s)
{
   std::string out = s != nullptr ? s : "";
   free(s);
   return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   text = text.c_str();
   const char *p = text.c_str();

   char *vol;
   char *dir;
   char *base;
   File_SplitName(p, &vol, &dir, &base);
   if (take(dir) + take(base) != text || take(vol) != "") {
      abort();
   }
   File_GetPathName(p, &dir, &base);
   take(dir);
   take(base);
   if (take(File_StripFwdSlashes(p)).find("//") != std::string::npos) {
      abort();
   }
   take(File_StripSlashes(p));
   take(File_PathJoin(p, p));
   take(File_ReplaceExtension(p, ".x", 1, ".y"));
   take(File_RemoveExtension(p));
   std::string list = take(File_PrependToPath(p, "e"));
   if (list != "e" && list.compare(0, 2, "e;") != 0) {
      abort();
   }
   const char *olds[] = {p};
   const char *news[] = {"/n"};
   take(File_MapPathPrefix("/a/b", olds, news, 1));
   char *copy = strdup(p);
   File_GetParent(&copy);
   free(copy);
   return 0;
}
