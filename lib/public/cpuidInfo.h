/*
 * A store of the answers of the processor identification instruction (CPUID), keyed by level
 * (EAX input) and subleaf (ECX input), for one or more processors: filling it through a query
 * function, combining processors into their common features, deriving a virtual processor, and
 * making feature bits consistent (XSAVE state components, hardware virtualization). A store is
 * owned by one thread at a time.
 */
#pragma once

#include "msrCache.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef enum CpuidVendor {
   CPUID_VENDOR_UNKNOWN = 0,
   CPUID_VENDOR_INTEL = 2, /* "GenuineIntel" */
   CPUID_VENDOR_AMD = 3,   /* "AuthenticAMD" */
   CPUID_VENDOR_CYRIX = 4, /* "CyrixInstead" */
   CPUID_VENDOR_VIA = 5,   /* "CentaurHauls" */
   CPUID_VENDOR_HYGON = 6, /* "HygonGenuine" */
} CpuidVendor;

/* One answer; present when any field is non-zero. */
typedef struct CpuidInfoNode {
   uint32_t level;
   uint32_t subleaf;
   uint32_t eax;
   uint32_t ebx;
   uint32_t ecx;
   uint32_t edx;
} CpuidInfoNode;

/* The answers of the level table's fixed slots. */
#define CPUID_INFO_NUM_FIXED_NODES 125
/* Levels of the level table (ordinals 0 to 58). */
#define CPUID_INFO_NUM_LEVELS 59
/* Overflow nodes kept by CpuidInfo_CopyToVMM. */
#define CPUID_INFO_VMM_MAX_OVERFLOW 100

struct CpuidInfoList;

/* One processor's answers; allocated zeroed. */
typedef struct CpuidInfo {
   uint32_t vendor; /* CpuidVendor */
   char vendorText[13];
   CpuidInfoNode nodes[CPUID_INFO_NUM_FIXED_NODES];
   /* Null, a heap list, or the inline marker (all bits set): the list follows the structure. */
   struct CpuidInfoList *overflow;
} CpuidInfo;

/* Bytes a destination of CpuidInfo_CopyToVMM must have. */
VLK_EXPORT size_t CpuidInfo_VMMSize(void);

/* One processor's answer in a query record. */
typedef struct CpuidQueryEntry {
   uint64_t tag;
   uint32_t eax;
   uint32_t ebx;
   uint32_t ecx;
   uint32_t edx;
} CpuidQueryEntry;

/* The question (level, subleaf) for numCPUs processors. */
typedef struct CpuidQuery {
   uint32_t level;
   uint32_t subleaf;
   uint32_t numCPUs;
   CpuidQueryEntry entries[];
} CpuidQuery;

/* Fills every entry (its tag included) and answers true, or false; numCPUs stays. */
typedef bool (*CpuidQueryFunction)(CpuidQuery *query);

/* Iteration state over the present nodes in ascending (level, subleaf) order. */
typedef struct CpuidInfoIter {
   const CpuidInfo *info;
   uint32_t slot;
   uint32_t overflowIndex;
} CpuidInfoIter;

VLK_EXPORT CpuidInfo *CpuidInfo_New(void);
/* Frees the info and its heap list; null ignored. */
VLK_EXPORT void CpuidInfo_Free(CpuidInfo *info);
/* Frees the lists of n consecutive infos and the array; null ignored. */
VLK_EXPORT void CpuidInfo_FreeArray(CpuidInfo *infos, uint32_t n);
/* True when every field, the vendor text, every node and the overflow pointer are zero. */
VLK_EXPORT bool CpuidInfo_IsEmpty(const CpuidInfo *info);
/* A new info with the same nodes; its list is a heap list with capacity = count. */
VLK_EXPORT CpuidInfo *CpuidInfo_Clone(const CpuidInfo *info);
/*
 * Copies src into dst (CpuidInfo_VMMSize bytes) with at most 100 overflow nodes inline behind it;
 * each dropped node is logged ("Cpuid vmm discard: ...").
 */
VLK_EXPORT void CpuidInfo_CopyToVMM(CpuidInfo *dst, const CpuidInfo *src);

