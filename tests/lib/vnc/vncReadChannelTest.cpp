// The read channel against a recording transport: parts within one delivery, re-reading a part
// longer, putting bytes back, the read requests' minimum and room, the size limit, channels
// without a read function, any chunking of a message stream, and the fatal misuses.

#include "vncReadChannel.h"

#include "vncError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

// Drives a read channel by hand and records what it asks for and what it hands out. `next` and
// `more` queue a handler and name a part; Start makes the channel call `onRead`, which stores a
// `Request`; `deliver` writes bytes where the newest request points and completes the read. That
// completion runs `onPart` for a part that is whole, which records the part and runs the oldest
// handler, and the handler may name the following part from inside the call. A test therefore
// names a part, starts the channel and then delivers.
struct Request {
   uint8_t *destination;
   uint32_t minimum;
   uint32_t room;
};

// The channel's object and transport: continuations are queued handlers, deliveries are written
// where the last read request pointed.
class Script {
 public:
   using Handler = std::function<void(uint8_t *, uint32_t)>;

   explicit Script(uint32_t maxSize, bool withRead = true)
   {
      channel = VNCReadChannel_Create(maxSize, withRead ? onRead : nullptr, this, this);
   }
   ~Script() { VNCReadChannel_Destroy(channel); }
   // The channel holds this object's address as its callback data, and the destructor destroys the
   // channel, so a copy would share both.
   Script(const Script &) = delete;
   Script &operator=(const Script &) = delete;

   // Names the next part and the handler that receives it.
   void next(uint32_t n, Handler h)
   {
      // Queued before the channel learns of the part, so a handler is in place whenever `onPart`
      // is called.
      handlers.push_back(std::move(h));
      VNCReadChannel_ReadNext(channel, n, onPart);
   }
   void more(uint32_t n, Handler h)
   {
      handlers.push_back(std::move(h));
      VNCReadChannel_ReadMore(channel, n, onPart);
   }
   // Writes bytes at the last request and reports them.
   int32_t deliver(const std::string &bytes)
   {
      EXPECT_FALSE(requests.empty());
      // Only the newest request counts, as the destination can change from one request to the
      // next. A test may deliver fewer bytes than the minimum or more, but not more than the room.
      const Request r = requests.back();
      EXPECT_LE(bytes.size(), r.room);
      memcpy(r.destination, bytes.data(), bytes.size());
      return VNCReadChannel_CompleteRead(channel, (uint32_t)bytes.size());
   }

   VNCReadChannel *channel;
   std::vector<Request> requests;
   std::deque<Handler> handlers;
   std::vector<std::string> parts; // every part handed to a continuation

 private:
   static void onRead(void *data, uint8_t *destination, uint32_t minimum, uint32_t room)
   {
      static_cast<Script *>(data)->requests.push_back({destination, minimum, room});
   }
   static void onPart(void *object, uint8_t *bytes, uint32_t n, uint32_t nAgain)
   {
      auto *self = static_cast<Script *>(object);
      EXPECT_EQ(n, nAgain);
      self->parts.emplace_back(reinterpret_cast<char *>(bytes), n);
      ASSERT_FALSE(self->handlers.empty());
      // Taken off the queue before it runs, because the handler may itself call `next` or `more`
      // and push a new one. An empty handler names no further part and leaves the channel idle.
      Handler h = std::move(self->handlers.front());
      self->handlers.pop_front();
      if (h) {
         h(bytes, n);
      }
   }
};

TEST(VNCReadChannel, HeaderAndBodyFromOneDelivery)
{
   Script s(64);
   // The body is named while the header is being handled, so the same CompleteRead call can go on
   // to hand out the remaining 6 of the 10 bytes.
   s.next(4, [&](uint8_t *, uint32_t) { s.next(6, nullptr); });
   EXPECT_EQ(VNCReadChannel_Start(s.channel), VNC_SUCCESS);
   ASSERT_EQ(s.requests.size(), 1u);
   EXPECT_EQ(s.requests[0].minimum, 4u);
   EXPECT_GE(s.requests[0].room, 4u);
   EXPECT_EQ(s.deliver("0123456789"), VNC_SUCCESS);
   ASSERT_EQ(s.parts.size(), 2u);
   EXPECT_EQ(s.parts[0], "0123");
   EXPECT_EQ(s.parts[1], "456789");
   // The body set no next part: the channel is idle, its bytes consumed, and asks for more.
   ASSERT_EQ(s.requests.size(), 2u);
   EXPECT_EQ(s.requests[1].destination, s.requests[0].destination) << "nothing left buffered";
}

