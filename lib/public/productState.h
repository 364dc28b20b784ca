/*
 * The process's product identity: product mask, name, version, build number, capabilities,
 * configuration name, bundle identifier and help pair. Set once at start-up (the first set of
 * each value wins), read by log headers, messages and crash reports; every value has a default.
 * Returned texts belong to the product state unless a contract says "new".
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Fields of ProductState_Serialize and ProductState_Deserialize. */
typedef enum ProductStateSerializationFlags {
   PRODUCTSTATE_FLAG_NONE = 0,
   PRODUCTSTATE_FLAG_PRODUCT = 1 << 0,
   PRODUCTSTATE_FLAG_NAME = 1 << 1,
   PRODUCTSTATE_FLAG_VERSION = 1 << 2,
   PRODUCTSTATE_FLAG_BUILDNUMBER = 1 << 3,
   PRODUCTSTATE_FLAG_CAPABILITIES = 1 << 4,
   PRODUCTSTATE_FLAG_BUNDLEIDENTIFIER = 1 << 7,
} ProductStateSerializationFlags;

/*
 * Sets product, name, version, build number, capabilities and bundle identifier; only the first
 * call has an effect, values already set through their own setters stay, null texts keep their
 * defaults. Always true.
 */
VLK_EXPORT bool ProductState_Set(uint32_t product, const char *name, const char *version,
                                 uint32_t buildNumber, uint64_t capabilities,
                                 const char *bundleIdentifier);

/* First-set-wins setters of single values (the low 32 bits of product count). */
VLK_EXPORT void ProductState_SetProduct(uint64_t product);
VLK_EXPORT void ProductState_SetName(const char *name);
VLK_EXPORT void ProductState_SetConfigName(const char *configName);
VLK_EXPORT void ProductState_SetHelp(uint32_t helpProduct, const char *helpVersion);

/* The product mask; 1 when unset or set to 0. */
VLK_EXPORT uint32_t ProductState_GetProduct(void);
/* True when the product mask shares a bit with product. */
VLK_EXPORT bool ProductState_IsProduct(uint32_t product);
/* The name; the built-in product name by default. */
VLK_EXPORT const char *ProductState_GetName(void);
/* The version; the build's version (the project version) by default. */
VLK_EXPORT const char *ProductState_GetVersion(void);
/* The build number; the build's (VLK_BUILD_NUMBER, 0 unless set) by default. */
VLK_EXPORT uint32_t ProductState_GetBuildNumber(void);
/* "build-N", or "build-00000" for 0; computed once. */
VLK_EXPORT const char *ProductState_GetBuildNumberString(void);
/* The capability word; 0 by default. */
VLK_EXPORT uint64_t ProductState_GetCapabilities(void);
/* The configuration name; the name by default. */
VLK_EXPORT const char *ProductState_GetConfigName(void);
/* The bundle identifier; empty by default. */
VLK_EXPORT const char *ProductState_GetBundleIdentifier(void);
/* "<version> <build text>"; computed once. */
VLK_EXPORT const char *ProductState_GetFullVersion(void);
/* Major, minor and patch of the version (17, 0, 0 for "e.x.p"); null outputs are skipped. */
VLK_EXPORT void ProductState_GetVersionNumber(unsigned int *major, unsigned int *minor,
                                              unsigned int *patch);
/* "Release". */
VLK_EXPORT const char *ProductState_GetCompilationOption(void);
/* "SOFTWARE\Velkor, Inc.\<productName>", new. */
VLK_EXPORT char *ProductState_GetRegistryPathForProduct(const char *productName);
/* The registry path of the current name; computed once. */
VLK_EXPORT const char *ProductState_GetRegistryPath(void);
/*
 * The help pair: the stored help product when set and not 0, else the product mask; the stored
 * help text when set, else the version. Either output may be null; answers the help text.
 */
VLK_EXPORT const char *ProductState_GetHelp(uint32_t *helpProduct, const char **helpText);

/* The fields of the mask as "key=value;" pairs ("#" escapes "#" and ";"), new. */
VLK_EXPORT char *ProductState_Serialize(uint32_t flags);

/*
 * Reads "key=value;" pairs and sets them with ProductState_Set (so they only take effect in a
 * process whose product state was not set yet). Answers the mask of the fields found.
 */
VLK_EXPORT uint32_t ProductState_Deserialize(const char *state);

VLK_EXTERN_C_END
