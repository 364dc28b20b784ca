/*
 * The caps and the log allowance of a WebSocket listener's pending handshakes.
 */

#include "webSocketAdmission.h"

#include "config.h"
#include "log.h"

#include <utility>

namespace {

constexpr int32_t kDefaultMaxTotal = 256;
constexpr int32_t kDefaultMaxPerAddress = 32;

} // namespace

WebSocketAdmission::Slot::Slot(Slot &&other) noexcept
    : owner_(std::move(other.owner_)), address_(std::move(other.address_))
{
   other.owner_.reset();
}

WebSocketAdmission::Slot &WebSocketAdmission::Slot::operator=(Slot &&other) noexcept
{
   if (this != &other) {
      release();
      owner_ = std::move(other.owner_);
      address_ = std::move(other.address_);
      other.owner_.reset();
   }
   return *this;
}

void WebSocketAdmission::Slot::release()
{
   if (owner_ != nullptr) {
      owner_->Leave(address_);
      owner_.reset();
   }
}

std::shared_ptr<WebSocketAdmission> WebSocketAdmission::Create()
{
   return Create(Config_GetLong(kDefaultMaxTotal, "webSocket.maxPendingHandshakes"),
                 Config_GetLong(kDefaultMaxPerAddress, "webSocket.maxPendingHandshakesPerAddress"));
}

std::shared_ptr<WebSocketAdmission> WebSocketAdmission::Create(int32_t maxTotal,
                                                               int32_t maxPerAddress)
{
   return std::shared_ptr<WebSocketAdmission>(new WebSocketAdmission(maxTotal, maxPerAddress));
}

bool WebSocketAdmission::Admit(const std::string &address, uint64_t nowNs, Slot *slot, bool *quiet)
{
   uint64_t heldBack = 0;
   uint64_t refusedBefore = 0;
   bool refused = false;
   bool logged = false;
   uint32_t pendingNow = 0;
   uint32_t fromAddress = 0;
   {
      std::lock_guard<std::mutex> g(mutex_);
      if (!intervalStarted_ || nowNs - intervalStartNs_ >= kIntervalNs) {
         heldBack = quietInInterval_;
         refusedBefore = refusedInInterval_;
         intervalStarted_ = true;
         intervalStartNs_ = nowNs;
         loggedInInterval_ = 0;
         quietInInterval_ = 0;
         refusedInInterval_ = 0;
      }
      auto it = perAddress_.find(address);
      fromAddress = it != perAddress_.end() ? it->second : 0;
      pendingNow = pending_;
      refused = (maxTotal_ > 0 && pending_ >= static_cast<uint32_t>(maxTotal_)) ||
                (maxPerAddress_ > 0 && fromAddress >= static_cast<uint32_t>(maxPerAddress_));
      logged = loggedInInterval_ < kLoggedPerInterval;
      if (logged) {
         loggedInInterval_++;
      } else if (refused) {
         refusedInInterval_++;
      } else {
         quietInInterval_++;
      }
      if (!refused) {
         pending_++;
         perAddress_[address]++;
      }
   }
   if (heldBack != 0 || refusedBefore != 0) {
      Log("WebSocket listener: the lines of %llu connections were held back and %llu "
          "connections refused unlogged in the last %llu s\n",
          static_cast<unsigned long long>(heldBack), static_cast<unsigned long long>(refusedBefore),
          static_cast<unsigned long long>(kIntervalNs / 1000000000));
   }
   if (refused) {
      if (logged) {
         Log("WebSocket listener: refused a connection from %s: %u handshakes pending, %u from "
             "that address\n",
             address.empty() ? "a local peer" : address.c_str(), pendingNow, fromAddress);
      }
      return false;
   }
   slot->release();
   slot->owner_ = shared_from_this();
   slot->address_ = address;
   *quiet = !logged;
   return true;
}

uint32_t WebSocketAdmission::Pending() const
{
   std::lock_guard<std::mutex> g(mutex_);
   return pending_;
}

void WebSocketAdmission::Leave(const std::string &address)
{
   std::lock_guard<std::mutex> g(mutex_);
   pending_--;
   auto it = perAddress_.find(address);
   if (it != perAddress_.end() && --it->second == 0) {
      perAddress_.erase(it);
   }
}
