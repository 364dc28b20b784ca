// Masking and unmasking of whole sockets against Python's websockets: every frame length from 0
// to past 64 KiB, each at every alignment of our buffer (a few alignments for the long ones).
// Python masks what our listener unmasks into the owner's receive buffer, and unmasks what our
// client masks from the owner's send buffer; guard bytes around our buffers must stay untouched.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "asyncsocket.h"
#include "vlkPoll.h"
#include "webSocket.h"
#include "wsPeer.h"
#include "wsServerOwner.h"

namespace {

using namespace wspeer;
using namespace wsserver;

// Sends a long plan of messages through masked WebSocket frames in both directions and compares
// every payload byte at the far end. makePlan() fixes lengths and alignments, and message()
// derives each payload from its place in the plan, as kPyMessage does in Python, so no expected
// data has to be transferred. Receiver takes one message at a time into a single slot; Sender
// keeps several slots busy and frees each from its sent callback. Both work as poll callbacks
// inside pumpUntil(), and the receiving side ends by reporting its good and bad counts.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kTimeout[] = "/usr/bin/timeout";
constexpr size_t kAlignments = 64;
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuard = 0xa5;
constexpr size_t kShortMax = 200;       /* every length up to here */
constexpr size_t kAllAlignedMax = 4097; /* every alignment up to here, a few above */
// Each value must stay below kAlignments, since Slot::place() sizes its buffer for alignments
// under 64.
const size_t kLongAlignments[] = {0, 1, 13, 31, 32, 63};
// Also the number of Sender's slots, one for each send not yet reported done.
constexpr int kMaxInFlight = 8;
// Shorter than the 70 seconds given to the Python child, so the loop gives up first.
constexpr auto kRunLimit = std::chrono::seconds(60);

/* Runs the poll loop until done() or kRunLimit; done()'s last answer. */
template <typename Done> bool pumpUntil(Done done)
{
   const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
   while (!done()) {
      // The deadline is looked at between poll turns, and each turn has its own timeout, so an
      // idle loop still comes back to ask done().
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10 * 1000);
   }
   return true;
}

/* Message k of n bytes: a slice of one non-repeating block, so a wrong key phase shows. */
std::vector<uint8_t> message(size_t k, size_t n)
{
   std::vector<uint8_t> v(n);
   // Neighbouring messages of equal length start at different places, so a lost or swapped one is
   // noticed: message 0 begins with 0x5a, message 1 with 0xdd.
   const size_t start = k % 97;
   for (size_t i = 0; i < n; i++) {
      const size_t j = start + i;
      // Without the (j >> 8) term the bytes would repeat every 256. kPyMessage must use the same
      // formula, with & 255 in place of the cast.
      v[i] = static_cast<uint8_t>(j * 131 + (j >> 8) * 7 + 0x5a);
   }
   return v;
}

/* Python's twin of message(). */
constexpr char kPyMessage[] = R"(
def message(k, n):
    s = k % 97
    return bytes(((j * 131 + (j >> 8) * 7 + 0x5a) & 255) for j in range(s, s + n))
def plan(arg):
    out = []
    for item in arg.split(','):
        n, reps = (int(x) for x in item.split(':'))
        out += [n] * reps
    return out
)";

/* Connects, sends every planned message, prints the listener's answer. */
const std::string kPyMaskingClient = std::string(kPyMessage) + R"(
import asyncio, sys, websockets
async def main():
    port, sizes = int(sys.argv[1]), plan(sys.argv[2])
    async with websockets.connect('ws://127.0.0.1:%d/m' % port, subprotocols=['binary'],
                                  ping_interval=None, max_size=None, compression=None,
                                  open_timeout=10, close_timeout=5) as ws:
        for k, n in enumerate(sizes):
            await ws.send(message(k, n))
        print('answer', (await asyncio.wait_for(ws.recv(), 20)).decode(), flush=True)
asyncio.run(main())
)";

