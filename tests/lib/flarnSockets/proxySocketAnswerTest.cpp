// The proxy socket's pure parts: the reading of crafted upgrade answers into the secondary's
// parameters and the auxiliary-flow record, hexadecimal decoding, the setup message its
// secondary starts with (read back with the server's setup-message readers) and URL masking.
#include "proxySocketInt.h"

#include "flarnConnection.h"
#include "flarnSetup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The normal form of a thumbprint: upper case, one colon between bytes. The row that sends "ab cd
// ef 01" must come out equal to it.
const char kTp[] = "AB:CD:EF:01";

// An empty argument leaves its header out altogether, which is how the rows without an e2e or hop
// header are made. The last empty line ends the header block.
std::string answer(const std::string &e2e, const std::string &hop)
{
   std::string a = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
   if (!e2e.empty()) {
      a += "X-VLK-Flarn-UDP-E2E-Rsp: " + e2e + "\r\n";
   }
   if (!hop.empty()) {
      a += "X-VLK-Flarn-UDP-Hop-Rsp: " + hop + "\r\n";
   }
   return a + "\r\n";
}

// Both thumbprints are present on purpose: the rows using this string expect kTp with type 2, so
// the thumbprint256 item must win over the thumbprint item.
const std::string kE2e = std::string("thumbprint=11:22,thumbprint256=") + kTp +
                         ",port=4000,status=0,secondarysubprotocol=udpv2";
const std::string kHop = "ip=10.0.0.1,port=4000,enable=1,label=00005b4b";

struct AnswerRow {
   const char *what;
   std::string e2e, hop;
   const char *host;
   bool accepted;
   std::string thumbprint;
   // 2 when the thumbprint came from thumbprint256, 0 when only the thumbprint item was there. It
   // is compared for accepted rows only.
   int type;
   // The host is compared for refused rows too. A bad status, subprotocol, thumbprint, missing
   // header or enable=0 leaves the preset host alone, while a bad port or algo leaves it empty.
   std::string hostAfter;
};

TEST(ProxySocketAnswer, SecondaryAcceptedOrRefused)
{
   const AnswerRow rows[] = {
       {"complete", kE2e, kHop, "server", true, kTp, 2, "server"},
       {"status not 0", "thumbprint256=AA,port=1,status=3,secondarysubprotocol=udpv2", kHop,
        "server", false, "", 0, "server"},
       {"no status", "thumbprint256=AA,secondarysubprotocol=udpv2", kHop, "server", false, "", 0,
        "server"},
       {"other subprotocol", "thumbprint256=AA,status=0,secondarysubprotocol=udpv1", kHop, "server",
        false, "", 0, "server"},
       {"sha-1 only", "thumbprint=aa bb cc,status=0,secondarysubprotocol=udpv2", kHop, "server",
        true, "AA:BB:CC", 0, "server"},
       {"no thumbprint", "status=0,secondarysubprotocol=udpv2", kHop, "server", false, "", 0,
        "server"},
       {"lower case with spaces", "thumbprint256=ab cd ef 01,status=0,secondarysubprotocol=udpv2",
        kHop, "server", true, kTp, 2, "server"},
       {"no hop header", kE2e, "", "server", false, "", 0, "server"},
       {"no e2e header", "", kHop, "server", false, "", 0, "server"},
       {"hop disabled", kE2e, "port=4000,enable=0", "server", false, "", 0, "server"},
       {"port 0", kE2e, "port=0,enable=1", "server", false, "", 0, ""},
       {"port not a number", kE2e, "port=40x0,enable=1", "server", false, "", 0, ""},
       {"port too large", kE2e, "port=70000,enable=1", "server", false, "", 0, ""},
       {"no port", kE2e, "afport=4000,enable=1", "server", false, "", 0, ""},
       {"algo sha512 refused", kE2e, "port=4000,enable=1,akey=00ff,algo=sha512", "server", false,
        "", 0, ""},
       {"algo sha256", kE2e, "port=4000,enable=1,akey=00ff,algo=sha256", "server", true, kTp, 2,
        "server"},
       {"host from the peer address", kE2e, kHop, "", true, kTp, 2, "127.0.0.9"},
   };
   for (const AnswerRow &r : rows) {
      ProxySocketSecondary s;
      s.host = r.host;
      const std::string a = answer(r.e2e, r.hop);
      EXPECT_EQ(ProxySocketReadAnswer(1, 2, a.c_str(), "127.0.0.9", &s), r.accepted) << r.what;
      EXPECT_EQ(s.host, r.hostAfter) << r.what;
      if (r.accepted) {
         EXPECT_EQ(s.thumbprint, r.thumbprint) << r.what;
         EXPECT_EQ(s.thumbprintType, r.type) << r.what;
         EXPECT_EQ(s.port, "4000") << r.what;
      }
   }
}

