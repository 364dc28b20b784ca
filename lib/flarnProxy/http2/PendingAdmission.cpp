#include "PendingAdmission.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace http2 {

namespace {

std::atomic<int32_t> gPerAddress{PendingAdmission::kDefaultPerAddress};

struct Table {
   std::mutex mutex;
   std::unordered_map<std::string, uint32_t> pending;
};

Table &table()
{
   static Table *t = new Table();
   return *t;
}

} // namespace

void PendingAdmission::SetPerAddress(int32_t limit)
{
   gPerAddress = limit;
}

int32_t PendingAdmission::PerAddress()
{
   return gPerAddress;
}

size_t PendingAdmission::Addresses()
{
   Table &t = table();
   std::lock_guard<std::mutex> hold(t.mutex);
   return t.pending.size();
}

bool PendingAdmission::Slot::Take(const std::string &address, uint32_t *pending)
{
   Release();
   const int32_t limit = gPerAddress;
   Table &t = table();
   std::lock_guard<std::mutex> hold(t.mutex);
   uint32_t &count = t.pending[address];
   *pending = count;
   if (limit > 0 && count >= static_cast<uint32_t>(limit)) {
      return false;
   }
   count++;
   address_ = address;
   held_ = true;
   return true;
}

void PendingAdmission::Slot::Release()
{
   if (!held_) {
      return;
   }
   held_ = false;
   Table &t = table();
   std::lock_guard<std::mutex> hold(t.mutex);
   const auto it = t.pending.find(address_);
   if (it != t.pending.end() && --it->second == 0) {
      t.pending.erase(it);
   }
}

} // namespace http2