/* Prints its port; checks every planned message; answers and prints "<good> <bad>". */
const std::string kPyUnmaskingServer = std::string(kPyMessage) + R"(
import asyncio, sys, websockets
sizes = plan(sys.argv[1])
async def handler(ws, path):
    good = bad = 0
    for k, n in enumerate(sizes):
        m = await asyncio.wait_for(ws.recv(), 20)
        if m == message(k, n):
            good += 1
        else:
            bad += 1
            print('mismatch', k, n, len(m), flush=True)
    text = '%d %d' % (good, bad)
    print('checked', text, flush=True)
    await ws.send(text.encode())
    await ws.wait_closed()
async def main():
    async with websockets.serve(handler, '127.0.0.1', 0, subprotocols=['binary'],
                                ping_interval=None, max_size=None, compression=None) as srv:
        print('port', srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(25)
asyncio.run(main())
)";

/* One planned message: its length and where it sits in our buffer. */
struct Planned {
   size_t len;
   size_t align;
};

struct Plan {
   std::vector<Planned> messages;
   std::string arg; /* "len:count,..." in order, for the Python side */
};

// Lengths form the outer order and alignments the inner, so equal lengths are adjacent and arg can
// give each as one "len:count" pair. 209 lengths take 64 alignments and 8 take 6, which makes
// 13424 messages.
Plan makePlan()
{
   std::vector<size_t> lengths;
   for (size_t n = 0; n <= kShortMax; n++) {
      lengths.push_back(n);
   }
   // These straddle powers of two and the frame header's step from a 16-bit to a 64-bit length,
   // between 65535 and 65536.
   for (size_t n : {255, 256, 257, 1023, 1024, 1025, 4095, 4097, 16383, 16384, 16385, 65535, 65536,
                    65537, 70001, 262147}) {
      lengths.push_back(n);
   }
   Plan p;
   for (size_t n : lengths) {
      std::vector<size_t> aligns;
      if (n <= kAllAlignedMax) {
         for (size_t a = 0; a < kAlignments; a++) {
            aligns.push_back(a);
         }
      } else {
         aligns.assign(std::begin(kLongAlignments), std::end(kLongAlignments));
      }
      for (size_t a : aligns) {
         p.messages.push_back({n, a});
      }
      p.arg += (p.arg.empty() ? "" : ",") + std::to_string(n) + ":" + std::to_string(aligns.size());
   }
   return p;
}

/* A buffer for message m: guard bytes, m.align bytes of skew, the payload, guard bytes. */
struct Slot {
   // Empty means the slot is free, which Sender relies on.
   std::vector<uint8_t> bytes;
   uint8_t *payload = nullptr;
   size_t len = 0;
   size_t index = 0; /* the message's place in the plan */

   void place(const Planned &m)
   {
      /* Base alignment of the vector's block is malloc's; the skew is relative to 64. */
      bytes.assign(kGuardBytes + kAlignments + m.len + kGuardBytes, kGuard);
      const auto base = reinterpret_cast<uintptr_t>(bytes.data()) + kGuardBytes;
      // The skew moves base up to the next multiple of 64: for base % 64 == 16 it is 48, and
      // payload then lies exactly align bytes past a boundary. The payload's offset is at most 64
      // + 63 + 63 = 190, so guard bytes remain behind it.
      const size_t skew = (kAlignments - base % kAlignments) % kAlignments;
      payload = bytes.data() + kGuardBytes + skew + m.align;
      len = m.len;
   }
   bool guardsIntact() const
   {
      // The skew bytes count as guard too, since assign() filled the whole block.
      for (const uint8_t *p = bytes.data(); p < payload; p++) {
         if (*p != kGuard) {
            return false;
         }
      }
      for (const uint8_t *p = payload + len; p < bytes.data() + bytes.size(); p++) {
         if (*p != kGuard) {
            return false;
         }
      }
      return true;
   }
};

class WebSocketMaskPeerTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      Poll_InitDefault();
      plan_ = makePlan();
   }
   void TearDown() override { Poll_Exit(); }

   Plan plan_;
};