// Keys match at an item's start: "afport=" is not "port=", "aflabel=" not "label=".
TEST(ProxySocketAnswer, KeysMatchWholeItems)
{
   ProxySocketSecondary s;
   s.host = "server";
   // The af items stand before their plain namesakes, so a search for the bare text "port=" would
   // stop inside "afport=5000" and return 5000 instead of 4000.
   const std::string a = answer(kE2e, "aflabel=0000abcd,afport=5000,port=4000,enable=1,"
                                      "afakey=0102,akey=a1b2c3,label=0000002a");
   // The peer address may be null here because the host is already set.
   ASSERT_TRUE(ProxySocketReadAnswer(1, 2, a.c_str(), nullptr, &s));
   EXPECT_EQ(s.port, "4000");
   EXPECT_EQ(s.label, "0000002a");
   EXPECT_EQ(s.akey, "a1b2c3");
   // The answer has no algo item, so sha1 is the default, and the auxiliary flow takes it over as
   // well.
   EXPECT_EQ(s.algo, "sha1");
   ASSERT_TRUE(s.afAvailable);
   EXPECT_EQ(s.af.aflabel, 0xabcdu);
   EXPECT_EQ(s.af.port, 5000);
   // The auxiliary key is stored decoded, "0102" giving the two bytes 1 and 2, whereas the main
   // akey above stays hexadecimal text.
   EXPECT_EQ(s.af.keyLength, 2u);
   EXPECT_EQ(s.af.key[0], 1);
   EXPECT_EQ(s.af.key[1], 2);
   EXPECT_STREQ(s.af.ip, "server");
   EXPECT_STREQ(s.af.algo, "sha1");
}

struct AfRow {
   const char *what;
   std::string hop;
   const char *host;
   // When false, the later columns of the row are not compared.
   bool available;
   uint32_t keyLength;
   uint16_t port;
   const char *algo;
};

TEST(ProxySocketAnswer, AuxiliaryFlowRecord)
{
   // Items without an af prefix serve as defaults: akey=0a0b0c gives a key of 3 bytes, and
   // port=4000 is used until afport replaces it. A malformed af item makes the record unavailable;
   // 66 hexadecimal digits, for example, would be 33 bytes, which is too long.
   const AfRow rows[] = {
       {"defaults from the main items", "port=4000,enable=1,akey=0a0b0c,algo=sha256", "h", true, 3,
        4000, "sha256"},
       {"no key at all", "port=4000,enable=1", "h", true, 0, 4000, "sha1"},
       {"own port", "port=4000,enable=1,afport=65535", "h", true, 0, 65535, "sha1"},
       {"bad own port", "port=4000,enable=1,afport=0", "h", false, 0, 0, "sha1"},
       {"bad label", "port=4000,enable=1,aflabel=xyz1", "h", false, 0, 4000, "sha1"},
       {"odd key", "port=4000,enable=1,afakey=abc", "h", false, 0, 4000, "sha1"},
       {"key too long", "port=4000,enable=1,afakey=" + std::string(66, 'a'), "h", false, 0, 4000,
        "sha1"},
       {"unknown algo", "port=4000,enable=1,afalgo=md5", "h", false, 0, 4000, ""},
       {"no host", "port=4000,enable=1", "", false, 0, 4000, "sha1"},
   };
   for (const AfRow &r : rows) {
      ProxySocketSecondary s;
      s.host = r.host;
      const std::string a = answer(kE2e, r.hop);
      // A bad auxiliary item must not refuse the secondary itself, so the call still has to
      // succeed in those rows. Only the row without a host, where the peer address is empty too,
      // may return either result.
      ASSERT_TRUE(ProxySocketReadAnswer(1, 2, a.c_str(), r.host, &s) || *r.host == '\0') << r.what;
      EXPECT_EQ(s.afAvailable, r.available) << r.what;
      if (r.available) {
         EXPECT_EQ(s.af.keyLength, r.keyLength) << r.what;
         EXPECT_EQ(s.af.port, r.port) << r.what;
         EXPECT_STREQ(s.af.algo, r.algo) << r.what;
      }
   }
   // The record is handed out through a socket option that checks the caller's buffer length, so a
   // change in its size breaks callers.
   EXPECT_EQ(sizeof(AsyncProxySocketAuxFlowInfo), 336u);
}

