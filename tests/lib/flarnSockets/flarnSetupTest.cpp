// The setup message: building, the bounded item searches and typed getters as tables of
// encoded messages, the socket reader's length limit, and the server's reading of the message
// on a stand-in for the Tolm listener (a TCP listener feeding the same path).

#include "flarnSetup.h"
#include "flarnSocketInt.h"
#include "flarnTestHost.h"
#include "logCapture.h"

#include "vlkPoll.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One capture for the process: the runtime log keeps a custom output registered for good.
std::string Logged(bool clear = false)
{
   // The static object outlives each test, so lines pile up from test to test. A caller passes
   // true just before the call it is interested in, and a later Logged() then returns only what
   // was logged since.
   static LogCapture capture;
   if (clear) {
      capture.clear();
   }
   return capture.lines();
}

// The length is two bytes, high byte first. major(0, text("ticket")) gives 00 00 07 and then seven
// value bytes, ten in all. A value over 65535 bytes would have its length cut by the casts.
Bytes major(uint8_t type, const std::string &value)
{
   Bytes b{type, static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
   for (char c : value) {
      b.push_back(static_cast<uint8_t>(c));
   }
   return b;
}

// Bit 7 of the type byte marks a minor item, and the length takes a single byte: minor(5, {1, 2,
// 3, 4}) gives 85 04 01 02 03 04. A value must stay within 255 bytes, or the stored length wraps.
Bytes minor(uint8_t type, const Bytes &value)
{
   Bytes b{static_cast<uint8_t>(0x80 | type), static_cast<uint8_t>(value.size())};
   for (uint8_t c : value) {
      b.push_back(c);
   }
   return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
   Bytes out;
   for (const Bytes &p : parts) {
      out.insert(out.end(), p.begin(), p.end());
   }
   return out;
}

// The added 1 takes in the terminating NUL, so text("abc") is four bytes long. The string getter
// refuses a value without it; tests that want a malformed item pass the bare string to major
// instead.
std::string text(const char *s)
{
   return std::string(s, strlen(s) + 1);
}

// A whole message as a client writes it.
Bytes message(const std::string &vAuth, const std::string &cookie, const std::string &route,
              uint8_t userMode = 2, uint8_t secondary = 2)
{
   Bytes items =
       cat({major(0, text(vAuth.c_str())), major(1, text(cookie.c_str())),
            major(2, text(route.c_str())), major(3, text("velkor-klc.2")), minor(1, {userMode}),
            minor(2, {1}), minor(3, {1}), minor(4, {secondary}), minor(5, {0, 0, 1, 2})});
   // The prefix counts the items alone, not its own four bytes, and is written high byte first.
   const auto n = static_cast<uint32_t>(items.size());
   Bytes out{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
   out.insert(out.end(), items.begin(), items.end());
   return out;
}

TEST(FlarnSetupCodec, BuildsWhatTheReadersFind)
{
   // 0x60 sets bits 5 and 6 beforehand, so the first check can tell a type that is merged in from
   // one that overwrites the byte. It is put back to 0 afterwards because the expected message
   // starts its first item with a plain 0.
   uint8_t d[3] = {0x60, 0, 0};
   uint16_t len[3];
   const void *val[3];
   const char vAuth[] = "ticket";
   const uint8_t mode = 2;
   const uint8_t gen[4] = {1, 2, 3, 4};
   EXPECT_EQ(FlarnSetup_SetTLV(&d[0], &len[0], &val[0], 0, sizeof vAuth, vAuth), 0);
   EXPECT_EQ(d[0], 0x60); // bits 5-6 kept
   d[0] = 0;
   FlarnSetup_SetTLV(&d[0], &len[0], &val[0], 0, sizeof vAuth, vAuth);
   FlarnSetup_SetMinorTLV(&d[1], &len[1], &val[1], 1, 1, &mode);
   FlarnSetup_SetMinorTLV(&d[2], &len[2], &val[2], 5, 4, gen);
   uint8_t *out = nullptr;
   uint32_t size = 0;
   // The prefix is 4 bytes, the major item 3 + 7 (sizeof counts the NUL), and the minor items 2 +
   // 1 and 2 + 4. That makes 23, of which the prefix announces 19.
   ASSERT_EQ(FlarnSetup_BuildSetupItems(d, len, val, 3, &out, &size), 4u + 10 + 3 + 6);
   EXPECT_EQ(size, 23u);
   const Bytes expect =
       cat({{0, 0, 0, 19}, major(0, text("ticket")), minor(1, {2}), minor(5, {1, 2, 3, 4})});
   EXPECT_EQ(Bytes(out, out + size), expect);
   const char *s = nullptr;
   // The getters take the items without the length prefix, hence out + 4 and size - 4 in each
   // call.
   EXPECT_TRUE(FlarnSetup_GetStringFromTLV(nullptr, out + 4, size - 4, 0, &s));
   EXPECT_STREQ(s, "ticket");
   uint32_t g = 0;
   EXPECT_TRUE(FlarnSetup_GetVal32_FromMinorTLV(nullptr, out + 4, size - 4, 5, &g));
   EXPECT_EQ(g, 0x01020304u);
   free(out);
   // No items is valid input: the result is the bare prefix holding zero, still allocated and so
   // still freed by the caller.
   ASSERT_EQ(FlarnSetup_BuildSetupItems(nullptr, nullptr, nullptr, 0, &out, &size), 4u);
   EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 0, 0}));
   free(out);
   // A minor item longer than its one-byte length field cannot be written.
   uint8_t big[300] = {};
   // 0x81 is the minor flag with type 1, and 300 is more than the 255 that a length byte can hold.
   // Before the call out still has the pointer freed above, so the null check proves that the
   // failing call resets it.
   uint8_t md = 0x81;
   uint16_t ml = 300;
   const void *mv = big;
   EXPECT_EQ(FlarnSetup_BuildSetupItems(&md, &ml, &mv, 1, &out, &size), 0u);
   EXPECT_EQ(out, nullptr);
}

