// The invitation history file: creation, refresh and removal read back through xmllint, prefix
// searches with both quote kinds, entries without some children, and searches over 1000 entries
// against `xmllint --xpath` on the same expression.

#include "historyFile.h"

#include "agentLogLines.h"
#include "peerCommand.h"
#include "scratchDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream all;
   all << in.rdbuf();
   return all.str();
}

void writeFile(const std::string &path, const std::string &text)
{
   // The temporary stream is closed at the end of this statement, so the text is in the file
   // before the next call reads it.
   std::ofstream(path) << text;
}

std::vector<std::string> names(const std::vector<HistoryMatch> &matches)
{
   std::vector<std::string> out;
   for (const HistoryMatch &m : matches) {
      // The placeholder keeps an entry without a NAME in the result, so the number and order of
      // matches stay visible in a comparison.
      out.push_back(m.name.value_or("<none>"));
   }
   return out;
}

// The expression the history searches with, for a prefix quoted by the caller.
std::string expression(const std::string &literal)
{
   // The three conditions are joined with "or", so an entry lacking one of the children can still
   // match through another. The literal goes in unchanged three times; for 'ann' the first
   // condition reads ./NAME[starts-with(.,'ann')].
   return "/ACCOUNTINFOLIST/ACCOUNTINFO[./NAME[starts-with(.," + literal +
          ")] or ./EMAIL[starts-with(.," + literal + ")] or ./ACCOUNT[starts-with(.," + literal +
          ")]]";
}

class HistoryFileTest : public ::testing::Test {
 protected:
   std::string path() const { return dir_ / "history.xml"; }
   std::string xpath(const std::string &expr)
   {
      // The expression holds quotes, brackets and parentheses, so it has to be quoted for the
      // shell. Error output is merged in because the comparison over 1000 entries expects
      // xmllint's own message for an empty set.
      return peerOutputTrimmed("xmllint --xpath " + shellQuote(expr) + " " + path() + " 2>&1");
   }
   ScratchDir dir_;
   AgentLogLines log_;
};

TEST_F(HistoryFileTest, FirstAdditionCreatesAFileXmllintReads)
{
   historyAddAccount(path(), "ann", "ann@example.test", "ann.account");
   EXPECT_TRUE(log_.has("is not existed and created it"));
   // Read untrimmed, because the comparison includes the final line break.
   const std::string formatted = peerOutput("xmllint --format " + path());
   EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<ACCOUNTINFOLIST>\n"
             "  <ACCOUNTINFO>\n"
             "    <NAME>ann</NAME>\n"
             "    <EMAIL>ann@example.test</EMAIL>\n"
             "    <ACCOUNT>ann.account</ACCOUNT>\n"
             "  </ACCOUNTINFO>\n"
             "</ACCOUNTINFOLIST>\n",
             formatted);
   EXPECT_EQ(formatted, readFile(path())) << "saved indented, as xmllint formats it";
}

TEST_F(HistoryFileTest, ChangedEntriesAreReplacedAndUnchangedOnesLeftAlone)
{
   historyAddAccount(path(), "ann", "old@example.test", "ann");
   historyAddAccount(path(), "bob", nullptr, "bob");
   historyAddAccount(path(), "ann", "new@example.test", "ann");
   EXPECT_TRUE(log_.has("The information EMAIL old@example.test of the user ann changed to "
                        "new@example.test"));
   // Position 1 and a count of 2 together show that ann's entry was replaced where it stood: an
   // appended one would come after bob or raise the count to 3.
   EXPECT_EQ("<EMAIL>new@example.test</EMAIL>", xpath("/ACCOUNTINFOLIST/ACCOUNTINFO[1]/EMAIL"));
   EXPECT_EQ("2", xpath("count(//ACCOUNTINFO)"));

   // Same values: the file is not written, so another layout of the same content stays.
   const std::string compact = "<ACCOUNTINFOLIST><ACCOUNTINFO><NAME>ann</NAME><EMAIL>new@example"
                               ".test</EMAIL><ACCOUNT>ann</ACCOUNT></ACCOUNTINFO><ACCOUNTINFO>"
                               "<NAME>bob</NAME><ACCOUNT>bob</ACCOUNT></ACCOUNTINFO>"
                               "</ACCOUNTINFOLIST>";
   writeFile(path(), compact);
   historyAddAccount(path(), "ann", "new@example.test", "ann");
   // bob's entry has no EMAIL child and the address passed is null. The two count as equal, so
   // this is the second of the two "No need" lines.
   historyAddAccount(path(), "bob", nullptr, "bob");
   EXPECT_EQ(2u, log_.count("No need to append the existed account information"));
   EXPECT_EQ(compact, readFile(path()));

   // A changed account replaces the entry in place.
   historyAddAccount(path(), "bob", nullptr, "robert");
   EXPECT_TRUE(log_.has("The information ACCOUNT of the user bob changed"));
   EXPECT_EQ("<ACCOUNT>robert</ACCOUNT>", xpath("/ACCOUNTINFOLIST/ACCOUNTINFO[2]/ACCOUNT"));
}

