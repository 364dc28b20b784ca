// The file layer's shared random source: one quick generator seeded by the process id.

#include "fileRandom.h"

#include "random.h"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace vlk::file {

uint32_t simpleRandom()
{
   static std::mutex mutex;
   static RandomQuickState *state = nullptr;
   std::lock_guard<std::mutex> guard(mutex);
   if (state == nullptr) {
      state = Random_QuickSeed(static_cast<uint32_t>(getpid()));
   }
   return Random_Quick(state);
}

} // namespace vlk::file
