// The channel layer's value names and event lines of the RPC manager, and the texts of unknown
// values made in each calling thread's own buffer.

#include "FlarnUtils.h"
#include "klcNames.h"
#include "rpcLogSupport.h"

#include <atomic>
#include <thread>

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

TEST(RpcNames, FixedNamesAndUnknownValues)
{
   using NameFn = const char *(*)(int);
   struct Case {
      NameFn name;
      int value;
      const char *expected;
   } const cases[] = {
       {KlcStatusToString, 0, "SUCCESS"},
       {KlcStatusToString, -500, "FAILURE"},
       {KlcStatusToString, -515, "NOT_AUTHORIZED"},
       {KlcStatusToString, -516, "Unknown-516"},
       {KlcStatusToString, -700, "NOT_INITIALIZED"},
       {KlcStatusToString, -701, "IPC_ERROR"},
       {KlcStatusToString, 1, "Unknown1"},
       {KlcStatusToString, INT32_MIN, "Unknown-2147483648"},
       {KlcConnStateToString, 1, "CONN_STATE_CONNECTED"},
       {KlcConnStateToString, 2, "Unknown2"},
       {KlcCloseReasonToString, 3, "CLOSE_REASON_ERROR"},
       {KlcCloseReasonToString, 9, "Unknown9"},
       {KlcCloseTypeToString, 1, "CLOSE_TYPE_NOW"},
       {KlcRejectReasonToString, 2, "AUTO_REJECT"},
       {KlcRejectReasonToString, -1, "Unknown-1"},
       {KlcChanStateToString, 4, "CHAN_STATE_CLOSE_PEND"},
       {KlcEventToString, 8, "EVENT_RX_DATA_LOST"},
       {KlcEventToString, 9, "Unknown9"},
       {KlcConnectEventToString, 1, "CONNECT_EVENT_OPEN"},
       {KlcConnectEventToString, INT32_MAX, "Unknown2147483647"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.name(c.value), c.expected) << c.value;
   }
}

