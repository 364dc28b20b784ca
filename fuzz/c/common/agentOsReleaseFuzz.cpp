// The os-release parser and the distribution matcher on any text: the answer is empty or one of
// the six short names.

#include "CommonUtils.h"
#include "commonUtilsInt.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool Known(const std::string &name)
{
   for (const char *n : {"", CommonUtils::kDistroRhel, CommonUtils::kDistroCentos,
                         CommonUtils::kDistroRocky, CommonUtils::kDistroUbuntu,
                         CommonUtils::kDistroSuse, CommonUtils::kDistroDebian}) {
      if (name == n) {
         return true;
      }
   }
   return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string text(reinterpret_cast<const char *>(data), size);
   if (!Known(commonUtils::DistributionFromOsRelease(text)) ||
       !Known(commonUtils::MatchDistribution(text))) {
      abort();
   }
   return 0;
}
