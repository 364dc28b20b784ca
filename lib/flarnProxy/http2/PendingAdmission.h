// The connections of one source that have not yet completed TLS and their first request: at
// most a share of them (32 by default, "FlarnProxy.MaxPendingConnectionsPerAddress", 0 or less
// for no cap) may be pending at once, so that one source cannot hold the proxy's connection cap.
// A source is an IPv4 address, or an IPv6 /64 network (one holder has a whole /64). A place is
// held by a Slot from the accept until the first request is complete or the connection goes.
// Safe from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>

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
      // Takes a place for source; false (nothing held) when its share is used up. *pending is
      // the source's pending count before this one.
      bool Take(const std::string &source, uint32_t *pending);
      void Release();
      bool Held() const { return held_; }

    private:
      std::string source_;
      bool held_ = false;
   };

   // The source a peer address counts under: an IPv4 address (also one mapped into IPv6) as
   // its text, an IPv6 address as its /64 network ("2001:db8:1:2::/64").
   static std::string SourceOf(const boost::asio::ip::address &address);
   // The share of each source; 0 or less: no cap.
   static void SetPerAddress(int32_t limit);
   static int32_t PerAddress();
   // The sources with a pending connection (for tests and logs).
   static size_t Addresses();
};

} // namespace http2
