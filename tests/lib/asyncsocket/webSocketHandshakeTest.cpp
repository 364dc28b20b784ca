// Handshake texts, the accept value, the proxy exchange and the ClientHello walk.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "peerTool.h"
#include "webSocket.h"
#include "webSocketClientHello.h"
#include "webSocketHandshake.h"

namespace {

using Buf = std::unique_ptr<WebSocketHttpRequest>;

// Ownership passes to the Buf, which deletes the request when the test's scope ends, even if a
// failed ASSERT returns early.
Buf newBuf()
{
   return Buf(WebSocketHttpRequestCreate());
}

// Recomputes the accept value outside the code under test: SHA-1 over the key text followed by the
// fixed RFC 6455 GUID, then Base64. The key travels on stdin, so it needs no shell quoting, and
// end="" keeps a newline out of the compared output.
std::string pythonAccept(const std::string &key)
{
   vlk::test::ToolResult r = vlk::test::runTool(
       "/usr/bin/python3 -c 'import base64,hashlib,sys; k=sys.stdin.read(); "
       "print(base64.b64encode(hashlib.sha1((k+\"258EAFA5-E914-47DA-95CA-C5AB0DC85B11\")"
       ".encode()).digest()).decode(), end=\"\")'",
       key);
   // The marker holds characters that Base64 never produces, so a missing or broken Python fails
   // the comparison instead of passing by chance.
   return r.ok ? r.output : "<python failed>";
}

TEST(WebSocketAcceptTest, RfcExampleAndPythonAgree)
{
   // A SHA-1 digest has 20 bytes, which Base64 turns into 28 characters; the extra element holds
   // the terminating NUL.
   char accept[kWebSocketAcceptChars + 1];
   ASSERT_TRUE(WebSocketComputeAccept("dGhlIHNhbXBsZSBub25jZQ==", accept));
   EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
   EXPECT_TRUE(WebSocketCheckAccept("dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));

   char key[kWebSocketKeyChars + 1];
   // This key is made at run time, so no expected value can be written down for it and Python
   // supplies one.
   ASSERT_TRUE(WebSocketMakeClientKey(key));
   EXPECT_EQ(strlen(key), kWebSocketKeyChars);
   ASSERT_TRUE(WebSocketComputeAccept(key, accept));
   EXPECT_EQ(pythonAccept(key), accept);
}

TEST(WebSocketAcceptTest, WrongOrLongerValuesRefused)
{
   const char *key = "dGhlIHNhbXBsZSBub25jZQ==";
   // Same length as the right value with one character changed (xOo= against xPo=).
   EXPECT_FALSE(WebSocketCheckAccept(key, "s3pPLMBiTxaQ9kYGzzhZRbK+xPo="));
   // These 32 characters decode to 23 bytes whose first 20 are the right digest, so a comparison
   // that ignored the length would accept them.
   EXPECT_FALSE(WebSocketCheckAccept(key, "s3pPLMBiTxaQ9kYGzzhZRbK+xOoAAAA="));
   // A true prefix of the right value: 20 characters decode to only 15 bytes, so comparing just
   // the bytes received would accept it.
   EXPECT_FALSE(WebSocketCheckAccept(key, "s3pPLMBiTxaQ9kYGzzhZ"));
   EXPECT_FALSE(WebSocketCheckAccept(key, "not base64!"));
   EXPECT_FALSE(WebSocketCheckAccept(key, ""));
}

// Builds a request head in which an empty version or protocols string leaves out the whole header
// line, not just its value. That lets the tests tell a missing header from a wrong one.
std::string upgradeRequest(const std::string &verb, const std::string &version,
                           const std::string &protocols, bool withKey = true)
{
   std::string r = verb + " /flarn/x?vauth=t HTTP/1.1\r\nHost: h:9\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nCookie: c=1\r\n";
   if (withKey) {
      r += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
   }
   if (!version.empty()) {
      r += "Sec-WebSocket-Version: " + version + "\r\n";
   }
   if (!protocols.empty()) {
      r += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
   }
   return r + "\r\n";
}

TEST(WebSocketServerRequestTest, Classification)
{
   // Versions 13 and 8 upgrade, while 7, a missing version and a number too big for any integer
   // type do not. One known name in the offered list is enough, so "a, binary" passes and "a"
   // alone fails. POST is Forbidden although the rest of its head is valid. Without an Upgrade
   // header a plain path gives NotFound, but an Upgrade to something else, such as h2c, is
   // Invalid. The certificate page is found with a query string behind its name.
   struct {
      std::string request;
      WebSocketServerAction want;
   } cases[] = {
       {upgradeRequest("GET", "13", "a, binary"), WebSocketServerAction::Upgrade},
       {upgradeRequest("GET", "8", "binary"), WebSocketServerAction::Upgrade},
       {upgradeRequest("GET", "7", "binary"), WebSocketServerAction::Invalid},
       {upgradeRequest("GET", "", "binary"), WebSocketServerAction::Invalid},
       {upgradeRequest("GET", "99999999999999999999", "binary"), WebSocketServerAction::Invalid},
       {upgradeRequest("GET", "13", "a"), WebSocketServerAction::Invalid},
       {upgradeRequest("GET", "13", ""), WebSocketServerAction::Invalid},
       {upgradeRequest("GET", "13", "binary", false), WebSocketServerAction::Invalid},
       {upgradeRequest("POST", "13", "binary"), WebSocketServerAction::Forbidden},
       {"GET /x HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", WebSocketServerAction::Invalid},
       {"GET /x HTTP/1.1\r\nHost: h\r\n\r\n", WebSocketServerAction::NotFound},
       {"GET /certAccept.html HTTP/1.1\r\n\r\n", WebSocketServerAction::CertPage},
       {"GET /a/certAccept.html?numPages=3 HTTP/1.1\r\n\r\n", WebSocketServerAction::CertPage},
       {"\r\n\r\n", WebSocketServerAction::Invalid},
   };
   for (auto &c : cases) {
      Buf buf = newBuf();
      // The request goes in as an argument of "%s", so a percent sign in a later case would not be
      // taken for a format directive.
      WebSocketHttpRequestPrintf(buf.get(), "%s", c.request.c_str());
      WebSocketUpgradeRequest req;
      EXPECT_EQ(WebSocketServerParseRequest(buf.get(), webSocketDefaultProtocols, &req), c.want)
          << c.request;
   }

   Buf buf = newBuf();
   WebSocketHttpRequestPrintf(buf.get(), "%s", upgradeRequest("GET", "13", "a, binary").c_str());
   WebSocketUpgradeRequest req;
   ASSERT_EQ(WebSocketServerParseRequest(buf.get(), webSocketDefaultProtocols, &req),
             WebSocketServerAction::Upgrade);
   EXPECT_STREQ(req.uri.get(), "/flarn/x?vauth=t");
   EXPECT_STREQ(req.host.get(), "h:9");
   EXPECT_STREQ(req.cookie.get(), "c=1");
   EXPECT_STREQ(req.clientKey.get(), "dGhlIHNhbXBsZSBub25jZQ==");
   EXPECT_EQ(req.version, 13);
   // The client listed "a" first; the unknown name is skipped and the result is the entry from the
   // server's own list.
   EXPECT_EQ(req.protocol, webSocketDefaultProtocols[0]);
}

TEST(WebSocketServerTextTest, SwitchingProtocolsHeaderOrder)
{
   Buf buf = newBuf();
   // The three calls append to one buffer and their order matters: the first writes the status and
   // upgrade lines, cookies follow, and the finishing call writes the blank line that ends the
   // head. A header added after that would count as body.
   WebSocketServerBeginResponse(buf.get());
   ASSERT_TRUE(WebSocketServerAddCookie(buf.get(), "/", "c00kie"));
   ASSERT_TRUE(WebSocketServerFinishResponse(buf.get(), "X-Extra: 1\r\n", "binary",
                                             "dGhlIHNhbXBsZSBub25jZQ=="));
   EXPECT_STREQ(buf->text, "HTTP/1.1 101 Switching Protocols\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Set-Cookie: session=c00kie; Path=/; HttpOnly; Secure\r\n"
                           "X-Extra: 1\r\n"
                           "Sec-WebSocket-Protocol: binary\r\n"
                           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebSocketServerTextTest, InjectedHeadersRefused)
{
   Buf buf = newBuf();
   WebSocketServerBeginResponse(buf.get());
   // Kept to show that a refused cookie leaves the response as it was, with no half-written header
   // line in it.
   std::string before = buf->text;
   EXPECT_FALSE(WebSocketServerAddCookie(buf.get(), "/", "a\r\nX-Evil: 1"));
   EXPECT_FALSE(WebSocketServerAddCookie(buf.get(), "/\n", "a"));
   EXPECT_FALSE(WebSocketServerAddCookie(buf.get(), nullptr, "a"));
   EXPECT_FALSE(WebSocketServerAddCookie(buf.get(), "/", nullptr));
   EXPECT_EQ(buf->text, before);
   // Extra headers must be whole lines ending in CRLF. The three values lack the final CRLF, hold
   // a blank line that would end the head early, and use a bare LF between two headers.
   for (const char *extra : {"X: 1", "X: 1\r\n\r\n<html>", "X: 1\nY: 2\r\n"}) {
      EXPECT_FALSE(WebSocketServerFinishResponse(buf.get(), extra, "binary", "k")) << extra;
   }
}

TEST(WebSocketServerTextTest, Refusals)
{
   Buf buf = newBuf();
   // One buffer serves all three statuses, so each call has to replace the earlier text; appending
   // would fail from the second round on.
   for (const char *status :
        {kWebSocketStatusForbidden, kWebSocketStatusNotFound, kWebSocketStatusTooLarge}) {
      WebSocketServerBuildRefusal(buf.get(), status);
      EXPECT_EQ(std::string(buf->text), std::string(status) + "Connection: close\r\n\r\n");
   }
}

TEST(WebSocketServerTextTest, CertificatePageLengthMatchesBody)
{
   Buf buf = newBuf();
   WebSocketServerBuildCertPage(buf.get());
   // Built from len rather than from the terminating NUL, so a wrong len shows up as a body of the
   // wrong size below.
   std::string page(buf->text, buf->len);
   // With a start position of 0, rfind tries only the beginning of the string, which makes this a
   // starts-with check.
   ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                        "Content-Length: ",
                        0),
             0u);
   size_t end = page.find("\r\n\r\n");
   ASSERT_NE(end, std::string::npos);
   std::string body = page.substr(end + 4);
   // "Content-Length: " is 16 characters long, so this is the position of the first digit; stoul
   // then stops at the CR after the number.
   size_t lenAt = page.find("Content-Length: ") + 16;
   EXPECT_EQ(std::stoul(page.substr(lenAt)), body.size());
   EXPECT_NE(body.find("xmlns=\"http://www.w3.org/1999/xhtml\""), std::string::npos);
   EXPECT_NE(body.find("<title>Certificate Helper</title>"), std::string::npos);
   EXPECT_NE(body.find("numPages"), std::string::npos);

   // The file name must be the last path component: any directory may precede it, but nothing may
   // follow it.
   EXPECT_TRUE(WebSocketIsCertPagePath("/certAccept.html"));
   EXPECT_TRUE(WebSocketIsCertPagePath("/a/b/certAccept.html"));
   EXPECT_FALSE(WebSocketIsCertPagePath("/certAccept.html/x"));
   EXPECT_FALSE(WebSocketIsCertPagePath("/xcertAccept.htm"));
}

TEST(WebSocketClientTextTest, UpgradeRequest)
{
   Buf buf = newBuf();
   // Protocol lists end with a null pointer, and their order is kept in the header.
   const char *const protocols[] = {"b2", "binary", nullptr};
   ASSERT_TRUE(WebSocketClientBuildUpgradeRequest(buf.get(), "/p?vauth=1", "[::1]:8080",
                                                  "dGhlIHNhbXBsZSBub25jZQ==", protocols));
   // The expected text stops after the last header without the blank line, so the request is not
   // complete yet and further headers can still follow.
   EXPECT_STREQ(buf->text, "GET /p?vauth=1 HTTP/1.1\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Host: [::1]:8080\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Protocol: b2, binary\r\n"
                           "Sec-WebSocket-Version: 13\r\n");
   // A comma separates names in the header, so "a,b" would reach the server as two protocols.
   const char *const bad[] = {"a,b", nullptr};
   EXPECT_FALSE(WebSocketClientBuildUpgradeRequest(buf.get(), "/", "h:1", "k", bad));
   // A CRLF inside the path, or inside the host as in the next check, would start a header line of
   // its own.
   EXPECT_FALSE(
       WebSocketClientBuildUpgradeRequest(buf.get(), "/ HTTP/1.1\r\nX: 1", "h:1", "k", protocols));
   EXPECT_FALSE(WebSocketClientBuildUpgradeRequest(buf.get(), "/", "h:1\r\nX: 1", "k", protocols));
}

// The accept value belongs to the sample key "dGhlIHNhbXBsZSBub25jZQ==", so AnswerTail can only
// succeed with that key.
constexpr char kGoodTail[] = "Sec-WebSocket-Protocol: binary\r\n"
                             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

TEST(WebSocketClientTextTest, AnswerHead)
{
   std::string up = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
   // Header names and values match in any letter case and the reason phrase is free, but the
   // version must be HTTP/1.1. Connection has to be Upgrade alone: the list "keep-alive, Upgrade"
   // is refused. An answer without the protocol and accept lines already fails here, and 404 and
   // 429 have results of their own.
   struct {
      std::string answer;
      WebSocketAnswer want;
   } cases[] = {
       {"HTTP/1.1 101 Switching Protocols\r\n" + up + kGoodTail, WebSocketAnswer::Ok},
       {"HTTP/1.1 101 x\r\nupgrade: WebSocket\r\nconnection: UPGRADE\r\n" + std::string(kGoodTail),
        WebSocketAnswer::Ok},
       {"HTTP/1.1 404 Not Found\r\n\r\n", WebSocketAnswer::NotFound},
       {"HTTP/1.1 429 Too Many Requests\r\n\r\n", WebSocketAnswer::TooManyConnections},
       {"HTTP/1.0 101 Switching Protocols\r\n" + up + kGoodTail, WebSocketAnswer::Refused},
       {"HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" +
            std::string(kGoodTail),
        WebSocketAnswer::Refused},
       {"HTTP/1.1 101 x\r\n" + up + "\r\n", WebSocketAnswer::Refused},
       {"HTTP/1.1 200 OK\r\n" + up + kGoodTail, WebSocketAnswer::Refused},
   };
   for (auto &c : cases) {
      EXPECT_EQ(WebSocketClientCheckAnswerHead(c.answer.c_str()), c.want) << c.answer;
   }
}

TEST(WebSocketClientTextTest, AnswerTail)
{
   const char *key = "dGhlIHNhbXBsZSBub25jZQ==";
   const char *const offered[] = {"binary", nullptr};
   const char *const other[] = {"b2", nullptr};
   EXPECT_STREQ(WebSocketClientCheckAnswerTail(kGoodTail, offered, key), "binary");
   // The server may only pick a name the client offered; here it answers "binary" to an offer of
   // "b2".
   EXPECT_EQ(WebSocketClientCheckAnswerTail(kGoodTail, other, key), nullptr);
   // Q and R differ only in bits that Base64 drops before "==", so both keys decode to the same 16
   // bytes. The accept value is hashed over the key's text, so it still must not match.
   EXPECT_EQ(WebSocketClientCheckAnswerTail(kGoodTail, offered, "dGhlIHNhbXBsZSBub25jZR=="),
             nullptr);
   EXPECT_EQ(WebSocketClientCheckAnswerTail("Sec-WebSocket-Protocol: binary\r\n", offered, key),
             nullptr);
}

TEST(WebSocketProxyTest, Parse)
{
   // The default values let the rows that must fail give just the text and false.
   struct ProxyCase {
      const char *text;
      bool ok;
      const char *host = nullptr;
      int port = 0;
      const char *user = nullptr;
      const char *password = nullptr;
   } cases[] = {
       {"http://proxy.example:3128", true, "proxy.example", 3128, nullptr, nullptr},
       {"proxy.example:8888", true, "proxy.example", 8888, nullptr, nullptr},
       {"http://proxy.example", true, "proxy.example", 80, nullptr, nullptr},
       {"http://us%40er:p%3Ass@p:1/", true, "p", 1, "us@er", "p:ss"},
       {"http://user@p:1", true, "p", 1, "user", ""},
       {"socks5://p:1080", false},
       {"https://p:443", false},
       {"http://:80", false},
       {"http://p:0", false},
       {"http://p:70000", false},
       {"http://p:12ab", false},
       {"", false},
   };
   for (auto &c : cases) {
      WebSocketProxy proxy;
      // Without a port the result is 80, and ports outside 1 to 65535 or with trailing letters
      // fail. User and password are split before percent-decoding: "us%40er:p%3Ass@p:1/" gives
      // "us@er" and "p:ss", while decoding first would add another @ and colon to split at.
      ASSERT_EQ(WebSocketProxyParse(c.text, &proxy), c.ok) << c.text;
      if (c.ok) {
         EXPECT_STREQ(proxy.host, c.host) << c.text;
         EXPECT_EQ(proxy.port, c.port) << c.text;
         EXPECT_EQ(proxy.hasCredentials, c.user != nullptr) << c.text;
         // EXPECT_STREQ treats two null pointers as equal, so without credentials both strings
         // must be null. A user without a password gets an empty password instead, not null.
         EXPECT_STREQ(proxy.user, c.user) << c.text;
         EXPECT_STREQ(proxy.password, c.password) << c.text;
      } else {
         // A failed parse must leave no host behind, and clearing the proxy has to work after a
         // failure too.
         EXPECT_EQ(proxy.host, nullptr);
      }
      WebSocketProxyClear(&proxy);
   }
}

TEST(WebSocketProxyTest, ConnectRequest)
{
   Buf buf = newBuf();
   WebSocketProxy proxy;
   // With no password the credentials are still joined by a colon: "user:" encodes to "dXNlcjo=".
   ASSERT_TRUE(WebSocketProxyParse("http://user@p:1", &proxy));
   ASSERT_TRUE(WebSocketProxyBuildConnect(buf.get(), "h.example:443", &proxy));
   EXPECT_STREQ(buf->text, "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n"
                           "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n");
   WebSocketProxyClear(&proxy);

   // Without credentials the Proxy-Authorization line is left out. The buffer still holds the
   // first request, so building has to start it afresh.
   ASSERT_TRUE(WebSocketProxyParse("p:1", &proxy));
   ASSERT_TRUE(WebSocketProxyBuildConnect(buf.get(), "h:1", &proxy));
   EXPECT_STREQ(buf->text, "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\n\r\n");
   EXPECT_FALSE(WebSocketProxyBuildConnect(buf.get(), "h:1\r\nX: y", &proxy));
   WebSocketProxyClear(&proxy);
}

TEST(WebSocketProxyTest, Answer)
{
   EXPECT_EQ(WebSocketProxyCheckAnswer("HTTP/1.0 200 Connection established\r\n\r\n"),
             WebSocketProxyAnswer::Ok);
   EXPECT_EQ(WebSocketProxyCheckAnswer("HTTP/1.1 200 OK\r\n\r\n"), WebSocketProxyAnswer::Ok);
   // 407 is kept apart from other failures, such as 403 below, for either HTTP version and
   // whatever the reason phrase says.
   EXPECT_EQ(WebSocketProxyCheckAnswer("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"),
             WebSocketProxyAnswer::NeedsAuth);
   EXPECT_EQ(WebSocketProxyCheckAnswer("HTTP/1.1 407 x\r\n\r\n"), WebSocketProxyAnswer::NeedsAuth);
   EXPECT_EQ(WebSocketProxyCheckAnswer("HTTP/1.1 403 Forbidden\r\n\r\n"),
             WebSocketProxyAnswer::Failed);
   EXPECT_EQ(WebSocketProxyCheckAnswer("HTTP/1.1 2000\r\n\r\n"), WebSocketProxyAnswer::Ok);
}

/* A real ClientHello record from Python's TLS client offering the given ALPN names. */
std::vector<uint8_t> clientHello(const std::string &alpnNames)
{
   // The memory BIOs replace a network connection: do_handshake writes the ClientHello to the
   // outgoing one and then raises SSLWantReadError because no server answers. The record is
   // printed as hex so that its binary bytes pass through the text output unchanged.
   static const char kScript[] = "import ssl, sys\n"
                                 "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                                 "ctx.check_hostname = False\n"
                                 "ctx.verify_mode = ssl.CERT_NONE\n"
                                 "ctx.set_alpn_protocols(sys.argv[1:])\n"
                                 "i, o = ssl.MemoryBIO(), ssl.MemoryBIO()\n"
                                 "s = ctx.wrap_bio(i, o, server_hostname='h.example')\n"
                                 "try:\n"
                                 "    s.do_handshake()\n"
                                 "except ssl.SSLWantReadError:\n"
                                 "    pass\n"
                                 "sys.stdout.write(o.read().hex())\n";
   // The lone dash makes Python read the script from stdin, which leaves the command line for the
   // names: "http/1.1 abcdefgh" becomes two arguments and so two ALPN entries.
   vlk::test::ToolResult r = vlk::test::runTool("/usr/bin/python3 - " + alpnNames, kScript);
   std::vector<uint8_t> bytes;
   // Two hex digits make one byte, so "16" becomes 0x16. If the tool failed, the loop never runs
   // and the result is empty, which callers catch by checking the size.
   for (size_t i = 0; r.ok && i + 1 < r.output.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(r.output.substr(i, 2), nullptr, 16)));
   }
   return bytes;
}