// Each row is a buffer, the type to look for and the log text that tells one failure from another.
// In the overrun row the item declares nine bytes and only two follow; in the 65535 row one byte
// follows the header. Three zero bytes would form a complete major header with an empty value, yet
// the search reports them as not found.
TEST(FlarnSetupCodec, SearchesStayInsideTheItems)
{
   struct Row {
      const char *why;
      Bytes items;
      uint8_t type;
      bool found;
      const char *log;
   } const rows[] = {
       {"major after a minor", cat({minor(1, {7}), major(2, text("r"))}), 2, true, nullptr},
       {"missing", cat({major(0, text("v")), minor(2, {1})}), 3, false,
        "Could not find a value for this type"},
       {"last major runs past the end", cat({major(0, text("v")), {1, 0, 9, 'a', 'b'}}), 1, false,
        "Not enough bytes remaining in the buffer"},
       {"length of 65535 in a short buffer",
        {0, 0xff, 0xff, 0},
        0,
        false,
        "Not enough bytes remaining in the buffer"},
       {"fewer than four bytes", {0, 0, 0}, 0, false, "Could not find a value for this type"},
       {"empty", {}, 0, false, "Could not find a value for this type"},
   };
   for (const Row &r : rows) {
      Logged(true);
      uint16_t len = 0;
      const uint8_t *value = nullptr;
      EXPECT_EQ(FlarnSetup_GetValueFromTLV(nullptr, r.items.data(),
                                           static_cast<uint32_t>(r.items.size()), r.type, &len,
                                           &value),
                r.found)
          << r.why;
      // A value that is found must lie wholly inside the buffer, both at its start and at value +
      // len. A null log in the row means that the log is not checked.
      if (r.found) {
         EXPECT_GE(value, r.items.data());
         EXPECT_LE(value + len, r.items.data() + r.items.size());
      }
      if (r.log != nullptr) {
         EXPECT_NE(Logged().find(r.log), std::string::npos) << r.why << "\n" << Logged();
      }
   }
}

