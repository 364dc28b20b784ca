// The privilege drop through fakes of the account lookup and the credential calls, which print
// each call: the order groups, group, user; every failure a Panic before any later change. The
// real drop is seen from outside in the program's tests (/proc/PID/status).

#include "privilegeDrop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Runs the privilege drop against a table of fake system calls, so it needs no root rights and
// changes nothing in the process. The flags here choose what each fake returns. Each credential
// fake prints its arguments to stderr before it returns, so a failing call is seen too, and the
// tests read the order of the steps from that output.
int gLookupCode = 0;
bool gFound = true;
bool gFailGroups = false;
bool gFailGid = false;
bool gFailUid = false;

int FakeLookup(const char *name, struct passwd *entry, char *buffer, size_t size,
               struct passwd **result)
{
   *result = nullptr;
   // As with getpwnam_r, a null result with code 0 means that there is no such user; any other
   // code is an error of the lookup itself.
   if (!gFound) {
      return gLookupCode;
   }
   // The name goes into the caller's buffer, where getpwnam_r also keeps the strings of its entry.
   snprintf(buffer, size, "%s", name);
   memset(entry, 0, sizeof *entry);
   entry->pw_name = buffer;
   entry->pw_uid = 4242;
   entry->pw_gid = 4343;
   *result = entry;
   return 0;
}

int FakeInitgroups(const char *user, gid_t group)
{
   fprintf(stderr, "initgroups %s %u\n", user, static_cast<unsigned>(group));
   return gFailGroups ? -1 : 0;
}

int FakeSetgid(gid_t group)
{
   fprintf(stderr, "setgid %u\n", static_cast<unsigned>(group));
   return gFailGid ? -1 : 0;
}

int FakeSetuid(uid_t user)
{
   fprintf(stderr, "setuid %u\n", static_cast<unsigned>(user));
   return gFailUid ? -1 : 0;
}

const PrivilegeCalls kFakes = {FakeLookup, FakeInitgroups, FakeSetgid, FakeSetuid};

TEST(PrivilegeDropTest, GroupsThenGroupThenUser)
{
   testing::internal::CaptureStderr();
   FlarnProxyDropPriviledges("vlkflarn", kFakes);
   EXPECT_EQ(testing::internal::GetCapturedStderr(),
             "initgroups vlkflarn 4343\nsetgid 4343\nsetuid 4242\n");
}

TEST(PrivilegeDropDeathTest, EveryFailureIsAPanicBeforeTheNextChange)
{
   struct Case {
      bool found;
      int code;
      bool groups, gid, uid;
      const char *output;
   } cases[] = {
       {false, 0, false, false, false,
        "^PANIC: FlarnProxyDropPriviledges: Failed to drop user privileges: unable to find user "
        "vlkflarn."},
       {false, EIO, false, false, false,
        "^PANIC: FlarnProxyDropPriviledges: Filed to exec getpwnam_r with error code 5."},
       {true, 0, true, false, false,
        "^initgroups vlkflarn 4343\nPANIC: .*unable to set the groups of vlkflarn."},
       {true, 0, false, true, false,
        "^initgroups vlkflarn 4343\nsetgid 4343\nPANIC: .*unable to set gid 4343."},
       {true, 0, false, false, true,
        "^initgroups vlkflarn 4343\nsetgid 4343\nsetuid 4242\nPANIC: .*unable to set uid 4242."},
   };
   for (const Case &c : cases) {
      gFound = c.found;
      gLookupCode = c.code;
      gFailGroups = c.groups;
      gFailGid = c.gid;
      gFailUid = c.uid;
      // The call runs in a child process, as a panic ends it. The patterns start at the beginning
      // of the output, so "initgroups" directly followed by "PANIC" proves that setgid was not
      // reached.
      EXPECT_DEATH(FlarnProxyDropPriviledges("vlkflarn", kFakes), c.output);
   }
}

} // namespace