TEST(WebSocketClientHelloTest, PrefixValidity)
{
   // A prefix is the length byte of an ALPN name followed by its first characters. The literal is
   // split because a hex escape takes in every hex digit after it, and a, b and c are hex digits.
   EXPECT_TRUE(WebSocketAlpnPrefixValid("\x08"
                                        "abc"));
   EXPECT_TRUE(WebSocketAlpnPrefixValid("\x03"
                                        "abc"));
   EXPECT_TRUE(WebSocketAlpnPrefixValid("\x0e"
                                        "abcdefghijklmn"));
   // The name length may equal the number of characters given, as 3 does above, but not be less: a
   // name of 2 cannot start with 3 characters.
   EXPECT_FALSE(WebSocketAlpnPrefixValid("\x02"
                                         "abc"));
   // A length of 32 would have room for these 15 characters, so it is their number that is
   // refused; 14 were accepted above.
   EXPECT_FALSE(WebSocketAlpnPrefixValid("\x20"
                                         "abcdefghijklmno"));
   EXPECT_FALSE(WebSocketAlpnPrefixValid(""));
   EXPECT_FALSE(WebSocketAlpnPrefixValid(nullptr));
}

TEST(WebSocketClientHelloTest, RealClientHelloMatchesByLengthAndLeadingBytes)
{
   // The prefix asks for a name of exactly 8 bytes starting with "abc". "http/1.1" is also 8 long,
   // so the first row shows the search going on past a name that fails on its characters. The
   // names of 7 and 9 bytes fail on length alone, and "abxdefgh" on its third character.
   struct {
      const char *offered;
      bool match;
   } cases[] = {
       {"http/1.1 abcdefgh", true},
       {"abcdefg", false},
       {"abcdefghi", false},
       {"abxdefgh h2", false},
   };
   for (auto &c : cases) {
      std::vector<uint8_t> rec = clientHello(c.offered);
      ASSERT_GT(rec.size(), 50u) << c.offered;
      // The size worked out from the record header includes the header itself, so equality means
      // the output is exactly one record.
      ASSERT_EQ(WebSocketParseTLSHandShake(rec.data()), rec.size()) << c.offered;
      size_t offset = 0;
      EXPECT_EQ(WebSocketParseTLSClientHello(rec.data(), rec.size(),
                                             "\x08"
                                             "abc",
                                             &offset),
                c.match)
          << c.offered;
      // On a match the offset points just behind the prefix: the 4 bytes before it are the length
      // and "abc", and the 8 - 3 = 5 remaining bytes of the name start at it.
      if (c.match) {
         ASSERT_LE(offset, rec.size());
         EXPECT_EQ(memcmp(rec.data() + offset - 4,
                          "\x08"
                          "abc",
                          4),
                   0);
         EXPECT_EQ(memcmp(rec.data() + offset, "defgh", 5), 0);
      }
   }
}