struct HexRow {
   const char *text;
   size_t room;
   bool ok;
   // The whole destination after the call, so it must hold exactly room elements for the vectors
   // to compare equal.
   std::vector<uint8_t> bytes;
};

TEST(ProxySocketHex, Decoding)
{
   const HexRow rows[] = {
       {"00ff", 4, true, {0x00, 0xff, 0, 0}},
       {"DeadBEEF", 4, true, {0xde, 0xad, 0xbe, 0xef}},
       {"", 4, false, {0, 0, 0, 0}},
       {"abc", 4, false, {0, 0, 0, 0}},
       {"0102030405", 2, false, {0, 0}},
       {"0g", 2, false, {0, 0}},
       {"12 4", 2, false, {0, 0}},
       {"1234", 2, true, {0x12, 0x34}},
   };
   for (const HexRow &r : rows) {
      // The 0x55 fill and the 99 below show what the decoder writes itself: unused room and failed
      // output must become zero, and the count must be 0 on failure. "00ff" into 4 bytes gives 00
      // ff 00 00 and a count of 2.
      std::vector<uint8_t> dst(r.room, 0x55);
      size_t n = 99;
      EXPECT_EQ(ProxySocketHexDecode(r.text, dst.data(), dst.size(), &n), r.ok) << r.text;
      EXPECT_EQ(dst, r.bytes) << r.text;
      EXPECT_EQ(n, r.ok ? strlen(r.text) / 2 : 0u) << r.text;
   }
   uint8_t b[2];
   size_t n = 0;
   EXPECT_FALSE(ProxySocketHexDecode(nullptr, b, sizeof b, &n));
}

