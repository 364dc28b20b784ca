// Replays a fuzz target's seed corpus without libFuzzer: every regular file in the directories
// (or the files) named on the command line is fed once to LLVMFuzzerTestOneInput.

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replayFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      fprintf(stderr, "cannot read %s\n", path.c_str());
      return false;
   }
   std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
   return true;
}

} // namespace

int main(int argc, char **argv)
{
   int replayed = 0;
   for (int i = 1; i < argc; i++) {
      struct stat st;
      if (stat(argv[i], &st) != 0) {
         fprintf(stderr, "no corpus at %s\n", argv[i]);
         return 1;
      }
      if (!S_ISDIR(st.st_mode)) {
         replayed += replayFile(argv[i]) ? 1 : 0;
         continue;
      }
      DIR *dir = opendir(argv[i]);
      if (dir == nullptr) {
         return 1;
      }
      while (struct dirent *e = readdir(dir)) {
         const std::string path = std::string(argv[i]) + "/" + e->d_name;
         if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (!replayFile(path)) {
               closedir(dir);
               return 1;
            }
            replayed++;
         }
      }
      closedir(dir);
   }
   printf("replayed %d inputs\n", replayed);
   return replayed > 0 ? 0 : 1;
}