TEST(WebSocketClientHelloTest, SplitOrDamagedRecordsNeverMatchOrOverrun)
{
   std::vector<uint8_t> rec = clientHello("abcdefgh");
   ASSERT_GT(rec.size(), 50u);
   size_t offset = 0;
   // Each cut is copied to a vector of exactly n bytes, so a memory checker can notice a read past
   // the end. At n = 0 data() may be null, and nothing may be read from it.
   for (size_t n = 0; n < rec.size(); n++) {
      std::vector<uint8_t> part(rec.begin(), rec.begin() + n);
      EXPECT_FALSE(WebSocketParseTLSClientHello(part.data(), n,
                                                "\x08"
                                                "abc",
                                                &offset))
          << n;
   }
   // Inverting a byte the search does not depend on, such as one in the random field, may still
   // leave a match. So a match is allowed here, provided its offset stays inside the record, and
   // only a match for every damaged byte fails the test.
   size_t matches = 0;
   for (size_t i = 0; i < rec.size(); i++) {
      std::vector<uint8_t> bad = rec;
      bad[i] ^= 0xff;
      if (WebSocketParseTLSClientHello(bad.data(), bad.size(),
                                       "\x08"
                                       "abc",
                                       &offset)) {
         EXPECT_LE(offset, bad.size());
         matches++;
      }
   }
   EXPECT_LT(matches, rec.size());
   std::vector<uint8_t> notHandshake = rec;
   // TLS content type 23 is application data, while a handshake record has type 22; for other
   // types the reported size is 0.
   notHandshake[0] = 23;
   EXPECT_EQ(WebSocketParseTLSHandShake(notHandshake.data()), 0u);
}

