// The received display bytes the decoder has not taken yet, in arrival order: each entry the
// unconsumed tail of one channel buffer (kept until its last byte is taken, then returned to the
// channel layer), or bytes of the client's own.
#pragma once

#include "klclib.h"

#include <cstdint>
#include <deque>
#include <string>

struct SrClientRecvBuf {
   KlcChannelHandle channel = nullptr; // the buffer's channel; null for own bytes
   uint8_t *data = nullptr;            // the channel buffer as delivered, or own.data()
   uint64_t remaining = 0;
   uint64_t offset = 0;
   std::string own;

   // An entry of a channel buffer of length bytes whose first consumed bytes are taken.
   static SrClientRecvBuf Create(KlcChannelHandle channel, void *data, uint64_t length,
                                 uint64_t consumed)
   {
      SrClientRecvBuf b;
      b.channel = channel;
      b.data = static_cast<uint8_t *>(data);
      b.remaining = length - consumed;
      b.offset = consumed;
      return b;
   }
   // An entry of bytes of the client's own.
   static SrClientRecvBuf Own(std::string bytes)
   {
      SrClientRecvBuf b;
      b.own = std::move(bytes);
      b.remaining = b.own.size();
      return b;
   }
   const uint8_t *Next() const
   {
      return channel != nullptr ? data + offset
                                : reinterpret_cast<const uint8_t *>(own.data()) + offset;
   }
};

class SrClientRecvBufQueue {
 public:
   void Enqueue(SrClientRecvBuf entry) { entries_.push_back(std::move(entry)); }
   // The head entry; false when empty.
   bool Dequeue(SrClientRecvBuf &entry)
   {
      if (entries_.empty()) {
         return false;
      }
      entry = std::move(entries_.front());
      entries_.pop_front();
      return true;
   }
   // Puts an entry back at the head, so that it is taken next.
   void Requeue(SrClientRecvBuf entry) { entries_.push_front(std::move(entry)); }
   bool IsEmpty() const { return entries_.empty(); }
   // Takes out every entry of the channel (their buffers go back to the caller to return).
   template <typename Return> void DropChannel(KlcChannelHandle channel, Return returnBuffer)
   {
      for (auto it = entries_.begin(); it != entries_.end();) {
         if (it->channel == channel && channel != nullptr) {
            returnBuffer(it->channel, it->data);
            it = entries_.erase(it);
         } else {
            ++it;
         }
      }
   }

 private:
   std::deque<SrClientRecvBuf> entries_;
};