TEST(VNCReadChannel, ReadMoreReReadsThePartLonger)
{
   Script s(64);
   int calls = 0;
   s.next(4, [&](uint8_t *, uint32_t) {
      calls++;
      // The 20 counts from the start of the 4-byte part just seen, not from its end. After
      // "abcdefghij" 20 - 10 = 10 bytes are missing; the next 12 bytes complete the part and leave
      // "UV" for the handler's own `next`.
      s.more(20, [&](uint8_t *, uint32_t) {
         calls++;
         s.next(2, nullptr);
      });
   });
   VNCReadChannel_Start(s.channel);
   s.deliver("abcdefghij");
   EXPECT_EQ(calls, 1);
   // The header ran, so the request asks for exactly the 10 missing bytes.
   EXPECT_EQ(s.requests.back().minimum, 10u);
   s.deliver("klmnopqrstUV");
   ASSERT_EQ(s.parts.size(), 3u);
   EXPECT_EQ(s.parts[1], "abcdefghijklmnopqrst") << "from the same start";
   EXPECT_EQ(s.parts[2], "UV") << "the first 4 bytes were not consumed twice";
}

TEST(VNCReadChannel, ShortDeliveryAsksForTheMissingBytesOnlyAfterAContinuationRan)
{
   Script s(64);
   s.next(4, nullptr);
   VNCReadChannel_Start(s.channel);
   EXPECT_EQ(s.deliver("ab"), VNC_SUCCESS);
   EXPECT_TRUE(s.parts.empty());
   EXPECT_EQ(s.requests.back().minimum, 0u) << "no continuation ran in this call";
   EXPECT_EQ(s.deliver("cd"), VNC_SUCCESS);
   ASSERT_EQ(s.parts.size(), 1u);
   EXPECT_EQ(s.parts[0], "abcd") << "the first 2 bytes were kept";

   Script t(64);
   t.next(1, [&](uint8_t *, uint32_t) { t.next(4, nullptr); });
   VNCReadChannel_Start(t.channel);
   // "x" is the first part; "ab" is half of the 4-byte part its handler named, so 4 - 2 = 2 bytes
   // are missing.
   t.deliver("xab");
   EXPECT_EQ(t.requests.back().minimum, 2u) << "a continuation ran first";
}

TEST(VNCReadChannel, StartAsksOnlyForWhatIsMissing)
{
   Script s(64);
   s.next(2, [&](uint8_t *, uint32_t) {});
   VNCReadChannel_Start(s.channel);
   s.deliver("ABcde"); // "cde" stays buffered, the channel idle
   s.next(8, nullptr);
   // An idle channel has to be started again after a new part is named. Three bytes are still
   // buffered, so 8 - 3 = 5 are asked for.
   EXPECT_EQ(VNCReadChannel_Start(s.channel), VNC_SUCCESS);
   EXPECT_EQ(s.requests.back().minimum, 5u);
   s.deliver("fghij");
   EXPECT_EQ(s.parts.back(), "cdefghij");
}