TEST(RpcNames, ChannelFlagsAreJoinedInBitOrderWithTheUnnamedRestLast)
{
   struct Case {
      int flags;
      const char *expected;
   } const cases[] = {
       {0, "0x0000"},
       {0x3, "CFG_PRIO_LOW,CFG_PRIO_MED"},
       {0x2000, "0x2000"},
       {0x101, "CFG_PRIO_LOW,CFG_UCHAN_PRIO_LOW"},
       {0x21, "CFG_PRIO_LOW,0x0020"},
       {0x1f1f, "CFG_PRIO_LOW,CFG_PRIO_MED,CFG_PRIO_HIGH,CFG_GEN_RECV_RDY,CFG_GEN_RX_EVENT,"
                "CFG_UCHAN_PRIO_LOW,CFG_UCHAN_PRIO_MED,CFG_UCHAN_PRIO_HIGH,"
                "CFG_UCHAN_GEN_RECV_RDY,CFG_UCHAN_GEN_RX_EVENT"},
       {-1, "CFG_PRIO_LOW,CFG_PRIO_MED,CFG_PRIO_HIGH,CFG_GEN_RECV_RDY,CFG_GEN_RX_EVENT,"
            "CFG_UCHAN_PRIO_LOW,CFG_UCHAN_PRIO_MED,CFG_UCHAN_PRIO_HIGH,"
            "CFG_UCHAN_GEN_RECV_RDY,CFG_UCHAN_GEN_RX_EVENT,0xFFFFE0E0"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(KlcChannelFlagsToString(c.flags), c.expected) << c.flags;
   }
}

TEST(RpcNames, EachThreadKeepsItsOwnTextsOfUnknownValues)
{
   // Eight threads each name their own unknown values and read the texts back while the others
   // write theirs: a buffer shared between threads shows another thread's text. Within a thread
   // all unknown values share one text, so each round holds one of them and one flags text.
   constexpr int kThreads = 8;
   using NameFn = const char *(*)(int);
   static const NameFn kNames[] = {KlcStatusToString, KlcEventToString, KlcCloseReasonToString,
                                   [](int v) { return FlarnUtils::SessionStateName(v); }};
   std::atomic<int> wrong{0};
   std::atomic<int> arrived{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t, &wrong, &arrived] {
         arrived++;
         for (int i = 0; i < 2000 && arrived.load() < kThreads; i++) {
            std::this_thread::yield();
         }
         for (int round = 0; round < 400; round++) {
            const int value = 1000 + 10 * round + t;
            const char *name = kNames[round % 4](value);
            const char *flags = KlcChannelFlagsToString(0x10000 << t);
            std::this_thread::yield();
            char expected[64];
            snprintf(expected, sizeof expected, "Unknown%d", value);
            wrong += strcmp(name, expected) != 0;
            snprintf(expected, sizeof expected, "0x%04X", 0x10000u << t);
            wrong += strcmp(flags, expected) != 0;
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(wrong.load(), 0);
}

TEST(RpcNames, ChannelEventLinesCarryTheEventsData)
{
   struct Case {
      int extra;
      int event;
      uint32_t data[2];
      std::string text;
   } const cases[] = {
       {0, 0, {7, 0}, "event EVENT_OPENED - hChannel=3  capability=7\n"},
       {0, 1, {1, 4}, "event EVENT_OPEN_REJECTED - hChannel=3  type=NOT_AUTH  reason=4\n"},
       {0, 3, {9, 2}, "event EVENT_CLOSED - hChannel=3  reason=Unknown9  close_reason=2\n"},
       {0,
        2,
        {2, 0},
        "event EVENT_CLOSE_PENDING - hChannel=3  reason=CLOSE_REASON_CONN_LOST  "
        "close_reason=0\n"},
       {0, 4, {5, 600}, "event EVENT_RECV_RDY - hChannel=3  num_dgrams_rdy=5\n"},
       {1, 4, {5, 600}, "event EVENT_RECV_RDY - hChannel=3  num_dgrams_rdy=5num_bytes_rdy=600\n"},
       {0, 5, {0xffffffffu, 0}, "event EVENT_ERR_DETECTED - hChannel=3  err_code=-1\n"},
       {0, 8, {4096, 0}, "event EVENT_RX_DATA_LOST - hChannel=3  data_size=4096\n"},
       {0, 6, {1, 1}, "event EVENT_DGRAM_LOST_CLOSE - hChannel=3   \n"},
       {0, 42, {1, 1}, "event Unknown42 - hChannel=3   \n"},
   };
   for (const Case &c : cases) {
      ProxyLines::Take();
      LogKlcChannelEvent("void F()", c.extra, 3, c.event, c.data);
      EXPECT_EQ(ProxyLines::Take(), std::vector<std::string>{"4|F()|" + c.text});
   }
}

TEST(RpcNames, ConnectEventLinesCarryTheStateOrTheOpenRecord)
{
   struct {
      char name[32];
      uint32_t capability;
   } open = {"chan.name", 77};
   memset(open.name + 10, 'z', sizeof open.name - 10); // no NUL inside the record's name
   const uint32_t state = 1;
   struct Case {
      int event;
      const void *data;
      std::string text;
   } const cases[] = {
       {0, &state, "event CONNECT_EVENT_CONN - hConnectCB=0x1f  state=CONN_STATE_CONNECTED\n"},
       {1, &open, "event CONNECT_EVENT_OPEN - hConnectCB=0x1f  name=chan.name  capability=77\n"},
       {2, nullptr, "event Unknown2 - hConnectCB=0x1f   \n"},
   };
   for (const Case &c : cases) {
      ProxyLines::Take();
      LogKlcConnectEvent("void G()", 0x1f, c.event, c.data);
      EXPECT_EQ(ProxyLines::Take(), std::vector<std::string>{"4|G()|" + c.text});
   }
   open.name[9] = 'x'; // now 31 bytes without a NUL: cut at the record's end
   ProxyLines::Take();
   LogKlcConnectEvent("void G()", 0, 1, &open);
   const std::vector<std::string> lines = ProxyLines::Take();
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_NE(lines[0].find("name=chan.namex" + std::string(21, 'z') + "  capability=77"),
             std::string::npos)
       << lines[0];
}

} // namespace
