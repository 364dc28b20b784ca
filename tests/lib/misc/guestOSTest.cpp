// Guest-OS names, identifiers, display names and predicates.

#include "guestOS.h"
#include "guestMapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

// Checks how guest system names map to table rows, identifiers, display names and yes-or-no
// questions. One test walks the whole table and looks each row up by its own short name; tables of
// names then cover inexact versions and names that must be refused. The predicates take
// identifiers, so those tests first turn a name into its identifier. Records from the iterator and
// the lookup belong to the caller, and the smart pointer frees them.
struct InfoFree {
   void operator()(GuestInfo *info) const { GuestMapper_DestroyGuestInfo(info); }
};
using InfoPtr = std::unique_ptr<GuestInfo, InfoFree>;

std::string name(int32_t id)
{
   char *s = GuestOS_Name(id);
   std::string r = s != nullptr ? s : "<null>";
   // The display name is allocated for the caller, and freeing a null pointer is harmless.
   free(s);
   return r;
}

// Every row's own short name leads back to that row: the binary search over mixed comparisons
// finds every family, and the row choice picks the exact version.
TEST(GuestMapperTest, EveryRowRoundTrips)
{
   GuestInfoIterator *it = GuestMapper_CreateGuestInfoIterator();
   std::set<std::string> names;
   std::set<int32_t> ids;
   int rows = 0;
   while (GuestInfo *raw = GuestMapper_NextGuestInfo(it)) {
      // Ownership is taken at once, so a fatal check later in the loop body still frees the
      // record.
      InfoPtr info(raw);
      rows++;
      // insert reports false for a name seen before, so this also proves that short names are
      // unique.
      EXPECT_TRUE(names.insert(info->shortName).second) << info->shortName;
      ids.insert(info->guestOSID);
      InfoPtr back(GuestMapper_GetMatchingGuestInfo(info->shortName));
      ASSERT_NE(nullptr, back) << info->shortName;
      EXPECT_EQ(info->guestOSID, back->guestOSID) << info->shortName;
      EXPECT_STREQ(info->family, back->family);
      EXPECT_STREQ(info->shortName, back->shortName);
      EXPECT_EQ(info->guestOSID, GuestOS_GetOSIDByName(info->shortName));
      // "Unknown" is the answer for an identifier without a display name, so no row may produce
      // it.
      EXPECT_EQ(std::string::npos, name(info->guestOSID).find("Unknown")) << info->shortName;
   }
   GuestMapper_DestroyGuestInfoIterator(it);
   // The count is fixed, so adding or removing a row in the table means changing it here and in
   // the identifier check below.
   EXPECT_EQ(256, rows);
   EXPECT_EQ(nullptr, GuestMapper_GetGuestInfoByID(GUEST_OS_ANY));
   EXPECT_EQ(256u, ids.size()) << "every row has an identifier of its own";
}

struct NameCase {
   const char *name;
   const char *shortName; // of the chosen row, or null for no match
};

// Case is ignored, and the "-64" ending selects between 64-bit and 32-bit rows: "almalinux9" fails
// although "almalinux9-64" exists. A version without a row of its own falls back to another row of
// the family, so "windows2020srv-64" gives the 2019 row and "windows10-64" the row named
// windows9-64. The windows names with suffixes of 15 and 16 characters probe the length limit from
// both sides.
const NameCase kNames[] = {
    {"ubuntu-64", "ubuntu-64"},
    {"ubuntu", "ubuntu"},
    {"UBUNTU-64", "ubuntu-64"},
    {"rhel9-64", "rhel9-64"},
    {"rhel12-64", "rhel9-64"}, // later versions map to the last row
    {"rhel1-64", "rhel2-64"},  // below every row: the first row of the width
    {"rhel-64", "rhel2-64"},   // no version
    {"rhel8", "rhel6"},        // 32-bit rows end with 6
    {"almalinux9", nullptr},   // no 32-bit row
    {"almalinux9-64", "almalinux9-64"},
    {"arm-debian12-64", "arm-debian12-64"},
    {"arm-debian12", nullptr},
    {"debian11-64", "debian11-64"},
    {"windows9srv-64", "windows9srv-64"},
    {"windows2020srv-64", "windows2019srv-64"},
    {"windows9-64", "windows9-64"},
    {"windows10-64", "windows9-64"},
    {"windows9", "windows9"},
    {"windows11-64", "windows11-64"},
    {"windows2028srvNext-64", "windows2028srvNext-64"},
    {"windows9srvnext-64", "windows2028srvNext-64"},
    {"windows12345-64", nullptr}, // five digits
    {"windows-64", nullptr},
    {"windows9srv-32", nullptr},
    {"windows9abcdefghijklmnop-64", nullptr}, // a suffix longer than any family's
    {"windows9abcdefghijklmno-64", nullptr},  // exactly 15 characters
    {"windows9abcdefghijklmnop", nullptr},    // exactly 16
    {"vkhost65", "vkhost65"},
    {"vkhost7", "vkhost7"},
    {"vkhost75", "vkhost7"},
    {"vkhost", "vkhost6"},
    {"arm-vkhost9", "arm-vkhost9"},
    {"winxppro-64", "winxppro-64"},
    {"win98", "win98"},
    {"darwin19-64", "darwin19-64"},
    {"freebsd14-64", "freebsd14-64"},
    {"other6xlinux-64", "other6xlinux-64"},
    {"nosuchsystem-64", nullptr},
    {"", nullptr},
    {"-64", nullptr},
};

