/*
 * The log outputs beside the core: the file output (a rotating file in a safe directory), the
 * standard-output, syslog and custom (program callback) outputs. Each reads its options through
 * the readers of logCfg.h from a parameter dictionary, then the configuration, then the
 * configuration under the program's prefix. The Log_InitWith* functions create an output,
 * register it with Log_AddOutput (freeing it and answering null on refusal) and, with a cfg,
 * load the group filters.
 */
#pragma once

#include "dictionary.h"
#include "fileIO.h"
#include "log.h"
#include "logCfg.h"

VLK_EXTERN_C_BEGIN

/* ---- Standard output ("stdio") ---- */

/* Options: "log.stdoutLevel", "log.stderrLevel" and the ".stdio" prefix flags (all false). */
VLK_EXPORT LogOutput *Log_NewStdioOutput(const char *appPrefix, Dictionary *params,
                                         const LogCfgOps *cfg);
/* stdoutLevelName (empty: none) and, withPrefix, time stamps, milliseconds, level and thread. */
VLK_EXPORT LogOutput *Log_InitWithStdioSimpleInt(const char *appPrefix, const LogCfgOps *cfg,
                                                 const char *stdoutLevelName, bool withPrefix);

/* ---- The system log ---- */

/*
 * Options: "log.syslogID" (1 to 48 printable characters without blanks; "$K" reads the program
 * name from "log.syslog.progID.K" and a tag from "log.syslog.extraID.K"), "log.syslogLevel" (5),
 * "log.syslogFacility" (8, a multiple of 8 up to 1016). Null when an option is refused.
 */
VLK_EXPORT LogOutput *Log_NewSyslogOutput(const char *appPrefix, const char *typeName,
                                          Dictionary *params, const LogCfgOps *cfg);
VLK_EXPORT LogOutput *Log_InitWithSyslogInt(const char *appPrefix, Dictionary *params,
                                            const LogCfgOps *cfg);
/* With "log.syslogID" = ident; an empty ident is refused. */
VLK_EXPORT LogOutput *Log_InitWithSyslogSimpleInt(const char *appPrefix, const LogCfgOps *cfg,
                                                  const char *ident);

/* ---- Program callbacks ---- */

/* The record an extended callback receives with each line. */
typedef struct LogCustomMsgRecord {
   uint8_t level;
   uint8_t continuation;
   uint64_t lineLength;
   char timeStamp[64];
   char threadName[32];
   char opId[33];
} LogCustomMsgRecord;

/* Simple callbacks take (level, line); extended ones (record, line). Lines end in '\n'. */
typedef void (*LogCustomMsgFunc)(int32_t level, const char *line);
typedef void (*LogCustomMsgFuncEx)(const LogCustomMsgRecord *record, const char *line);

/* Null for an empty name, a null callback or a level outside -1 to 23. */
VLK_EXPORT LogOutput *Log_NewCustomOutput(const char *typeName, LogCustomMsgFunc callback,
                                          int32_t level);
VLK_EXPORT LogOutput *Log_NewCustomOutputEx(const char *typeName, LogCustomMsgFuncEx callback,
                                            int32_t level);
/* Registers a custom output named "custom". The callback runs without the log lock. */
VLK_EXPORT LogOutput *Log_InitWithCustomInt(const LogCfgOps *cfg, LogCustomMsgFunc callback,
                                            int32_t level);

/* ---- Files ---- */

/* What a file output was configured with. */
typedef struct LogFileParameters {
   uint32_t keepOld;
   uint32_t rotateSize;
   uint32_t throttleThreshold;
   int32_t throttleBytesPerSec;
   bool useTimeStamps;
   bool useMilliseconds;
   bool useThreadName;
   bool useLevelDesignator;
   bool useOpID;
   bool append;
   bool syncAfterWrite;
   bool fastRotation;
} LogFileParameters;

/* Counters of a file output's writes, attached with Log_SetStatsData (times in microseconds). */
typedef struct LogFileStats {
   uint64_t shortWrites;
   uint64_t discardedBytes;
   uint64_t writtenBytes;
   uint64_t minWriteUs;
   uint64_t maxWriteUs;
   uint64_t averageWriteUs;
} LogFileStats;

/*
 * A file output, not yet started: the path from the key named by "log.config", else
 * "log.fileName", else "velkor[-<log.suffix>]-$PID.log" in the user's private log directory
 * ("/var/log/velkor" with "log.systemAreaTemp"). Null when the directory cannot be made safe.
 */
VLK_EXPORT LogOutput *Log_NewFileOutput(const char *appPrefix, const char *typeName,
                                        Dictionary *params, const LogCfgOps *cfg);
/* Registers a file output named "file"; with boundFiles first removes surplus old files. */
VLK_EXPORT LogOutput *Log_InitWithFileInt(const char *appPrefix, Dictionary *params,
                                          const LogCfgOps *cfg, bool boundFiles);
/* The same with only "log.fileName" = fileName. */
VLK_EXPORT LogOutput *Log_InitWithFileSimpleInt(const char *appPrefix, const LogCfgOps *cfg,
                                                const char *fileName);
/* The path of a file output, else null. */
VLK_EXPORT const char *Log_GetOutputFileName(LogOutput *output);
/* The path of the first registered file output, else null. */
VLK_EXPORT const char *Log_GetFileName(void);
VLK_EXPORT bool Log_GetFileObject(LogOutput *output, FileIODescriptor *fd);
VLK_EXPORT bool Log_GetFileParameters(LogOutput *output, LogFileParameters *parameters);
/*
 * Removes the files of dead processes beyond the newest keepOld ones: of a default-named output
 * in its directory, of an output configured as "<dir>/<head>$PID<tail>" in <dir>.
 * match(name, matchPrefix, &pid) decides which names are log files (null: "velkor[-suffix]-<pid>
 * ..." for a default name, "<head><pid>[-<n>]<tail>" for a configured one). True when a file was
 * removed.
 */
typedef bool (*LogFileMatchFunc)(const char *name, const char *matchPrefix, uint32_t *pid);
VLK_EXPORT bool Log_BoundNumFiles(LogOutput *output, LogFileMatchFunc match,
                                  const char *matchPrefix);

VLK_EXTERN_C_END
