// The option readers of the log outputs, the default configuration table, the group filters and
// the common registration of the outputs.

#include "logOptions.h"

#include "config.h"
#include "log.h"
#include "logInt.h"
#include "logTime.h"
#include "str.h"
#include "util.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Resolves log options from three layers: the caller's default, then the parameter dictionary
// under the bare key, then the configuration under the key with its type suffix, and last the same
// name behind the application prefix. A later layer wins when it yields something other than the
// default. The typed readers share Lookup, while strings follow the same order by hand because
// their values are heap copies that change owner. Levels are read as strings and mapped to
// numbers. LogInstallOutput then registers a finished output and loads the group filters from the
// same configuration.
std::string PlainName(const char *key, const char *typeSuffix)
{
   std::string name = key;
   if (typeSuffix != nullptr) {
      name += ".";
      name += typeSuffix;
   }
   return name;
}

bool HasPrefix(const char *appPrefix, bool usePrefix)
{
   return usePrefix && appPrefix != nullptr && appPrefix[0] != '\0';
}

// The layered lookup for one value type: read(name, default) reads the configuration.
template <typename T, typename Read>
T Lookup(const char *appPrefix, const char *typeSuffix, const char *key, const LogCfgOps *cfg,
         bool usePrefix, T defaultValue, T value, Read read)
{
   // Without a configuration the dictionary's value, or the default, is the final answer.
   if (cfg == nullptr) {
      return value;
   }
   const std::string name = PlainName(key, typeSuffix);
   T v = read(name.c_str(), defaultValue);
   // A configured value equal to the default counts as not set and does not displace the
   // dictionary: with default 3, dictionary 5 and a configured 3 the result stays 5.
   if (v != defaultValue) {
      value = v;
   }
   if (HasPrefix(appPrefix, usePrefix)) {
      // With prefix "app", key "log.keepOld" and type "audit", the first lookup is
      // "log.keepOld.audit" and this one "app.log.keepOld.audit", which wins when both are set.
      const std::string full = std::string(appPrefix) + "." + name;
      v = read(full.c_str(), defaultValue);
      if (v != defaultValue) {
         value = v;
      }
   }
   return value;
}

char *CfgGetString(const LogCfgOps *, const char *defaultValue, const char *name)
{
   return Config_GetString(defaultValue, "%s", name);
}
char *CfgCopyDefault(const LogCfgOps *, const char *defaultValue, const char *)
{
   // A fresh copy, so the caller can free the result just as it frees one from getString.
   return defaultValue != nullptr ? Util_SafeStrdup(defaultValue) : nullptr;
}
int32_t CfgGetLong(const LogCfgOps *, int32_t defaultValue, const char *name)
{
   return Config_GetLong(defaultValue, "%s", name);
}
bool CfgGetBool(const LogCfgOps *, bool defaultValue, const char *name)
{
   return Config_GetBool(defaultValue, "%s", name);
}
bool CfgNotSet(const LogCfgOps *, const char *name)
{
   return Config_NotSet("%s", name);
}
int64_t CfgInt64Default(const LogCfgOps *, int64_t defaultValue, const char *)
{
   return defaultValue;
}
double CfgDoubleDefault(const LogCfgOps *, double defaultValue, const char *)
{
   return defaultValue;
}
int32_t CfgTriDefault(const LogCfgOps *, int32_t defaultValue, const char *)
{
   return defaultValue;
}
// The setters do nothing: this table gives read access only.
void CfgSetString(const LogCfgOps *, const char *, const char *) {}
void CfgSetBool(const LogCfgOps *, bool, const char *) {}
void CfgSetLong(const LogCfgOps *, int32_t, const char *) {}
void CfgSetInt64(const LogCfgOps *, int64_t, const char *) {}
void CfgSetDouble(const LogCfgOps *, double, const char *) {}
void CfgUnset(const LogCfgOps *, const char *) {}
void CfgFlush(const LogCfgOps *) {}
int CfgZero(const LogCfgOps *)
{
   return 0;
}

// Filled by position, so the order must follow the member order of LogCfgOps. Only strings, longs,
// booleans and the not-set test reach Config; the other getters hand back the default.
const LogCfgOps kCfgInterface = {
    nullptr,      nullptr,    CfgGetString,     CfgCopyDefault, CfgCopyDefault, CfgSetString,
    CfgSetBool,   CfgSetLong, CfgCopyDefault,   CfgGetLong,     CfgSetInt64,    CfgInt64Default,
    CfgSetDouble, CfgGetBool, CfgDoubleDefault, CfgTriDefault,  CfgSetLong,     CfgSetString,
    CfgSetBool,   CfgSetLong, CfgUnset,         CfgFlush,       CfgNotSet,      CfgZero,
    CfgZero,      CfgZero,    CfgZero,          CfgZero,
};

int32_t LevelOfName(const char *text, int32_t defaultLevel)
{
   // "none" is handled ahead of the name table, so it yields VLK_LOG_NONE and not the fallback
   // level.
   if (strcasecmp(text, "none") == 0) {
      return VLK_LOG_NONE;
   }
   const LogLevelEntry *entry = Log_MapByName(text);
   return entry != nullptr ? entry->level : defaultLevel;
}

} // namespace

