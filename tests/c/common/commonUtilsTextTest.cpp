// CommonUtils texts: hex, random texts, password masking and splitting.

#include "CommonUtils.h"

#include <gtest/gtest.h>

#include <map>
#include <openssl/crypto.h>

namespace {

TEST(CommonUtilsText, BinToHexMatchesOpenSsl)
{
   const unsigned char three[] = {0x00, 0x0f, 0xa0};
   EXPECT_EQ("000fa0", CommonUtils::BinToHex(three, 3));
   EXPECT_EQ("", CommonUtils::BinToHex(nullptr, 3));
   EXPECT_EQ("", CommonUtils::BinToHex(three, 0));
   unsigned char all[256];
   for (int i = 0; i < 256; i++) {
      all[i] = static_cast<unsigned char>(i);
   }
   char theirs[513];
   size_t len = 0;
   ASSERT_EQ(1, OPENSSL_buf2hexstr_ex(theirs, sizeof theirs, &len, all, sizeof all, '\0'));
   std::string lower(theirs);
   for (char &c : lower) {
      c = static_cast<char>(tolower(c));
   }
   EXPECT_EQ(lower, CommonUtils::BinToHex(all, sizeof all));
}

TEST(CommonUtilsText, RandomTextsUseTheWholeAlphabetEvenly)
{
   const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
   EXPECT_EQ("", CommonUtils::GenerateRandomString(0));
   std::map<char, int> counts;
   constexpr int kTexts = 1550;
   std::string previous;
   for (int i = 0; i < kTexts; i++) {
      const std::string text = CommonUtils::GenerateRandomString(40);
      ASSERT_EQ(40u, text.size());
      EXPECT_NE(previous, text);
      previous = text;
      for (char c : text) {
         ASSERT_NE(std::string::npos, alphabet.find(c)) << c;
         counts[c]++;
      }
   }
   // 62000 draws, 1000 expected per character; a plain modulo draw would give the first eight
   // characters about 1210 and the others about 970 (a chi-square near 400).
   ASSERT_EQ(62u, counts.size());
   double chi2 = 0;
   for (const auto &c : counts) {
      chi2 += (c.second - 1000.0) * (c.second - 1000.0) / 1000.0;
   }
   EXPECT_LT(chi2, 110.0) << "61 degrees of freedom; 110 is beyond the 0.9999 quantile";
}

TEST(CommonUtilsText, RedactJsonStrMasksEveryPasswordValue)
{
   const std::pair<const char *, const char *> cases[] = {
       // The password as the last member: value and closing brace go.
       {R"({"user":"bob","password":"s3cret"})", R"({"user":"bob","password":***)"},
       // A member after it keeps its comma.
       {R"({"password":"s3cret","user":"bob"})", R"({"password":***,"user":"bob"})"},
       // A blank after the colon is masked with the value.
       {R"({"password": "s3cret","a":1})", R"({"password":***,"a":1})"},
       // Other spellings of the key are left alone.
       {R"({"Password":"s3cret"})", R"({"Password":"s3cret"})"},
       {R"({"password" :"s3cret"})", R"({"password" :"s3cret"})"},
       {R"({"user":"bob"})", R"({"user":"bob"})"},
       {"", ""},
       // A comma inside the value does not end the masked stretch.
       {R"({"password":"a,b\",c","user":"bob"})", R"({"password":***,"user":"bob"})"},
       // Every password is masked.
       {R"({"password":"one","x":{"password":"two"},"y":[{"password":"three"}]})",
        R"({"password":***,"x":{"password":***,"y":[{"password":***)"},
       // A nested value is masked whole.
       {R"({"password":{"old":"a","new":"b"},"user":"bob"})", R"({"password":***,"user":"bob"})"},
       // An unterminated value is masked to the end.
       {R"({"password":"abc,def)", R"({"password":***)"},
       {R"("password":)", R"("password":***)"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.second, CommonUtils::RedactJsonStr(c.first)) << c.first;
   }
}

TEST(CommonUtilsText, SplitStringKeepsOnlyNonEmptyPieces)
{
   const struct {
      const char *text;
      char separator;
      std::vector<std::string> pieces;
   } cases[] = {
       {"a,,b,", ',', {"a", "b"}},
       {",a,b", ',', {"a", "b"}},
       {"", ',', {}},
       {",,,", ',', {}},
       {"one", ',', {"one"}},
       {"x y  z", ' ', {"x", "y", "z"}},
   };
   for (const auto &c : cases) {
      std::vector<std::string> pieces = {"stale"};
      CommonUtils::splitString(c.text, c.separator, pieces);
      EXPECT_EQ(c.pieces, pieces) << c.text;
   }
}

} // namespace
