// StdIO_ReadNextLine on memory streams.

#include "stdioLine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Stream {
   explicit Stream(const std::string &bytes) : f(tmpfile())
   {
      fwrite(bytes.data(), 1, bytes.size(), f);
      rewind(f);
   }
   ~Stream() { fclose(f); }
   FILE *f;
};

std::vector<std::string> readAll(const std::string &bytes, size_t max = 0)
{
   Stream s(bytes);
   std::vector<std::string> lines;
   for (;;) {
      char *line = nullptr;
      size_t len = 0;
      StdIO_Status st = StdIO_ReadNextLine(s.f, &line, max, &len);
      if (st != StdIO_Success) {
         lines.push_back(st == StdIO_EOF ? "<eof>" : "<error>");
         return lines;
      }
      EXPECT_EQ(len, strlen(line));
      lines.emplace_back(line);
      free(line);
   }
}

TEST(StdIOReadNextLine, LineEnds)
{
   struct Case {
      std::string bytes;
      std::vector<std::string> lines;
   } const cases[] = {
       {"a\r\nb\rc", {"a", "b", "c", "<eof>"}}, {"a\nb\n", {"a", "b", "<eof>"}},
       {"\n\r\n\r", {"", "", "", "<eof>"}},     {"", {"<eof>"}},
       {"x\r\r\ny", {"x", "", "y", "<eof>"}},
   };
   for (const Case &c : cases) {
      auto got = readAll(c.bytes);
      EXPECT_EQ(got, c.lines) << c.bytes;
   }
}

TEST(StdIOReadNextLine, MaximumLength)
{
   EXPECT_EQ(readAll("abcd\n", 4), (std::vector<std::string>{"<error>"}));
   EXPECT_EQ(readAll("abc\n", 4), (std::vector<std::string>{"abc", "<eof>"}));
   Stream s("abcdef");
   char *line = reinterpret_cast<char *>(1);
   size_t len = 77;
   EXPECT_EQ(StdIO_ReadNextLine(s.f, &line, 4, &len), StdIO_Error);
   EXPECT_EQ(errno, E2BIG);
   EXPECT_EQ(line, reinterpret_cast<char *>(1));
   EXPECT_EQ(len, 77u);
}

TEST(StdIOReadNextLine, LongLinesGrowWithoutLimit)
{
   std::string big(100000, 'q');
   auto got = readAll(big + "\n" + big);
   ASSERT_EQ(got.size(), 3u);
   EXPECT_EQ(got[0], big);
   EXPECT_EQ(got[1], big);
   Stream s(big);
   char *line = nullptr;
   EXPECT_EQ(StdIO_ReadNextLine(s.f, &line, 0, nullptr), StdIO_Success);
   free(line);
}

TEST(StdIOReadNextLine, ReadErrorIsReported)
{
   FILE *f = fopen("/proc/self/mem", "r");
   if (f == nullptr) {
      GTEST_SKIP() << "no /proc/self/mem";
   }
   char *line = nullptr;
   EXPECT_EQ(StdIO_ReadNextLine(f, &line, 0, nullptr), StdIO_Error);
   EXPECT_NE(errno, 0);
   fclose(f);
}

} // namespace