const LogCfgOps *Log_CfgInterface(void)
{
   return &kCfgInterface;
}

bool LogGetBoolVar(const char *appPrefix, const char *typeSuffix, const char *key,
                   Dictionary *params, const LogCfgOps *cfg, bool usePrefix, bool defaultValue)
{
   bool value = defaultValue;
   if (params != nullptr) {
      value = *static_cast<const bool *>(Dictionary_Get(params, &defaultValue, DictTypeBool, key));
   }
   return Lookup<bool>(appPrefix, typeSuffix, key, cfg, usePrefix, defaultValue, value,
                       [cfg](const char *name, bool def) { return cfg->getBool(cfg, def, name); });
}

int32_t LogGetInt32Var(const char *appPrefix, const char *typeSuffix, const char *key,
                       Dictionary *params, const LogCfgOps *cfg, bool usePrefix,
                       int32_t defaultValue)
{
   int32_t value = defaultValue;
   if (params != nullptr) {
      value =
          *static_cast<const int32_t *>(Dictionary_Get(params, &defaultValue, DictTypeInt32, key));
   }
   return Lookup<int32_t>(
       appPrefix, typeSuffix, key, cfg, usePrefix, defaultValue, value,
       [cfg](const char *name, int32_t def) { return cfg->getLong(cfg, def, name); });
}

char *LogGetStringVar(const char *appPrefix, const char *typeSuffix, const char *key,
                      Dictionary *params, const LogCfgOps *cfg, bool usePrefix,
                      const char *defaultValue)
{
   // The result is always a heap copy or null, and the caller frees it.
   char *value = defaultValue != nullptr ? Util_SafeStrdup(defaultValue) : nullptr;
   if (params != nullptr) {
      const char *v = *static_cast<const char *const *>(
          Dictionary_Get(params, &defaultValue, DictTypeString, key));
      // The dictionary's answer replaces the copy of the default; it is duplicated because the
      // dictionary keeps its own string.
      free(value);
      value = v != nullptr ? Util_SafeStrdup(v) : nullptr;
   }
   if (cfg == nullptr) {
      return value;
   }
   auto consider = [&](const std::string &name) {
      char *v = cfg->getString(cfg, defaultValue, name.c_str());
      // Two nulls count as equal, and strcmp runs only when both strings exist: if v is set and
      // the default is null, the first test is already true and ends the expression.
      const bool differs = (v == nullptr) != (defaultValue == nullptr) ||
                           (v != nullptr && strcmp(v, defaultValue) != 0);
      if (v != nullptr && differs) {
         free(value);
         // Ownership of the string from getString moves to value here; in the other branch it is
         // released at once.
         value = v;
      } else {
         free(v);
      }
   };
   const std::string name = PlainName(key, typeSuffix);
   consider(name);
   if (HasPrefix(appPrefix, usePrefix)) {
      consider(std::string(appPrefix) + "." + name);
   }
   return value;
}

int32_t LogGetLevel(const char *appPrefix, const char *typeSuffix, const char *key,
                    Dictionary *params, const LogCfgOps *cfg, bool usePrefix, int32_t defaultLevel)
{
   // A null default lets "not configured" be told apart from any text, so the numeric default is
   // applied only here or for an unknown name.
   char *text = LogGetStringVar(appPrefix, typeSuffix, key, params, cfg, usePrefix, nullptr);
   if (text == nullptr) {
      return defaultLevel;
   }
   const int32_t level = LevelOfName(text, defaultLevel);
   free(text);
   return level;
}

void Log_LoadGroupFilters(const char *appPrefix, const LogCfgOps *cfg)
{
   for (LogGroupEntry &group : gLogGroups) {
      char *text = LogGetStringVar(appPrefix, group.name, "log.filter.minLogLevel", nullptr, cfg,
                                   true, nullptr);
      if (text != nullptr) {
         // An unknown level name sets the group to VLK_LOG_NONE, while a group with no entry keeps
         // the level it had.
         group.minLogLevel = LevelOfName(text, VLK_LOG_NONE);
         free(text);
      }
      text = LogGetStringVar(appPrefix, group.name, "log.filter.minStderrLevel", nullptr, cfg, true,
                             nullptr);
      if (text != nullptr) {
         group.minStderrLevel = LevelOfName(text, VLK_LOG_NONE);
         free(text);
      }
   }
}

LogOutput *LogInstallOutput(LogOutput *output, const char *appPrefix, const LogCfgOps *cfg)
{
   // Null passes through, so a constructor's failed result can be handed in without a test.
   if (output == nullptr) {
      return nullptr;
   }
   // The output is owned from here on: if the core refuses it, it is freed and the caller's
   // pointer is dead.
   if (!Log_AddOutput(output)) {
      Log_FreeOutput(output);
      return nullptr;
   }
   if (cfg != nullptr) {
      Log_LoadGroupFilters(appPrefix, cfg);
      LogLevel_UserExtensionCreate();
      LogLevel_Configure(cfg);
   }
   return output;
}
