// Key maps read from any file: the load ends in a map or null, and a map answers every keysym
// it was read with.

#include "vncKeyMap.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct File {
   File()
   {
      char tmpl[] = "/tmp/keyMapFuzzXXXXXX";
      const int fd = mkstemp(tmpl);
      if (fd < 0) {
         abort();
      }
      close(fd);
      path = tmpl;
   }
   ~File() { unlink(path.c_str()); }
   std::string path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static File file;
   FILE *f = fopen(file.path.c_str(), "wb");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data, 1, size, f);
   fclose(f);
   VNCKeyMap *map = VNCKeyMap_Load(file.path.c_str());
   if (map != nullptr) {
      for (uint32_t keysym = 0; keysym < 0x80; keysym++) {
         VNCKeyMap_VNCKeySymToVScan(map, keysym);
      }
      VNCKeyMap_VNCKeySymToVScan(map, 0xffffffff);
      if (VNCKeyMap_VScanToVNCKeySym(map, 0x1e, true) != 0) {
         abort(); // a read map has no VScan -> keysym side
      }
      VNCKeyMap_Free(map);
   }
   return 0;
}
