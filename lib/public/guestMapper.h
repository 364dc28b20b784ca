/*
 * Guest-OS short names (such as "ubuntu-64", "rhel9-64", "windows9srv-64", "arm-debian12-64"),
 * their families and versions, and the guest-OS identifiers they map to. Every GuestInfo handed
 * out is new and freed with GuestMapper_DestroyGuestInfo.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Flags of a version: bits 1:0 the width, bit 4 x86, bit 5 Arm. */
#define GUEST_FLAG_32BIT 1u
#define GUEST_FLAG_64BIT 2u
#define GUEST_FLAG_WIDTH_MASK 3u
#define GUEST_FLAG_X86 16u
#define GUEST_FLAG_ARM 32u

/* One version of a family. */
typedef struct GuestInfo {
   char *shortName; /* the row's short name */
   char *family;    /* the family key */
   int32_t major;
   int32_t minor; /* 0: not constrained */
   int32_t third; /* 0: not constrained */
   uint32_t flags;
   int32_t guestOSID;
   const char *toolsImage; /* shared, may be null */
} GuestInfo;

typedef struct GuestInfoIterator GuestInfoIterator;

/*
 * The best version row for a short name: of the family's rows of the name's width, the last one
 * whose version the name's reaches, else the first; null without a family or such a row.
 */
VLK_EXPORT GuestInfo *GuestMapper_GetMatchingGuestInfo(const char *shortName);
/* The identifier of that row, or -1. */
VLK_EXPORT int32_t GuestMapper_GetGuestIDByName(const char *shortName);
/* The first row with the identifier (families and rows in table order), or null. */
VLK_EXPORT GuestInfo *GuestMapper_GetGuestInfoByID(int32_t guestOSID);

/* An iterator before the first row of the first family. */
VLK_EXPORT GuestInfoIterator *GuestMapper_CreateGuestInfoIterator(void);
/* The next row across all families, or null after the last. */
VLK_EXPORT GuestInfo *GuestMapper_NextGuestInfo(GuestInfoIterator *iterator);
/* Null ignored by both. */
VLK_EXPORT void GuestMapper_DestroyGuestInfoIterator(GuestInfoIterator *iterator);
VLK_EXPORT void GuestMapper_DestroyGuestInfo(GuestInfo *info);

VLK_EXTERN_C_END
