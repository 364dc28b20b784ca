// The job's description from the scheduler's arguments: field cuts, numbers and the dump name.

#include "printJob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds argument lists like the scheduler's, passes them through FillPrintParams and checks the
// struct, the error text and the dump path made from it. Fill puts a program name in front, so
// five strings give argc 6, a job from standard input, and six give 7, a job from a file.
struct Filled {
   bool ok;
   CupsPrintParams params;
   std::string error;
};

Filled Fill(std::vector<std::string> args, const char *printer = "vlk")
{
   args.insert(args.begin(), "cups-vlk");
   std::vector<const char *> argv;
   // argv borrows the strings' own buffers: the loop variable must be a reference, and args must
   // not change before the call below.
   for (const std::string &a : args) {
      argv.push_back(a.c_str());
   }
   Filled filled;
   // The non-zero fill makes bytes that FillPrintParams leaves untouched visible to the checks of
   // the fields' zero tails.
   memset(&filled.params, 0xAB, sizeof filled.params);
   filled.ok =
       FillPrintParams(int(argv.size()), argv.data(), printer, &filled.params, &filled.error);
   return filled;
}

TEST(PrintJobTest, RoleByArgumentCount)
{
   EXPECT_EQ(RoleOfArgc(1), BackendRole::kListDevice);
   EXPECT_EQ(RoleOfArgc(6), BackendRole::kJobFromStdin);
   EXPECT_EQ(RoleOfArgc(7), BackendRole::kJobFromFile);
   for (int argc : {0, 2, 5, 8}) {
      EXPECT_EQ(RoleOfArgc(argc), BackendRole::kUsage) << argc;
   }
}

TEST(PrintJobTest, CopiesOnlyWithAFile)
{
   const Filled withFile = Fill({"12", "alice", "t", "3", "o", "/tmp/f"});
   ASSERT_TRUE(withFile.ok);
   EXPECT_EQ(withFile.params.jobId, 12);
   EXPECT_EQ(withFile.params.copies, 3);
   // Without a file the copies argument is not used, not even checked.
   const Filled fromStdin = Fill({"12", "alice", "t", "three", "o"});
   ASSERT_TRUE(fromStdin.ok) << fromStdin.error;
   EXPECT_EQ(fromStdin.params.copies, 1);
}

TEST(PrintJobTest, TextsAreCutToLeaveANul)
{
   const std::string printer(300, 'p');
   // The user and options texts are one character longer than what is kept: 256 gives 255 and 4096
   // gives 4095.
   const Filled f =
       Fill({"1", std::string(256, 'u'), std::string(5000, 't'), "1", std::string(4096, 'o')},
            printer.c_str());
   ASSERT_TRUE(f.ok);
   EXPECT_EQ(std::string(f.params.printer), std::string(255, 'p'));
   EXPECT_EQ(std::string(f.params.user), std::string(255, 'u'));
   EXPECT_EQ(std::string(f.params.title), std::string(1023, 't'));
   EXPECT_EQ(std::string(f.params.options), std::string(4095, 'o'));

   // Short texts leave the rest of their fields zero.
   const Filled small = Fill({"1", "bob", "t", "1", ""});
   ASSERT_TRUE(small.ok);
   const CupsPrintParams &p = small.params;
   // Each string takes the full field, NULs included. For "bob" the search starts at index 3, and
   // any non-zero byte from there on fails; the empty options text is searched from 0.
   for (const auto &field :
        {std::string(p.user, sizeof p.user), std::string(p.title, sizeof p.title),
         std::string(p.options, sizeof p.options)}) {
      EXPECT_EQ(field.find_first_not_of('\0', strlen(field.c_str())), std::string::npos);
   }
}

TEST(PrintJobTest, JobNumbers)
{
   // 2147483648 is one above INT32_MAX. The twenty-digit number does not fit 64 bits either, so it
   // also tests overflow in a wider conversion.
   const struct {
      const char *text;
      bool ok;
      int32_t value;
   } cases[] = {
       {"0", true, 0},
       {"42", true, 42},
       {"-3", true, -3},
       {"+8", true, 8},
       {"2147483647", true, INT32_MAX},
       {"-2147483648", true, INT32_MIN},
       {"2147483648", false, 0},
       {"", false, 0},
       {"4x", false, 0},
       {"x4", false, 0},
       {"99999999999999999999", false, 0},
   };
   for (const auto &c : cases) {
      int32_t value = 0;
      EXPECT_EQ(ParseJobNumber(c.text, &value), c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(value, c.value) << c.text;
      }
   }
   const Filled bad = Fill({"4x", "bob", "t", "1", "o"});
   EXPECT_FALSE(bad.ok);
   EXPECT_EQ(bad.error, "ERROR: [cups-vlk] Invalid job-id 4x\n");
}

TEST(PrintJobTest, DumpFileLiesDirectlyInTmp)
{
   const Filled f = Fill({"9", "a/b", "../../etc/passwd", "1", "o"}, "/p/");
   ASSERT_TRUE(f.ok);
   // Slashes become underscores: "/p/" gives "_p_", "a/b" gives "a_b", and the title gives
   // ".._.._etc_passwd". With no slash left, the dots are just part of one file name.
   EXPECT_EQ(DumpFilePath(f.params), "/tmp/_p__a_b_9_.._.._etc_passwd.pdf");
}

} // namespace