TEST(GuestMapperTest, NameTable)
{
   for (const NameCase &c : kNames) {
      InfoPtr info(GuestMapper_GetMatchingGuestInfo(c.name));
      if (c.shortName == nullptr) {
         // The message reads info only when it is set, because in the passing case it is null.
         EXPECT_EQ(nullptr, info) << c.name << " -> " << (info ? info->shortName : "");
         // The identifier lookup must agree with the record lookup, giving -1 where the other
         // gives null.
         EXPECT_EQ(-1, GuestMapper_GetGuestIDByName(c.name)) << c.name;
      } else {
         ASSERT_NE(nullptr, info) << c.name;
         EXPECT_STREQ(c.shortName, info->shortName) << c.name;
      }
   }
}

TEST(GuestMapperTest, LongNamesAreHarmless)
{
   // Far longer than any real name, this must end as no match and not overrun a buffer on the way.
   const std::string longName = "ubuntu" + std::string(300, 'x') + "-64";
   EXPECT_EQ(-1, GuestMapper_GetGuestIDByName(longName.c_str()));
   const std::string longWindows = "windows9" + std::string(300, 's') + "-64";
   EXPECT_EQ(-1, GuestMapper_GetGuestIDByName(longWindows.c_str()));
   // Forty nines do not fit in a 64-bit integer. The name must still count as a later version and
   // give the last row, as "rhel12-64" does.
   const std::string manyDigits = "rhel" + std::string(40, '9') + "-64";
   InfoPtr info(GuestMapper_GetMatchingGuestInfo(manyDigits.c_str()));
   ASSERT_NE(nullptr, info);
   EXPECT_STREQ("rhel9-64", info->shortName);
}

TEST(GuestOSTest, IdsNamesAndSets)
{
   // A null name gives GUEST_OS_NONE, while a name that matches nothing gives -1; callers must
   // tell the two apart.
   EXPECT_EQ(GUEST_OS_NONE, GuestOS_GetOSIDByName(nullptr));
   EXPECT_EQ(-1, GuestOS_GetOSIDByName("nosuchsystem"));
   EXPECT_EQ("Unknown", name(0x4FFF));
   EXPECT_EQ("Unknown", name(0x7FFF));
   EXPECT_EQ("Any guest", name(GUEST_OS_ANY));
   EXPECT_EQ("Ubuntu Linux 64-bit", name(GuestOS_GetOSIDByName("ubuntu-64")));

   const int32_t win = GuestOS_GetOSIDByName("windows9-64");
   // The identifier comes first, then the values to search, ended by 0. The call has no count, so
   // the 0 must always be there.
   EXPECT_TRUE(Gos_InSet(win, 1, win, 0));
   EXPECT_FALSE(Gos_InSet(win, 1, 2, 0));
   // GUEST_OS_ANY in the list matches although win itself is not listed.
   EXPECT_TRUE(Gos_InSet(win, 3, GUEST_OS_ANY, 0));
   EXPECT_FALSE(Gos_InSet(win, 0));
   const int32_t empty[] = {0};
   EXPECT_FALSE(Gos_InSetArray(win, empty));
   // The filler value 1 matches nothing here, and the 0 at index 199 ends the list. win at index
   // 150 is beyond the 128 entries searched, while index 127 is the last one that is.
   int32_t big[200];
   for (int i = 0; i < 199; i++) {
      big[i] = 1;
   }
   big[150] = win;
   big[199] = 0;
   EXPECT_FALSE(Gos_InSetArray(win, big)) << "only the first 128 entries count";
   big[127] = win;
   EXPECT_TRUE(Gos_InSetArray(win, big));
}

// The predicate receives the identifier, not the name, so each row also relies on the name lookup.
struct PredicateCase {
   const char *name;
   bool (*predicate)(int32_t);
   bool expected;
};