/*
 * Records whose lengths agree but whose ClientHello ends before the version and random: the walk
 * must stop at the record's end, even when the bytes held behind it would make a match.
 */
TEST(WebSocketClientHelloTest, RecordsShorterThanTheFixedPartNeverReadBehindThem)
{
   std::vector<uint8_t> rec = clientHello("abcdefgh");
   ASSERT_GT(rec.size(), 50u);
   // The handshake header (4 bytes), version (2) and random (32) take 38 bytes, so these sizes run
   // from a lone type byte to just past that fixed part.
   for (size_t body = 1; body <= 40; body++) {
      size_t n = kWebSocketTlsRecordHeaderBytes + body;
      // The vector keeps the whole hello while the parser is told only n bytes, so the matching
      // name really does lie behind the stated end.
      std::vector<uint8_t> held = rec;
      held[3] = 0;
      held[4] = static_cast<uint8_t>(body);
      held[6] = 0;
      held[7] = 0;
      // Bytes 3 and 4 hold the record length, and 6 to 8 the handshake length, which excludes its
      // own 4-byte header. A body of 40 gives 40 and 36; a body of 2 cannot hold the header, so
      // the length becomes 0 instead of wrapping.
      held[8] = static_cast<uint8_t>(body >= 4 ? body - 4 : 0);
      size_t offset = 0;
      bool matched = WebSocketParseTLSClientHello(held.data(), n,
                                                  "\x08"
                                                  "abc",
                                                  &offset);
      EXPECT_FALSE(matched) << body << " offset " << offset;
   }
   // A record of length 5 holding a ClientHello of length 1: both lengths agree, yet not even the
   // version fits.
   const uint8_t kShort[] = {0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x01, 0x00};
   std::vector<uint8_t> held(kShort, kShort + sizeof kShort);
   // The rest of the real hello follows at its usual offsets, so a walk that ran on past the 10
   // bytes could reach the name.
   held.insert(held.end(), rec.begin() + sizeof kShort, rec.end());
   size_t offset = 0;
   EXPECT_FALSE(WebSocketParseTLSClientHello(held.data(), sizeof kShort,
                                             "\x08"
                                             "abc",
                                             &offset));
}

} // namespace
