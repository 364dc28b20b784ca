// The support request's form, its answer prefix and the match of answers that may hold NULs.

#include "supportRequest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using support::AnswerMatches;
using support::AnswerPrefix;
using support::RequestIsWellFormed;

TEST(SupportRequestTest, FormOfTheRequest)
{
   const std::string head = "<admin><id>";
   const struct {
      std::string request;
      bool wellFormed;
   } cases[] = {
       {"<admin><id>42</id><cmd>x</cmd></admin>", true},
       {"<admin><id></id>", true},
       {"<admin><id>7</id>" + std::string(2048 - 17, 'x'), true},
       {"<admin><id>7</id>" + std::string(2049 - 17, 'x'), false},
       {"", false},
       {"<admin><id>42", false},
       {"<admin><id>42</ID>", false},
       {"</id><admin><id>42", false},
       {" <admin><id>42</id>", false},
       {"<admin> <id>42</id>", false},
       {"<ADMIN><id>42</id>", false},
       {std::string("<admin><id>4\0002</id>", 19), true},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(RequestIsWellFormed(c.request), c.wellFormed) << c.request.size() << " bytes";
   }
   EXPECT_TRUE(RequestIsWellFormed(head + std::string(2048 - head.size() - 5, '1') + "</id>"));
}

TEST(SupportRequestTest, PrefixIsTheFirstIdentifierElement)
{
   EXPECT_EQ(AnswerPrefix("<admin><id>42</id><id>43</id></admin>"), "<id>42</id>");
   EXPECT_EQ(AnswerPrefix("<admin><id></id>"), "<id></id>");
   EXPECT_EQ(AnswerPrefix("<admin><id>a<id>b</id>"), "<id>a<id>b</id>");
}

TEST(SupportRequestTest, AnswersMatchOnTheirTextUpToTheFirstNul)
{
   const std::string prefix = "<id>42</id>";
   const struct {
      std::string answer;
      bool matches;
   } cases[] = {
       {"<id>42</id><result>ok</result>", true},
       {"<id>42</id>", true},
       {std::string("<id>42</id>\0tail", 16), true},
       {"<id>42</id", false},
       {"<id>420</id>", false},
       {"<id>43</id>", false},
       {" <id>42</id>", false},
       {std::string("<id>4\0002</id>", 12), false},
       {"", false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(AnswerMatches(c.answer.data(), c.answer.size(), prefix), c.matches)
          << c.answer.size() << " bytes";
   }
   // The length bounds the text: a prefix past it does not match, whatever the buffer holds.
   const std::string whole = "<id>42</id>";
   EXPECT_FALSE(AnswerMatches(whole.data(), whole.size() - 1, prefix));
   EXPECT_EQ(support::AnswerText("ab\0cd", 5), "ab");
}

} // namespace
