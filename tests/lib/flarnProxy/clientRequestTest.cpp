// The request as handlers see it: route prefixes into route, path and URL root, and the text
// helpers behind it (queries, percent escapes, session cookies, URL splitting, the masking of
// logged targets), as tables.

#include "http2/ClientRequest.h"
#include "http2/Response.h"

#include <gtest/gtest.h>

namespace {

using namespace http2;

TEST(ClientRequestTest, RoutePrefixesBecomeRouteAndUrlRoot)
{
   // "/d/abc/certAccept.html" splits into route "abc", path "/certAccept.html" and root "/d/abc/".
   // The root ends in a slash even when the target does not. With no segment after the prefix, as
   // in "/d/" or "/d//x", there is no route and the path stays whole.
   const struct {
      const char *target;
      const char *route;
      const char *path;
      const char *relativePath;
      const char *urlRoot;
   } cases[] = {
       {"/d/abc/certAccept.html", "abc", "/certAccept.html", "certAccept.html", "/d/abc/"},
       {"/r/abc", "abc", "", "", "/r/abc/"},
       {"/r/abc/?vauth=x", "abc", "/", "", "/r/abc/"},
       {"/d/", "", "/d/", "d/", ""},
       {"/d//x", "", "/d//x", "d//x", ""},
       {"/", "", "/", "", ""},
       {"*", "", "/", "", ""},
       {"/x/d/abc", "", "/x/d/abc", "x/d/abc", ""},
   };
   for (const auto &c : cases) {
      auto response = std::make_unique<Response>(nullptr, true);
      // The request takes ownership of the response on the next line, so the plain pointer is
      // fetched first. It is valid as long as the request lives.
      Response *r = response.get();
      // The target is appended to scheme and host, so "*" yields a URL with no slash after the
      // host, and its path becomes "/".
      ClientRequest request(std::move(response), "127.0.0.1",
                            std::string("https://1.2.3.4:5") + c.target, "", kGet,
                            std::make_shared<Request>());
      EXPECT_EQ(request.route(), c.route) << c.target;
      EXPECT_EQ(request.path(), c.path) << c.target;
      EXPECT_EQ(request.relativePath(), c.relativePath) << c.target;
      EXPECT_EQ(r->GetUrlRoot(), c.urlRoot) << c.target;
   }
}

// What the builders write, the parsers read back unchanged: reserved, multibyte, empty and
// percent texts, a NUL, every byte value.
TEST(ClientRequestTest, BuiltQueriesParseBackToTheirPairs)
{
   std::string everyByte;
   for (int b = 0; b < 256; b++) {
      everyByte.push_back(static_cast<char>(b));
   }
   // The parameters are an ordered list, not a map: repeated and empty names survive the round
   // trip in their order.
   const QueryParams cases[] = {
       {},
       {{"vauth", "AbC123xyz"}},
       {{"a", "x y&z=w?#/+;,"}, {"b", "%41%"}, {"c", ""}},
       {{"", "no name"}, {"empty", ""}, {"", ""}},
       {{"n", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xe2\x80\x94 \xf0\x9f\x99\x82"},
        {"\xd0\xba\xd0\xbb", "v"}},
       {{"nul", std::string("a\0b", 3)}, {"bytes", everyByte}},
       {{"dup", "1"}, {"dup", "2"}},
   };
   for (const QueryParams &pairs : cases) {
      const std::string query = BuildQueryString(pairs);
      SCOPED_TRACE(query);
      // No pairs give no text, not even a "?". The row ends here because the checks below need a
      // first character.
      if (pairs.empty()) {
         EXPECT_EQ(query, "");
         continue;
      }
      ASSERT_EQ(query[0], '?');
      EXPECT_EQ(ParseQueryString(query.substr(1)), pairs);
      Request request;
      request.uri = "/d/route/page" + query;
      // For a repeated name the first value is returned, so "dup" gives "1". Where the first name
      // is empty, a name that is not in the list is asked for instead, and the answer is an empty
      // string.
      EXPECT_EQ(request.GetQueryParam(pairs.front().first.empty() ? "none" : pairs.front().first),
                pairs.front().first.empty() ? "" : pairs.front().second);
   }
   // Percent signs in the text are escaped themselves, so decoding once gives back "%41" and not
   // "A".
   for (const std::string &text : {std::string(), everyByte, std::string("%zz%4%%41")}) {
      EXPECT_EQ(PercentDecode(UrlEncode(text)), text);
   }
   // Escapes use lower-case hex and work on bytes, so a two-byte character becomes two escapes.
   // The marks "-._~" are escaped as well, and a space becomes "%20", not "+".
   const struct {
      const char *in;
      const char *out;
   } encodes[] = {{"Az09", "Az09"}, {" ", "%20"},     {"-._~", "%2d%2e%5f%7e"},
                  {"\xff", "%ff"},  {"a+b", "a%2bb"}, {"\xc3\xa9", "%c3%a9"}};
   for (const auto &e : encodes) {
      EXPECT_EQ(UrlEncode(e.in), e.out) << e.in;
   }
   EXPECT_EQ(BuildQueryString({{"a", "1"}, {"b", "x y"}}), "?a=1&b=x%20y");
}

TEST(ClientRequestTest, QueryStringsAndEscapes)
{
   // Empty pieces between ampersands are dropped, but a piece with an empty name or without "=" is
   // kept. The first "=" splits name from value, so "v=%41=%" gives "v" and "A=%".
   EXPECT_EQ(ParseQueryString("a=1&&b=2"), (QueryParams{{"a", "1"}, {"b", "2"}}));
   EXPECT_EQ(ParseQueryString("=x&n&v=%41=%"), (QueryParams{{"", "x"}, {"n", ""}, {"v", "A=%"}}));
   EXPECT_EQ(ParseQueryString(""), QueryParams{});
   const struct {
      const char *in;
      // A std::string, because "%00" decodes to a NUL that a plain C string would lose. In "%%41"
      // the first percent sign has no two hex digits after it and stays, then "%41" becomes "A".
      std::string out;
   } decodes[] = {
       {"%41%zz%4", "A%zz%4"}, {"%2b+%2B", "+++"}, {"%00", std::string(1, '\0')}, {"%", "%"},
       {"%%41", "%A"},         {"%4g", "%4g"}};
   for (const auto &d : decodes) {
      EXPECT_EQ(PercentDecode(d.in), d.out) << d.in;
   }
}

TEST(ClientRequestTest, SessionCookies)
{
   // Cookies are split at a semicolon followed by a space, so "session=a=b;session=c" is one
   // value. The name must match exactly, case included, and the last of several session cookies
   // wins.
   const struct {
      const char *text;
      const char *session;
   } cases[] = {
       {"session=abc; Path=/d/r1/; HttpOnly; Secure", "abc"},
       {"theme=dark; session=abc", "abc"},
       {"session=abc", "abc"},
       {"session=one; session=two", "two"},
       {"session =abc", ""},
       {"session=a=b;session=c", "a=b;session=c"},
       {"Session=abc", ""},
       {"session=", ""},
       {"", ""},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(ExtractSessionCookie(c.text), c.session) << c.text;
   }
}

TEST(ClientRequestTest, UrlsAndRoutePrefixes)
{
   EXPECT_EQ(SplitUrl("https://h:1/a/b?c=d"),
             std::make_pair(std::string("/a/b"), std::string("?c=d")));
   EXPECT_EQ(SplitUrl("https://h:1"), std::make_pair(std::string("/"), std::string("")));
   EXPECT_EQ(SplitUrl("no scheme/x"), std::make_pair(std::string("/"), std::string("")));
   // The marker texts show that a failed split leaves both outputs as they were.
   std::string segment = "untouched";
   std::string rest = "untouched";
   EXPECT_FALSE(SplitRoutePrefix("/d/", "/d/", segment, rest));
   EXPECT_FALSE(SplitRoutePrefix("/d//x", "/d/", segment, rest));
   EXPECT_EQ(segment, "untouched");
   EXPECT_TRUE(SplitRoutePrefix("/d/r1/x/y", "/d/", segment, rest));
   EXPECT_EQ(segment, "r1");
   EXPECT_EQ(rest, "/x/y");
}

TEST(ClientRequestTest, LoggedTargetsAreMasked)
{
   // A vauth value keeps six characters. A path segment keeps seven, and the rows mask it only
   // when it contains a dash, is long enough and is followed by a slash: "0123-45" is too short,
   // and the same long segment is left alone at the end of the target.
   const struct {
      const char *uri;
      const char *logged;
   } cases[] = {
       {"", ""},
       {"/d/r1/?vauth=0123456789&session=abcdef&x", "/d/r1/?vauth=012345***&session=abcdef&x"},
       {"/r/0123abcd-4567-89ef/x", "/r/0123abc***/x"},
       {"/r/0123456789abcdef/x", "/r/0123456789abcdef/x"},
       {"/r/0123-45/x", "/r/0123-45/x"},
       {"/a/0123abcd-4567/0123abcd-4567", "/a/0123abc***/0123abcd-4567"},
       {"/a/0123abcd-4567/0123abcd-4567/", "/a/0123abc***/0123abc***/"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(MaskRequestTarget(c.uri), c.logged) << c.uri;
   }
}

TEST(ResponseTest, StatusLinesCookiesAndCannedAnswers)
{
   EXPECT_EQ(StatusLine(101), "HTTP/1.1 101 Switching Protocols\r\n");
   EXPECT_EQ(StatusLine(413), "HTTP/1.1 413 Request Entity Too Large\r\n");
   // A status without a line of its own is answered as 500.
   EXPECT_EQ(StatusLine(418), "HTTP/1.1 500 Internal Server Error\r\n");
   std::string canned;
   for (const auto &b : BuildErrorResponseBuffers(403)) {
      canned.append(static_cast<const char *>(b.data()), b.size());
   }
   EXPECT_EQ(canned, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");

   const struct {
      bool secure;
      const char *root;
      const char *value;
      const char *header; // null: none added
   } cookies[] = {
       {true, "/d/abc", "v1", "session=v1; Path=/d/abc/; HttpOnly; Secure"},
       {false, "/d/abc/", "v1", "session=v1; Path=/d/abc/; HttpOnly"},
       {true, nullptr, "v1", "session=v1; Path=; HttpOnly; Secure"},
       {true, "/d/abc", "", nullptr},
   };
   for (const auto &c : cookies) {
      Response response(nullptr, c.secure);
      if (c.root != nullptr) {
         response.SetUrlRoot(c.root);
      }
      // An empty value adds no header and returns false. With no root set the cookie's path is
      // empty, and a root without a final slash is given one.
      EXPECT_EQ(response.SetAuthCookieHeader(c.value), c.header != nullptr);
      response.AddHeader("X", "1");
      // Declared outside the loop so that the message handed back lives until its bytes have been
      // copied.
      std::unique_ptr<ResponseMessage> kept;
      std::string wire;
      for (const auto &b : response.BuildResponseBuffers(&kept)) {
         wire.append(static_cast<const char *>(b.data()), b.size());
      }
      const std::string expected = std::string(c.header != nullptr ? "Set-Cookie: " : "") +
                                   (c.header != nullptr ? c.header : "") +
                                   (c.header != nullptr ? "\r\n" : "") + "X: 1\r\n\r\n";
      // The status line is cut off at the first line break. What remains checks that the cookie
      // comes before the later header and that a blank line ends the block.
      EXPECT_EQ(wire.substr(wire.find("\r\n") + 2), expected);
   }
   Response root(nullptr, true);
   // A root that is set but empty becomes "/", unlike one that was never set.
   root.SetUrlRoot("");
   EXPECT_EQ(root.GetUrlRoot(), "/");
}

} // namespace