TEST(VNCReadChannel, PartAboveTheMaximumIsRefused)
{
   Script s(2);
   s.next(3, nullptr);
   // Naming a part that is too large reports nothing here; the error comes from Start.
   EXPECT_EQ(VNCReadChannel_Start(s.channel), VNC_ERR_BAD_MESSAGE_SIZE);

   Script t(8);
   // The limit applies to what is buffered at one time, not to the stream: 4 + 6 = 10 bytes pass
   // through a channel of 8, because the first 4 are consumed before the body is completed.
   t.next(4, [&](uint8_t *, uint32_t) { t.next(6, nullptr); });
   VNCReadChannel_Start(t.channel);
   // 2 bytes of the body are buffered and 4 are missing: 6 fit; one more part would not.
   EXPECT_EQ(t.deliver("wxyzAB"), VNC_SUCCESS);
   EXPECT_EQ(t.deliver("CDEF"), VNC_SUCCESS);
   EXPECT_EQ(t.parts.back(), "ABCDEF");
   t.next(9, nullptr);
   EXPECT_EQ(VNCReadChannel_Start(t.channel), VNC_ERR_BAD_MESSAGE_SIZE);
}

TEST(VNCReadChannel, RewindPresentsTheBytesAgain)
{
   Script s(64);
   s.next(8, [&](uint8_t *, uint32_t) {
      // The distance counts back from the end of the current part: with "01234567" read, 1 back is
      // '7' and 8 back is '0'.
      EXPECT_EQ(*VNCReadChannel_GetRewoundPointer(s.channel, 1), '7');
      EXPECT_EQ(*VNCReadChannel_GetRewoundPointer(s.channel, 8), '0');
      // Putting back 3 of 8 bytes returns 5, the part of the message still consumed. Later
      // distances count from the new position, so 1 back is now '4' and the next part starts at
      // '5'.
      EXPECT_EQ(VNCReadChannel_Rewind(s.channel, 3), 5u);
      EXPECT_EQ(*VNCReadChannel_GetRewoundPointer(s.channel, 1), '4');
      s.next(4, [&](uint8_t *, uint32_t) {
         // The earlier part is still in the buffer behind this one.
         EXPECT_EQ(*VNCReadChannel_GetRewoundPointer(s.channel, 9), '0');
         s.next(1, nullptr);
      });
   });
   VNCReadChannel_Start(s.channel);
   s.deliver("0123456789");
   ASSERT_EQ(s.parts.size(), 3u);
   EXPECT_EQ(s.parts[1], "5678");
   EXPECT_EQ(s.parts[2], "9");
}

TEST(VNCReadChannel, WithoutAReadFunctionOnlyDeliveriesMoveIt)
{
   Script s(64, false);
   s.next(3, [&](uint8_t *, uint32_t) { s.next(2, nullptr); });
   EXPECT_EQ(VNCReadChannel_Start(s.channel), VNC_SUCCESS);
   EXPECT_TRUE(s.requests.empty());
   // A delivery of zero bytes is accepted and completes no part.
   EXPECT_EQ(VNCReadChannel_CompleteRead(s.channel, 0), VNC_SUCCESS);
   EXPECT_TRUE(s.parts.empty());

   // Must come from malloc, because destroying the channel frees it.
   auto *data = static_cast<char *>(malloc(16));
   memcpy(data, "headbodyrest....", 16);
   std::vector<std::string> seen;
   struct Ctx {
      VNCReadChannel *ch;
      std::vector<std::string> *seen;
   } ctx{nullptr, &seen};
   ctx.ch = VNCReadChannel_CreateFromBuffer(data, 16, &ctx);
   // Static, so that the lambda below can name it without a capture; only a lambda without
   // captures converts to the plain function pointer the channel takes.
   static const VNCReadChannelContinuation body = [](void *o, uint8_t *b, uint32_t n, uint32_t) {
      static_cast<Ctx *>(o)->seen->emplace_back(reinterpret_cast<char *>(b), n);
   };
   VNCReadChannel_ReadNext(ctx.ch, 4, [](void *o, uint8_t *b, uint32_t n, uint32_t) {
      auto *c = static_cast<Ctx *>(o);
      c->seen->emplace_back(reinterpret_cast<char *>(b), n);
      VNCReadChannel_ReadNext(c->ch, 4, body);
   });
   // Reports 12 of the 16 bytes as filled. "head" and "body" use 8 of them; the second
   // continuation names no part, so "rest" is not handed out.
   EXPECT_EQ(VNCReadChannel_CompleteRead(ctx.ch, 12), VNC_SUCCESS);
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], "head");
   EXPECT_EQ(seen[1], "body");
   VNCReadChannel_Destroy(ctx.ch); // frees data
   VNCReadChannel_Destroy(nullptr);
}

