// The option readers of the log outputs and their common registration.

#pragma once

#include "dictionary.h"
#include "log.h"
#include "logCfg.h"

// An option from params (by key), then cfg under key[.typeSuffix], then under
// appPrefix.key[.typeSuffix] when usePrefix; a configured value equal to the default is unset.
bool LogGetBoolVar(const char *appPrefix, const char *typeSuffix, const char *key,
                   Dictionary *params, const LogCfgOps *cfg, bool usePrefix, bool defaultValue);
int32_t LogGetInt32Var(const char *appPrefix, const char *typeSuffix, const char *key,
                       Dictionary *params, const LogCfgOps *cfg, bool usePrefix,
                       int32_t defaultValue);
// A new string or null.
char *LogGetStringVar(const char *appPrefix, const char *typeSuffix, const char *key,
                      Dictionary *params, const LogCfgOps *cfg, bool usePrefix,
                      const char *defaultValue);
// A level name read as a string: "none" (any case) -1, a level name its number, else the default.
int32_t LogGetLevel(const char *appPrefix, const char *typeSuffix, const char *key,
                    Dictionary *params, const LogCfgOps *cfg, bool usePrefix, int32_t defaultLevel);

// The tail of every Log_InitWith*: registers output (freeing it and answering null on refusal or
// when output is null) and, with a cfg, loads the group filters and configures the levels.
LogOutput *LogInstallOutput(LogOutput *output, const char *appPrefix, const LogCfgOps *cfg);
