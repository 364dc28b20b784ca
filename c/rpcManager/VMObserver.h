// Objects that report plug-in loading events to the channel plug-in service's observer interface
// (table number 0x0d), when the service offers one.
#pragma once

#include "RCObject.h"
#include "znxService.h"

#include <cstdint>

namespace VMObserverData {
enum Source : uint32_t { kNone = 0, kZnxService = 1, kRdpVcBridge = 2 };
// "NONE", "ZNXSERVICE", "RDPVCBRIDGE", else "Source?".
const char *SourceName(uint32_t source);
} // namespace VMObserverData

namespace VMPluginObserverData {
enum Event : uint32_t {
   kPluginLoadingStart = 0,
   kPluginLoadingComplete,
   kLoadSucceeded,
   kLoadFailed,
   kBadArch,
   kFileNotFound,
   kWrongFileExtension,
   kExecutePermissionsNotSet,
   kAlreadyLoaded,
   kFunctionNotFound,
   kInitFailed,
   kInvalidToken,
   kDuplicateToken,
   kNotEnabled,
};
// The event's name, "Event?" for other values.
const char *EventName(uint32_t event);
} // namespace VMPluginObserverData

// The record handed to the observer interface's Broadcast.
struct VMPluginObserverRecord {
   uint32_t source;
   uint32_t event;
   const char *name;
   const char *detail;
};

class VMObserver : public RCObject {
 public:
   VMObserver(const ZNX_SERVICE_QUERY_INTERFACE *query, VMObserverData::Source source);
   ~VMObserver() override;
   VMObserver(const VMObserver &) = delete;
   VMObserver &operator=(const VMObserver &) = delete;

   bool HasInterface() const { return table_ != nullptr; }

 protected:
   // The 32-byte table: a u32 version first, slot 3 Broadcast.
   void **table_ = nullptr;
   const VMObserverData::Source source_;
};

class VMPluginObserver : public VMObserver {
 public:
   VMPluginObserver(const ZNX_SERVICE_QUERY_INTERFACE *query, VMObserverData::Source source);
   ~VMPluginObserver() override;

   // True when the event went to the service.
   bool Broadcast(VMPluginObserverData::Event event, const char *name, const char *detail);
};
