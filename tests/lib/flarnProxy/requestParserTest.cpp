// The request-head grammar: a table of heads with their outcome and what the request holds,
// each fed whole and split at every byte, as the connection's reads may split it.

#include "http2/Request.h"

#include <gtest/gtest.h>

namespace {

using http2::Request;
using http2::RequestParser;

// Feeds request heads to the parser whole and in small pieces and expects the same outcome each
// time. Each row of the table gives the bytes, the result and, for a good head, the parsed fields.
// FeedInPieces carries one parser and one request through the pieces, and HeadTest compares what
// they hold at the end. Two further tests cover the number readers and the lookups of headers and
// query parameters.
struct HeadCase {
   const char *name;
   std::string bytes;
   RequestParser::ParseResult result;
   // From here on the members have defaults, so rows that are not Good can stop at the result;
   // their fields are not compared.
   int method = 0;
   std::string uri = "";
   int major = 0;
   int minor = 0;
   std::vector<std::pair<std::string, std::string>> headers = {};
};

void PrintTo(const HeadCase &c, std::ostream *os)
{
   *os << c.name;
}

class HeadTest : public testing::TestWithParam<HeadCase> {};

RequestParser::ParseResult FeedInPieces(const std::string &bytes, size_t piece, Request &request,
                                        size_t &fed)
{
   // One parser for all the pieces, since it must remember where the last one stopped.
   RequestParser parser;
   RequestParser::ParseResult result = RequestParser::Indeterminate;
   fed = 0;
   // Stops at the first Good or Bad, so later pieces are not fed.
   for (size_t at = 0; at < bytes.size() && result == RequestParser::Indeterminate; at += piece) {
      // The last piece may be shorter: 16 bytes in pieces of 7 are fed as 7, 7 and 2.
      const size_t n = std::min(piece, bytes.size() - at);
      result = http2::FeedRequestHead(parser, request, bytes.data() + at, n);
      // The parser's position counts within the current piece: stopping 3 bytes into the piece
      // that starts at 7 gives 10.
      fed = at + parser.position;
   }
   // The parser's own running total must agree with the sum kept here.
   EXPECT_EQ(parser.consumed, fed);
   return result;
}

TEST_P(HeadTest, ParsesTheSameInAnyPieces)
{
   const HeadCase &c = GetParam();
   // Pieces of one byte put a break at every place in the head, also between CR and LF.
   for (size_t piece : {c.bytes.size(), size_t(1), size_t(2), size_t(7)}) {
      Request request;
      size_t fed = 0;
      ASSERT_EQ(FeedInPieces(c.bytes, piece, request, fed), c.result) << "pieces of " << piece;
      if (c.result != RequestParser::Good) {
         continue;
      }
      // Nothing after the head's blank line is fed.
      EXPECT_EQ(fed, c.bytes.find("\r\n\r\n") + 4);
      EXPECT_EQ(request.method, c.method);
      EXPECT_EQ(request.uri, c.uri);
      EXPECT_EQ(request.versionMajor, c.major);
      EXPECT_EQ(request.versionMinor, c.minor);
      // Must be fatal, as the loop below indexes both lists by the expected size.
      ASSERT_EQ(request.headers.size(), c.headers.size());
      for (size_t i = 0; i < c.headers.size(); i++) {
         EXPECT_EQ(request.headers[i].name, c.headers[i].first);
         EXPECT_EQ(request.headers[i].value, c.headers[i].second);
      }
   }
}

const auto G = RequestParser::Good;
const auto B = RequestParser::Bad;
const auto I = RequestParser::Indeterminate;

// Only one blank after the colon is dropped, so four before "x" leave three in the value. A
// continuation line loses its leading blanks and is joined without one: "a" and " \t b" give "ab".
// "GET  HTTP/1.1" has an empty target between its two blanks, but "GET  /x" is bad, because after
// that empty target only the version may follow. Version numbers may have nine digits, which fit
// an int, but not ten.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadTest,
    testing::Values(
        HeadCase{"Plain", "GET /x HTTP/1.1\r\n\r\n", G, 0, "/x", 1, 1, {}},
        HeadCase{"Methods", "PUT /x HTTP/1.0\r\n\r\n", G, 2, "/x", 1, 0, {}},
        HeadCase{"LowerCaseMethod", "get /x HTTP/1.1\r\n\r\n", G, 3, "/x", 1, 1, {}},
        HeadCase{"EmptyTarget", "GET  HTTP/1.1\r\n\r\n", G, 0, "", 1, 1, {}},
        HeadCase{
            "Headers",
            "GET /a?b=c HTTP/1.1\r\nHost: h\r\nX:    x\r\nUpgrade: one\r\nupgrade: two\r\n\r\n",
            G,
            0,
            "/a?b=c",
            1,
            1,
            {{"Host", "h"}, {"X", "   x"}, {"Upgrade", "one"}, {"upgrade", "two"}}},
        HeadCase{"Continuation",
                 "GET / HTTP/1.1\r\nX: a\r\n \t b\r\n\r\n",
                 G,
                 0,
                 "/",
                 1,
                 1,
                 {{"X", "ab"}}},
        HeadCase{"HighBytes",
                 "GET /caf\xe9 HTTP/1.1\r\nX: \xe9\r\n\r\n",
                 G,
                 0,
                 "/caf\xe9",
                 1,
                 1,
                 {{"X", "\xe9"}}},
        HeadCase{"NineDigitVersion",
                 "GET / HTTP/999999999.123456789\r\n\r\n",
                 G,
                 0,
                 "/",
                 999999999,
                 123456789,
                 {}},
        HeadCase{"TenDigitMajor", "GET / HTTP/1234567890.1\r\n\r\n", B},
        HeadCase{"TenDigitMinor", "GET / HTTP/1.1234567890\r\n\r\n", B},
        HeadCase{"LowerCaseVersion", "GET / http/1.1\r\n\r\n", B},
        HeadCase{"BareLf", "GET / HTTP/1.1\n\n", B},
        HeadCase{"TwoBlanksBeforeTarget", "GET  /x HTTP/1.1\r\n\r\n", B},
        HeadCase{"NoBlankAfterColon", "GET / HTTP/1.1\r\nX:y\r\n\r\n", B},
        HeadCase{"TabInValue", "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", B},
        HeadCase{"LeadingContinuation", "GET / HTTP/1.1\r\n x\r\n\r\n", B},
        HeadCase{"HighByteInMethod", "G\xe9T / HTTP/1.1\r\n\r\n", B},
        HeadCase{"HighByteInName", "GET / HTTP/1.1\r\nX\xe9: y\r\n\r\n", B},
        HeadCase{"ControlInTarget", "GET /\x01 HTTP/1.1\r\n\r\n", B},
        HeadCase{"NoMinor", "GET / HTTP/1.\r\n\r\n", B},
        HeadCase{"Unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", I}),
    [](const testing::TestParamInfo<HeadCase> &i) { return i.param.name; });

