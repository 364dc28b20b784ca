#include "certMap.h"

#include "scratchDir.h"
#include "testCerts.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

struct LineCase {
   const char *line;
   const char *name;
   const char *user; // nullptr: no match
};

TEST(CertMapTest, MapLinesTable)
{
   const LineCase cases[] = {
       {"Test User -> vlktest\n", "Test User", "vlktest"},
       {"Test User->vlktest", "Test User", "vlktest"},
       // Quotes: both go, a blank before the closing one stays.
       {"Test User -> \"vlk test \"\n", "Test User", "vlk test "},
       {"Test User -> \"vlktest\n", "Test User", "vlktest"},
       // Trailing blanks are part of the name.
       {"Test User -> vlktest  \n", "Test User", "vlktest  "},
       // The name anywhere in the line, also inside a longer one.
       {"CN=Test User Senior -> senior\n", "Test User", "senior"},
       {"prefix Test User suffix -> vlktest", "Test User", "vlktest"},
       // "->" must follow the name.
       {"vlktest <- Test User\n", "Test User", nullptr},
       {"x -> Test User\n", "Test User", nullptr},
       {"Test User\n", "Test User", nullptr},
       // Nothing after the arrow, only blanks or only quotes.
       {"Test User ->\n", "Test User", nullptr},
       {"Test User ->   \n", "Test User", nullptr},
       {"Test User -> \"\"\n", "Test User", nullptr},
       {"Test User -> \"", "Test User", nullptr},
       {"Other -> vlktest\n", "Test User", nullptr},
       {"Test User -> vlktest", "", nullptr},
   };
   for (const LineCase &c : cases) {
      const auto user = certParseMapLine(c.line, c.name, kMapSeparator);
      if (c.user == nullptr) {
         EXPECT_FALSE(user.has_value()) << c.line << " gave " << user.value_or("");
      } else {
         EXPECT_EQ(std::optional<std::string>(c.user), user) << c.line;
      }
   }
}

TEST(CertMapTest, MapFileFirstMatchingLineWinsAndOverlongLinesAreSkipped)
{
   ScratchDir dir;
   const std::string path = dir / "map";
   {
      std::ofstream f(path);
      f << "Test User has no arrow here\n";
      // A line over the limit that would map is skipped whole, its tail included.
      f << std::string(1100, 'x') << " Test User -> tail\n";
      f << "Test User -> first\n";
      f << "Test User -> second\n";
   }
   EXPECT_EQ(std::optional<std::string>("first"), certFindInMapFile(path.c_str(), "Test User"));
   EXPECT_FALSE(certFindInMapFile(path.c_str(), "Nobody").has_value());
   EXPECT_FALSE(certFindInMapFile((dir / "missing").c_str(), "Test User").has_value());
   EXPECT_FALSE(certFindInMapFile("  ", "Test User").has_value());
   EXPECT_FALSE(certFindInMapFile(path.c_str(), "").has_value());
   {
      std::ofstream f(path);
      f << std::string(kMapLineMax - 17, 'y') << "Test User -> edge"; // 1023 characters
   }
   EXPECT_EQ(std::optional<std::string>("edge"), certFindInMapFile(path.c_str(), "Test User"));
}

TEST(CertMapTest, CommonNamesInSubjectOrderAtMostFifteen)
{
   X509 *one = decodeCert(makeCertDer({"Test User", "Second"}));
   EXPECT_EQ((std::vector<std::string>{"Test User", "Second"}),
             certGetInfo(one, kCertInfoCommonNames));
   EXPECT_TRUE(certGetInfo(one, 2).empty());
   std::vector<std::string> many;
   for (int i = 0; i < 20; i++) {
      many.push_back("n" + std::to_string(i));
   }
   X509 *lots = decodeCert(makeCertDer(many));
   const auto names = certGetInfo(lots, kCertInfoCommonNames);
   ASSERT_EQ(kCertMaxCommonNames, names.size());
   EXPECT_EQ("n14", names.back());
   X509 *none = decodeCert(makeCertDer({}));
   EXPECT_TRUE(certGetInfo(none, kCertInfoCommonNames).empty());
   EXPECT_TRUE(certGetInfo(nullptr, kCertInfoCommonNames).empty());
   X509_free(one);
   X509_free(lots);
   X509_free(none);
}

TEST(CertMapTest, UserFromTheFirstCommonNameAndOnlyTheCnMapper)
{
   ScratchDir dir;
   const std::string path = dir / "map";
   std::ofstream(path) << "Second -> second\nTest User -> vlktest\n";
   X509 *cert = decodeCert(makeCertDer({"Test User", "Second"}));
   EXPECT_EQ(std::optional<std::string>("vlktest"), certMapUser(cert, "CN", path.c_str()));
   EXPECT_FALSE(certMapUser(cert, "cn", path.c_str()).has_value());
   EXPECT_FALSE(certMapUser(cert, "UID", path.c_str()).has_value());
   EXPECT_FALSE(certMapUser(cert, " ", path.c_str()).has_value());
   EXPECT_FALSE(certMapUser(cert, "CN", " ").has_value());
   EXPECT_FALSE(certMapUser(nullptr, "CN", path.c_str()).has_value());
   X509_free(cert);
}

} // namespace