TEST_F(HistoryFileTest, RemovalTakesOnlyTheNamedEntry)
{
   historyAddAccount(path(), "ann", "a@x", "ann");
   historyAddAccount(path(), "bob", "b@x", "bob");
   historyRemoveAccount(path(), "ann");
   EXPECT_EQ("<NAME>bob</NAME>", xpath("//NAME"));
   // Taken before the removal of an unknown name, to show that such a call leaves the bytes of the
   // file alone.
   const std::string before = readFile(path());
   historyRemoveAccount(path(), "cy");
   EXPECT_TRUE(log_.has("The account to be removed cy is not existed"));
   EXPECT_EQ(before, readFile(path()));
   historyRemoveAccount(dir_ / "missing.xml", "ann");
   EXPECT_TRUE(log_.has("is not existed,can't remove ann"));
}

TEST_F(HistoryFileTest, PrefixesWithQuotes)
{
   historyAddAccount(path(), "o'brien", "ob@x", "ob");
   historyAddAccount(path(), "say \"hi\"", "hi@x", "hi");
   historyAddAccount(path(), "both ' and \"", "both@x", "both");
   historyAddAccount(path(), "plain", "p@x", "plain");
   // XPath 1.0 has no escape inside a string literal, so a prefix must be wrapped in the kind of
   // quote it does not contain, and one with both kinds cannot be written as a single literal. The
   // prefix x') or true() or (' holds single quotes, so it goes into double quotes and is compared
   // as plain text, which no entry starts with.
   const struct {
      const char *prefix;
      std::vector<std::string> found;
   } cases[] = {
       {"o'", {"o'brien"}},
       {"say \"", {"say \"hi\""}},
       {"both ' and \"", {}}, // both quotes: refused, even though an entry matches
       {"x') or true() or ('", {}},
       {"\") or true() or (\"", {}},
       // Both quotes again: spliced into double quotes this would be a valid expression that
       // matches every entry.
       {"x\") or true() or (\"'", {}},
       {"p", {"plain"}},
       {"", {"o'brien", "say \"hi\"", "both ' and \"", "plain"}},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.found, names(historySearch(path(), c.prefix))) << c.prefix;
   }
   // These lines show the choice of quote: o' is wrapped in double quotes, say " in single ones.
   EXPECT_TRUE(log_.has("strToSearch is \"o'\""));
   EXPECT_TRUE(log_.has("strToSearch is 'say \"'"));
}

TEST_F(HistoryFileTest, EntriesWithoutSomeChildren)
{
   historyAddAccount(path(), "ann", nullptr, "ann.acct");
   historyAddAccount(path(), "bob", "bob@x", nullptr);
   // This prefix can only match through ACCOUNT, since the name "ann" is shorter than "ann.a". It
   // proves that an entry without an EMAIL is still searched by its other children.
   const std::vector<HistoryMatch> byAccount = historySearch(path(), "ann.a");
   ASSERT_EQ(1u, byAccount.size());
   EXPECT_EQ("ann", byAccount[0].name.value_or(""));
   EXPECT_FALSE(byAccount[0].email) << "no EMAIL child, no address";
   EXPECT_EQ("ann.acct", byAccount[0].account.value_or(""));
   // Only bob's EMAIL starts with this text, so the match is found through the address while the
   // ACCOUNT child is absent.
   const std::vector<HistoryMatch> byEmail = historySearch(path(), "bob@");
   ASSERT_EQ(1u, byEmail.size());
   EXPECT_FALSE(byEmail[0].account);
   EXPECT_TRUE(historySearch(path(), "zed").empty());
   EXPECT_TRUE(log_.has("No result"));
   EXPECT_TRUE(historySearch(dir_ / "missing.xml", "a").empty());
   EXPECT_TRUE(historySearch(path(), nullptr).empty());
}