TEST(RequestReadersTest, ContentLengthsAndVersions)
{
   // Each text goes through both readers, one giving an unsigned 64-bit length and the other a
   // signed 32-bit version. Leading blanks are skipped and reading stops at the first non-digit,
   // so " 12x" gives 12. A value outside 32 bits gives -1 as a version and the largest length.
   const struct {
      const char *text;
      uint64_t length;
      int32_t version;
   } cases[] = {
       {"", 0, 0},
       {"abc", 0, 0},
       {"65535", 65535, 65535},
       {"-1", UINT64_MAX, -1},
       {" 12x", 12, 12},
       {"13", 13, 13},
       // Beyond 32 bits: refused as too large, never read as the low bits (1 and 13 here).
       {"4294967296", UINT64_MAX, -1},
       {"4294967297", UINT64_MAX, -1},
       {"4294967309", UINT64_MAX, -1},
       {"-2147483649", UINT64_MAX, -1},
       {"99999999999999999999999", UINT64_MAX, -1},
       {"2147483647", 2147483647, 2147483647},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(http2::ContentLengthOf(c.text), c.length) << c.text;
      EXPECT_EQ(http2::WebSocketVersionOf(c.text), c.version) << c.text;
   }
}

TEST(RequestLookupTest, HeadersIgnoreCaseAndQueriesDoNot)
{
   Request request;
   // The escaped name decodes to "vauth" as well, so three parameters compete and the first must
   // win.
   request.uri = "/d/r1/?vauth=first&v%61uth=escaped&vauth=second&plus=a%2Bb+c&bare";
   request.headers = {{"Sec-WebSocket-Key", "k1"}, {"sec-websocket-key", "k2"}};
   EXPECT_EQ(request.GetHeader("SEC-WEBSOCKET-KEY"), "k1");
   EXPECT_EQ(request.GetHeader(""), "");
   // The start of a header's name is not enough to match it.
   EXPECT_EQ(request.GetHeader("sec-websocket"), "");
   EXPECT_EQ(request.GetQueryParam("vauth"), "first");
   // "%2B" is decoded to a plus sign, while a bare plus stays one and does not become a blank.
   EXPECT_EQ(request.GetQueryParam("plus"), "a+b+c");
   // A parameter without a value reads the same as one that is absent.
   EXPECT_EQ(request.GetQueryParam("bare"), "");
   EXPECT_EQ(request.GetQueryParam("VAUTH"), "");
   EXPECT_EQ(request.GetQueryParam(""), "");
}

} // namespace