// Texts must be non-empty, end in a NUL and hold no other NUL.
TEST(FlarnSetupCodec, TextItemsMustBeTerminated)
{
   // The lengths are given explicitly because a std::string made from a bare literal would stop at
   // the first NUL. A lone NUL counts as an empty text and is refused, just like a value of no
   // bytes.
   struct Row {
      std::string value;
      bool ok;
   } const rows[] = {
       {std::string("abc\0", 4), true},   {std::string("abc", 3), false},
       {std::string("\0", 1), false},     {std::string("", 0), false},
       {std::string("a\0b\0", 4), false},
   };
   for (const Row &r : rows) {
      Bytes items = major(1, r.value);
      const char *s = nullptr;
      EXPECT_EQ(FlarnSetup_GetStringFromTLV(nullptr, items.data(),
                                            static_cast<uint32_t>(items.size()), 1, &s),
                r.ok)
          << r.value.size();
   }
}

TEST(FlarnSetupCodec, TypedGettersNeedTheExactWidth)
{
   const Bytes items = cat({minor(1, {9}), minor(2, {1, 2}), minor(3, {1, 2, 3, 4})});
   const auto n = static_cast<uint32_t>(items.size());
   // The outputs start at 1 so that a getter that clears its output on failure can be told from
   // one that leaves it alone: v16 reads 0 after the one-byte item is refused.
   uint8_t v8 = 1;
   uint16_t v16 = 1;
   uint32_t v32 = 1;
   Logged(true);
   EXPECT_TRUE(FlarnSetup_GetVal8_FromMinorTLV(nullptr, items.data(), n, 1, &v8));
   EXPECT_EQ(v8, 9);
   EXPECT_FALSE(FlarnSetup_GetVal16_FromMinorTLV(nullptr, items.data(), n, 1, &v16));
   EXPECT_EQ(v16, 0);
   EXPECT_NE(Logged().find("incorrect bytes 1 to extract short value"), std::string::npos);
   EXPECT_TRUE(FlarnSetup_GetVal16_FromMinorTLV(nullptr, items.data(), n, 2, &v16));
   EXPECT_EQ(v16, 0x0102);
   EXPECT_TRUE(FlarnSetup_GetVal32_FromMinorTLV(nullptr, items.data(), n, 3, &v32));
   EXPECT_EQ(v32, 0x01020304u);
   EXPECT_FALSE(FlarnSetup_GetVal32_FromMinorTLV(nullptr, items.data(), n, 4, &v32));
   EXPECT_NE(Logged().find("Could not find minor type 4."), std::string::npos);
   // The array getter reports the item's full width and copies no more than the caller's capacity:
   // found is 4 while buf has room for two bytes.
   uint32_t found = 0;
   uint8_t buf[2] = {};
   EXPECT_TRUE(
       FlarnSetup_GetValByteArray_FromMinorTLV(nullptr, items.data(), n, 3, &found, 2, buf));
   EXPECT_EQ(found, 4u);
   EXPECT_EQ(buf[1], 2);
}

