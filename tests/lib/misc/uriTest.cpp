// URL parsing, percent-decoding and fragment options, with Python's urllib.parse as the peer.

#include "uri.h"
#include "peerTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using vlk::test::runTool;

const char *orNull(const char *s)
{
   return s != nullptr ? s : "(null)";
}

struct Parts {
   const char *url;
   const char *scheme, *user, *password, *host, *port, *path, *query, *fragment;
   bool ipv6;
};

const Parts kUrls[] = {
    {"https://al:se%63@[2001:db8::1]:8443/a/b?x=1&y#frag", "https", "al", "se%63", "2001:db8::1",
     "8443", "/a/b", "x=1&y", "frag", true},
    {"mailto:someone@example.com?subject=hi", "mailto", nullptr, nullptr, nullptr, nullptr,
     "someone@example.com", "subject=hi", nullptr, false},
    {"localhost:8080", nullptr, nullptr, nullptr, nullptr, nullptr, "localhost:8080", nullptr,
     nullptr, false},
    {"http://host", "http", nullptr, nullptr, "host", nullptr, "", nullptr, nullptr, false},
    {"http://host:/p", "http", nullptr, nullptr, "host", "", "/p", nullptr, nullptr, false},
    {"ws://u@h:1?q", "ws", "u", nullptr, "h", "1", "", "q", nullptr, false},
    {"http://a@b@c/", "http", "a@b", nullptr, "c", nullptr, "/", nullptr, nullptr, false},
    {"http://[::1]/", "http", nullptr, nullptr, "::1", nullptr, "/", nullptr, nullptr, true},
    {"http://[::1]:/", "http", nullptr, nullptr, "::1", nullptr, "/", nullptr, nullptr, true},
    {"file:///etc/x#a?b", "file", nullptr, nullptr, "", nullptr, "/etc/x", nullptr, "a?b", false},
    {"/just/a/path", nullptr, nullptr, nullptr, nullptr, nullptr, "/just/a/path", nullptr, nullptr,
     false},
    {"", nullptr, nullptr, nullptr, nullptr, nullptr, "", nullptr, nullptr, false},
};

TEST(Uri, ParseUrl)
{
   for (const Parts &p : kUrls) {
      URI_Info info;
      URI_InfoInit(&info, p.url);
      URI_ParseURL(&info);
      EXPECT_STREQ(orNull(info.scheme), orNull(p.scheme)) << p.url;
      EXPECT_STREQ(orNull(info.user), orNull(p.user)) << p.url;
      EXPECT_STREQ(orNull(info.password), orNull(p.password)) << p.url;
      EXPECT_STREQ(orNull(info.host), orNull(p.host)) << p.url;
      EXPECT_STREQ(orNull(info.port), orNull(p.port)) << p.url;
      EXPECT_STREQ(orNull(info.path), orNull(p.path)) << p.url;
      EXPECT_STREQ(orNull(info.query), orNull(p.query)) << p.url;
      EXPECT_STREQ(orNull(info.fragment), orNull(p.fragment)) << p.url;
      EXPECT_EQ(info.ipv6, p.ipv6) << p.url;
      URI_InfoRelease(&info);
   }
}

// The parts of URLs that Python's urlsplit reads the same way.
TEST(UriPeer, MatchesUrllibSplit)
{
   const char *urls[] = {
       "https://user:pw@example.com:8443/a/b%20c?x=1&y=%41#frag",
       "http://example.com/",
       "ftp://anon@files.example.org/pub/file.txt",
       "https://[2001:db8::7]:443/index.html?q",
       "ssh://host.example/path#only-fragment",
   };
   std::string input;
   for (const char *u : urls) {
      input += std::string(u) + "\n";
   }
   auto py = runTool("/usr/bin/python3 -c 'import sys, urllib.parse as u\n"
                     "for l in sys.stdin.read().split()[:]:\n"
                     " s = u.urlsplit(l)\n"
                     " print(\"|\".join(str(x) for x in (s.scheme, s.username, s.password,"
                     " s.hostname, s.port, s.path, s.query, s.fragment)))'",
                     input);
   ASSERT_TRUE(py.ok);
   size_t start = 0;
   for (const char *u : urls) {
      size_t nl = py.output.find('\n', start);
      ASSERT_NE(nl, std::string::npos);
      std::string expected = py.output.substr(start, nl - start);
      start = nl + 1;

      URI_Info info;
      URI_InfoInit(&info, u);
      URI_ParseURL(&info);
      auto none = [](const char *s) { return s != nullptr ? std::string(s) : "None"; };
      std::string port = info.port != nullptr ? std::to_string(atoi(info.port)) : "None";
      std::string got = none(info.scheme) + "|" + none(info.user) + "|" + none(info.password) +
                        "|" + none(info.host) + "|" + port + "|" + none(info.path) + "|" +
                        (info.query ? info.query : "") + "|" + (info.fragment ? info.fragment : "");
      EXPECT_EQ(got, expected) << u;
      URI_InfoRelease(&info);
   }
}

