// Plug-in observers.

#include "VMObserver.h"

#include "LogDefault.h"

#include <cstdlib>
#include <cstring>

namespace VMObserverData {

const char *SourceName(uint32_t source)
{
   static const char *const kNames[] = {"NONE", "ZNXSERVICE", "RDPVCBRIDGE"};
   return source < 3 ? kNames[source] : "Source?";
}

} // namespace VMObserverData

namespace VMPluginObserverData {

const char *EventName(uint32_t event)
{
   static const char *const kNames[] = {"PLUGIN_LOADING_START",
                                        "PLUGIN_LOADING_COMPLETE",
                                        "LOAD_SUCCEEDED",
                                        "LOAD_FAILED",
                                        "BAD_ARCH",
                                        "FILE_NOT_FOUND",
                                        "WRONG_FILE_EXTENSTION",
                                        "EXECUTE_PERMISSIONS_NOT_SET",
                                        "ALREADY_LOADED",
                                        "FUNCTION_NOT_FOUND",
                                        "INIT_FAILED",
                                        "INVALID_TOKEN",
                                        "DUPLICATE_TOKEN",
                                        "NOT_ENABLED"};
   return event < sizeof kNames / sizeof kNames[0] ? kNames[event] : "Event?";
}

} // namespace VMPluginObserverData

namespace {

constexpr size_t kTableBytes = 32;

uint32_t Version(void **table)
{
   uint32_t version = 0;
   memcpy(&version, table, sizeof version);
   return version;
}

} // namespace

VMObserver::VMObserver(const ZNX_SERVICE_QUERY_INTERFACE *query, VMObserverData::Source source)
    : source_(source)
{
   static const char kFunction[] =
       "VMObserver::VMObserver(const ZNX_SERVICE_QUERY_INTERFACE*, VMObserverData::Source)";
   const char *name = VMObserverData::SourceName(source);
   if (query == nullptr || query->QueryInterface == nullptr) {
      VM_LOG(kFunction, kLogWarn, "%s: QueryInterface() is NULL", name);
      return;
   }
   void **table = static_cast<void **>(calloc(1, kTableBytes));
   ZnxInterfaceId id;
   ZnxMakeInterfaceId(ZNX_IID_OBSERVER_V1, &id);
   if (table != nullptr && query->QueryInterface(&id, table)) {
      table_ = table;
      VM_LOG(kFunction, kLogDebug, "%s: using observer interface V%d", name, int(Version(table_)));
      return;
   }
   VM_LOG(kFunction, kLogError, "%s: QueryInterface(ObserverInterface_V1) failed", name);
   free(table);
}

VMObserver::~VMObserver()
{
   VM_LOG("virtual VMObserver::~VMObserver()", kLogDebug, "%s",
          VMObserverData::SourceName(source_));
   free(table_);
}

VMPluginObserver::VMPluginObserver(const ZNX_SERVICE_QUERY_INTERFACE *query,
                                   VMObserverData::Source source)
    : VMObserver(query, source)
{
   VM_LOG("VMPluginObserver::VMPluginObserver(const ZNX_SERVICE_QUERY_INTERFACE*, "
          "VMObserverData::Source)",
          kLogDebug, "%s", VMObserverData::SourceName(source));
}

VMPluginObserver::~VMPluginObserver()
{
   VM_LOG("virtual VMPluginObserver::~VMPluginObserver()", kLogDebug, "%s",
          VMObserverData::SourceName(source_));
}

bool VMPluginObserver::Broadcast(VMPluginObserverData::Event event, const char *name,
                                 const char *detail)
{
   static const char kFunction[] =
       "bool VMPluginObserver::Broadcast(VMPluginObserverData::Event, const char*, const char*)";
   // A load failure would be classified further by the plug-in's name; here it stays LOAD_FAILED.
   const VMPluginObserverRecord record = {source_, event, name, detail};
   using BroadcastFn = bool (*)(const char *, uint32_t, const VMPluginObserverRecord *);
   bool sent = false;
   int level;
   const char *outcome;
   if (table_ != nullptr && Version(table_) != 0 && table_[3] != nullptr) {
      sent = reinterpret_cast<BroadcastFn>(table_[3])("VMPluginObserver", 0, &record);
      level = sent ? kLogInfo : kLogError;
      outcome = sent ? "Message sent" : "Failed to broadcast message";
   } else {
      level = kLogDebug;
      outcome = "Failed to get observer interface";
   }
   if (IsLogLevelEnabled(level)) {
      const char *source = VMObserverData::SourceName(source_);
      const char *eventName = VMPluginObserverData::EventName(event);
      if (name != nullptr && detail != nullptr) {
         LogDefault(kFunction, level, "%s, %s, %s[%s] - %s", source, eventName, name, detail,
                    outcome);
      } else if (name != nullptr) {
         LogDefault(kFunction, level, "%s, %s, %s - %s", source, eventName, name, outcome);
      } else {
         LogDefault(kFunction, level, "%s, %s - %s", source, eventName, outcome);
      }
   }
   return sent;
}
