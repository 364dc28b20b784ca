/*
 * The revocation-list cache of the TLS wrapper: downloaded CRLs are kept in memory and as DER
 * files (mode 0600) in a cache directory, named after the first 16 hexadecimal digits of the
 * SHA-256 of their distribution-point URL. A file is used until updatePeriodHours have passed
 * since its last access and the CRL's next-update time has not passed.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/*
 * Enables the cache in directory with the period; a period of 0 or a missing directory disables
 * it. An enabled cache is left as it is. Returns whether the cache is enabled afterwards.
 */
VLK_EXPORT bool SSL_InitCrlCache(const char *directory, uint32_t updatePeriodHours);

VLK_EXPORT bool IsSSLCrlCacheEnabled(void);

VLK_EXTERN_C_END
