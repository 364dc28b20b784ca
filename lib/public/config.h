/*
 * The Config_* family: the key name is formatted printf-style into 1024 bytes (a longer name is
 * cut at a character boundary) and the read is forwarded to the matching Preference_* operation.
 * The default comes first, the name format second. The Set and secure members exist for
 * interface compatibility only and stop the process.
 */
#pragma once

#include "preference.h"
#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Longest formatted key name, with its NUL. */
#define CONFIG_NAME_MAX_BYTES 1024

/* New copy of the value (or of the default); null when it is null. The caller frees it. */
VLK_EXPORT char *Config_GetString(const char *defaultValue, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT char *Config_GetStringPlain(const char *defaultValue, const char *fmt, ...)
    VLK_PRINTF(2, 3);
VLK_EXPORT bool Config_GetBool(bool defaultValue, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT int32_t Config_GetLong(int32_t defaultValue, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT int64_t Config_GetInt64(int64_t defaultValue, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT double Config_GetDouble(double defaultValue, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT PreferenceTriState Config_GetTriState(PreferenceTriState defaultValue, const char *fmt,
                                                 ...) VLK_PRINTF(2, 3);

/* The string value with tilde and $ variables expanded; a new string, null for a null value. */
VLK_EXPORT char *Config_GetPathName(const char *defaultValue, const char *fmt, ...)
    VLK_PRINTF(2, 3);

/* True when no layer holds the key with a value of its own (see Preference_NotSet). */
VLK_EXPORT bool Config_NotSet(const char *fmt, ...) VLK_PRINTF(1, 2);

/* The default when the tri-state is -1, else the tri-state itself. */
VLK_EXPORT bool Config_TriToBool(bool defaultValue, PreferenceTriState value);

/* Not implemented in this store: each stops the process with NOT_IMPLEMENTED. */
VLK_EXPORT void Config_SetString(const char *value, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void Config_SetStringPlain(const char *value, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void Config_SetBool(bool value, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void Config_SetLong(int32_t value, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void Config_SetInt64(int64_t value, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void Config_SetDouble(double value, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void Config_Set(void *value, int type, const char *name);
VLK_EXPORT void *Config_Get(void *defaultValue, int type, const char *name);
VLK_EXPORT bool Config_WriteNoMsg(void);
VLK_EXPORT char *Config_GetDataFileKey(void);
VLK_EXPORT void Config_SetBoolPlain(bool value, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void Config_SetLongPlain(int32_t value, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT void Config_SetStringSecure(const char *value, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT bool Config_GetBoolPlain(bool defaultValue, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT int32_t Config_GetLongPlain(int32_t defaultValue, const char *fmt, ...) VLK_PRINTF(2, 3);
VLK_EXPORT char *Config_GetStringSecure(const char *defaultValue, const char *fmt, ...)
    VLK_PRINTF(2, 3);

VLK_EXTERN_C_END
