// Typed parameters and return values of RPC messages.

#include "ZNXServiceCommand.h"

#include "FunctionTrace.h"
#include "LogDefault.h"
#include "RPCManager.h"

#include <cstring>

namespace {

// The variant setters' slots, in the order of the value types.
constexpr int kCharSlot = 4;

} // namespace

template <class T>
bool ZNXServiceCommand::Add(Family family, int typeSlot, T value, const std::string *name,
                            const char *function)
{
   using InitFn = bool (*)(ZNX_RPC_VARIANT *);
   using SetFn = bool (*)(ZNX_RPC_VARIANT *, T);
   using ClearFn = void (*)(ZNX_RPC_VARIANT *);
   InitFn init = ZnxSlot<InitFn>(variant_, 1);
   SetFn set = ZnxSlot<SetFn>(variant_, typeSlot);
   ClearFn clear = ZnxSlot<ClearFn>(variant_, 3);
   ZNX_RPC_VARIANT variant = {};
   if (init == nullptr || !init(&variant)) {
      VM_LOG(function, kLogDebug, "Failed to initialize variant.\n");
      return false;
   }
   if (set == nullptr || !set(&variant, value)) {
      VM_LOG(function, kLogDebug, "Failed to create variant.\n");
      return false;
   }
   bool ok = false;
   switch (family) {
   case kParam: {
      using AppendFn = int (*)(void *, ZNX_RPC_VARIANT *);
      AppendFn append = ZnxSlot<AppendFn>(context_, 7);
      ok = append != nullptr && append(message_, &variant) == 1;
      break;
   }
   case kNamedParam: {
      using AppendNamedFn = int (*)(void *, const char *, ZNX_RPC_VARIANT *);
      AppendNamedFn append = ZnxSlot<AppendNamedFn>(context_, 9);
      ok = append != nullptr && append(message_, name->c_str(), &variant) == 1;
      break;
   }
   case kReturnVal: {
      using AppendFn = int (*)(void *, ZNX_RPC_VARIANT *);
      AppendFn append = ZnxSlot<AppendFn>(context_, 14);
      ok = append != nullptr && append(message_, &variant) != 0;
      break;
   }
   }
   if (!ok) {
      VM_LOG(function, kLogDebug, "%s",
             family == kReturnVal ? "Failed to append return value.\n"
                                  : "Failed to append parameter.\n");
   }
   if (clear != nullptr) {
      clear(&variant);
   }
   return ok;
}

#define COMMAND_TYPE(T, text, slot)                                                                \
   bool ZNXServiceCommand::AddParam(T value)                                                       \
   {                                                                                               \
      return Add<T>(kParam, slot, value, nullptr, "bool ZNXServiceCommand::AddParam(" text ")");   \
   }                                                                                               \
   bool ZNXServiceCommand::AddNamedParam(T value, const std::string &name)                         \
   {                                                                                               \
      return Add<T>(kNamedParam, slot, value, &name,                                               \
                    "bool ZNXServiceCommand::AddNamedParam(" text ", const std::string&)");        \
   }                                                                                               \
   bool ZNXServiceCommand::AppendReturnVal(T value)                                                \
   {                                                                                               \
      return Add<T>(kReturnVal, slot, value, nullptr,                                              \
                    "bool ZNXServiceCommand::AppendReturnVal(" text ")");                          \
   }

COMMAND_TYPE(char, "char", kCharSlot)
COMMAND_TYPE(short, "short int", kCharSlot + 1)
COMMAND_TYPE(unsigned short, "short unsigned int", kCharSlot + 2)
COMMAND_TYPE(int32_t, "int32_t", kCharSlot + 3)
COMMAND_TYPE(uint32_t, "uint32_t", kCharSlot + 4)
COMMAND_TYPE(int64_t, "int64", kCharSlot + 5)
COMMAND_TYPE(uint64_t, "uint64", kCharSlot + 6)
COMMAND_TYPE(float, "float", kCharSlot + 7)
COMMAND_TYPE(double, "double", kCharSlot + 8)
COMMAND_TYPE(const char *, "const char*", kCharSlot + 9)
COMMAND_TYPE(const ZNX_RPC_BLOB *, "const ZNX_RPC_BLOB*", kCharSlot + 10)

