#include "greeterAccount.h"

#include "agentLog.h"

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <vector>

namespace {

constexpr size_t kFirstBufferBytes = 16384;
constexpr size_t kMaxBufferBytes = 1 << 20;

} // namespace

AccountLookup greeterLookupAccount(const std::string &name, uid_t *uid, gid_t *gid)
{
   std::vector<char> buffer(kFirstBufferBytes);
   for (;;) {
      struct passwd entry;
      struct passwd *found = nullptr;
      const int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
      if (rc == ERANGE && buffer.size() < kMaxBufferBytes) {
         buffer.resize(buffer.size() * 2);
         continue;
      }
      if (rc != 0) {
         LogError("Failed to look up the account %s: %s\n", name.c_str(), strerror(rc));
         return AccountLookup::kFailed;
      }
      if (found == nullptr) {
         return AccountLookup::kUnknown;
      }
      *uid = found->pw_uid;
      *gid = found->pw_gid;
      return AccountLookup::kFound;
   }
}