TEST(FlarnSetupCodec, WritersAndSizes)
{
   uint8_t buf[4];
   // The 9 shows that a refused write sets the count to 0. Three bytes of room are too few for a
   // 32-bit value, whereas two are just enough for a 16-bit one, written high byte first.
   size_t written = 9;
   EXPECT_FALSE(FlarnSetup_WriteVal32_bytes(buf, 3, 1, &written));
   EXPECT_EQ(written, 0u);
   EXPECT_TRUE(FlarnSetup_WriteVal16_bytes(buf, 2, 0xabcd, &written));
   EXPECT_EQ(buf[0], 0xab);
   EXPECT_FALSE(FlarnSetup_WriteValByteArray_bytes(buf, 4, buf, 0, &written));
   // The kinds stand for values of 1, 2, 4 and 255 bytes. Passing true adds the two header bytes
   // of each item, so four items add 8 and the total is 270. A kind of 4 and a count of zero are
   // both refused.
   const uint8_t kinds[] = {0, 1, 2, 3};
   uint32_t total = 0;
   EXPECT_TRUE(FlarnSetup_GetMinorTLVTotalSize(4, kinds, true, &total));
   EXPECT_EQ(total, 1u + 2 + 4 + 255 + 8);
   const uint8_t bad[] = {4};
   EXPECT_FALSE(FlarnSetup_GetMinorTLVTotalSize(1, bad, false, &total));
   EXPECT_FALSE(FlarnSetup_GetMinorTLVTotalSize(0, kinds, false, &total));
   EXPECT_STREQ(FlarnSetup_ConnInfoGetUserModeStr(3), "UDP-only");
   EXPECT_STREQ(FlarnSetup_ConnInfoGetUserModeStr(0), "unknown");
}

// The socket reader over a socketpair: a length of 16384 is read, 16385 refused unread.
class FlarnSetupReadTest : public ::testing::Test {
 protected:
   void SetUp() override { Poll_InitDefault(); }
   void TearDown() override { Poll_Exit(); }

