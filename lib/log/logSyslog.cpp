// The system-log output: each line through syslog(3) at the priority of its level, with an RFC
// 5424 structured-data element for the operation identifier and the program's tag.

#include "logInt.h"
#include "logOptions.h"
#include "logOutputs.h"

#include "str.h"
#include "util.h"
#include "vthreadBase.h"

#include <syslog.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The private enterprise number in the structured-data identifier "msg@<number>".
constexpr int kEnterpriseNumber = 32473;
// Counted without the terminator: ValidIdent accepts 48 bytes and rejects 49.
constexpr size_t kMaxIdentBytes = 48;
constexpr int32_t kDefaultFacility = 8; // LOG_USER
// The facility sits in bits 3 to 9, above the three priority bits. 24 lies within the mask and is
// accepted; 25 also has bit 0 set, so Log_NewSyslogOutput refuses it.
constexpr int32_t kFacilityMask = 0x3F8;

struct SyslogOutput {
   LogOutput header; // first: the core's pointer is the output's
   // Owned, and null when no tag is configured. openlog may keep this very pointer, so the string
   // has to outlive the connection.
   char *ident;
   // Owned, and filled only through the '$' form of log.syslogID. Null leaves the parameter out of
   // each line.
   char *extraID;
   // Lets SyslogFree skip closelog for an output that was never started, since the syslog
   // connection is shared by the whole process.
   bool opened;
   int32_t facility;
};

// Folds the levels into five priorities. Level 12 is sent as LOG_DEBUG, and a number outside 0 to
// 23 as LOG_INFO.
int PriorityOfLevel(int32_t level)
{
   switch (level) {
   case 0:
   case 4:
      return LOG_NOTICE;
   case 1:
   case 2:
      return LOG_ERR;
   case 3:
      return LOG_WARNING;
   case 5:
   case 6:
   case 7:
      return LOG_INFO;
   default:
      return level >= 8 && level <= 23 ? LOG_DEBUG : LOG_INFO;
   }
}

// A PARAM-VALUE with '"', '\' and ']' escaped.
std::string EscapeParam(const char *value)
{
   std::string out;
   for (const char *p = value; *p != '\0'; p++) {
      // Unescaped, these characters would end the value or the element early: a]b becomes a\]b.
      if (*p == '"' || *p == '\\' || *p == ']') {
         out += '\\';
      }
      out += *p;
   }
   return out;
}

// Chooses the element by which of the two identifiers exist, and sends bare text when neither
// does. The escaped copies are temporaries that live until syslog returns, so their c_str pointers
// stay valid for the call. The precision in %.*s limits the text to length bytes.
void SyslogLog(LogOutput *output, LogMsgInfo *info, size_t length, const char *text)
{
   auto *self = reinterpret_cast<SyslogOutput *>(output);
   const int priority = PriorityOfLevel(info->levelEntry->level);
   const int n = static_cast<int>(length);
   const bool haveOp = info->opId[0] != '\0';
   if (haveOp && self->extraID != nullptr) {
      syslog(priority, "[%s@%d opID=\"%s\" extraID=\"%s\"] %.*s", "msg", kEnterpriseNumber,
             EscapeParam(info->opId).c_str(), EscapeParam(self->extraID).c_str(), n, text);
   } else if (haveOp) {
      syslog(priority, "[%s@%d opID=\"%s\"] %.*s", "msg", kEnterpriseNumber,
             EscapeParam(info->opId).c_str(), n, text);
   } else if (self->extraID != nullptr) {
      syslog(priority, "[%s@%d extraID=\"%s\"] %.*s", "msg", kEnterpriseNumber,
             EscapeParam(self->extraID).c_str(), n, text);
   } else {
      syslog(priority, "%.*s", n, text);
   }
}

bool SyslogStart(LogOutput *output)
{
   auto *self = reinterpret_cast<SyslogOutput *>(output);
   self->opened = true;
   // Has to precede the first syslog call, which would otherwise open the connection with a
   // default tag and facility.
   openlog(self->ident, LOG_PID, self->facility);
   const LogProductInfo product = LogGetProductInfo();
   auto known = [](const char *s) { return s != nullptr ? s : "unknown"; };
   char line[512];
   const int len = Str_Snprintf(line, sizeof line, "Log for %s version=%s build=%s option=%s\n",
                                known(product.name), known(product.version),
                                known(product.buildNumber), known(product.compilationOption));
   // Zeroed, so opId is empty and the header line carries an extraID at most.
   LogMsgInfo info{};
   info.levelEntry = Log_MapByLevel(VLK_LOG_INFO);
   Str_Snprintf(info.threadName, sizeof info.threadName, "%s", VThreadBase_CurName());
   LogGetTime(&info);
   LogLock(output->state, true);
   // A negative result gives no usable length, so the text in the buffer is measured instead.
   SyslogLog(output, &info, len < 0 ? strlen(line) : static_cast<size_t>(len), line);
   LogLock(output->state, false);
   return true;
}

