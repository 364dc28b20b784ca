// SessionRecorder_GetUserGroups: the local groups of a user named with the agent's
// single-sign-on name format. Entries larger than the system's recommended buffer (groups with
// many members) are looked up again with a doubled buffer, up to kMaxLookupBytes.

#include "recorderConfig.h"

#include "agentLog.h"
#include "sessionRecorder.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr long kDefaultLookupBytes = 1024;
constexpr size_t kMaxLookupBytes = 16 * 1024 * 1024;

struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

size_t RecommendedSize(int name)
{
   const long size = sysconf(name);
   return size_t(size > 0 ? size : kDefaultLookupBytes);
}

// Calls lookup(buffer, size) until it gives anything but ERANGE, doubling the buffer up to the
// cap; the last result, ENOMEM when a buffer cannot be had.
template <typename Lookup> int LookupGrowing(Buffer &buffer, size_t &size, Lookup lookup)
{
   for (;;) {
      memset(buffer.get(), 0, size);
      const int rc = lookup(buffer.get(), size);
      if (rc != ERANGE || size >= kMaxLookupBytes) {
         return rc;
      }
      char *bigger = static_cast<char *>(realloc(buffer.get(), size * 2));
      if (bigger == nullptr) {
         return ENOMEM;
      }
      static_cast<void>(buffer.release());
      buffer.reset(bigger);
      size *= 2;
   }
}

} // namespace

SessionRecorderResult SessionRecorder_GetUserGroups(const char *username, const char *domain,
                                                    char **groupNameList)
{
   LogInfo("SessionRecorderLibrary->%s:Parameters -- username:%p, domain:%p, groupNameList:%p",
           __func__, static_cast<const void *>(username), static_cast<const void *>(domain),
           static_cast<void *>(groupNameList));
   if (username == nullptr || domain == nullptr || groupNameList == nullptr) {
      LogError("SessionRecorderLibrary->%s:Invalid empty argument, username:%p, domain:%p and "
               "groupNameList:%p.",
               __func__, static_cast<const void *>(username), static_cast<const void *>(domain),
               static_cast<void *>(groupNameList));
      return SR_RESULT_INVALID_ARGUMENT;
   }
   try {
      size_t size = RecommendedSize(_SC_GETPW_R_SIZE_MAX);
      const std::string format =
          recorderConfig::ReadSsoUserFormat(recorderConfig::kAgentCustomConfigPath);
      const std::string fullName = recorderConfig::FullUserName(format, username, domain);
      Buffer buffer(static_cast<char *>(malloc(size)));
      if (!buffer) {
         LogError("SessionRecorderLibrary->%s:No enough memory.", __func__);
         return SR_RESULT_OUT_OF_MEMORY;
      }
      LogDebug("SessionRecorderLibrary->The full username is %s\n", fullName.c_str());

      struct passwd entry;
      struct passwd *found = nullptr;
      const int rc = LookupGrowing(buffer, size, [&](char *b, size_t n) {
         return getpwnam_r(fullName.c_str(), &entry, b, n, &found);
      });
      if (rc != 0 || found == nullptr) {
         LogError("SessionRecorderLibrary->%s: Failed to call getpwnam_r", __func__);
         return SR_RESULT_AGENT_QUERY_FAILED;
      }

      int count = 0;
      getgrouplist(entry.pw_name, entry.pw_gid, nullptr, &count);
      if (count < 1) {
         LogError("SessionRecorderLibrary->%s: No groups found", __func__);
         return SR_RESULT_AGENT_QUERY_FAILED;
      }
      LogDebug("SessionRecorderLibrary->%s: User %s belongs to %d groups.", __func__, username,
               count);
      std::vector<gid_t> gids(static_cast<size_t>(count));
      if (getgrouplist(entry.pw_name, entry.pw_gid, gids.data(), &count) == -1) {
         LogError("SessionRecorderLibrary->%s: Failed to get group list.", __func__);
         return SR_RESULT_AGENT_QUERY_FAILED;
      }

      std::vector<std::string> names;
      size_t groupSize = RecommendedSize(_SC_GETGR_R_SIZE_MAX);
      Buffer groupBuffer(static_cast<char *>(malloc(groupSize)));
      if (!groupBuffer) {
         LogError("SessionRecorderLibrary->%s:No enough memory.", __func__);
         return SR_RESULT_OUT_OF_MEMORY;
      }
      for (int i = 0; i < count; i++) {
         struct group group;
         struct group *hit = nullptr;
         const int grc = LookupGrowing(groupBuffer, groupSize, [&](char *b, size_t n) {
            return getgrgid_r(gids[size_t(i)], &group, b, n, &hit);
         });
         if (grc == 0 && hit != nullptr) {
            names.emplace_back(group.gr_name);
         } else if (grc != 0) {
            LogWarn("SessionRecorderLibrary->%s: Group %u not looked up: %s", __func__,
                    unsigned(gids[size_t(i)]), strerror(grc));
         }
      }

      if (*groupNameList != nullptr) {
         LogWarn("SessionRecorderLibrary->%s: Possible buffer overwrite", __func__);
         return SR_RESULT_INVALID_ARGUMENT;
      }
      std::string joined;
      for (const std::string &name : names) {
         LogDebug("SessionRecorderLibrary->groups: %s", name.c_str());
         joined += name + ";";
      }
      const size_t cut = joined.rfind(';');
      if (cut != std::string::npos) {
         joined.erase(cut);
      }
      if (joined.empty()) {
         LogError("SessionRecorderLibrary->%s: No groups found.", __func__);
         return SR_RESULT_INVALID_ARGUMENT;
      }
      *groupNameList = UtilSafeStrdup0(joined.c_str());
      return SR_RESULT_SUCCESS;
   } catch (const std::bad_alloc &) {
      LogError("SessionRecorderLibrary->%s:No enough memory.", __func__);
      return SR_RESULT_OUT_OF_MEMORY;
   } catch (const std::exception &e) {
      LogError("SessionRecorderLibrary->%s: %s", __func__, e.what());
      return SR_RESULT_AGENT_QUERY_FAILED;
   }
}
