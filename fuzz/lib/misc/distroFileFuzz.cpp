// Operating-system detection over an arbitrary os-release file in a private root.

#include "hostinfo.h"
#include "hostinfoInt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds a temporary directory tree on the first input, makes it the system root for the hostinfo
// code, and rewrites its os-release file with each later input before running detection.
struct Root {
   Root()
   {
      char tmpl[] = "/tmp/distroFuzzXXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         abort();
      }
      dir = tmpl;
      mkdir((dir + "/etc").c_str(), 0755);
      hostinfo::SetSystemRoot(dir);
   }
   ~Root()
   {
      // rmdir removes only empty directories, so the file goes first, then etc, then the root.
      unlink((dir + "/etc/os-release").c_str());
      rmdir((dir + "/etc").c_str());
      rmdir(dir.c_str());
   }
   std::string dir;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static Root root;
   FILE *f = fopen((root.dir + "/etc/os-release").c_str(), "wb");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data, 1, size, f);
   fclose(f);
   HostinfoOSData();
   free(Hostinfo_GetOSDetailedData());
   return 0;
}
