// HTTP header reader, header lookups, protocol choice and URL parsing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "webSocket.h"
#include "webSocketHttp.h"

namespace {

// Feeds byte strings to the HTTP request buffer and checks what the parsing helpers make of them,
// without opening a socket. Reader copies bytes into the buffer's tail and passes on the verdict;
// other tests fill a buffer with Printf or hand plain C strings to the lookups. Strings that the
// lookups return go through str(), which frees them and turns null into "<null>", so a table row
// can tell a missing value from an empty one.
struct FreeDeleter {
   void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

std::string str(char *owned)
{
   Text t(owned);
   return t ? std::string(t.get()) : std::string("<null>");
}

struct Reader {
   std::unique_ptr<WebSocketHttpRequest> buf{WebSocketHttpRequestCreate()};

   WebSocketHttpRead add(const std::string &bytes, size_t *headerLen)
   {
      EXPECT_LE(bytes.size(), WebSocketHttpRequestRoom(buf.get()));
      memcpy(WebSocketHttpRequestTail(buf.get()), bytes.data(), bytes.size());
      return WebSocketHttpRequestAdd(buf.get(), bytes.size(), headerLen);
   }
};

TEST(WebSocketHttpReaderTest, EmptyLineFoundAcrossPieces)
{
   const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
   // The request has 28 bytes and its closing CR LF CR LF sits at 24 to 27, so cuts 25, 26 and 27
   // split the terminator itself. Both pieces are non-empty for every cut.
   for (size_t cut = 1; cut < request.size(); cut++) {
      Reader r;
      size_t headerLen = 0;
      ASSERT_EQ(r.add(request.substr(0, cut), &headerLen), WebSocketHttpRead::Incomplete) << cut;
      ASSERT_EQ(r.add(request.substr(cut), &headerLen), WebSocketHttpRead::Complete) << cut;
      EXPECT_EQ(headerLen, request.size());
   }
}

TEST(WebSocketHttpReaderTest, BytesAfterTheHeaderAreKeptApart)
{
   Reader r;
   size_t headerLen = 0;
   // The explicit count is 18 header bytes plus 5 following ones. The literal is broken before abc
   // because those letters are hex digits and would otherwise join the \x03 escape.
   ASSERT_EQ(r.add(std::string("GET / HTTP/1.1\r\n\r\n\x82\x03"
                               "abc",
                               23),
                   &headerLen),
             WebSocketHttpRead::Complete);
   uint8_t tail[kWebSocketHttpBufBytes];
   ASSERT_EQ(WebSocketHttpRequestSplitTail(r.buf.get(), headerLen, tail, sizeof tail), 5u);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(tail), 5), "\x82\x03"
                                                             "abc");
   EXPECT_STREQ(r.buf->text, "GET / HTTP/1.1\r\n\r\n");
   EXPECT_EQ(r.buf->len, 18);
}

TEST(WebSocketHttpReaderTest, FullBufferWithoutEmptyLineIsTooLarge)
{
   Reader r;
   size_t headerLen = 0;
   std::string line = "X-Filler: " + std::string(80, 'a') + "\r\n";
   WebSocketHttpRead res = WebSocketHttpRead::Incomplete;
   size_t fed = 0;
   while (res == WebSocketHttpRead::Incomplete && fed < 9000) {
      // Each line is 92 bytes. The last piece is trimmed to the room left, so the buffer fills
      // exactly, one byte short of its full size, and no empty line ever appears.
      std::string piece =
          line.substr(0, std::min(line.size(), WebSocketHttpRequestRoom(r.buf.get())));
      res = r.add(piece, &headerLen);
      fed += piece.size();
   }
   EXPECT_EQ(res, WebSocketHttpRead::TooLarge);
   EXPECT_EQ(fed, kWebSocketHttpBufBytes - 1);
   EXPECT_EQ(WebSocketHttpRequestRoom(r.buf.get()), 0u);
}

TEST(WebSocketHttpBufferTest, PrintfOverflowIsSticky)
{
   std::unique_ptr<WebSocketHttpRequest> buf(WebSocketHttpRequestCreate());
   std::string big(kWebSocketHttpBufBytes, 'x');
   WebSocketHttpRequestPrintf(buf.get(), "ab");
   EXPECT_EQ(buf->len, 2);
   // The result is the length the formatted text would need, not the number of bytes stored. After
   // that the room stays zero until Reset clears both the flag and the length.
   EXPECT_EQ(WebSocketHttpRequestPrintf(buf.get(), "%s", big.c_str()),
             static_cast<int>(kWebSocketHttpBufBytes));
   EXPECT_TRUE(buf->overflow);
   EXPECT_EQ(WebSocketHttpRequestRoom(buf.get()), 0u);
   WebSocketHttpRequestReset(buf.get());
   EXPECT_FALSE(buf->overflow);
   EXPECT_EQ(buf->len, 0);
}

