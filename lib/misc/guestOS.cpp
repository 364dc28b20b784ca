// Guest-OS identifiers: display names and membership predicates.

#include "guestOS.h"

#include "guestMapper.h"
#include "guestOSInt.h"
#include "msg.h"

#include <cstdarg>
#include <cstring>

namespace {

#include "guestOSIds.inc"
#include "guestOSSets.inc"

// Answers which operating-system group a numeric guest identifier belongs to, and turns
// identifiers into display names. Groups are zero-terminated arrays scanned linearly, and most
// predicates are a single lookup in one of them. The Windows "or higher" predicates form a chain:
// each tests its own generation and then asks the next newer one. Name lookups and the legacy
// Linux test go through the guest mapper instead. Apart from those calls the code works on
// constant data and keeps no state between calls.
constexpr size_t kMaxSetArray = 128;
constexpr char kUnknownMessage[] = "@&!*@*@(button.guestUnknown)Unknown";
constexpr char kLegacyLinuxTools[] = "vlk-tools-linux-preglibc25.iso";

// Membership in a fixed set ended by 0 (of any length); GUEST_OS_ANY in the set matches all.
bool inSet(int32_t id, const int32_t *set)
{
   // The 0 that ends a set is never compared, so identifier 0 matches only a set that contains
   // GUEST_OS_ANY.
   for (; *set != 0; set++) {
      if (*set == id || *set == GUEST_OS_ANY) {
         return true;
      }
   }
   return false;
}

// These lists carry no length, so the closing 0 must stay last; without it inSet would read past
// the array.
const int32_t kWin9x[] = {kGuestWin95, kGuestWin98, kGuestWinMe, 0};
const int32_t kWinNT4[] = {kGuestWinNT, 0};
const int32_t kWin2k[] = {kGuestWin2000Pro, kGuestWin2000Serv, kGuestWin2000AdvServ, 0};
const int32_t kWinXP[] = {kGuestWinXPHome, kGuestWinXPPro, kGuestWinXPPro_64, 0};
const int32_t kWinnet[] = {
    kGuestWinNetWeb,         kGuestWinNetBusiness,      kGuestWinNetStandard,
    kGuestWinNetStandard_64, kGuestWinNetEnterprise,    kGuestWinNetEnterprise_64,
    kGuestWinNetDatacenter,  kGuestWinNetDatacenter_64, 0};
const int32_t kWinVista[] = {kGuestWinVista, kGuestWinVista_64, 0};
// The Longhorn identifiers make up the 2008 server generation; the R2 release has its own list,
// which is grouped with Windows 7 further down.
const int32_t kWin2008[] = {kGuestWinLonghorn, kGuestWinLonghorn_64, 0};
const int32_t kWin2008R2[] = {kGuestWin2008R2_64, 0};
const int32_t kWinSeven[] = {kGuestWinSeven, kGuestWinSeven_64, 0};
const int32_t kWinEightClient[] = {kGuestWinEight, kGuestWinEight_64, 0};
const int32_t kWinEightServer[] = {kGuestWinEightServer_64, 0};
const int32_t kWinTenClient[] = {kGuestWinTen, kGuestWinTen_64, kGuestWinTen_Arm, 0};
// The 2019 and 2022 servers count as members of the Windows 10 server generation.
const int32_t kWinTenServer[] = {kGuestWinTenServer_64, kGuestWinTenServer2019_64,
                                 kGuestWinTenServer2022_64, 0};
const int32_t kWinElevenClient[] = {kGuestWinEleven_64, kGuestWinEleven_Arm, 0};
const int32_t kWinElevenServer[] = {kGuestWinElevenServer_64, 0};
// Consulted by GuestOS_IsWinElevenOrHigher, which is how this identifier enters all the older "or
// higher" ranges.
const int32_t kWinNextServer[] = {kGuestWinNextServer_64, 0};
const int32_t kHyperV[] = {kGuestWinHyperV_64, 0};
// The 32-bit members of the NT line.
const int32_t kWinNT32[] = {kGuestWinNT,
                            kGuestWin2000Pro,
                            kGuestWin2000Serv,
                            kGuestWin2000AdvServ,
                            kGuestWinXPHome,
                            kGuestWinXPPro,
                            kGuestWinNetWeb,
                            kGuestWinNetBusiness,
                            kGuestWinNetStandard,
                            kGuestWinNetEnterprise,
                            kGuestWinNetDatacenter,
                            kGuestWinVista,
                            kGuestWinLonghorn,
                            kGuestWinSeven,
                            kGuestWinEight,
                            kGuestWinTen,
                            0};
// The three lists nest: an eComStation 2 guest is also an eComStation guest and an OS/2 guest, so
// a new eComStation identifier belongs in more than one of them.
const int32_t kOS2[] = {kGuestOS2, kGuesteComStation, kGuesteComStation2, 0};
const int32_t kEComStation[] = {kGuesteComStation, kGuesteComStation2, 0};
const int32_t kEComStation2[] = {kGuesteComStation2, 0};
const int32_t kRHEL9OrHigher[] = {kGuestRHEL9_64, 0};
const int32_t kVkHost70[] = {kGuestVkHost70, 0};
const int32_t kVkHost80[] = {kGuestVkHost80, 0};

} // namespace