TEST(Uri, ParseNetLoc)
{
   URI_Info info;
   URI_InfoInitNoCopy(&info, strdup("me:secret@host.example:22"));
   URI_ParseNetLoc(&info);
   EXPECT_STREQ(info.user, "me");
   EXPECT_STREQ(info.password, "secret");
   EXPECT_STREQ(info.host, "host.example");
   EXPECT_STREQ(info.port, "22");
   URI_InfoRelease(&info);
   EXPECT_EQ(info.text, nullptr);
}

TEST(Uri, UrlDecode)
{
   struct Case {
      const char *in;
      int status;
      std::string out;
   } const cases[] = {
       {"a%2Fb", URI_DECODE_OK, "a/b"},       {"a%2fb%C3%a9", URI_DECODE_OK, "a/b\xC3\xA9"},
       {"plain", URI_DECODE_OK, "plain"},     {"bad\xFF", URI_DECODE_OK, "bad\xFF"},
       {"ab%4", URI_DECODE_BAD_ESCAPE, "ab"}, {"ab%zz", URI_DECODE_BAD_ESCAPE, "ab"},
       {"ab%", URI_DECODE_BAD_ESCAPE, "ab"},  {"x%41%00y", URI_DECODE_NUL, "xA"},
       {"%FF", URI_DECODE_BAD_UTF8, "\xFF"},
   };
   for (const Case &c : cases) {
      std::string buf = c.in;
      EXPECT_EQ(URI_URLDecode(&buf[0]), c.status) << c.in;
      EXPECT_EQ(std::string(buf.c_str()), c.out) << c.in;
   }
   EXPECT_EQ(URI_URLDecode(nullptr), URI_DECODE_OK);
}

TEST(UriPeer, UrlDecodeMatchesUnquote)
{
   std::string encoded = "caf%C3%A9%20%2B%2f%7E+x%25y";
   auto py = runTool("/usr/bin/python3 -c 'import sys, urllib.parse as u; "
                     "sys.stdout.write(u.unquote(sys.stdin.read()))'",
                     encoded);
   ASSERT_TRUE(py.ok);
   EXPECT_EQ(URI_URLDecode(&encoded[0]), URI_DECODE_OK);
   EXPECT_EQ(std::string(encoded.c_str()), py.output);
}

TEST(Uri, ParseAndDecode)
{
   URI_Info info;
   URI_InfoInit(&info, "http://us%65r:p%40ss@h%6Fst/p%20q?a%20b");
   ASSERT_TRUE(URI_ParseAndDecodeURL(&info));
   EXPECT_STREQ(info.user, "user");
   EXPECT_STREQ(info.password, "p@ss");
   EXPECT_STREQ(info.host, "host");
   EXPECT_STREQ(info.path, "/p q");
   EXPECT_STREQ(info.query, "a%20b");
   URI_InfoRelease(&info);

   URI_InfoInit(&info, "http://host/p%00");
   EXPECT_FALSE(URI_ParseAndDecodeURL(&info));
   URI_InfoRelease(&info);
}

TEST(Uri, FragmentOptions)
{
   std::vector<std::pair<std::string, std::string>> seen;
   auto collect = [](const char *name, const char *value, void *data) {
      static_cast<decltype(seen) *>(data)->emplace_back(name, value ? value : "(null)");
      return true;
   };
   EXPECT_TRUE(URI_ForEachFragmentOption("a=1&b&c%3D=x%26y&=", collect, &seen));
   decltype(seen) expected = {{"a", "1"}, {"b", "(null)"}, {"c=", "x&y"}, {"", ""}};
   EXPECT_EQ(seen, expected);

   seen.clear();
   EXPECT_FALSE(URI_ForEachFragmentOption("a=1&b=%zz&c=3", collect, &seen));
   EXPECT_EQ(seen.size(), 1u);

   auto refuse = [](const char *, const char *, void *) { return false; };
   EXPECT_FALSE(URI_ForEachFragmentOption("a=1", refuse, nullptr));
}

TEST(Uri, DefaultPorts)
{
   EXPECT_STREQ(URI_GetDefaultPort("HtTpS"), "443");
   EXPECT_STREQ(URI_GetDefaultPort("ftp"), "21");
   EXPECT_STREQ(URI_GetDefaultPort("telnet"), "23");
   EXPECT_EQ(URI_GetDefaultPort("gopher"), nullptr);
}

} // namespace