TEST(WebSocketHttpHeaderTest, Lookups)
{
   // Host has two spaces before a value that itself holds a colon: the blanks are skipped and the
   // value runs to the line's end. Names match in either case, and Empty yields "" where Missing
   // yields null.
   const char *text = "GET /p/q?x=1 HTTP/1.1\r\nHost:  h:1\r\nset-cookie: a=b; Path=/\r\n"
                      "Empty:\r\nUPGRADE: websocket\r\n\r\n";
   struct {
      const char *name;
      const char *want;
   } cases[] = {
       {"Host:", "h:1"},
       {"Cookie:", "a=b; Path=/"}, /* not anchored: found inside Set-Cookie */
       {"upgrade:", "websocket"},
       {"Empty:", ""},
       {"Missing:", "<null>"},
   };
   for (auto &c : cases) {
      EXPECT_EQ(str(AsyncSocket_WebSocketGetHttpHeader(text, c.name)), c.want) << c.name;
   }
   std::unique_ptr<WebSocketHttpRequest> buf(WebSocketHttpRequestCreate());
   WebSocketHttpRequestPrintf(buf.get(), "%s", text);
   EXPECT_EQ(str(WebSocketHttpRequestGetVerb(buf.get())), "GET");
   EXPECT_EQ(str(WebSocketHttpRequestGetURI(buf.get())), "/p/q?x=1");
   EXPECT_EQ(str(WebSocketHttpRequestGetPath(buf.get())), "/p/q");
   EXPECT_TRUE(WebSocketHttpRequestHasHeader(buf.get(), "host:"));
   EXPECT_FALSE(WebSocketHttpRequestHasHeader(buf.get(), "Origin:"));
}

TEST(WebSocketHttpHeaderTest, VerbAndTarget)
{
   // Verb and target are judged separately, so one can be present without the other: a leading
   // space loses the verb but keeps "/", while POST gives a verb and no target.
   struct {
      const char *text;
      const char *verb;
      const char *uri;
   } cases[] = {
       {"POST /x HTTP/1.1\r\n", "POST", "<null>"},
       {"GET\r\n", "<null>", ""},
       {" GET / HTTP/1.1\r\n", "<null>", "/"},
       {"G3T / HTTP/1.1\r\n", "<null>", "<null>"},
       {"", "<null>", "<null>"},
   };
   for (auto &c : cases) {
      std::unique_ptr<WebSocketHttpRequest> buf(WebSocketHttpRequestCreate());
      WebSocketHttpRequestPrintf(buf.get(), "%s", c.text);
      EXPECT_EQ(str(WebSocketHttpRequestGetVerb(buf.get())), c.verb) << c.text;
      EXPECT_EQ(str(WebSocketHttpRequestGetURI(buf.get())), c.uri) << c.text;
   }
}

TEST(WebSocketHttpHeaderTest, StatusNumber)
{
   EXPECT_EQ(WebSocketHttpStatus("HTTP/1.1 404 Not Found\r\n"), 404u);
   // Three digits are read and the rest ignored: 4294967296 gives 429, where a full 32-bit
   // conversion would wrap to 0.
   EXPECT_EQ(WebSocketHttpStatus("HTTP/1.1 4294967296"), 429u);
   EXPECT_EQ(WebSocketHttpStatus("HTTP/1.0 200 OK"), 0u);
   EXPECT_EQ(WebSocketHttpStatus(""), 0u);
}

TEST(WebSocketProtocolTest, ChoosingSideOrderWins)
{
   const char *const defaults[] = {"binary", nullptr};
   const char *const two[] = {"b2", "binary", nullptr};
   // The supported list sets the preference: for "binary,b2" the list {b2, binary} picks b2
   // although binary was offered first. Names must match whole, so binaryx and binar both miss.
   // The lists end with a null pointer.
   struct {
      const char *offered;
      const char *const *supported;
      const char *want;
   } cases[] = {
       {"a, binary", defaults, "binary"},
       {"a", defaults, nullptr},
       {"binaryx, binar", defaults, nullptr},
       {"binary,b2", two, "b2"},
       {"binary", two, "binary"},
       {"", defaults, nullptr},
       {nullptr, defaults, nullptr},
   };
   for (auto &c : cases) {
      const char *got = WebSocketChooseProtocol(c.offered, c.supported);
      EXPECT_STREQ(got, c.want) << (c.offered ? c.offered : "null");
   }
   EXPECT_STREQ(webSocketDefaultProtocols[0], "binary");
   EXPECT_EQ(webSocketDefaultProtocols[1], nullptr);
}