// For sets supplied by a caller. Unlike inSet it examines at most kMaxSetArray (128) entries, so
// members from index 128 on are ignored.
bool Gos_InSetArray(int32_t guestOSID, const int32_t *set)
{
   for (size_t i = 0; i < kMaxSetArray && set[i] != 0; i++) {
      if (set[i] == guestOSID || set[i] == GUEST_OS_ANY) {
         return true;
      }
   }
   return false;
}

// The argument list must end with a 0 of type int32_t, because nothing else tells va_arg where to
// stop.
bool Gos_InSet(int32_t guestOSID, ...)
{
   va_list ap;
   va_start(ap, guestOSID);
   bool found = false;
   for (int32_t member = va_arg(ap, int32_t); member != 0; member = va_arg(ap, int32_t)) {
      if (member == guestOSID || member == GUEST_OS_ANY) {
         found = true;
         // Leaves the loop instead of returning, so that va_end runs on a match too.
         break;
      }
   }
   va_end(ap);
   return found;
}

// A null name gives GUEST_OS_NONE here, while a name the table does not match gives the mapper's
// -1.
int32_t GuestOS_GetOSIDByName(const char *shortName)
{
   return shortName == nullptr ? GUEST_OS_NONE : GuestMapper_GetGuestIDByName(shortName);
}

// The name table starts at GUEST_OS_ANY, so that identifier maps to index 0 and the last valid one
// is kGuestEnd - 1. Identifiers outside the range get the unknown text and never index the table.
char *GuestOS_Name(int32_t guestOSID)
{
   const bool known = guestOSID >= GUEST_OS_ANY && guestOSID < kGuestEnd;
   return Msg_GetString(known ? kGuestNames[guestOSID - GUEST_OS_ANY] : kUnknownMessage);
}

bool GuestOS_IsWin9x(int32_t id)
{
   return inSet(id, kWin9x);
}
bool GuestOS_IsWinNT4(int32_t id)
{
   return inSet(id, kWinNT4);
}
bool GuestOS_IsWinNT32(int32_t id)
{
   return inSet(id, kWinNT32);
}
bool GuestOS_IsWin2k(int32_t id)
{
   return inSet(id, kWin2k);
}
bool GuestOS_IsWinXP(int32_t id)
{
   return inSet(id, kWinXP);
}
// Covers 32-bit and 64-bit editions alike; combine it with GuestOS_IsWin32 or GuestOS_IsWin64 to
// tell them apart.
bool GuestOS_IsWinnet(int32_t id)
{
   return inSet(id, kWinnet);
}
bool GuestOS_IsWinVista(int32_t id)
{
   return inSet(id, kWinVista);
}
bool GuestOS_IsWin2008(int32_t id)
{
   return inSet(id, kWin2008);
}
bool GuestOS_IsWin2008R2(int32_t id)
{
   return inSet(id, kWin2008R2);
}
bool GuestOS_IsWinSeven(int32_t id)
{
   return inSet(id, kWinSeven);
}
bool GuestOS_IsWinEightClient(int32_t id)
{
   return inSet(id, kWinEightClient);
}
bool GuestOS_IsWinEightServer(int32_t id)
{
   return inSet(id, kWinEightServer);
}
bool GuestOS_IsWinTenClient(int32_t id)
{
   return inSet(id, kWinTenClient);
}
bool GuestOS_IsWinTenServer(int32_t id)
{
   return inSet(id, kWinTenServer);
}
bool GuestOS_IsWinElevenClient(int32_t id)
{
   return inSet(id, kWinElevenClient);
}
bool GuestOS_IsWinElevenServer(int32_t id)
{
   return inSet(id, kWinElevenServer);
}
bool GuestOS_IsHyperV(int32_t id)
{
   return inSet(id, kHyperV);
}

// The newest end of the "or higher" chain. An identifier added here is at once accepted by every
// older range, since each of them ends up calling this function.
bool GuestOS_IsWinElevenOrHigher(int32_t id)
{
   return inSet(id, kWinElevenClient) || inSet(id, kWinElevenServer) || inSet(id, kWinNextServer);
}

bool GuestOS_IsWinTenOrHigher(int32_t id)
{
   return inSet(id, kWinTenClient) || inSet(id, kWinTenServer) || GuestOS_IsWinElevenOrHigher(id);
}

bool GuestOS_IsWinEightOrHigher(int32_t id)
{
   return inSet(id, kWinEightClient) || inSet(id, kWinEightServer) || GuestOS_IsWinTenOrHigher(id);
}

// For kGuestWinTenServer2019_64 both lists here miss, the Windows 8 step misses as well, and the
// Windows 10 step finds it in kWinTenServer.
bool GuestOS_IsWinSevenOrHigher(int32_t id)
{
   return inSet(id, kWinSeven) || inSet(id, kWin2008R2) || GuestOS_IsWinEightOrHigher(id);
}

