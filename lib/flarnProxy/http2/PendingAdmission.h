// The connections of one source address that have not yet completed TLS and their first
// request: at most a share of them (32 by default, "FlarnProxy.MaxPendingConnectionsPerAddress",
// 0 or less for no cap) may be pending at once, so that one address cannot hold the proxy's
// connection cap. A place is held by a Slot from the accept until the first request is
// complete or the connection goes. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace http2 {

class PendingAdmission {
 public:
   static constexpr int32_t kDefaultPerAddress = 32;

   // A pending connection's place; given back on Release or destruction.
   class Slot {
    public:
      Slot() = default;
      Slot(const Slot &) = delete;
      Slot &operator=(const Slot &) = delete;
      ~Slot() { Release(); }
      // Takes a place for address; false (nothing held) when its share is used up. *pending is
      // the address's pending count before this one.
      bool Take(const std::string &address, uint32_t *pending);
      void Release();
      bool Held() const { return held_; }

    private:
      std::string address_;
      bool held_ = false;
   };

   // The share of each address; 0 or less: no cap.
   static void SetPerAddress(int32_t limit);
   static int32_t PerAddress();
   // The addresses with a pending connection (for tests and logs).
   static size_t Addresses();
};

} // namespace http2