TEST(ProxySocketSetupMessage, CarriesThePrimarysIdentity)
{
   // The connection types are process-wide state. No argument of the builder carries them, so they
   // must be set before the message is built.
   FlarnConnection_InitConnectionTypes("UDP-only");
   const std::vector<uint8_t> msg = ProxySocketBuildSetupMessage(
       1, 2, "/d/route7/?vauth=T1CKET&other=1", "session=C00KIE; Path=/d/route7/; HttpOnly",
       "velkor-klc.2b", 0x01020304);
   ASSERT_GT(msg.size(), 4u);
   // The message opens with a big-endian length that leaves out its own 4 bytes: a message of 100
   // bytes starts with 00 00 00 60. The setup readers want only the items after it.
   const uint32_t itemsLen =
       static_cast<uint32_t>(msg[0]) << 24 | msg[1] << 16 | msg[2] << 8 | msg[3];
   ASSERT_EQ(itemsLen + 4, msg.size());
   const uint8_t *items = msg.data() + 4;
   struct Text {
      uint8_t type;
      const char *value;
   } const texts[] = {{FLARN_SETUP_VAUTH, "T1CKET"},
                      {FLARN_SETUP_COOKIE, "C00KIE"},
                      {FLARN_SETUP_ROUTE, "route7"},
                      {FLARN_SETUP_SUBPROTOCOL, "velkor-klc.2b"}};
   // Values are cut at their delimiters: vauth ends at "&", the session cookie at ";", and the
   // route is the path segment after "/d/".
   for (const Text &t : texts) {
      const char *got = nullptr;
      ASSERT_TRUE(FlarnSetup_GetStringFromTLV(nullptr, items, itemsLen, t.type, &got)) << t.value;
      EXPECT_STREQ(got, t.value);
   }
   struct Minor {
      uint8_t type;
      uint8_t value;
   } const minors[] = {{FLARN_CONNINFO_USERMODE, FLARN_CONNINFO_USERMODE_UDP_ONLY},
                       {FLARN_CONNINFO_BROKER_PROTO, FLARN_CONNINFO_PROTO_UDP},
                       {FLARN_CONNINFO_PRIMARY_PROTO, FLARN_CONNINFO_PROTO_UDP},
                       {FLARN_CONNINFO_SECONDARY_PROTO, FLARN_CONNINFO_PROTO_UDP}};
   for (const Minor &m : minors) {
      uint8_t v = 0;
      ASSERT_TRUE(FlarnSetup_GetVal8_FromMinorTLV(nullptr, items, itemsLen, m.type, &v));
      // The cast makes the type print as a number, since a uint8_t would be streamed as a
      // character.
      EXPECT_EQ(v, m.value) << int(m.type);
   }
   uint32_t gen = 0;
   ASSERT_TRUE(
       FlarnSetup_GetVal32_FromMinorTLV(nullptr, items, itemsLen, FLARN_CONNINFO_GENERATION, &gen));
   // Four different bytes, so a wrong byte order would show.
   EXPECT_EQ(gen, 0x01020304u);
   // Changing the setting affects the next message built, and it stays TCP-only for whatever runs
   // later in this process.
   FlarnConnection_InitConnectionTypes("TCP-only");
   const std::vector<uint8_t> tcp =
       ProxySocketBuildSetupMessage(1, 2, "/d/r/?vauth=T", "session=C", "velkor-klc.2", 1);
   uint8_t v = 0;
   ASSERT_TRUE(FlarnSetup_GetVal8_FromMinorTLV(nullptr, tcp.data() + 4,
                                               static_cast<uint32_t>(tcp.size() - 4),
                                               FLARN_CONNINFO_SECONDARY_PROTO, &v));
   EXPECT_EQ(v, FLARN_CONNINFO_PROTO_TCP);
}

TEST(ProxySocketSetupMessage, MissingPiecesBuildNothing)
{
   struct Row {
      const char *uri, *cookie, *sub;
   } const rows[] = {{nullptr, "session=C", "s"},
                     {"/d/r/?vauth=T", nullptr, "s"},
                     {"/d/r/?vauth=T", "session=C", nullptr},
                     {"/d/r", "session=C", "s"},
                     {"/d/r/?other=T", "session=C", "s"},
                     {"/d/r/?vauth=", "session=C", "s"},
                     {"/d//?vauth=T", "session=C", "s"},
                     {"/d/r/?vauth=T", "id=C", "s"},
                     {"/d/r/?vauth=T", "session=;x", "s"}};
   // Each row spoils one input: a null argument, no query, no vauth, an empty vauth, an empty
   // route, no session cookie or an empty one. An empty vector is the only sign of failure, so
   // callers must test for it.
   for (const Row &r : rows) {
      EXPECT_TRUE(ProxySocketBuildSetupMessage(1, 2, r.uri, r.cookie, r.sub, 1).empty())
          << (r.uri ? r.uri : "-") << " " << (r.cookie ? r.cookie : "-");
   }
}

TEST(ProxySocketMaskUrl, QueryValuesAreCut)
{
   // Up to six characters of a value are kept and five asterisks follow whatever its length, so
   // "ab" becomes "ab*****". A query item without "=" stays as it is.
   struct Row {
      const char *in, *out;
   } const rows[] = {
       {"wss://h:443/d/r/?vauth=ABCDEFGHIJKLMNOP&session=QRSTUVWXYZ",
        "wss://h:443/d/r/?vauth=ABCDEF*****&session=QRSTUV*****"},
       {"ws://h:80/path", "ws://h:80/path"},
       {"ws://h:80/p?flag&k=ab", "ws://h:80/p?flag&k=ab*****"},
   };
   for (const Row &r : rows) {
      EXPECT_EQ(ProxySocketMaskUrl(r.in), r.out);
   }
}

} // namespace
