// The caller-buffer receive of a channel, as the display channel uses it: one buffer at a time,
// the next of many buffers of fuzzed sizes and minimums posted as each comes back filled, and a
// stream of messages of fuzzed sizes cut into chunks of a fuzzed length. Whatever the sizes, the
// bytes delivered into the buffers are exactly the messages' bytes in order (all of them once
// enough room was posted), no buffer comes back with more than its size or short of its
// minimum, and the session stays without error. At most 64 messages an input.
//
// Input: byte 0 the buffer count (1-32) and byte 1 the chunk length (64 to 4144); then a size and
// a minimum byte per buffer; then messages of a length byte (times 7) each, their payload made
// from a counter.

#include "klcFuzzSession.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace klcfuzz;

constexpr size_t kMaxMessages = 64;

struct Posted {
   std::vector<uint8_t> bytes;
   uint32_t minimum = 0;
};

struct Receiver {
   std::vector<Posted> buffers;
   std::vector<uint8_t> delivered;
   KlcChannelHandle channel = nullptr;
   bool failed = false;

   void post(size_t i)
   {
      Posted &p = buffers[i];
      if (KLCLIB_RecvBuffer(channel, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()),
                            p.minimum) != 0) {
         failed = true;
      }
   }
};

Receiver *gReceiver = nullptr;

void onBuffer(KlcChannelHandle, uint32_t, void *data, uint32_t len, void *)
{
   Receiver *r = gReceiver;
   auto it = std::find_if(r->buffers.begin(), r->buffers.end(),
                          [&](const Posted &p) { return p.bytes.data() == data; });
   if (it == r->buffers.end() || len > it->bytes.size() || len < it->minimum) {
      abort(); // not a buffer of ours, more than it holds or less than it asked for
   }
   r->delivered.insert(r->delivered.end(), it->bytes.begin(), it->bytes.begin() + len);
   r->post((static_cast<size_t>(it - r->buffers.begin()) + 1) % r->buffers.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   const size_t count = data[0] % 32 + 1;
   const size_t chunk = 64 + static_cast<size_t>(data[1]) * 16;
   if (size < 2 + 2 * count) {
      return 0;
   }
   Harness h;
   KlcSession *s = nullptr;
   KlcSessionHandle session = open(&h, true, &s);
   openFromPeer(4, "f.b");
   KlcChannel *c = KlcGetChannelById(s, 4);
   if (c == nullptr) {
      abort();
   }
   Receiver r;
   gReceiver = &r;
   r.channel = KlcHandleOf(c);
   KlcChannelEvents ev{nullptr, nullptr, onSendComplete, nullptr, onBuffer, nullptr, nullptr};
   KLCLIB_SetChannelEvents(r.channel, &ev, nullptr);
   for (size_t i = 0; i < count; i++) {
      Posted p;
      p.bytes.resize(1 + data[2 + 2 * i] * 8u);
      p.minimum =
          std::min<uint32_t>(1 + data[3 + 2 * i] * 4u, static_cast<uint32_t>(p.bytes.size()));
      r.buffers.push_back(std::move(p));
   }
   r.post(0);
   std::vector<uint8_t> sent;
   uint8_t counter = 0;
   const size_t end = std::min(size, 2 + 2 * count + kMaxMessages);
   for (size_t at = 2 + 2 * count; at < end && h.ctx != nullptr; at++) {
      std::vector<uint8_t> msg(data[at] * 7u);
      for (uint8_t &b : msg) {
         b = counter++;
      }
      // The message in chunks of the chosen length, the last one flagged.
      size_t left = msg.size();
      size_t pos = 0;
      do {
         KlcChunkBuild b{};
         uint8_t *head = KlcBuildChunkHeader(4, false, left, chunk, nullptr, &b);
         std::vector<uint8_t> bytes(head, head + b.headerLen);
         free(head);
         bytes.insert(bytes.end(), msg.begin() + static_cast<long>(pos),
                      msg.begin() + static_cast<long>(pos + b.chunkLen));
         feed(bytes.data(), bytes.size());
         pos += b.chunkLen;
         left = b.bytesLeft;
      } while (left > 0);
      sent.insert(sent.end(), msg.begin(), msg.end());
   }
   KlcDispatchEvents(s->instance);
   if (h.errors != 0 || r.failed || r.delivered.size() > sent.size() ||
       !std::equal(r.delivered.begin(), r.delivered.end(), sent.begin())) {
      abort();
   }
   gReceiver = nullptr;
   close(session, s);
   return 0;
}