// Many rows come in pairs around a boundary: darwin14-64 counts as 13 or higher but not 15 or
// higher, and longhorn-64 as Vista or higher but not Seven. windows9 names count as Windows 10,
// and the srv forms are servers, not clients. dos and win31 are not Windows here. vkhost65 is
// 64-bit although its name has no "-64".
const PredicateCase kPredicates[] = {
    {"windows9-64", GuestOS_IsWin, true},
    {"windows9-64", GuestOS_IsWin64, true},
    {"windows9-64", GuestOS_IsWinTenClient, true},
    {"windows9-64", GuestOS_IsWinTenOrHigher, true},
    {"windows9-64", GuestOS_IsWinElevenOrHigher, false},
    {"windows9", GuestOS_IsWinNT32, true},
    {"windows9", GuestOS_IsWin32, true},
    {"windows9srv-64", GuestOS_IsWinTenServer, true},
    {"windows2025srv-64", GuestOS_IsWinElevenServer, true},
    {"windows2028srvNext-64", GuestOS_IsWinElevenOrHigher, true},
    {"windows7srv-64", GuestOS_IsWin2008R2, true},
    {"windows7srv-64", GuestOS_IsWinSevenOrHigher, true},
    {"longhorn-64", GuestOS_IsWinVistaOrHigher, true},
    {"longhorn-64", GuestOS_IsWinSevenOrHigher, false},
    {"winhyperv-64", GuestOS_IsHyperV, true},
    {"winhyperv-64", GuestOS_IsWinNT, true},
    {"winxppro-64", GuestOS_IsWinXPOrHigher, true},
    {"winnetweb", GuestOS_IsWinnet, true},
    {"win2000pro", GuestOS_IsWin2kOrHigher, true},
    {"win2000pro", GuestOS_IsWinXPOrHigher, false},
    {"winnt", GuestOS_IsWinNT4, true},
    {"win98", GuestOS_IsWin9x, true},
    {"win98", GuestOS_IsWinNT, false},
    {"dos", GuestOS_IsWin, false},
    {"win31", GuestOS_IsWin, false},
    {"arm-windows11-64", GuestOS_IsWinElevenClient, true},
    {"arm-windows11-64", GuestOS_IsArm, true},
    {"ubuntu-64", GuestOS_IsLinux, true},
    {"ubuntu-64", GuestOS_IsLinux64, true},
    {"ubuntu", GuestOS_IsLinux64, false},
    {"ubuntu-64", GuestOS_IsWin, false},
    {"rhel9-64", GuestOS_IsRHEL9OrHigher, true},
    {"rhel8-64", GuestOS_IsRHEL9OrHigher, false},
    {"rhel4", GuestOS_IsLinuxPreGlibc25, true},
    {"rhel5", GuestOS_IsLinuxPreGlibc25, false},
    {"other24xlinux-64", GuestOS_IsLinuxPreGlibc25, true},
    {"darwin19-64", GuestOS_IsDarwin18OrHigher, true},
    {"darwin19-64", GuestOS_IsDarwin20OrHigher, false},
    {"arm-darwin21-64", GuestOS_IsDarwin20OrHigher, true},
    {"darwin12-64", GuestOS_IsDarwin13OrHigher, false},
    {"darwin14-64", GuestOS_IsDarwin13OrHigher, true},
    {"darwin14-64", GuestOS_IsDarwin15OrHigher, false},
    {"solaris10", GuestOS_IsSolaris32, true},
    {"solaris10-64", GuestOS_IsSolaris32, false},
    {"solaris11-64", GuestOS_IsSolaris, true},
    {"arm-freebsd14-64", GuestOS_IsFreeBSD, true},
    {"freebsd12", GuestOS_IsFreeBSD, true},
    {"netware6", GuestOS_IsNetware, true},
    {"os2", GuestOS_IsOS2, true},
    {"ecomstation", GuestOS_IsECOMSTATION, true},
    {"ecomstation", GuestOS_IsECOMSTATION2, false},
    {"ecomstation2", GuestOS_IsOS2, true},
    {"vkhost70", GuestOS_IsVkHost70, true},
    {"vkhost80", GuestOS_IsVkHost80, true},
    {"arm-vkhost8", GuestOS_IsVkHost, true},
    {"vkhost65", GuestOS_Is64Bit, true},
    {"vkcrt-64", GuestOS_IsVkCrt, true},
    {"other", GuestOS_Is64Bit, false},
};

TEST(GuestOSTest, PredicateTable)
{
   for (const PredicateCase &c : kPredicates) {
      const int32_t id = GuestOS_GetOSIDByName(c.name);
      // A name that is not found must stop the test, since -1 passed to a predicate could satisfy
      // a row that expects false.
      ASSERT_NE(-1, id) << c.name;
      EXPECT_EQ(c.expected, c.predicate(id)) << c.name;
   }
}

} // namespace
