/*
 * The process-wide preference store: six dictionary layers searched in a fixed order (global
 * settings, non-persistent values, user preferences, user defaults, host defaults, site defaults).
 * Reads before Preference_Init return their defaults. Keys compare without regard to ASCII case.
 * Thread-safe: every lookup holds the store's recursive lock "preferenceLock".
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* Tri-state values: -1 default, 0 false, 1 true. */
typedef int PreferenceTriState;

/* Builds and installs the store with the user files, unless one is installed; always true. */
VLK_EXPORT bool Preference_Init(void);

/* Builds and installs the store without the user files, unless one is installed. */
VLK_EXPORT void Preference_DisableUserPreferences(void);

/* Removes and frees the installed store; nothing when none is. No reader may run meanwhile. */
VLK_EXPORT void Preference_Exit(void);

/*
 * Typed reads of the first layer that holds the name. A missing key read with a non-zero default
 * records that default, which later reads of the key return whatever default they pass.
 */
VLK_EXPORT bool Preference_GetBool(bool defaultValue, const char *name);
VLK_EXPORT int32_t Preference_GetLong(int32_t defaultValue, const char *name);
VLK_EXPORT int64_t Preference_GetInt64(int64_t defaultValue, const char *name);
VLK_EXPORT PreferenceTriState Preference_GetTriState(PreferenceTriState defaultValue,
                                                     const char *name);
VLK_EXPORT double Preference_GetDouble(double defaultValue, const char *name);

/* New copy of the string value (the caller frees it), null for a null value. */
VLK_EXPORT char *Preference_GetString(const char *defaultValue, const char *name);

/*
 * As Preference_GetString and Preference_GetBool over the layers a user cannot write (the user
 * preferences and user defaults are skipped), for settings that choose code to load. A missing
 * key gives the default and records nothing.
 */
VLK_EXPORT char *Preference_GetSystemString(const char *defaultValue, const char *name);
VLK_EXPORT bool Preference_GetSystemBool(bool defaultValue, const char *name);

/* As Preference_GetString with a leading tilde and $ variables expanded (Util_ExpandString). */
VLK_EXPORT char *Preference_GetPathName(const char *defaultValue, const char *name);

/* True when no store is installed or no layer defines the name other than by a recorded default. */
VLK_EXPORT bool Preference_NotSet(const char *name);

/*
 * Stores "name=value" in the non-persistent layer; with overwrite an existing entry is replaced,
 * without it the pair is added only when the layer lacks the name. The store must be installed.
 */
VLK_EXPORT void Preference_SetFromString(const char *nameEqualsValue, bool overwrite);

/* Logs every layer under its title, leaving out recorded defaults. The store must be installed. */
VLK_EXPORT void Preference_Log(void);

VLK_EXTERN_C_END

VLK_EXTERN_C_BEGIN

/*
 * The library directory: "libdir" of the host defaults file alone (never of a user file),
 * default "/usr/lib/velkor"; a new string. Message catalogs live below it.
 */
VLK_EXPORT char *PreferenceGetLibDir(void);

VLK_EXTERN_C_END