int ZNXServiceCommand::GetParamCount()
{
   using CountFn = int (*)(void *);
   CountFn count = ZnxSlot<CountFn>(context_, 6);
   return count != nullptr ? count(message_) : 0;
}

int ZNXServiceCommand::GetReturnValCount()
{
   using CountFn = int (*)(void *);
   CountFn count = ZnxSlot<CountFn>(context_, 13);
   return count != nullptr ? count(message_) : 0;
}

bool ZNXServiceCommand::Read(int count, int index, const char *function)
{
   if (index < 0 || index >= count) {
      VM_LOG(function, kLogDebug, "Index [%d] out of range [%d].\n", index, count);
      return false;
   }
   return true;
}

bool ZNXServiceCommand::GetParam(int index, ZNX_RPC_VARIANT *value)
{
   static const char kFunction[] = "bool ZNXServiceCommand::GetParam(int, ZNX_RPC_VARIANT*)";
   if (!Read(GetParamCount(), index, kFunction)) {
      return false;
   }
   using GetFn = bool (*)(void *, int, ZNX_RPC_VARIANT *);
   GetFn get = ZnxSlot<GetFn>(context_, 8);
   if (get == nullptr || !get(message_, index, value)) {
      VM_LOG(kFunction, kLogDebug, "Failed to get parameter at index [%d].\n", index);
      return false;
   }
   return true;
}

bool ZNXServiceCommand::GetNamedParam(int index, std::string &name, ZNX_RPC_VARIANT *value)
{
   static const char kFunction[] =
       "bool ZNXServiceCommand::GetNamedParam(int, std::string&, ZNX_RPC_VARIANT*)";
   if (!Read(GetParamCount(), index, kFunction)) {
      return false;
   }
   using GetNamedFn = bool (*)(void *, int, char *, int, ZNX_RPC_VARIANT *);
   GetNamedFn get = ZnxSlot<GetNamedFn>(context_, 10);
   char buffer[256] = {};
   if (get == nullptr || !get(message_, index, buffer, sizeof buffer, value)) {
      VM_LOG(kFunction, kLogDebug, "Failed to get param at index [%d].\n", index);
      return false;
   }
   // The service fills at most 256 bytes; a name without its NUL ends there.
   name.assign(buffer, strnlen(buffer, sizeof buffer));
   return true;
}

bool ZNXServiceCommand::GetReturnVal(int index, ZNX_RPC_VARIANT *value)
{
   static const char kFunction[] = "bool ZNXServiceCommand::GetReturnVal(int, ZNX_RPC_VARIANT*)";
   FunctionTrace trace(kLogDebug, kFunction, nullptr);
   if (!Read(GetReturnValCount(), index, kFunction)) {
      return false;
   }
   using GetFn = bool (*)(void *, int, ZNX_RPC_VARIANT *);
   GetFn get = ZnxSlot<GetFn>(context_, 15);
   if (get == nullptr || !get(message_, index, value)) {
      VM_LOG(kFunction, kLogDebug, "Failed to get return value at index [%d].\n", index);
      return false;
   }
   return true;
}

int64_t ZNXServiceCommand::ContextSlot2(uint64_t argument)
{
   using SlotFn = int64_t (*)(void *, uint64_t);
   SlotFn slot = ZnxSlot<SlotFn>(context_, 2);
   return slot != nullptr ? slot(message_, argument) : 0;
}

bool ZNXServiceCommand::ContextSlot3(uint64_t argument)
{
   using SlotFn = int64_t (*)(void *, uint64_t);
   SlotFn slot = ZnxSlot<SlotFn>(context_, 3);
   return slot != nullptr && slot(message_, argument) != 0;
}
