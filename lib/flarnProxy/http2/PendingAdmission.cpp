/*
 * Counts the pending connections of each source in one process-wide table under a mutex; a Slot
 * adds one in Take and subtracts it in Release, and an entry is erased when its count reaches
 * zero, so the table does not grow with past sources.
 */
#include "PendingAdmission.h"

#include <algorithm>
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
   // Allocated once and never freed, so a Slot destroyed during program exit still finds a live
   // table.
   static Table *t = new Table();
   return *t;
}

} // namespace

std::string PendingAdmission::SourceOf(const boost::asio::ip::address &address)
{
   if (address.is_v4()) {
      return address.to_string();
   }
   const boost::asio::ip::address_v6 v6 = address.to_v6();
   // Without this case every mapped IPv4 client would fall into the same /64 and share one limit.
   if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
   }
   boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
   std::fill(bytes.begin() + 8, bytes.end(), 0);
   return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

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

bool PendingAdmission::Slot::Take(const std::string &source, uint32_t *pending)
{
   // Gives back a place already held, and does so before the lock below, because Release locks the
   // same non-recursive mutex.
   Release();
   const int32_t limit = gPerAddress;
   Table &t = table();
   std::lock_guard<std::mutex> hold(t.mutex);
   uint32_t &count = t.pending[source];
   *pending = count;
   // A new source has count 0 and passes any positive limit, so a refusal leaves no zero entry
   // behind.
   if (limit > 0 && count >= static_cast<uint32_t>(limit)) {
      return false;
   }
   count++;
   source_ = source;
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
   const auto it = t.pending.find(source_);
   if (it != t.pending.end() && --it->second == 0) {
      t.pending.erase(it);
   }
}

} // namespace http2