TEST_F(HistoryFileTest, OddFilesLeaveAFailureAndTheFile)
{
   // The last two contents are well-formed XML with the expected root element; what sets them
   // apart from a usable history is the document type declaration. In each case the addition must
   // leave the file byte for byte as it was, and the search must find nothing.
   const struct {
      const char *what;
      const char *content;
   } cases[] = {
       {"not xml", "this is not xml"},
       {"internal subset", "<!DOCTYPE A [<!ENTITY e \"x\">]><ACCOUNTINFOLIST><ACCOUNTINFO>"
                           "<NAME>&e;</NAME></ACCOUNTINFO></ACCOUNTINFOLIST>"},
       {"external entity", "<!DOCTYPE A SYSTEM \"/etc/passwd\"><ACCOUNTINFOLIST/>"},
   };
   for (const auto &c : cases) {
      writeFile(path(), c.content);
      historyAddAccount(path(), "ann", "a@x", "ann");
      EXPECT_EQ(c.content, readFile(path())) << c.what;
      EXPECT_TRUE(historySearch(path(), "").empty()) << c.what;
   }
   EXPECT_TRUE(log_.has("Can't parse XML file"));
}

TEST_F(HistoryFileTest, ThousandEntriesMatchXmllint)
{
   std::string file = "<ACCOUNTINFOLIST>";
   for (int i = 0; i < 1000; i++) {
      file += "<ACCOUNTINFO><NAME>name" + std::to_string(i) + "</NAME>";
      // Every third entry has no EMAIL and every fifth no ACCOUNT, so entries at multiples of 15
      // have only a NAME.
      if (i % 3 != 0) {
         // The factors 7 here and 13 below share no divisor with 1000, so the numbers are
         // scattered without repeating: entry 1 gets mail7 and acct13, entry 150 would get mail50
         // if it were not a multiple of 3.
         file += "<EMAIL>mail" + std::to_string(i * 7 % 1000) + "@test</EMAIL>";
      }
      if (i % 5 != 0) {
         file += "<ACCOUNT>acct" + std::to_string(i * 13 % 1000) + "</ACCOUNT>";
      }
      file += "</ACCOUNTINFO>";
   }
   writeFile(path(), file + "</ACCOUNTINFOLIST>");
   // The prefixes range from all entries to none: "n" fits all 1000 names, "name1" fits 1 + 10 +
   // 100 = 111 of them (name1, name10 to name19, name100 to name199), "name999" one and "zzz"
   // none.
   for (const char *prefix : {"name1", "mail12", "acct9", "n", "name999", "zzz"}) {
      SCOPED_TRACE(prefix);
      const std::vector<HistoryMatch> ours = historySearch(path(), prefix);
      const std::string literal = std::string("'") + prefix + "'";
      EXPECT_EQ(std::to_string(ours.size()), xpath("count(" + expression(literal) + ")"));
      std::string theirs = xpath(expression(literal) + "/NAME");
      std::string joined;
      for (const std::string &name : names(ours)) {
         // Rebuilds the text xmllint prints, one NAME element per line, so the comparison checks
         // the order of the matches as well as their content.
         joined += (joined.empty() ? "" : "\n") + ("<NAME>" + name + "</NAME>");
      }
      if (ours.empty()) {
         // For an empty set xmllint prints this message instead of nodes.
         EXPECT_EQ("XPath set is empty", theirs);
      } else {
         EXPECT_EQ(joined, theirs);
      }
   }
}

} // namespace
