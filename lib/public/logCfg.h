/*
 * How log outputs read their options: the configuration table they call, and the loading of the
 * log-group thresholds from configuration. An option is read from the program's parameter
 * dictionary, then from the configuration under the plain key (with ".<type>" for an output of a
 * non-standard type name), then under "<prefix>.<key>"; a configured value equal to the default
 * counts as unset.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

typedef struct LogCfgOps LogCfgOps;

/*
 * The configuration operations, each called with the table first. The option readers use
 * getString (a new string or null), getLong and getBool, each answering the default for a name
 * that is not configured; notSet answers whether a name is unconfigured. The other slots are
 * kept for the table's layout and do nothing useful.
 */
struct LogCfgOps {
   void *slot0;
   void *slot1;
   char *(*getString)(const LogCfgOps *cfg, const char *defaultValue, const char *name);
   char *(*getPathName)(const LogCfgOps *cfg, const char *defaultValue, const char *name);
   char *(*getFileName)(const LogCfgOps *cfg, const char *defaultValue, const char *name);
   void (*setString)(const LogCfgOps *cfg, const char *value, const char *name);
   void (*setBool)(const LogCfgOps *cfg, bool value, const char *name);
   void (*setLong)(const LogCfgOps *cfg, int32_t value, const char *name);
   char *(*getStringPlain)(const LogCfgOps *cfg, const char *defaultValue, const char *name);
   int32_t (*getLong)(const LogCfgOps *cfg, int32_t defaultValue, const char *name);
   void (*setInt64)(const LogCfgOps *cfg, int64_t value, const char *name);
   int64_t (*getInt64)(const LogCfgOps *cfg, int64_t defaultValue, const char *name);
   void (*setDouble)(const LogCfgOps *cfg, double value, const char *name);
   bool (*getBool)(const LogCfgOps *cfg, bool defaultValue, const char *name);
   double (*getDouble)(const LogCfgOps *cfg, double defaultValue, const char *name);
   int32_t (*getTriState)(const LogCfgOps *cfg, int32_t defaultValue, const char *name);
   void (*setTriState)(const LogCfgOps *cfg, int32_t value, const char *name);
   void (*setStringPlain)(const LogCfgOps *cfg, const char *value, const char *name);
   void (*setBoolPlain)(const LogCfgOps *cfg, bool value, const char *name);
   void (*setLongPlain)(const LogCfgOps *cfg, int32_t value, const char *name);
   void (*unset)(const LogCfgOps *cfg, const char *name);
   void (*flush)(const LogCfgOps *cfg);
   bool (*notSet)(const LogCfgOps *cfg, const char *name);
   int (*slot23)(const LogCfgOps *cfg);
   int (*slot24)(const LogCfgOps *cfg);
   int (*slot25)(const LogCfgOps *cfg);
   int (*slot26)(const LogCfgOps *cfg);
   int (*slot27)(const LogCfgOps *cfg);
};

/* The system's table: getString, getLong, getBool and notSet go to the Config_* family. */
VLK_EXPORT const LogCfgOps *Log_CfgInterface(void);

/*
 * Sets the thresholds of every log group from "log.filter.minLogLevel.<group>" and
 * "log.filter.minStderrLevel.<group>" (and the same under the prefix); a value that names no level
 * sets -1.
 */
VLK_EXPORT void Log_LoadGroupFilters(const char *appPrefix, const LogCfgOps *cfg);

VLK_EXTERN_C_END