// Hyper-V joins the chain at this step, so it counts as Vista or higher and also for the older
// ranges.
bool GuestOS_IsWinVistaOrHigher(int32_t id)
{
   return inSet(id, kWinVista) || inSet(id, kWin2008) || inSet(id, kHyperV) ||
          GuestOS_IsWinSevenOrHigher(id);
}

bool GuestOS_IsWinXPOrHigher(int32_t id)
{
   return inSet(id, kWinXP) || inSet(id, kWinnet) || GuestOS_IsWinVistaOrHigher(id);
}

bool GuestOS_IsWin2kOrHigher(int32_t id)
{
   return inSet(id, kWin2k) || GuestOS_IsWinXPOrHigher(id);
}

// The whole NT line of both widths; the 9x family stays outside.
bool GuestOS_IsWinNT(int32_t id)
{
   return inSet(id, kWinNT4) || GuestOS_IsWin2kOrHigher(id);
}

// Uses the explicit 32-bit list, not the generation lists, so a new 32-bit NT identifier has to be
// entered in both places.
bool GuestOS_IsWin32(int32_t id)
{
   return inSet(id, kWin9x) || inSet(id, kWinNT32);
}

// The intersection of the NT line with the general 64-bit set, so a 64-bit Windows identifier must
// be present in both to be recognised.
bool GuestOS_IsWin64(int32_t id)
{
   return GuestOS_IsWinNT(id) && inSet(id, kSet64Bit);
}

// An NT identifier that is neither in kWinNT32 nor in kSet64Bit is not reported as Windows here,
// even if GuestOS_IsWinNT accepts it.
bool GuestOS_IsWin(int32_t id)
{
   return GuestOS_IsWin32(id) || GuestOS_IsWin64(id);
}

bool GuestOS_IsLinux(int32_t id)
{
   return inSet(id, kSetLinux);
}
bool GuestOS_IsLinux64(int32_t id)
{
   return inSet(id, kSetLinux64);
}
bool GuestOS_IsRHEL9OrHigher(int32_t id)
{
   return inSet(id, kRHEL9OrHigher);
}

// Decides by the tools image in the mapper's table instead of a list: a guest is legacy when its
// first table row names exactly this image. An unknown identifier or a row without an image gives
// false.
bool GuestOS_IsLinuxPreGlibc25(int32_t id)
{
   GuestInfo *info = GuestMapper_GetGuestInfoByID(id);
   const bool legacy = info != nullptr && info->toolsImage != nullptr &&
                       strcmp(info->toolsImage, kLegacyLinuxTools) == 0;
   // Must come after the comparison, which reads through info. It also accepts the null of a
   // failed lookup.
   GuestMapper_DestroyGuestInfo(info);
   return legacy;
}

bool GuestOS_IsDarwin(int32_t id)
{
   return inSet(id, kSetDarwin);
}
// The Darwin levels are separate lists and do not call each other as the Windows ones do, so a new
// release has to be entered in each level it satisfies.
bool GuestOS_IsDarwin13OrHigher(int32_t id)
{
   return inSet(id, kSetDarwin13OrHigher);
}
bool GuestOS_IsDarwin15OrHigher(int32_t id)
{
   return inSet(id, kSetDarwin15OrHigher);
}
bool GuestOS_IsDarwin18OrHigher(int32_t id)
{
   return inSet(id, kSetDarwin18OrHigher);
}
bool GuestOS_IsDarwin20OrHigher(int32_t id)
{
   return inSet(id, kSetDarwin20OrHigher);
}
bool GuestOS_IsSolaris(int32_t id)
{
   return inSet(id, kSetSolaris);
}
bool GuestOS_IsSolaris32(int32_t id)
{
   return inSet(id, kSetSolaris32);
}
bool GuestOS_IsFreeBSD(int32_t id)
{
   return inSet(id, kSetFreeBSD);
}
bool GuestOS_IsNetware(int32_t id)
{
   return inSet(id, kSetNetware);
}
bool GuestOS_IsOS2(int32_t id)
{
   return inSet(id, kOS2);
}
bool GuestOS_IsECOMSTATION(int32_t id)
{
   return inSet(id, kEComStation);
}
bool GuestOS_IsECOMSTATION2(int32_t id)
{
   return inSet(id, kEComStation2);
}
// The same set decides GuestOS_IsWin64, so a change to it also alters the Windows predicates.
bool GuestOS_Is64Bit(int32_t id)
{
   return inSet(id, kSet64Bit);
}
bool GuestOS_IsArm(int32_t id)
{
   return inSet(id, kSetArm);
}
bool GuestOS_IsVkHost(int32_t id)
{
   return inSet(id, kSetVkHost);
}
// Matches this single release and not later ones; GuestOS_IsVkHost covers the whole group.
bool GuestOS_IsVkHost70(int32_t id)
{
   return inSet(id, kVkHost70);
}
bool GuestOS_IsVkHost80(int32_t id)
{
   return inSet(id, kVkHost80);
}
bool GuestOS_IsVkCrt(int32_t id)
{
   return inSet(id, kSetVkCrt);
}
