// The shared AsyncSocket layer: error texts, null handles, ids and the receive bookkeeping.

#include "asyncSocketBase.h"
#include "asockFixture.h"

#include <cstring>

namespace {

TEST(AsyncSocketErrors, TextsByCode)
{
   const struct {
      int code;
      const char *message;
      const char *text;
   } cases[] = {
       {ASOCKERR_SUCCESS, "@&!*@*@(msg.asyncsocket.success)Success", "Success"},
       {ASOCKERR_TIMEOUT, "@&!*@*@(msg.asyncsocket.timeout)Time-out error", "Time-out error"},
       {ASOCKERR_CONNECTSSL,
        "@&!*@*@(msg.asyncsocket.connectssl)Connection error: could not "
        "negotiate SSL",
        "Connection error: could not negotiate SSL"},
       {ASOCKERR_ACCEPT, "@&!*@*@(msg.asyncsocket.unknown)Unknown error", "Unknown error"},
       {ASOCKERR_PROXYINVALIDORNOTSUPPORTED,
        "@&!*@*@(msg.asyncsocket.proxyinvalidornotsupported)Invalid or not supported type proxy",
        "Invalid or not supported type proxy"},
       {22, "@&!*@*@(msg.asyncsocket.unknown)Unknown error", "Unknown error"},
       {-1, "@&!*@*@(msg.asyncsocket.unknown)Unknown error", "Unknown error"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(AsyncSocket_MsgError(c.code), c.message) << c.code;
      EXPECT_STREQ(AsyncSocket_Err2String(c.code), c.text) << c.code;
   }
}

TEST(AsyncSocketErrors, Stristr)
{
   const char *hay = "Sec-WebSocket-Key: abc";
   EXPECT_EQ(stristr(hay, "websocket-KEY"), hay + 4);
   EXPECT_EQ(stristr(hay, ""), hay);
   EXPECT_EQ(stristr(hay, "keys"), nullptr);
   EXPECT_EQ(stristr("", "a"), nullptr);
}

TEST(AsyncSocketNull, EmptyResults)
{
   EXPECT_EQ(AsyncSocket_Init(), ASOCKERR_SUCCESS);
   EXPECT_EQ(AsyncSocket_GetID(nullptr), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_GetFd(nullptr), -1);
   EXPECT_EQ(AsyncSocket_GetPort(nullptr), -1);
   EXPECT_EQ(AsyncSocket_GetGenericErrno(nullptr), -1);
   EXPECT_EQ(AsyncSocket_GetReceivedFd(nullptr), -1);
   EXPECT_EQ(AsyncSocket_GetWebSocketError(nullptr), -1);
   EXPECT_FALSE(AsyncSocket_ConnectSSL(nullptr, nullptr, nullptr, nullptr));
   EXPECT_FALSE(AsyncSocket_AcceptSSL(nullptr, nullptr));
   EXPECT_EQ(AsyncSocket_GetWebSocketURI(nullptr), nullptr);
   EXPECT_EQ(AsyncSocket_GetWebSocketCloseStatus(nullptr), 0);
   EXPECT_EQ(AsyncSocket_Close(nullptr), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_Send(nullptr, nullptr, 0, nullptr, nullptr), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_SetErrorFn(nullptr, nullptr, nullptr), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_WaitForReadMultiple(nullptr, 0, 0, nullptr), ASOCKERR_INVALID);
   EXPECT_FALSE(AsyncSocket_EstablishMinBufferSizes(nullptr, 1, 1));
   EXPECT_FALSE(AsyncSocket_SetKeepAlive(nullptr, 1));
}

class AsyncSocketBase : public AsockTest {};

TEST_F(AsyncSocketBase, FirstSocketHasIdOneAndEmptySlotsAreInvalid)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(AsyncSocket_GetID(a), 1);
   char stats[64];
   EXPECT_EQ(AsyncSocket_GetNetworkStats(a, stats), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_GetWebSocketProtocol(a), nullptr);
   EXPECT_EQ(AsyncSocket_SetDelayWebSocketUpgradeResponse(a, true), ASOCKERR_INVALID);
   EXPECT_EQ(AsyncSocket_GetState(a), ASOCKSTATE_CONNECTED);
   EXPECT_EQ(AsyncSocket_Close(a), ASOCKERR_SUCCESS);
   close(peer);
}

TEST_F(AsyncSocketBase, ReferencesOutliveClose)
{
   int peer = -1;
   AsyncSocket *a = attachedPair(&peer);
   ASSERT_NE(a, nullptr);
   AsyncSocketAddRef(a);
   EXPECT_EQ(AsyncSocket_Close(a), ASOCKERR_SUCCESS);
   EXPECT_FALSE(a->live);
   EXPECT_EQ(AsyncSocket_GetState(a), ASOCKSTATE_CLOSED);
   EXPECT_EQ(AsyncSocket_Close(a), ASOCKERR_CLOSED);
   AsyncSocketRelease(a); // the last reference frees it (checked by ASan)
   close(peer);
}

} // namespace
