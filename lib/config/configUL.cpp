// The Config_* family: formatted key names forwarded to the preference store.

#include "config.h"
#include "preference.h"
#include "str.h"
#include "vlkAssert.h"

#include <cstdarg>

namespace {

// The key name formatted into a 1024-byte buffer; a longer name is cut at a character boundary.
struct KeyName {
   char text[CONFIG_NAME_MAX_BYTES];
   KeyName(const char *fmt, va_list ap) VLK_PRINTF(2, 0)
   {
      Str_Vsnprintf(text, sizeof text, fmt, ap);
   }
};

} // namespace

#define CONFIG_KEY(fmt)                                                                            \
   va_list ap;                                                                                     \
   va_start(ap, fmt);                                                                              \
   KeyName key(fmt, ap);                                                                           \
   va_end(ap)

extern "C" {

char *Config_GetString(const char *defaultValue, const char *fmt, ...)
{
   CONFIG_KEY(fmt);
   return Preference_GetString(defaultValue, key.text);
}

char *Config_GetStringPlain(const char *defaultValue, const char *fmt, ...)
{
   CONFIG_KEY(fmt);
   return Preference_GetString(defaultValue, key.text);
}

bool Config_GetBool(bool defaultValue, const char *fmt, ...)
{
   CONFIG_KEY(fmt);
   return Preference_GetBool(defaultValue, key.text);
}

int32_t Config_GetLong(int32_t defaultValue, const char *fmt, ...)
{
   CONFIG_KEY(fmt);
   return Preference_GetLong(defaultValue, key.text);
}

int64_t Config_GetInt64(int64_t defaultValue, const char *fmt, ...)
{
   CONFIG_KEY(fmt);
   return Preference_GetInt64(defaultValue, key.text);
}

double Config_GetDouble(double defaultValue, const char *fmt, ...)
{
   CONFIG_KEY(fmt);
   return Preference_GetDouble(defaultValue, key.text);
}

PreferenceTriState Config_GetTriState(PreferenceTriState defaultValue, const char *fmt, ...)
{
   CONFIG_KEY(fmt);
   return Preference_GetTriState(defaultValue, key.text);
}

char *Config_GetPathName(const char *defaultValue, const char *fmt, ...)
{
   CONFIG_KEY(fmt);
   return Preference_GetPathName(defaultValue, key.text);
}

bool Config_NotSet(const char *fmt, ...)
{
   CONFIG_KEY(fmt);
   return Preference_NotSet(key.text);
}

bool Config_TriToBool(bool defaultValue, PreferenceTriState value)
{
   return value == -1 ? defaultValue : value != 0;
}

void Config_Set(void *, int, const char *)
{
   NOT_IMPLEMENTED();
}

void *Config_Get(void *, int, const char *)
{
   NOT_IMPLEMENTED();
}

bool Config_WriteNoMsg(void)
{
   NOT_REACHED();
}

char *Config_GetDataFileKey(void)
{
   NOT_REACHED();
}

void Config_SetBoolPlain(bool, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetLongPlain(int32_t, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetStringSecure(const char *, const char *, ...)
{
   NOT_IMPLEMENTED();
}

bool Config_GetBoolPlain(bool, const char *, ...)
{
   NOT_IMPLEMENTED();
}

int32_t Config_GetLongPlain(int32_t, const char *, ...)
{
   NOT_IMPLEMENTED();
}

char *Config_GetStringSecure(const char *, const char *, ...)
{
   NOT_IMPLEMENTED();
}

} // extern "C"
