/*
 * What a WebSocket listener lets connections that have not finished their handshake hold and
 * write. At most "webSocket.maxPendingHandshakes" (256) of them are pending at once, and at most
 * "webSocket.maxPendingHandshakesPerAddress" (32) from one remote address (0 or less: no cap);
 * a connection beyond a cap is ended at accept. Of the connections accepted or refused in each
 * minute, the first ten are logged as usual; the lines of the others are held back (they run
 * with the thread quiet, Log_SetThreadQuiet, until their upgrade is accepted) and one line at the
 * next minute's first connection counts them.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class WebSocketAdmission : public std::enable_shared_from_this<WebSocketAdmission> {
 public:
   /* A pending handshake's place; it is given back on release() or destruction. */
   class Slot {
    public:
      Slot() = default;
      Slot(Slot &&other) noexcept;
      Slot &operator=(Slot &&other) noexcept;
      Slot(const Slot &) = delete;
      Slot &operator=(const Slot &) = delete;
      ~Slot() { release(); }
      void release();

    private:
      friend class WebSocketAdmission;
      std::shared_ptr<WebSocketAdmission> owner_;
      std::string address_;
   };

   static constexpr uint32_t kLoggedPerInterval = 10;
   static constexpr uint64_t kIntervalNs = 60ull * 1000 * 1000 * 1000;

   /* The caps from the settings. */
   static std::shared_ptr<WebSocketAdmission> Create();
   /* The given caps (0 or less: none). */
   static std::shared_ptr<WebSocketAdmission> Create(int32_t maxTotal, int32_t maxPerAddress);

   /*
    * A new connection from address ("" when it has none): false when a cap refuses it; else
    * *slot holds its place and *quiet tells whether its lines are held back. nowNs is the
    * monotonic clock.
    */
   bool Admit(const std::string &address, uint64_t nowNs, Slot *slot, bool *quiet);

   uint32_t Pending() const;

 private:
   WebSocketAdmission(int32_t maxTotal, int32_t maxPerAddress)
       : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress)
   {
   }
   void Leave(const std::string &address);

   const int32_t maxTotal_;
   const int32_t maxPerAddress_;
   mutable std::mutex mutex_;
   uint32_t pending_ = 0;
   std::unordered_map<std::string, uint32_t> perAddress_;
   bool intervalStarted_ = false;
   uint64_t intervalStartNs_ = 0;
   uint32_t loggedInInterval_ = 0;
   uint64_t quietInInterval_ = 0;
   uint64_t refusedInInterval_ = 0;
};
