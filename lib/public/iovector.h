/*
 * Scatter-gather vectors.
 *
 * Plain lists of memory pieces (struct iovec) are copied to and from flat buffers. A sector run
 * (VlkIOV) is a run of sectors of a device with the pieces that hold its bytes; runs can be split,
 * zeroed, compared with zero and copied into each other where they overlap on the device.
 */
#pragma once

#include "vlkBase.h"

#include <sys/uio.h>

VLK_EXTERN_C_BEGIN

typedef struct VlkIOV {
   int64_t startSector;
   int64_t numSectors;
   uint64_t numBytes;
   uint32_t numEntries;
   bool read;
   struct iovec *entries;
   struct iovec *allocEntries; /* pieces allocated apart from the header, freed with it */
} VlkIOV;

/* The base of a marker piece: a run without memory (its single piece has length 0). */
#define IOV_MARKER_BASE ((void *)0xF0F0)

/* Copies the pieces in order into buf until bufSize bytes are copied or the pieces run out. */
VLK_EXPORT void IOV_WriteIovToBuf(const struct iovec *entries, int numEntries, uint8_t *buf,
                                  size_t bufSize);
/* Copies buf into the pieces in order, the same way. A null buf ends the process. */
VLK_EXPORT void IOV_WriteBufToIov(const uint8_t *buf, size_t bufSize, const struct iovec *entries,
                                  int numEntries);
/*
 * Copies up to length bytes from byte offset of the pieces into buf, skipping empty pieces; the
 * bytes copied. An offset at or past the pieces' total is logged and copies nothing.
 */
VLK_EXPORT size_t IOV_WriteIovToBufPlus(const struct iovec *entries, int numEntries, uint8_t *buf,
                                        size_t length, size_t offset);
/*
 * Copies up to length bytes of buf into the pieces from byte offset; the bytes copied. A null buf,
 * or a piece with a null base and a length, ends the process.
 */
VLK_EXPORT size_t IOV_WriteBufToIovPlus(const uint8_t *buf, size_t length,
                                        const struct iovec *entries, int numEntries, size_t offset);

/* A new run with room for numEntries pieces behind the header; the caller fills it in. */
VLK_EXPORT VlkIOV *IOV_Allocate(int numEntries);
/* A copy of the header and the pieces in one block. */
VLK_EXPORT VlkIOV *IOV_Duplicate(const VlkIOV *iov);
/*
 * Copies the header into staticHeader and the pieces into staticEntries when they fit there
 * (numStaticEntries), else into a new array that becomes entries and allocEntries.
 */
VLK_EXPORT VlkIOV *IOV_DuplicateStatic(const VlkIOV *iov, int numStaticEntries,
                                       struct iovec *staticEntries, VlkIOV *staticHeader);
/* Fills a caller's one-piece run over data; such a run is never passed to IOV_Free. */
VLK_EXPORT void IOV_MakeSingleIOV(VlkIOV *header, struct iovec *entry, int64_t startSector,
                                  int64_t numSectors, uint32_t sectorSize, void *data, bool read);
/* Frees the run (and allocEntries). */
VLK_EXPORT void IOV_Free(VlkIOV *iov);
/* Writes numBytes zero bytes through the pieces; pieces that run out first end the process. */
VLK_EXPORT void IOV_Zero(VlkIOV *iov);
/* True when every byte of every piece is 0. */
VLK_EXPORT bool IOV_IsZero(const VlkIOV *iov);
/*
 * Cuts the first numSectors sectors off iov into a new run (sharing a piece the boundary falls in);
 * iov keeps the rest. Runs are below 2^31 bytes.
 */
VLK_EXPORT VlkIOV *IOV_Split(VlkIOV *iov, uint32_t numSectors, uint32_t sectorSize);
/* Copies the bytes where the runs overlap on the device; the bytes copied (0, logged, if none). */
VLK_EXPORT size_t IOV_WriteIovToIov(const VlkIOV *src, VlkIOV *dst, uint32_t sectorSizeShift);
/* Logs the run's header and pieces. */
VLK_EXPORT void IOV_Log(const VlkIOV *iov);

/* A network packet's scatter-gather list: 48-bit addresses with 16-bit lengths, little-endian. */
typedef struct NetSG_Elem {
   uint32_t addrLow;
   uint16_t addrHi;
   uint16_t length;
} NetSG_Elem;

typedef struct NetSG_Array {
   uint16_t addrType; /* copied, not interpreted */
   uint16_t numElements;
   NetSG_Elem sg[];
} NetSG_Array;

/* The sum of the element lengths. */
VLK_EXPORT uint32_t NetSG_GetTotalLength(const NetSG_Array *sg);
/* Copies the header fields and the source's elements; dst must have room for them. */
VLK_EXPORT void NetSG_Copy(NetSG_Array *dst, const NetSG_Array *src);
/*
 * Removes the packet bytes [startOffset, endOffset). A range strictly inside one element splits it,
 * so the list must have room for one more element.
 */
VLK_EXPORT void NetSG_Drop(NetSG_Array *sg, uint32_t startOffset, uint32_t endOffset);

VLK_EXTERN_C_END