/* Our listener's owner: receives every planned message in its own slot, then answers. */
struct Receiver {
   const Plan *plan = nullptr;
   size_t next = 0;
   // One slot is enough, because the next receive is posted after the last has been checked.
   Slot slot;
   int good = 0;
   int bad = 0;
   std::string firstBad;
   // A member, so that the text outlives the Send call that is given its address.
   std::string answer;
   bool ended = false;

   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *r = static_cast<Receiver *>(cd);
      AsyncSocket_SetErrorFn(asock, onError, r);
      AsyncSocket_SetCloseOptions(asock, 1000, nullptr);
      r->armNext(asock);
   }
   static void onError(int, AsyncSocket *asock, void *cd)
   {
      static_cast<Receiver *>(cd)->ended = true;
      AsyncSocket_Close(asock);
   }
   void armNext(AsyncSocket *asock)
   {
      /* Empty frames add nothing to the stream. */
      while (next < plan->messages.size() && plan->messages[next].len == 0) {
         good++;
         next++;
      }
      if (next == plan->messages.size()) {
         answer = std::to_string(good) + " " + std::to_string(bad);
         AsyncSocket_Send(asock, answer.data(), static_cast<int>(answer.size()), nullptr, nullptr);
         return;
      }
      slot.place(plan->messages[next]);
      ASSERT_EQ(AsyncSocket_Recv(asock, slot.payload, static_cast<int>(slot.len), onRecv, this),
                ASOCKERR_SUCCESS);
   }
   static void onRecv(void *, int len, AsyncSocket *asock, void *cd)
   {
      auto *r = static_cast<Receiver *>(cd);
      const Planned &m = r->plan->messages[r->next];
      const std::vector<uint8_t> want = message(r->next, m.len);
      // The guards show whether unmasking wrote outside the payload, even when every payload byte
      // is right.
      const bool ok = static_cast<size_t>(len) == m.len &&
                      std::equal(want.begin(), want.end(), r->slot.payload) &&
                      r->slot.guardsIntact();
      if (ok) {
         r->good++;
      } else if (r->bad++ == 0) {
         r->firstBad = "message " + std::to_string(r->next) + " of " + std::to_string(m.len) +
                       " bytes at alignment " + std::to_string(m.align);
      }
      r->next++;
      // Comes last, since it refills the slot and so destroys the bytes just compared.
      r->armNext(asock);
   }
};

TEST_F(WebSocketMaskPeerTest, PythonMasksOurListenerUnmasksEveryLengthAndAlignment)
{
   Receiver r;
   r.plan = &plan_;
   int err = -1;
   // Port 0 lets the system choose a free port, which is then passed to the child.
   AsyncSocket *listener = AsyncSocket_ListenWebSocket(
       "127.0.0.1", 0, false, nullptr, Receiver::onConnect, &r, nullptr, nullptr, &err);
   ASSERT_NE(listener, nullptr);
   Child py({kTimeout, "70", kPython, "-c", kPyMaskingClient,
             std::to_string(AsyncSocket_GetPort(listener)), plan_.arg});
   // The child exits once it has printed the answer, or fails on its own timeouts, so its exit
   // ends the wait in both cases.
   EXPECT_TRUE(pumpUntil([&] { return py.exited(); }));
   EXPECT_EQ(py.stop(2000), 0);
   AsyncSocket_Close(listener);
   const std::string total = std::to_string(plan_.messages.size());
   EXPECT_EQ(r.next, plan_.messages.size());
   EXPECT_EQ(r.bad, 0) << "first: " << r.firstBad;
   const std::vector<std::string> lines = py.lines();
   ASSERT_FALSE(lines.empty());
   EXPECT_EQ(lines.back(), "answer " + total + " 0");
}

/* Our client's owner: sends every planned message from its own slot, a few at a time. */
struct Sender {
   const Plan *plan = nullptr;
   size_t next = 0;
   int inFlight = 0;
   std::vector<Slot> slots;
   bool ownerBytesIntact = true;
   bool connected = false;
   bool ended = false;
   char answer[64] = {};
   int answerLen = 0;