// A single value may hold tabs but neither CR nor LF. A block of header lines may be empty;
// otherwise each line must end in CR LF, with no lone CR or LF and no empty line, which would end
// the header early.
TEST(WebSocketHttpValueTest, HeaderInjectionRefused)
{
   EXPECT_TRUE(WebSocketHttpValueValid("abc def\t=;"));
   EXPECT_FALSE(WebSocketHttpValueValid("a\r\nSet-Cookie: x"));
   EXPECT_FALSE(WebSocketHttpValueValid("a\n"));
   EXPECT_TRUE(WebSocketHttpHeaderLinesValid(""));
   EXPECT_TRUE(WebSocketHttpHeaderLinesValid("A: 1\r\nB: 2\r\n"));
   EXPECT_FALSE(WebSocketHttpHeaderLinesValid("A: 1"));
   EXPECT_FALSE(WebSocketHttpHeaderLinesValid("A: 1\r\n\r\nbody"));
   EXPECT_FALSE(WebSocketHttpHeaderLinesValid("A: 1\nB: 2\r\n"));
   EXPECT_FALSE(WebSocketHttpHeaderLinesValid("A: 1\rB: 2\r\n"));
}

struct UrlCase {
   const char *url;
   bool ok;
   const char *host = nullptr;
   int port = 0;
   bool secure = false;
   const char *path = nullptr;
   const char *headerHost = nullptr;
};

TEST(WebSocketUrlTest, Table)
{
   // Brackets are removed from the host, but the Host header text keeps them for ::1. A port from
   // 1 to 65535 must be written out, the scheme must be lower case, and a query directly after the
   // port is dropped while one after a path is kept.
   UrlCase cases[] = {
       {"ws://[::1]:8080/x", true, "::1", 8080, false, "/x", "[::1]"},
       {"wss://host.example:443", true, "host.example", 443, true, "/", "host.example"},
       {"ws://h:80?vauth=abc", true, "h", 80, false, "/", "h"},
       {"ws://h:80/p?vauth=abc", true, "h", 80, false, "/p?vauth=abc", "h"},
       {"ws://[v4.example]:1/", true, "v4.example", 1, false, "/", "v4.example"},
       {"ws://h/x", false},
       {"ws://h", false},
       {"ws://[::1]/x", false},
       {"ws://[::1", false},
       {"ws://h:/x", false},
       {"ws://h:x/", false},
       {"ws://h]:80/", false},
       {"ws://:80/", false},
       {"ws://h:65536/", false},
       {"ws://h:99999999999999/", false},
       {"ws://h:0/", false},
       {"ws://h:80x/", false},
       {"http://h:80/", false},
       {"WS://h:80/", false},
   };
   for (auto &c : cases) {
      char *host = nullptr, *path = nullptr, *headerHost = nullptr;
      // -1 is no valid port, so finding it afterwards shows that a refused URL left this output
      // untouched.
      int port = -1;
      bool secure = false;
      bool ok = AsyncSocket_WebSocketParseURL(c.url, &host, &port, &secure, &path, &headerHost);
      ASSERT_EQ(ok, c.ok) << c.url;
      if (ok) {
         EXPECT_STREQ(host, c.host) << c.url;
         EXPECT_EQ(port, c.port) << c.url;
         EXPECT_EQ(secure, c.secure) << c.url;
         EXPECT_STREQ(path, c.path) << c.url;
         EXPECT_STREQ(headerHost, c.headerHost) << c.url;
      } else {
         EXPECT_EQ(host, nullptr) << c.url;
         EXPECT_EQ(port, -1) << c.url;
      }
      free(host);
      free(path);
      free(headerHost);
   }
   char *host = nullptr, *path = nullptr;
   int port = 0;
   bool secure = false;
   // The Host header text is an optional output: null is accepted for it.
   EXPECT_TRUE(AsyncSocket_WebSocketParseURL("ws://h:1/", &host, &port, &secure, &path, nullptr));
   free(host);
   free(path);
}

} // namespace
