// The /proc readers of the leftover scan: command-line fields, stat lines whose command holds
// blanks and parentheses, cut and overflowing stat lines, and X server display arguments.

#include "procEntry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

template <size_t N>
std::string Bytes(const char (&text)[N])
{
   return std::string(text, N - 1);
}

std::vector<std::string> Fields(const std::string &content)
{
   std::vector<std::string> fields;
   size_t pos = 0;
   std::string_view field;
   while (nextCmdlineField(content, pos, field)) {
      fields.emplace_back(field);
   }
   return fields;
}

TEST(ProcEntry, CmdlineFields)
{
   using V = std::vector<std::string>;
   EXPECT_EQ(V{}, Fields(""));
   EXPECT_EQ((V{"/usr/lib/xorg/Xorg", ":100", "-auth", "x"}),
             Fields(Bytes("/usr/lib/xorg/Xorg\0:100\0-auth\0x\0")));
   EXPECT_EQ((V{"a", "", "b"}), Fields(Bytes("a\0\0b"))) << "no NUL at the end";
   EXPECT_EQ((V{""}), Fields(Bytes("\0")));
}

TEST(ProcEntry, StatLines)
{
   struct Case {
      const char *text;
      bool ok;
      int pid;
      const char *comm;
      char state;
      int ppid;
   };
   const Case cases[] = {
       {"1234 (Xorg) S 1 1234 1234 0 -1", true, 1234, "Xorg", 'S', 1},
       {"77 (a) 1 (b) S 500 77", true, 77, "a) 1 (b", 'S', 500},
       // A whitespace reader would take "1" for the parent of this one.
       {"78 (a) S 1 (b) R 600 78", true, 78, "a) S 1 (b", 'R', 600},
       {"79 () Z 2", true, 79, "", 'Z', 2},
       {"80 (x y) S -1", true, 80, "x y", 'S', -1},
       {"81 (x) S", false, 0, "", 0, 0},
       {"82 (x) S ", false, 0, "", 0, 0},
       {"83 (x", false, 0, "", 0, 0},
       {"84 x) S 1", false, 0, "", 0, 0},
       {"(x) S 1", false, 0, "", 0, 0},
       {"85 (x)S 1", true, 85, "x", 'S', 1},
       {"86 (x) SS 1", false, 0, "", 0, 0},
       {"99999999999 (x) S 1", false, 0, "", 0, 0},
       {"87 (x) S 99999999999", false, 0, "", 0, 0},
       {"", false, 0, "", 0, 0},
   };
   for (const Case &c : cases) {
      ProcStat stat;
      ASSERT_EQ(c.ok, parseProcStat(c.text, stat)) << c.text;
      if (c.ok) {
         EXPECT_EQ(c.pid, stat.pid) << c.text;
         EXPECT_EQ(c.comm, stat.comm) << c.text;
         EXPECT_EQ(c.state, stat.state) << c.text;
         EXPECT_EQ(c.ppid, stat.ppid) << c.text;
      }
   }
}

TEST(ProcEntry, DisplayArguments)
{
   struct Case {
      const char *field;
      bool ok;
      int number;
   };
   const Case cases[] = {
       {":100", true, 100}, {":0", true, 0},       {":2147483647", true, 2147483647},
       {":", false, 0},     {"100", false, 0},     {":1x", false, 0},
       {":-1", false, 0},   {":1.0", false, 0},    {":2147483648", false, 0},
       {"::1", false, 0},   {":99999999999999999999", false, 0},
   };
   for (const Case &c : cases) {
      int number = -7;
      ASSERT_EQ(c.ok, displayArgument(c.field, number)) << c.field;
      if (c.ok) {
         EXPECT_EQ(c.number, number) << c.field;
      }
   }
}

} // namespace
