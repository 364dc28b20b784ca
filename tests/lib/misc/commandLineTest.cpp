// CommandLine_Check: "--help" on standard output with status 0, unknown options and missing
// arguments on standard error with status 2, everything else left to the program's parser,
// argv left as it came and getopt's scan reset for that parser.
#include <gtest/gtest.h>

#include <getopt.h>

#include <string>
#include <vector>

#include "caseName.h"
#include "commandLine.h"

namespace {

constexpr const char *kUsage = "usage: prog [-a] [-b ARG]\n";

// options uses getopt's notation: a colon after a letter means it takes an argument, and a leading
// "+" ends the scan at the first operand.
struct CheckCase {
   const char *name;
   std::vector<std::string> args; // after the program name
   const char *options;
   int status;
   const char *out;         // standard output, whole
   const char *errContains; // in standard error ("" for nothing written)
};

// A "--help" that getopt takes as the value of -b, or that follows "--", is not a request for
// help. "--bogus" contains the known letter b but must be refused as one long word. Under "+",
// words after the first operand go unchecked.
const CheckCase kCases[] = {
    {"no arguments", {}, "ab:", COMMANDLINE_CONTINUE, "", ""},
    {"known options", {"-a", "-b", "x", "operand"}, "ab:", COMMANDLINE_CONTINUE, "", ""},
    {"joined argument", {"-bx", "-a"}, "ab:", COMMANDLINE_CONTINUE, "", ""},
    {"an operand before options", {"file", "-a"}, "ab:", COMMANDLINE_CONTINUE, "", ""},
    {"help", {"--help"}, "ab:", 0, kUsage, ""},
    {"help after options", {"-a", "--help"}, "ab:", 0, kUsage, ""},
    {"help as an argument's value", {"-b", "--help"}, "ab:", COMMANDLINE_CONTINUE, "", ""},
    {"help after the end of options", {"--", "--help"}, "ab:", COMMANDLINE_CONTINUE, "", ""},
    {"unknown letter", {"-a", "-x"}, "ab:", 2, "", "invalid option -- 'x'"},
    {"unknown long option", {"--no-such-option"}, "ab:", 2, "", "unrecognized option"},
    {"letters of an unknown long option are not read", {"--bogus"}, "ab:", 2, "", "--bogus"},
    {"missing argument", {"-b"}, "ab:", 2, "", "requires an argument -- 'b'"},
    {"a leading colon does not silence the check", {"-x"}, ":ab:", 2, "", "invalid option"},
    {"help before the first operand", {"--help", "1"}, "+", 0, kUsage, ""},
    {"operands first end the scan",
     {"12", "-x", "--no-such-option"},
     "+",
     COMMANDLINE_CONTINUE,
     "",
     ""},
    {"an option before the first operand", {"-x", "12"}, "+", 2, "", "invalid option"},
};

class CommandLineCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CommandLineCheck, AnswersOrLeavesToTheProgram)
{
   const CheckCase &c = GetParam();
   // words owns the characters and argv only points into them, so words must not grow once the
   // pointers are taken.
   std::vector<std::string> words = {"prog"};
   words.insert(words.end(), c.args.begin(), c.args.end());
   std::vector<char *> argv;
   for (std::string &word : words) {
      argv.push_back(word.data());
   }
   // The copy is made before the closing null is added, which is why the comparison at the end
   // stops one short of argv.end().
   const std::vector<char *> before = argv;
   argv.push_back(nullptr);
   // A leftover scan position from an earlier parse: starting at index 5 would skip the arguments,
   // so the check has to reset it.
   optind = 5;

   testing::internal::CaptureStdout();
   testing::internal::CaptureStderr();
   const int status = CommandLine_Check(int(words.size()), argv.data(), c.options, kUsage,
                                        "Program: Unknown option\n");
   const std::string out = testing::internal::GetCapturedStdout();
   const std::string err = testing::internal::GetCapturedStderr();

   EXPECT_EQ(status, c.status);
   EXPECT_EQ(out, c.out);
   if (*c.errContains == '\0') {
      EXPECT_EQ(err, "");
   } else {
      EXPECT_NE(err.find(c.errContains), std::string::npos) << err;
      // getopt's line, the program's own text, then the usage, which ends the output.
      EXPECT_NE(err.find("prog: "), std::string::npos) << err;
      // A missing program text fails here too: find then returns npos, the largest value, which is
      // less than nothing.
      EXPECT_LT(err.find("Program: Unknown option\n"), err.find(kUsage)) << err;
      EXPECT_EQ(err.substr(err.size() - std::string(kUsage).size()), kUsage);
   }
   // Zero, rather than 1, makes glibc's getopt set itself up anew, including its place inside a
   // group of letters.
   EXPECT_EQ(optind, 0);
   // Pointers are compared, not text. By default GNU getopt moves operands behind options, which
   // the row with "file" before "-a" would reveal.
   EXPECT_EQ(std::vector<char *>(argv.begin(), argv.end() - 1), before) << "argv was reordered";
}

// Row names contain spaces and an apostrophe, which gtest does not accept in test names, so they
// go through CaseName.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineCheck, ::testing::ValuesIn(kCases),
                         [](const auto &param) { return CaseName(param.param.name); });

TEST(CommandLineCheckTest, TheProgramsParserStartsAfresh)
{
   std::string words[] = {"prog", "-a", "-b", "value"};
   char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
   testing::internal::CaptureStdout();
   // The check walks all of argv before the program does; null is passed in place of the program's
   // own text.
   ASSERT_EQ(CommandLine_Check(4, argv, "ab:", kUsage, nullptr), COMMANDLINE_CONTINUE);
   testing::internal::GetCapturedStdout();
   std::string seen;
   int option;
   // With the scan reset, -a adds "a" and -b adds "b" and "value". Had it stayed at the end,
   // getopt would return -1 at once and seen would be empty.
   while ((option = getopt(4, argv, "ab:")) != -1) {
      seen += char(option);
      if (optarg != nullptr) {
         seen += optarg;
      }
   }
   EXPECT_EQ(seen, "abvalue");
}

} // namespace