   struct Result {
      bool done = false;
      bool success = false;
      Bytes items;
   };
   static void OnDone(AsyncSocket *asock, const uint8_t *items, uint32_t len, bool success,
                      void *cd, uint32_t)
   {
      auto *r = static_cast<Result *>(cd);
      r->done = true;
      r->success = success;
      if (items != nullptr) {
         r->items.assign(items, items + len);
      }
      // The callback closes the socket on success and failure alike, which is why Read closes only
      // the other end, sv[1]. The items are copied first, so the test keeps no pointer into the
      // reader's buffer.
      AsyncSocket_Close(asock);
   }
   Result Read(const Bytes &wire)
   {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      int err = 0;
      AsyncSocket *asock = AsyncSocket_AttachToFd(sv[0], nullptr, &err);
      Result r;
      EXPECT_EQ(FlarnSetup_GetParams(asock, OnDone, &r, 0), 0);
      // The write happens before any pumping on this same thread, so the whole message has to fit
      // in the socket buffer or the call would block. The longest one used is 16388 bytes.
      EXPECT_EQ(write(sv[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
      // This host is never started. It only lends its PumpUntil, and its destructor finds no
      // context and no directory to clean up.
      flarntest::TestHost dummy;
      dummy.PumpUntil([&] { return r.done; }, 5000);
      close(sv[1]);
      return r;
   }
};

TEST_F(FlarnSetupReadTest, LengthLimit)
{
   // 00 00 40 00 is 16384, and the filler bytes of 7 are no valid items: this reader checks the
   // length and hands the bytes on unparsed. With 00 00 40 01 only three bytes follow, so the
   // failure must come from the prefix alone, without waiting for the rest.
   Bytes ok{0, 0, 0x40, 0};
   ok.resize(4 + 16384, 7);
   Result r = Read(ok);
   EXPECT_TRUE(r.success);
   EXPECT_EQ(r.items.size(), 16384u);
   r = Read({0, 0, 0x40, 1, 7, 7, 7});
   EXPECT_TRUE(r.done);
   EXPECT_FALSE(r.success);
   r = Read(message("v", "c", "r"));
   EXPECT_TRUE(r.success);
}

// The server's reader: a stand-in Tolm listener (TCP) takes the setup message of a client whose
// ticket was claimed without a WebSocket. Authentication decides; an authenticated one is then
// closed too, since no session of the ticket is there to take it.
AsyncSocket *standInListen(const char *, uint32_t, int32_t, const FlarnTolmListenOptions *,
                           AsyncSocketConnectCb acceptFn, void *clientData,
                           const AsyncSocketPollParams *pollParams, uint32_t *bound, int *err)
{
   // Port 0 lets the system pick a free port, which is then reported through bound. The address,
   // port and options asked for are ignored, so the test can write its messages as plain TCP.
   AsyncSocket *l = AsyncSocket_Listen("127.0.0.1", 0, acceptFn, clientData, pollParams, err);
   if (l != nullptr) {
      *bound = static_cast<uint32_t>(AsyncSocket_GetPort(l));
   }
   return l;
}

TEST_F(FlarnSetupReadTest, ServerAuthenticatesTheSetupMessage)
{
   const FlarnTolmOps ops = {nullptr, nullptr, standInListen};
   // The replacement has to be in place before Start opens the listener. It is taken out again
   // right after, since ops is a local and the setting would otherwise reach later tests.
   FlarnSocketSetTolmOps(&ops);
   flarntest::TestHost host;
   FlarnSocketStartParams p = flarntest::DefaultParams();
   p.udpEnabled = 1;
   p.fecTls = 1;
   ASSERT_TRUE(host.Start(false, p));
   FlarnSocketSetTolmOps(nullptr);
   FlarnSocketContext *ctx = host.Context();
   // This claims the ticket for route "abc" and returns the cookie that belongs to the claim. The
   // string is the caller's to free, so it is copied first.
   char *c = FlarnSocketProcessAuthRequest(host.VAuth().c_str(), "abc", nullptr, ctx, true);
   ASSERT_NE(c, nullptr);
   const std::string cookie = c;
   free(c);
   const int port = AsyncSocket_GetPort(ctx->tolmListener);

   // The row that authenticates comes last, so it also shows that the refused messages before it
   // leave the ticket and its cookie usable. In the unterminated row the prefix is 5: three header
   // bytes and "vv" without a NUL.
   struct Row {
      const char *why;
      Bytes wire;
      const char *log;
   } const rows[] = {
       {"wrong cookie", message(host.VAuth(), std::string(32, 'x'), "abc"),
        "is a valid ticket that was already claimed but the cookie or route specifier"},
       {"other route", message(host.VAuth(), cookie, "abd"), "no longer valid"},
       {"unterminated vAuth", cat({{0, 0, 0, 5}, major(0, "vv")}), "Could not extract vAuth."},
       {"no connection information",
        [&] {
           Bytes items = cat({major(0, text(host.VAuth().c_str())), major(1, text(cookie.c_str())),
                              major(2, text("abc")), major(3, text("x"))});
           Bytes w{0, 0, 0, static_cast<uint8_t>(items.size())};
           w.insert(w.end(), items.begin(), items.end());
           return w;
        }(),
        "Could not get connection protocol info."},
       {"too long", {0, 0, 0x40, 1}, "Client requested too large of a buffer."},
       {"user mode 7 proceeds", message(host.VAuth(), cookie, "abc", 7, 0x12),
        "Done with authentication"},
   };
   for (const Row &r : rows) {
      Logged(true);
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The kernel completes the connection from the listen queue, so this blocking call returns
      // although the server, on the same thread, has not run yet. The message likewise waits in
      // the socket buffer until the pump starts.
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      ASSERT_EQ(write(fd, r.wire.data(), r.wire.size()), static_cast<ssize_t>(r.wire.size()));
      // Every outcome here closes the connection without an answer.
      bool closed = host.PumpUntil(
          [&] {
             // recv gives 0 only once the peer has closed. While nothing has arrived it gives -1
             // and the pump goes on; an answer byte would give 1 and not count as closed.
             char b;
             ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
             return n == 0;
          },
          5000);
      close(fd);
      EXPECT_TRUE(closed) << r.why;
      EXPECT_NE(Logged().find(r.log), std::string::npos) << r.why << "\n" << Logged();
   }
   // Six messages were sent but the count is 4, so not every message counts as a claim. The
   // unterminated and the too long rows, for instance, yield no vAuth to count against.
   EXPECT_EQ(FlarnSocketGetOrbAuthTokenClaimCount(host.VAuth().c_str(), ctx), 4);
}

} // namespace