// A stream of length-prefixed messages read header first, in any chunking: every message is
// seen once and whole.
TEST(VNCReadChannel, AnyChunkingGivesTheSameMessages)
{
   std::string stream;
   std::vector<std::string> sent;
   for (int i = 0; i < 300; i++) {
      // Lengths run from 0 at i = 0 to 699 at i = 227, so the stream holds an empty body and a
      // largest message of 701 bytes with its header. Lengths above 255 need both header bytes: i
      // = 18 gives 666, sent as 0x02 0x9a.
      std::string body((size_t)((i * 37) % 700), (char)('a' + i % 26));
      sent.push_back(body);
      stream.push_back((char)(body.size() >> 8));
      stream.push_back((char)(body.size() & 0xff));
      stream += body;
   }
   // A chunk of 1 splits each header, 701 is the size of the largest message, and the biggest
   // chunks carry several messages at once or are cut to the room.
   for (size_t chunk : {1u, 2u, 3u, 7u, 64u, 701u, 4096u, 65536u}) {
      SCOPED_TRACE(chunk);
      Script s(0x200000);
      std::vector<std::string> got;
      // Declared before it is assigned, because the lambda refers to itself by reference to read
      // the following header.
      std::function<void(uint8_t *, uint32_t)> header;
      header = [&](uint8_t *b, uint32_t) {
         const uint32_t len = (uint32_t)b[0] << 8 | b[1];
         // Re-read the message whole, header included, then strip the header.
         s.more(2 + len, [&, len](uint8_t *m, uint32_t n) {
            EXPECT_EQ(n, 2 + len);
            got.emplace_back(reinterpret_cast<char *>(m) + 2, len);
            s.next(2, header);
         });
      };
      s.next(2, header);
      ASSERT_EQ(VNCReadChannel_Start(s.channel), VNC_SUCCESS);
      for (size_t off = 0; off < stream.size();) {
         const size_t room = s.requests.back().room;
         // Held to the room of the newest request, which may be smaller than the chunk; the loop
         // then continues from the bytes really delivered.
         const size_t n = std::min({chunk, stream.size() - off, room});
         ASSERT_EQ(s.deliver(stream.substr(off, n)), VNC_SUCCESS);
         off += n;
      }
      EXPECT_EQ(got, sent);
      uint32_t maxRoom = 0;
      for (const Request &r : s.requests) {
         maxRoom = std::max(maxRoom, r.room);
      }
      EXPECT_LE(maxRoom, 4096u) << "the buffer grows only to the largest message";
   }
}

TEST(VNCReadChannelDeathTest, Misuse)
{
   Script s(64);
   // Only 4 bytes have been consumed, so going back 5 would pass the start of the buffer.
   // EXPECT_DEATH runs the delivery in a child process.
   s.next(4, [&](uint8_t *, uint32_t) { VNCReadChannel_Rewind(s.channel, 5); });
   VNCReadChannel_Start(s.channel);
   EXPECT_DEATH(s.deliver("abcd"), "VERIFY lib/vnc/vncReadChannel");

   Script t(64);
   t.next(4, [&](uint8_t *, uint32_t) { VNCReadChannel_GetRewoundPointer(t.channel, 5); });
   VNCReadChannel_Start(t.channel);
   EXPECT_DEATH(t.deliver("abcd"), "VERIFY lib/vnc/vncReadChannel");

   Script u(64);
   u.next(4, nullptr);
   VNCReadChannel_Start(u.channel);
   const uint32_t room = u.requests.back().room;
   // One byte more than the request offered must stop the program, as the write would have passed
   // the end of the buffer.
   EXPECT_DEATH(VNCReadChannel_CompleteRead(u.channel, room + 1), "VERIFY lib/vnc/vncReadChannel");
}

} // namespace