/* Stores (or replaces) the node and returns it; level 0 subleaf 0 recomputes the vendor. */
VLK_EXPORT CpuidInfoNode *CpuidInfo_Update(CpuidInfo *info, uint32_t level, uint32_t subleaf,
                                           uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
/* The node, or null when absent. */
VLK_EXPORT CpuidInfoNode *CpuidInfoNodePtr(const CpuidInfo *info, uint32_t level, uint32_t subleaf);
/* Removes the node (an emptied heap list is freed); level 0 subleaf 0 recomputes the vendor. */
VLK_EXPORT void CpuidInfo_RemoveLevel(CpuidInfo *info, uint32_t level, uint32_t subleaf);
/* Removes every node whose level lies in first..last. */
VLK_EXPORT void CpuidInfo_RemoveLevels(CpuidInfo *info, uint32_t first, uint32_t last);
/* Removes level 0xD subleaf i. */
VLK_EXPORT void CpuidInfo_ClearXsaveSubleaf(CpuidInfo *info, uint32_t i);

VLK_EXPORT void CpuidInfo_IterInit(const CpuidInfo *info, CpuidInfoIter *iter);
/* The next present node in *node; false and null at the end. */
VLK_EXPORT bool CpuidInfo_Next(CpuidInfoIter *iter, const CpuidInfoNode **node);

/* The level of an ordinal of the level table and its subleaf count; above 58 is fatal. */
VLK_EXPORT uint32_t CpuidInfo_FindLevel(uint32_t ordinal, uint32_t *numSubleaves);
/* Short names of the 59 levels ("0" ... "826") and of the registers ("eax" ... "edx"). */
VLK_EXPORT extern const char *const CpuidInfo_shortLevelName[CPUID_INFO_NUM_LEVELS];
VLK_EXPORT extern const char *const CpuidInfo_regName[4];

/* An array of n infos filled for n processors (CpuidInfo_FreeArray), or null on failure. */
VLK_EXPORT CpuidInfo *CpuidInfo_Populate(uint32_t n, CpuidQueryFunction query);
/* Fills one info; false for a null info or on failure. */
VLK_EXPORT bool CpuidInfo_PopulateOneCPU(CpuidInfo *info, CpuidQueryFunction query);
/* Executes CPUID on the calling processor; requires one processor; tag 0. */
VLK_EXPORT bool CpuidInfo_SimpleCPUIDQueryFunction(CpuidQuery *query);
/* Answers every entry of the record from the info: the node's registers, or zeros. */
VLK_EXPORT void CpuidInfo_Query(const CpuidInfo *info, CpuidQuery *query);

/* The vendor of level 0's registers. */
VLK_EXPORT CpuidVendor CpuidInfo_ComputeVendor(uint32_t eax, uint32_t ebx, uint32_t ecx,
                                               uint32_t edx);
/* The vendor text of level 0's registers (eax, ebx, ecx, edx): EBX, EDX, ECX and a NUL. */
VLK_EXPORT void CpuidInfo_RegsVendorStr(const uint32_t regs[4], char text[13]);
/* Recomputes vendor and vendor text from level 0. */
VLK_EXPORT void CpuidInfo_UpdateVendor(CpuidInfo *info);
/* The processor brand text without leading spaces, NUL-terminated in 48 bytes. */
VLK_EXPORT void CpuidInfo_ExtractName(const CpuidInfo *info, char name[48]);

/* A new info with the features common to n processors. */
VLK_EXPORT CpuidInfo *CpuidInfo_FindCommonFeatures(const CpuidInfo *infos, uint32_t n);
/* A new info describing a virtual processor derived from info. */
VLK_EXPORT CpuidInfo *CpuidInfo_Synthesize(const CpuidInfo *info);
/* Clears level 1 ECX bits 5, 6 and 26. */
VLK_EXPORT void CpuidInfo_AdjustForNoMigrateMask(CpuidInfo *info);
/* Makes the XSAVE-related bits and the level 0xD subleaves consistent. */
VLK_EXPORT void CpuidInfo_AdjustXSAVE(CpuidInfo *info);
/* Keeps VT-x and SVM only when the MSRs (processor 0) and the SVM leaf make them usable. */
VLK_EXPORT void CpuidInfo_Normalize(CpuidInfo *info, const MSRCache *msrs);

VLK_EXTERN_C_END
