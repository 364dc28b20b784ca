// Registry handles.

#include "UserDataMap.h"

#include <atomic>

namespace {

std::atomic<uint64_t> gHandleCounter{0};

} // namespace

// The low 12 bits stay clear for the index: magic 0x1234 and type 5 give 0x12345000.
UserDataHandle MakeHandleBase(uint16_t magic, uint8_t type)
{
   return (UserDataHandle(magic) << 16) | (UserDataHandle(type & 0xF) << 12);
}

// One counter serves every base; the index wraps to 0 after 0xFFF.
UserDataHandle NextHandle(UserDataHandle base)
{
   return base | UserDataHandle((gHandleCounter.fetch_add(1) + 1) & 0xFFF);
}

unsigned HandleIndex(UserDataHandle handle)
{
   return unsigned(handle & 0xFFF);
}

UserDataHandle MakeHandle(UserDataHandle base, unsigned index)
{
   return base | UserDataHandle(index & 0xFFF);
}
