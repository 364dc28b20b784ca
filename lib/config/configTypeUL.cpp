// Typed setters of the Config_* family: the store is read-only for programs.

#include "config.h"
#include "vlkAssert.h"

extern "C" {

void Config_SetString(const char *, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetStringPlain(const char *, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetBool(bool, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetLong(int32_t, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetInt64(int64_t, const char *, ...)
{
   NOT_IMPLEMENTED();
}

void Config_SetDouble(double, const char *, ...)
{
   NOT_IMPLEMENTED();
}

} // extern "C"