   static void onConnect(AsyncSocket *asock, void *cd)
   {
      auto *s = static_cast<Sender *>(cd);
      s->connected = true;
      AsyncSocket_RecvPartial(asock, s->answer, sizeof s->answer - 1, onAnswer, s);
      s->topUp(asock);
   }
   static void onError(int, AsyncSocket *asock, void *cd)
   {
      static_cast<Sender *>(cd)->ended = true;
      AsyncSocket_Close(asock);
   }
   static void onAnswer(void *, int len, AsyncSocket *asock, void *cd)
   {
      auto *s = static_cast<Sender *>(cd);
      s->answerLen += len;
      AsyncSocket_RecvPartial(asock, s->answer + s->answerLen,
                              static_cast<int>(sizeof s->answer - 1) - s->answerLen, onAnswer, s);
   }
   static void onSent(void *buf, int, AsyncSocket *asock, void *cd)
   {
      auto *s = static_cast<Sender *>(cd);
      for (Slot &slot : s->slots) {
         // A cleared slot keeps its old payload pointer, so the emptiness test is needed to leave
         // it out.
         if (slot.payload == buf && !slot.bytes.empty()) {
            const std::vector<uint8_t> sent = message(slot.index, slot.len);
            // Masking must not happen in place: the owner's bytes are compared with a fresh
            // message() after the send.
            s->ownerBytesIntact = s->ownerBytesIntact && slot.guardsIntact() &&
                                  std::equal(sent.begin(), sent.end(), slot.payload);
            slot.bytes.clear();
            break;
         }
      }
      // Lowered before topUp(), which otherwise would find the window still full.
      s->inFlight--;
      s->topUp(asock);
   }
   void topUp(AsyncSocket *asock)
   {
      while (inFlight < kMaxInFlight && next < plan->messages.size()) {
         Slot *free = nullptr;
         for (Slot &slot : slots) {
            if (slot.bytes.empty()) {
               free = &slot;
               break;
            }
         }
         // Holds while each unfinished send occupies one slot: inFlight is below 8 here and there
         // are 8 slots.
         ASSERT_NE(free, nullptr);
         const Planned &m = plan->messages[next];
         free->place(m);
         free->index = next;
         const std::vector<uint8_t> data = message(next, m.len);
         std::copy(data.begin(), data.end(), free->payload);
         // Both counters move before the send, so an onSent running inside that call would find
         // them right.
         inFlight++;
         next++;
         ASSERT_EQ(AsyncSocket_Send(asock, free->payload, static_cast<int>(m.len), onSent, this),
                   ASOCKERR_SUCCESS);
      }
   }
};

TEST_F(WebSocketMaskPeerTest, OurClientMasksPythonUnmasksEveryLengthAndAlignment)
{
   Child py({kTimeout, "70", kPython, "-c", kPyUnmaskingServer, plan_.arg});
   const std::string portLine = py.readLine(10000);
   ASSERT_EQ(portLine.rfind("port ", 0), 0u) << portLine;
   const std::string url = "ws://127.0.0.1:" + portLine.substr(5) + "/m";
   Sender s;
   s.plan = &plan_;
   // Needed before the loop runs, because onConnect goes straight to topUp().
   s.slots.resize(kMaxInFlight);
   int err = -1;
   AsyncSocket *asock = AsyncSocket_ConnectWebSocket(
       url.c_str(), nullptr, nullptr, nullptr, nullptr, Sender::onConnect, &s, 0, nullptr, &err);
   ASSERT_NE(asock, nullptr);
   AsyncSocket_SetErrorFn(asock, Sender::onError, &s);
   const std::string want = std::to_string(plan_.messages.size()) + " 0";
   // The expected answer is "13424 0", 7 characters. It may come in pieces, so the wait is for the
   // length and the content is compared below.
   EXPECT_TRUE(pumpUntil([&] { return s.ended || s.answerLen >= static_cast<int>(want.size()); }));
   EXPECT_EQ(s.next, plan_.messages.size());
   EXPECT_TRUE(s.ownerBytesIntact) << "a send changed the owner's buffer or its surroundings";
   EXPECT_EQ(std::string(s.answer, static_cast<size_t>(s.answerLen)), want);
   // onError has already closed the socket when ended is set.
   if (!s.ended) {
      AsyncSocket_Close(asock);
   }
   // The server would otherwise stay in its 25-second sleep.
   py.terminate();
   py.stop(2000);
   for (const std::string &line : py.lines()) {
      EXPECT_EQ(line.rfind("mismatch", 0), std::string::npos) << line;
   }
}

} // namespace
