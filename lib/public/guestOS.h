/*
 * Guest-OS identifiers: one contiguous enumeration from 0x5000 (which, in a set, stands for any
 * guest), their localized display names, and membership tests for families and version ranges.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

#define GUEST_OS_ANY 0x5000
#define GUEST_OS_NONE 0x4FFF

/* GUEST_OS_NONE for null; otherwise GuestMapper_GetGuestIDByName (-1 when unknown). */
VLK_EXPORT int32_t GuestOS_GetOSIDByName(const char *shortName);
/* The localized display name (new); "Unknown" for an identifier outside the enumeration. */
VLK_EXPORT char *GuestOS_Name(int32_t guestOSID);

/* True when the identifier is in the list ended by 0, or the list holds GUEST_OS_ANY. */
VLK_EXPORT bool Gos_InSet(int32_t guestOSID, ...);
/* The same over an array of at most 128 entries ended by 0. */
VLK_EXPORT bool Gos_InSetArray(int32_t guestOSID, const int32_t *set);

VLK_EXPORT bool GuestOS_IsWin9x(int32_t id);
VLK_EXPORT bool GuestOS_IsWinNT4(int32_t id);
VLK_EXPORT bool GuestOS_IsWinNT(int32_t id);
VLK_EXPORT bool GuestOS_IsWinNT32(int32_t id);
VLK_EXPORT bool GuestOS_IsWin2k(int32_t id);
VLK_EXPORT bool GuestOS_IsWinXP(int32_t id);
VLK_EXPORT bool GuestOS_IsWinnet(int32_t id);
VLK_EXPORT bool GuestOS_IsWinVista(int32_t id);
VLK_EXPORT bool GuestOS_IsWin2008(int32_t id);
VLK_EXPORT bool GuestOS_IsWin2008R2(int32_t id);
VLK_EXPORT bool GuestOS_IsWinSeven(int32_t id);
VLK_EXPORT bool GuestOS_IsWinEightClient(int32_t id);
VLK_EXPORT bool GuestOS_IsWinEightServer(int32_t id);
VLK_EXPORT bool GuestOS_IsWinTenClient(int32_t id);
VLK_EXPORT bool GuestOS_IsWinTenServer(int32_t id);
VLK_EXPORT bool GuestOS_IsWinElevenClient(int32_t id);
VLK_EXPORT bool GuestOS_IsWinElevenServer(int32_t id);
VLK_EXPORT bool GuestOS_IsWinVistaOrHigher(int32_t id);
VLK_EXPORT bool GuestOS_IsWinSevenOrHigher(int32_t id);
VLK_EXPORT bool GuestOS_IsWinEightOrHigher(int32_t id);
VLK_EXPORT bool GuestOS_IsWinTenOrHigher(int32_t id);
VLK_EXPORT bool GuestOS_IsWinElevenOrHigher(int32_t id);
VLK_EXPORT bool GuestOS_IsWinXPOrHigher(int32_t id);
VLK_EXPORT bool GuestOS_IsWin2kOrHigher(int32_t id);
VLK_EXPORT bool GuestOS_IsHyperV(int32_t id);
VLK_EXPORT bool GuestOS_IsWin32(int32_t id);
VLK_EXPORT bool GuestOS_IsWin64(int32_t id);
VLK_EXPORT bool GuestOS_IsWin(int32_t id);
VLK_EXPORT bool GuestOS_IsLinux(int32_t id);
VLK_EXPORT bool GuestOS_IsLinux64(int32_t id);
VLK_EXPORT bool GuestOS_IsRHEL9OrHigher(int32_t id);
/* Identifiers whose first row names the guest tools for Linux older than glibc 2.5. */
VLK_EXPORT bool GuestOS_IsLinuxPreGlibc25(int32_t id);
VLK_EXPORT bool GuestOS_IsDarwin(int32_t id);
VLK_EXPORT bool GuestOS_IsDarwin13OrHigher(int32_t id);
VLK_EXPORT bool GuestOS_IsDarwin15OrHigher(int32_t id);
VLK_EXPORT bool GuestOS_IsDarwin18OrHigher(int32_t id);
VLK_EXPORT bool GuestOS_IsDarwin20OrHigher(int32_t id);
VLK_EXPORT bool GuestOS_IsSolaris(int32_t id);
VLK_EXPORT bool GuestOS_IsSolaris32(int32_t id);
VLK_EXPORT bool GuestOS_IsFreeBSD(int32_t id);
VLK_EXPORT bool GuestOS_IsNetware(int32_t id);
VLK_EXPORT bool GuestOS_IsOS2(int32_t id);
VLK_EXPORT bool GuestOS_IsECOMSTATION(int32_t id);
VLK_EXPORT bool GuestOS_IsECOMSTATION2(int32_t id);
VLK_EXPORT bool GuestOS_Is64Bit(int32_t id);
VLK_EXPORT bool GuestOS_IsArm(int32_t id);
/* The platform's own hypervisor: every version, 7.0, 8.0; and its container runtime. */
VLK_EXPORT bool GuestOS_IsVkHost(int32_t id);
VLK_EXPORT bool GuestOS_IsVkHost70(int32_t id);
VLK_EXPORT bool GuestOS_IsVkHost80(int32_t id);
VLK_EXPORT bool GuestOS_IsVkCrt(int32_t id);

VLK_EXTERN_C_END
