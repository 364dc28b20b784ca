/*
 * The known-host identity store: which identity (for example the SHA-1 digest of a
 * certificate) a host name presented before. SslId is the identity value; SslIdDb is a small
 * database with two back ends: a known-hosts style text file (host names optionally stored as
 * salted keyed hashes) and a process-wide in-memory table whose entries expire.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

enum {
   SSLID_TYPE_NONE = 0,
   SSLID_TYPE_CERT_SHA1 = 1,
};

enum {
   SSLID_DELETE_NONE = 0,
   SSLID_DELETE_MARK = 1,
   SSLID_DELETE_REMOVE = 2,
};

typedef struct SslId {
   uint8_t *data;
   size_t length;
   char *base64;
   size_t base64Size;
   char *hexDump;
   size_t hexDumpSize;
   int32_t idType;
} SslId;

typedef struct SslIdDb SslIdDb;

/* The operations every back end begins with. */
struct SslIdDb {
   bool (*add)(SslIdDb *db, const char *hostName, const SslId *id);
   SslId *(*get)(SslIdDb *db, const char *hostName, int32_t idType);
   bool (*del)(SslIdDb *db, const char *hostName, int32_t idType);
};

/* A copy of the bytes; length 0 gives null. */
VLK_EXPORT SslId *SslId_FromBinary(int32_t idType, const uint8_t *bytes, size_t length);
/* Decodes standard Base64; invalid text or an empty result gives null. */
VLK_EXPORT SslId *SslId_FromBase64(int32_t idType, const char *text);
/* Hex byte values separated by ":" (white space allowed after a value, a trailing ":" too). */
VLK_EXPORT SslId *SslId_FromHexDump(int32_t idType, const char *text);
/* Null allowed. */
VLK_EXPORT void SslId_Release(SslId *id);
/* Same type, length and bytes. */
VLK_EXPORT bool SslId_Equals(const SslId *a, const SslId *b);
VLK_EXPORT int32_t SslId_GetIdType(const SslId *id);
VLK_EXPORT size_t SslId_GetBinarySize(const SslId *id);
VLK_EXPORT size_t SslId_GetBase64Size(const SslId *id);
VLK_EXPORT size_t SslId_GetHexDumpSize(const SslId *id);
VLK_EXPORT const uint8_t *SslId_GetAsBinary(const SslId *id);
/* Made on first use, owned by the id. */
VLK_EXPORT const char *SslId_GetAsBase64(SslId *id);
/* Lower-case byte pairs separated by ":", made on first use, owned by the id. */
VLK_EXPORT const char *SslId_GetAsHexDump(SslId *id);
/* The copy functions stop the process when size is too small. */
VLK_EXPORT size_t SslId_ToBinary(const SslId *id, uint8_t *out, size_t size);
VLK_EXPORT size_t SslId_ToBase64(const SslId *id, char *out, size_t size);
VLK_EXPORT size_t SslId_ToHexDump(const SslId *id, char *out, size_t size);

VLK_EXPORT bool SslIdDb_AddKnownId(SslIdDb *db, const char *hostName, const SslId *id);
VLK_EXPORT SslId *SslIdDb_GetKnownId(SslIdDb *db, const char *hostName, int32_t idType);
VLK_EXPORT bool SslIdDb_DeleteKnownId(SslIdDb *db, const char *hostName, int32_t idType);

/* Sets the file back end's constants; call before using a file db. */
VLK_EXPORT void SslIdDb_InitFileDbBackend(void);
/*
 * A db on an existing readable and writable file (delete method 0), or null. Every operation
 * opens the file under its file lock (shared to read, exclusive to change it).
 */
VLK_EXPORT SslIdDb *SslIdDb_OpenFileDb(const char *path, bool hashHostNames);
/* Creates the file (mode 0600) when missing, then opens it. */
VLK_EXPORT SslIdDb *SslIdDb_CreateFileDb(const char *path, bool hashHostNames);
VLK_EXPORT void SslIdDb_SetFileDbDeleteMethod(SslIdDb *db, int32_t method);
/* Frees the db (the file stays). */
VLK_EXPORT void SslIdDb_CloseFileDb(SslIdDb *db);
VLK_EXPORT bool SslIdFileDb_GetHashHostNamesDefault(void);
VLK_EXPORT bool SslIdFileDb_GetHashHostNames(const SslIdDb *db);
/* The process-wide in-memory db; entries unused for 300 s expire at the next add. */
VLK_EXPORT SslIdDb *SslIdDb_OpenMemoryDb(void);
VLK_EXPORT void SslIdDb_CloseMemoryDb(SslIdDb *db);

VLK_EXTERN_C_END