// Also serves outputs refused halfway through construction, where unset strings are still null and
// free ignores them. closelog comes before ident is freed because the C library may still refer to
// it.
void SyslogFree(LogOutput *output)
{
   auto *self = reinterpret_cast<SyslogOutput *>(output);
   output->version = 0;
   if (self->opened) {
      closelog();
   }
   free(output->typeName);
   free(self->ident);
   free(self->extraID);
   free(self);
}

bool ValidIdent(const char *ident)
{
   const size_t n = strlen(ident);
   if (n < 1 || n > kMaxIdentBytes) {
      return false;
   }
   for (const char *p = ident; *p != '\0'; p++) {
      // Refuses spaces and control characters. The cast matters because isgraph is undefined for
      // negative char values other than EOF.
      if (!isgraph(static_cast<unsigned char>(*p))) {
         return false;
      }
   }
   return true;
}

} // namespace

LogOutput *Log_NewSyslogOutput(const char *appPrefix, const char *typeName, Dictionary *params,
                               const LogCfgOps *cfg)
{
   if ((appPrefix != nullptr && appPrefix[0] == '\0') || typeName == nullptr ||
       typeName[0] == '\0') {
      return nullptr;
   }
   // The plain type reads unsuffixed keys, while a type named "extra" reads log.syslogLevel.extra
   // first.
   const char *typeSuffix = strcmp(typeName, "syslog") == 0 ? nullptr : typeName;
   Log("Using POSIX syslog APIs\n");
   auto *self = static_cast<SyslogOutput *>(Util_SafeCalloc(1, sizeof(SyslogOutput)));
   LogOutput &h = self->header;
   h.version = 1;
   h.type = kLogOutputSyslog;
   h.typeName = Util_SafeStrdup(typeName);
   h.logFn = SyslogLog;
   h.startFn = SyslogStart;
   h.freeFn = SyslogFree;
   h.disableThrottlingFn = LogOutputNoThrottling;
   h.setStatsDataFn = LogOutputNoStats;
   auto refuse = [self]() -> LogOutput * {
      SyslogFree(&self->header);
      return nullptr;
   };

   self->ident = LogGetStringVar(appPrefix, typeSuffix, "log.syslogID", params, cfg, true, nullptr);
   if (self->ident != nullptr && self->ident[0] == '\0') {
      return refuse();
   }
   bool validate = self->ident != nullptr;
   // A leading '$' names another pair of options: "$web" takes the tag from log.syslog.progID.web
   // and the extra identifier from log.syslog.extraID.web. The tag found there is not expanded
   // again.
   if (self->ident != nullptr && self->ident[0] == '$') {
      if (self->ident[1] == '\0') {
         return refuse();
      }
      // Copied first, because the name lies inside the string freed on the next line.
      const std::string k = self->ident + 1;
      free(self->ident);
      self->ident = LogGetStringVar(appPrefix, typeSuffix, ("log.syslog.progID." + k).c_str(),
                                    params, cfg, true, nullptr);
      self->extraID = LogGetStringVar(appPrefix, typeSuffix, ("log.syslog.extraID." + k).c_str(),
                                      params, cfg, true, nullptr);
      if (self->extraID != nullptr && self->extraID[0] == '\0') {
         return refuse();
      }
      // An unset progID leaves ident null and is accepted, whereas an empty one fails ValidIdent.
      validate = self->ident != nullptr;
   }
   if (validate && !ValidIdent(self->ident)) {
      return refuse();
   }
   h.level = LogGetLevel(appPrefix, typeSuffix, "log.syslogLevel", params, cfg, true, VLK_LOG_INFO);
   h.stderrLevel =
       LogGetLevel(appPrefix, nullptr, "log.stderrLevel", nullptr, cfg, true, VLK_LOG_NONE);
   self->facility = LogGetInt32Var(appPrefix, typeSuffix, "log.syslogFacility", params, cfg, true,
                                   kDefaultFacility);
   if (self->facility < 0 || (self->facility & ~kFacilityMask) != 0) {
      return refuse();
   }
   return &h;
}

LogOutput *Log_InitWithSyslogInt(const char *appPrefix, Dictionary *params, const LogCfgOps *cfg)
{
   LogOutput *output = Log_NewSyslogOutput(appPrefix, "syslog", params, cfg);
   return LogInstallOutput(output, appPrefix, cfg);
}

LogOutput *Log_InitWithSyslogSimpleInt(const char *appPrefix, const LogCfgOps *cfg,
                                       const char *ident)
{
   // Unlike a missing configured tag, a missing ident is refused here. A '$' name works too, since
   // ident goes through the same option lookup.
   if (ident == nullptr || ident[0] == '\0') {
      return nullptr;
   }
   Dictionary *params = Dictionary_Create();
   Dictionary_Set(params, &ident, DictTypeString, "log.syslogID");
   LogOutput *output = Log_InitWithSyslogInt(appPrefix, params, cfg);
   Dictionary_Free(params);
   return output;
}
